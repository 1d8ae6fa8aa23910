#!/usr/bin/env python3
"""Clients for bench/idle_connections.sh.

  idle_connections.py idle PORT COUNT READY_FILE
      Opens COUNT keep-alive connections to 127.0.0.1:PORT from 16 loopback
      addresses in turn (127.0.0.1 to 127.0.0.16, so that no address holds
      more than a sixteenth), sends one request on each and reads its
      answer, then leaves them idle. Writes
      READY_FILE once all are open. On SIGUSR1 it counts the connections the
      server closed meanwhile, sends a second request on a sample of the
      others, prints what it found and exits.

  idle_connections.py newcomers PORT COUNT
      Opens COUNT more connections from 127.0.0.17, one after another, each
      kept open after its answer, and prints the statuses and the median
      and maximum time from connect to answer: at the server's cap, each
      takes the place of an idle connection.

  idle_connections.py trickle PORT SECONDS
      Sends a request header one byte a second for at most SECONDS, and
      prints how long the server kept the connection open and what it
      answered.
"""

import resource
import select
import signal
import socket
import sys
import time

REQUEST = b"GET /api/v1/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
# Connects are issued in batches no larger than the listen backlog.
BATCH = 500
SAMPLE = 100
SOURCES = 16


def raise_open_files(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < needed:
        hard = needed  # only root may raise the hard limit
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def read_response(sock):
    """Reads one response with a Content-Length; returns its status code."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the response header")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed inside the response body")
        body += chunk
    return int(lines[0].split()[1])


def closed_by_peer(socks):
    """The sockets that are readable with nothing left to read: closed."""
    poller = select.poll()
    by_fd = {s.fileno(): s for s in socks}
    for fd in by_fd:
        poller.register(fd, select.POLLIN)
    closed = set()
    for fd, _ in poller.poll(0):
        try:
            if by_fd[fd].recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"":
                closed.add(fd)
        except OSError:
            closed.add(fd)
    return closed


def idle(port, count, ready_file):
    raise_open_files(count + 100)
    socks, statuses = [], {}
    start = time.monotonic()
    for first in range(0, count, BATCH):
        batch = []
        for i in range(min(BATCH, count - first)):
            source = ("127.0.0." + str(1 + (first + i) % SOURCES), 0)
            s = socket.create_connection(("127.0.0.1", port), timeout=30,
                                         source_address=source)
            s.sendall(REQUEST)
            batch.append(s)
        for s in batch:
            status = read_response(s)
            statuses[status] = statuses.get(status, 0) + 1
        socks += batch
    opened = time.monotonic() - start
    print(f"idle client: opened {len(socks)} connections and read one answer on each in "
          f"{opened:.1f} s; statuses {statuses}", flush=True)

    woken = []
    signal.signal(signal.SIGUSR1, lambda *_: woken.append(True))
    idle_since = time.monotonic()
    with open(ready_file, "w") as f:
        f.write("ready\n")
    while not woken:
        signal.pause()

    idle_for = time.monotonic() - idle_since
    closed = closed_by_peer(socks)
    alive = [s for s in socks if s.fileno() not in closed]
    step = max(1, len(alive) // SAMPLE)
    sample = alive[::step][:SAMPLE]
    answered = 0
    for s in sample:
        try:
            s.sendall(REQUEST)
            if read_response(s) == 200:
                answered += 1
        except OSError:
            pass
    print(f"idle client: after {idle_for:.0f} s idle, {len(closed)} of {len(socks)} connections "
          f"closed by the server; a second request on {len(sample)} of the open ones: "
          f"{answered} answered 200", flush=True)
    for s in socks:
        s.close()


def newcomers(port, count):
    raise_open_files(count + 100)
    socks, statuses, times = [], {}, []
    for _ in range(count):
        start = time.monotonic()
        s = socket.create_connection(("127.0.0.1", port), timeout=30,
                                     source_address=("127.0.0.17", 0))
        s.sendall(REQUEST)
        try:
            status = read_response(s)
        except OSError:
            status = "closed"
        times.append((time.monotonic() - start) * 1000)
        statuses[status] = statuses.get(status, 0) + 1
        socks.append(s)
    times.sort()
    print(f"newcomers: {count} connections kept open, statuses {statuses}, connect to answer "
          f"median {times[len(times) // 2]:.2f} ms, max {times[-1]:.2f} ms", flush=True)
    for s in socks:
        s.close()


def trickle(port, seconds):
    request = b"GET /api/v1/server/db1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 200
    s = socket.create_connection(("127.0.0.1", port))
    start = time.monotonic()
    sent = 0
    outcome = f"still open after {seconds} s"
    while time.monotonic() - start < seconds:
        readable, _, _ = select.select([s], [], [], 1.0)
        if readable:
            data = s.recv(4096)
            elapsed = time.monotonic() - start
            if data:
                first_line = data.split(b"\r\n")[0].decode(errors="replace")
                outcome = f"answered after {elapsed:.1f} s: {first_line!r}"
            else:
                outcome = f"closed by the server after {elapsed:.1f} s without an answer"
            break
        try:
            s.send(request[sent % len(request):][:1])
            sent += 1
        except OSError as e:
            outcome = f"send failed after {time.monotonic() - start:.1f} s: {e}"
            break
    s.close()
    print(f"trickle client: {sent} bytes sent one a second; {outcome}", flush=True)


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    if mode == "idle" and len(sys.argv) == 5:
        idle(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    elif mode == "newcomers" and len(sys.argv) == 4:
        newcomers(int(sys.argv[2]), int(sys.argv[3]))
    elif mode == "trickle" and len(sys.argv) == 4:
        trickle(int(sys.argv[2]), float(sys.argv[3]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
