#!/usr/bin/env python3
"""Hostile-request run against a local corvane-live (loopback only, bounded in count and time).

Starts `corvane-live --headless` on a free port with a temporary data folder (optionally
filled to the data file's limits), replays the known hostile cases, then sends generated
malformed requests. After every few hundred requests it checks that the program still
answers. Meanwhile a second thread polls GET /api/state and keeps the slowest answer.
Prints: requests sent, answers by status, the server's peak memory, the slowest
GET /api/state, and whether the program survived.

    python3 bench/hostile/hostile_requests.py --binary build/corvane-live --count 3000 --full
"""
import argparse
import collections
import json
import os
import random
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from program import HOST, free_port, full_data  # noqa: E402


def exchange(port, data, timeout=5.0, pieces=None):
    """Sends `data` (or an iterator of pieces) and returns the status code, or 'closed'/'timeout'.
    Sends from a thread of its own and reads meanwhile, as browsers do: a server may answer
    (a refusal, or a large snapshot) before it has read the whole body."""
    try:
        with socket.create_connection((HOST, port), timeout=timeout) as s:
            def send():
                try:
                    for piece in (pieces if pieces is not None else [data]):
                        s.sendall(piece)
                except OSError:
                    pass  # the server may refuse and close before everything was sent
            sender = threading.Thread(target=send, daemon=True)
            sender.start()
            answer = b""
            try:
                while b"\r\n" not in answer:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    answer += chunk
            except socket.timeout:
                return "timeout"
            except OSError:
                pass
            if answer.startswith(b"HTTP/1.1 100 ") and answer.count(b"\r\n") < 3:
                answer += s.recv(4096)
                answer = answer.split(b"\r\n\r\n", 1)[-1]
            line = answer.split(b"\r\n", 1)[0].split(b" ")
            return int(line[1]) if len(line) > 1 and line[1].isdigit() else "closed"
    except OSError:
        return "closed"


def head(port, method="POST", path="/api/visualizer", extra=""):
    return f"{method} {path} HTTP/1.1\r\nHost: {HOST}:{port}\r\n{extra}".encode()


def known_cases(port):
    chunked = head(port, extra="Transfer-Encoding: chunked\r\n\r\n")
    def endless_extension():
        yield chunked + b"5;"
        piece = b"e" * 65536
        for _ in range(160):  # 10 MB
            yield piece
    def big_trailer():
        yield chunked + b"3\r\nabc\r\n0\r\nX-Big: "
        piece = b"t" * 65536
        for _ in range(320):  # 20 MB
            yield piece
    many = b"".join(b"1\r\nz\r\n" for _ in range(70000))
    return [
        ("65,534-byte trailer field", chunked + b"3\r\nabc\r\n0\r\nX-Big: " + b"a" * 65534 + b"\r\n\r\n", None),
        ("10 MB chunk extension", None, endless_extension),
        ("20 MB trailer", None, big_trailer),
        ("70,000 one-byte chunks", chunked + many + b"0\r\n\r\n", None),
        ("malformed chunk size", chunked + b"zz\r\nabc\r\n0\r\n\r\n", None),
        ("chunk longer than its size", chunked + b"3\r\nabcdef\r\n0\r\n\r\n", None),
        ("100 KB header", head(port, "GET", "/api/state", "X-Big: " + "h" * 100000 + "\r\n\r\n"), None),
        ("5 MB JSON body", head(port, extra="Content-Type: application/json\r\nContent-Length: 5000000\r\n\r\n")
         + b'{"bands":[' + b"0," * 2499993 + b'10]}', None),
        ("6 MB declared body", head(port, extra="Content-Length: 6000000\r\n\r\n") + b"x" * 6000000, None),
    ]


def generated(port, rng):
    """A malformed or hostile request, built from pieces of valid ones."""
    methods = ["GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS", "G\x00T", "", "P" * 300]
    paths = ["/api/state", "/api/visualizer", "/api/recognize", "/api/history/1", "/", "/overlay",
             "/../../etc/passwd", "/%2e%2e/%2e%2e", "/" + "a" * rng.randint(1, 9000), "*", "/api/state?" + "x=1&" * 500]
    versions = ["HTTP/1.1", "HTTP/1.0", "HTTP/2.0", "HTTP/1.1x", "", "HTTP/9"]
    lines = [f"Host: {HOST}:{port}", "Host: evil.example", "Content-Length: -1", "Content-Length: 99999999999999999999",
             "Content-Length: 5", "Content-Length: 5, 6", "Transfer-Encoding: chunked", "Transfer-Encoding: gzip, chunked",
             "Expect: 100-continue", "Origin: https://evil.example", "Connection: keep-alive", "X: \x01\x02",
             "Bad Header", ": empty", "X-Long: " + "v" * rng.randint(0, 70000), "Content-Type: multipart/form-data; boundary="]
    request = f"{rng.choice(methods)} {rng.choice(paths)} {rng.choice(versions)}\r\n"
    for _ in range(rng.randint(0, 6)):
        request += rng.choice(lines) + "\r\n"
    request += "\r\n" if rng.random() < 0.9 else ""
    body = rng.choice([b"", b"{}", b"[1]", b'{"a":' * 40, b"3\r\nabc\r\n0\r\n\r\n", b"zz\r\n", os.urandom(rng.randint(1, 4096)),
                       b"0\r\n" + b"T: x\r\n" * rng.randint(0, 2000) + b"\r\n"])
    data = request.encode("latin-1") + body
    if rng.random() < 0.2:  # flip bytes
        data = bytearray(data)
        for _ in range(rng.randint(1, 8)):
            data[rng.randrange(len(data))] = rng.randrange(256)
        data = bytes(data)
    if rng.random() < 0.1:
        data = data[: rng.randrange(len(data) + 1)]
    return data


