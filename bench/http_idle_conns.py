#!/usr/bin/env python3
"""Holds N idle keep-alive connections open against an HTTP server.

Each connection sends one request and reads the whole reply, then stays open and silent.
When all are up, the ready file (if given) is created. On SIGTERM or SIGINT each connection
sends one more request, and the number that still get a reply is printed before exiting.

Usage: http_idle_conns.py HOST PORT N PATH [READY_FILE]
"""
import signal
import socket
import sys


def read_reply(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the header")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed in the body")
        body += chunk
    return head.split(b"\r\n")[0]


def main():
    host, port, n, path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    ready = sys.argv[5] if len(sys.argv) > 5 else None
    request = ("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (path, host)).encode()
    conns = []
    for _ in range(n):
        s = socket.create_connection((host, port), timeout=10)
        s.sendall(request)
        read_reply(s)
        conns.append(s)
    print("holding %d idle keep-alive connections" % len(conns), flush=True)
    if ready:
        open(ready, "w").close()

    def finish(*_):
        alive = 0
        for s in conns:
            try:
                s.sendall(request)
                read_reply(s)
                alive += 1
            except OSError:
                pass
        print("%d of %d idle connections still served" % (alive, len(conns)), flush=True)
        sys.exit(0)

    signal.signal(signal.SIGTERM, finish)
    signal.signal(signal.SIGINT, finish)
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
