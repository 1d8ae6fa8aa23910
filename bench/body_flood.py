#!/usr/bin/env python3
"""Client for bench/body_flood.sh.

  body_flood.py PORT COUNT MODE [BYTES [ADDRESSES]]
      Opens COUNT connections to 127.0.0.1:PORT, from ADDRESSES loopback
      addresses in turn (127.0.0.1, 127.0.0.2, ...; default 1), so that the
      daemon's limit per address need not bind; then on all of them at once
      sends a GET of /api/v1/info with a body of BYTES (default 1 MiB), as
      MODE says: "declared" (Content-Length) or "chunked" (64 KiB chunks).
      Each connection sends until the server stops it, reads what the
      server answers, and closes. Prints how many connections got which
      status (or none) and how much of the body the server took.
"""

import asyncio
import resource
import socket
import sys
import time

BATCH = 500  # connects in flight, no more than the listen backlog
PIECE = 64 * 1024


def raise_open_files(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < needed:
        hard = needed  # only root may raise the hard limit
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def request_head(mode, size):
    head = b"GET /api/v1/info HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    if mode == "declared":
        return head + b"Content-Length: %d\r\n\r\n" % size
    return head + b"Transfer-Encoding: chunked\r\n\r\n"


def body_pieces(mode, size):
    piece = b"b" * PIECE
    sent = 0
    while sent < size:
        n = min(PIECE, size - sent)
        data = piece[:n]
        yield data if mode == "declared" else b"%x\r\n%s\r\n" % (n, data)
        sent += n
    if mode == "chunked":
        yield b"0\r\n\r\n"


async def status_of(loop, sock):
    """The status of the answer, read straight from the socket, which keeps
    what arrived even after the peer reset the connection."""
    data = b""
    try:
        while b"\r\n" not in data:
            chunk = await asyncio.wait_for(loop.sock_recv(sock, 4096), 30)
            if not chunk:
                break
            data += chunk
        return int(data.split()[1]) if data.startswith(b"HTTP/") else None
    except (OSError, asyncio.TimeoutError, ValueError, IndexError):
        return None


async def flood(sock, mode, size):
    """Sends the request while reading the answer, which may come before
    the body is through; returns (status or None, body bytes sent)."""
    loop = asyncio.get_running_loop()
    answer = asyncio.create_task(status_of(loop, sock))
    sent = 0
    try:
        await loop.sock_sendall(sock, request_head(mode, size))
        for piece in body_pieces(mode, size):
            if answer.done():
                break
            await loop.sock_sendall(sock, piece)
            sent += len(piece)
    except OSError:
        pass
    status = await answer
    sock.close()
    return status, sent


async def connect(port, source):
    loop = asyncio.get_running_loop()
    sock = socket.socket()
    sock.bind((source, 0))
    sock.setblocking(False)
    await loop.sock_connect(sock, ("127.0.0.1", port))
    return sock


async def main(port, count, mode, size, addresses):
    raise_open_files(count + 100)
    start = time.monotonic()
    socks = []
    for first in range(0, count, BATCH):
        n = min(BATCH, count - first)
        socks += await asyncio.gather(
            *(connect(port, f"127.0.0.{1 + (first + i) % addresses}") for i in range(n)))
    opened = time.monotonic() - start
    print(f"flood client: {len(socks)} connections open in {opened:.1f} s", flush=True)
    start = time.monotonic()
    results = await asyncio.gather(*(flood(s, mode, size) for s in socks))
    took = time.monotonic() - start
    statuses = {}
    for status, _ in results:
        statuses[status] = statuses.get(status, 0) + 1
    total = sum(sent for _, sent in results)
    print(f"flood client: {mode} bodies of {size} bytes on {count} connections in {took:.1f} s; "
          f"statuses {statuses}; {total / 2**20:.0f} MiB of body sent in all", flush=True)


if __name__ == "__main__":
    if len(sys.argv) not in (4, 5, 6) or sys.argv[3] not in ("declared", "chunked"):
        sys.exit(__doc__)
    asyncio.run(main(int(sys.argv[1]), int(sys.argv[2]), sys.argv[3],
                     int(sys.argv[4]) if len(sys.argv) >= 5 else 1 << 20,
                     int(sys.argv[5]) if len(sys.argv) == 6 else 1))
