#!/usr/bin/env python3
"""Connection load against a local corvane-live (loopback only, bounded in count and time).

Two runs, each against its own `corvane-live --headless` on a free port with a temporary
data folder:

1. Crowd: N idle connections (connected, sending nothing) and S slow senders (a request
   header trickled one byte every half second) are opened and kept, while GET /api/state is
   polled on fresh connections every 50 ms. Prints the poll latencies (p50/p95/max), failed
   polls, how many of the idle connections the server still holds at the end, and the
   server's CPU over the run.
2. Descriptors exhausted: the server starts with a small descriptor limit (RLIMIT_NOFILE),
   then more connections are opened than it can take. Prints the server's CPU over the
   hold time and the poll latencies meanwhile.

    python3 bench/hostile/connections.py --binary build/corvane-live
"""
import argparse
import os
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from program import HOST, free_port  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def start_server(binary, nofile=None):
    port = free_port()
    data = tempfile.mkdtemp(prefix="corvane-connections-")
    env = dict(os.environ, CORVANE_PORT=str(port), CORVANE_DATA_DIR=data, HOME=data,
               CORVANE_SHAZAM_URL="http://127.0.0.1:9", CORVANE_UPDATE_MANIFEST="http://127.0.0.1:9/v.json")

    def limit():
        if nofile:
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

    process = subprocess.Popen([binary, "--headless"], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, preexec_fn=limit)
    deadline = time.time() + 20
    while time.time() < deadline:
        if get_state(port, timeout=0.5)[0] == 200:
            return process, port
        time.sleep(0.1)
    process.kill()
    raise SystemExit("corvane-live did not start")


def get_state(port, timeout=2.0):
    """(status or None, seconds) of one GET /api/state on a fresh connection."""
    started = time.perf_counter()
    try:
        with socket.create_connection((HOST, port), timeout=timeout) as s:
            s.sendall(f"GET /api/state HTTP/1.1\r\nHost: {HOST}:{port}\r\nConnection: close\r\n\r\n".encode())
            answer = b""
            while b"\r\n" not in answer:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
            while True:  # the whole answer, as a page would read it
                chunk = s.recv(65536)
                if not chunk:
                    break
        line = answer.split(b"\r\n", 1)[0].split(b" ")
        status = int(line[1]) if len(line) > 1 and line[1].isdigit() else None
    except OSError:
        status = None
    return status, time.perf_counter() - started


class Poller(threading.Thread):
    def __init__(self, port, every=0.05):
        super().__init__(daemon=True)
        self.port, self.every = port, every
        self.latencies, self.failures = [], 0
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            status, seconds = get_state(self.port)
            if status == 200:
                self.latencies.append(seconds)
            else:
                self.failures += 1
            self.stop.wait(self.every)

    def report(self):
        if not self.latencies:
            return f"polls answered: 0, failed: {self.failures}"
        ms = sorted(1000 * x for x in self.latencies)
        p95 = ms[min(len(ms) - 1, int(0.95 * len(ms)))]
        within = sum(1 for x in ms if x <= 100)
        return (f"polls answered: {len(ms)}, failed: {self.failures}, within 100 ms: {within}/{len(ms)}; "
                f"latency ms p50 {statistics.median(ms):.1f}, p95 {p95:.1f}, max {ms[-1]:.1f}")


def open_idle(port, count):
    sockets = []
    for _ in range(count):
        try:
            s = socket.create_connection((HOST, port), timeout=2)
            s.setblocking(False)
            sockets.append(s)
        except OSError:
            pass
    return sockets


def still_open(sockets):
    alive = 0
    for s in sockets:
        try:
            if s.recv(1) == b"":
                continue
            alive += 1
        except BlockingIOError:
            alive += 1
        except OSError:
            pass
    return alive


def slow_sender(port, stop):
    header = f"GET /api/state HTTP/1.1\r\nHost: {HOST}:{port}\r\nX-Slow: {'x' * 200}\r\n\r\n".encode()
    try:
        with socket.create_connection((HOST, port), timeout=2) as s:
            for byte in header:
                if stop.is_set():
                    return
                s.sendall(bytes([byte]))
                stop.wait(0.5)
    except OSError:
        pass  # closed by the server: what it should do with a slow sender near its cap


def measure_polls(process, port, seconds, every=0.05, during=None):
    """Polls /api/state for `seconds` (running `during` once the poller started) and returns
    the poller, the server's CPU share over the window and its open descriptors at the end."""
    poller = Poller(port, every=every)
    cpu_before, started = cpu_seconds(process.pid), time.time()
    poller.start()
    result = during() if during else None
    time.sleep(seconds)
    poller.stop.set()
    poller.join()
    cpu = (cpu_seconds(process.pid) - cpu_before) / (time.time() - started)
    return poller, cpu, open_descriptors(process.pid), result


def crowd_run(binary, idle_count, slow_count, seconds):
    process, port = start_server(binary)
    try:
        stop = threading.Event()

        def crowd():
            for _ in range(slow_count):
                threading.Thread(target=slow_sender, args=(port, stop), daemon=True).start()
            return open_idle(port, idle_count)

        poller, cpu, descriptors, idle = measure_polls(process, port, seconds, during=crowd)
        held = still_open(idle)
        stop.set()
        for s in idle:
            s.close()
        alive = process.poll() is None
        print(f"crowd: {len(idle)} idle connections opened, {slow_count} slow senders, {seconds:.0f} s")
        print(f"  {poller.report()}")
        print(f"  idle connections the server still holds at the end: {held}; server descriptors: {descriptors}")
        print(f"  server CPU: {100 * cpu:.1f} % of one core; still running: {alive}")
    finally:
        process.kill()
        process.wait()


def exhausted_run(binary, nofile, extra, seconds):
    process, port = start_server(binary, nofile=nofile)
    try:
        idle = open_idle(port, nofile + extra)  # more than the server can hold descriptors for
        time.sleep(1)
        poller, cpu, descriptors, _ = measure_polls(process, port, seconds, every=0.1)
        for s in idle:
            s.close()
        print(f"descriptors exhausted: limit {nofile}, {len(idle)} connections opened, {seconds:.0f} s")
        print(f"  server descriptors in use: {descriptors}; server CPU: {100 * cpu:.1f} % of one core")
        print(f"  {poller.report()}")
    finally:
        process.kill()
        process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default="build/corvane-live")
    parser.add_argument("--idle", type=int, default=900)
    parser.add_argument("--slow", type=int, default=50)
    parser.add_argument("--seconds", type=float, default=15)
    parser.add_argument("--nofile", type=int, default=64, help="the server's descriptor limit in the second run")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = args.idle + args.slow + 200
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    crowd_run(args.binary, args.idle, args.slow, args.seconds)
    exhausted_run(args.binary, args.nofile, 100, min(args.seconds, 10))


if __name__ == "__main__":
    sys.exit(main())