def peak_rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default="build/corvane-live")
    parser.add_argument("--count", type=int, default=3000, help="generated requests")
    parser.add_argument("--check-every", type=int, default=200)
    parser.add_argument("--seconds", type=float, default=600, help="stop generating after this long")
    parser.add_argument("--full", action="store_true", help="start with a data file at its limits")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--large-bodies", type=int, default=20, help="5 MB uploads sent back to back first")
    args = parser.parse_args()

    data_dir = tempfile.mkdtemp(prefix="corvane-hostile-")
    if args.full:
        with open(os.path.join(data_dir, "track-history.json"), "w") as f:
            json.dump(full_data(), f)
    port = free_port()
    env = dict(os.environ, CORVANE_PORT=str(port), CORVANE_DATA_DIR=data_dir, CORVANE_RECOGNITION_PROVIDER="test",
               CORVANE_SHAZAM_URL="http://127.0.0.1:9", CORVANE_UPDATE_MANIFEST="http://127.0.0.1:9/none")
    server = subprocess.Popen([args.binary, "--headless"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    for _ in range(100):
        if exchange(port, head(port, "GET", "/api/state", "\r\n")) == 200:
            break
        time.sleep(0.1)

    slowest = [0.0]
    failed_polls = [0]
    stop = threading.Event()

    def poll():
        while not stop.is_set():
            started = time.monotonic()
            status = exchange(port, head(port, "GET", "/api/state", "Connection: close\r\n\r\n"), timeout=10)
            elapsed = time.monotonic() - started
            if status != 200:
                failed_polls[0] += 1
            slowest[0] = max(slowest[0], elapsed)
            time.sleep(0.05)

    poller = threading.Thread(target=poll)
    poller.start()
    statuses = collections.Counter()
    alive = True
    sent = 0
    started = time.monotonic()
    try:
        # The polls alone first, for comparison on this machine as it is now.
        time.sleep(5)
        baseline = slowest[0]
        print(f"  polls alone for 5 s: slowest GET /api/state {baseline * 1000:.1f} ms")
        # Large uploads next, alone, so the slowest poll meanwhile is theirs.
        big = head(port, extra="Content-Type: application/json\r\nContent-Length: 5000000\r\n\r\n") + \
            b'{"bands":[' + b"0," * 2499993 + b'10]}'
        slowest[0] = 0.0
        for _ in range(args.large_bodies):
            statuses[exchange(port, big, timeout=15)] += 1
            sent += 1
        time.sleep(0.2)
        large_slowest = slowest[0]
        print(f"  {args.large_bodies} uploads of 5 MB: slowest GET /api/state meanwhile {large_slowest * 1000:.1f} ms")
        for name, data, pieces in known_cases(port):
            status = exchange(port, data, timeout=15, pieces=pieces() if pieces else None)
            statuses[status] += 1
            sent += 1
            print(f"  {name}: {status}")
        rng = random.Random(args.seed)
        for i in range(args.count):
            if time.monotonic() - started > args.seconds:
                break
            statuses[exchange(port, generated(port, rng), timeout=3)] += 1
            sent += 1
            if (i + 1) % args.check_every == 0:
                if exchange(port, head(port, "GET", "/api/state", "\r\n")) != 200 or server.poll() is not None:
                    alive = False
                    print(f"  the program stopped answering after {sent} requests")
                    break
    finally:
        stop.set()
        poller.join()
        alive = alive and server.poll() is None and exchange(port, head(port, "GET", "/api/state", "\r\n")) == 200
        peak = peak_rss_kb(server.pid) if server.poll() is None else 0
        server.terminate()
        server.wait(timeout=10)

    print(f"requests sent: {sent} in {time.monotonic() - started:.1f} s (data: {'full' if args.full else 'empty'})")
    print("answers by status: " + ", ".join(f"{k}: {v}" for k, v in sorted(statuses.items(), key=lambda kv: str(kv[0]))))
    print(f"server peak memory (VmHWM): {peak / 1024:.1f} MB")
    print(f"slowest GET /api/state while it ran: {slowest[0] * 1000:.1f} ms; failed polls: {failed_polls[0]}")
    print("the program " + ("kept answering" if alive else "DID NOT SURVIVE"))
    return 0 if alive else 1


if __name__ == "__main__":
    sys.exit(main())
