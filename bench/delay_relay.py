#!/usr/bin/env python3
"""A TCP relay on loopback that delays every byte by a fixed time in each
direction, keeping the order: a server that far away, for counting the round
trips of a cycle by its wall time.

    bench/delay_relay.py UPSTREAM_PORT DELAY_MS

Prints the port it listens on, then relays until killed.
"""
import asyncio
import sys
import time


async def pump(reader, writer, delay):
    # Each chunk goes out `delay` after it came in; a queue keeps the order.
    queue = asyncio.Queue()

    async def send():
        while True:
            due, data = await queue.get()
            if data is None:
                break
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            writer.write(data)
            await writer.drain()
        writer.close()

    sender = asyncio.create_task(send())
    try:
        while data := await reader.read(65536):
            queue.put_nowait((time.monotonic() + delay, data))
    except ConnectionError:
        pass
    queue.put_nowait((0, None))
    await sender


async def main():
    upstream = int(sys.argv[1])
    delay = float(sys.argv[2]) / 1000

    async def serve(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", upstream)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pump(client_reader, server_writer, delay),
                             pump(server_reader, client_writer, delay),
                             return_exceptions=True)

    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
