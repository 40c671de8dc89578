#!/usr/bin/env python3
"""Resident memory of the program at full data: after start (2 s idle) and after 20 s of the
pages' load (the overlay's and the control page's polls of /api/live once a second each, a
full /api/state every 2 s, a level reading every 100 ms and a saved-set rename every 500 ms).
Loopback only. Prints one line per phase; run two binaries side by side to compare.

    python3 bench/state/rss_at_full_data.py build/corvane-live [other/corvane-live]
"""
import http.client
import json
import os
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from program import HOST, free_port, full_data, rss_kb, start  # noqa: E402


def load(port, seconds):
    headers = {"Content-Type": "application/json", "Origin": f"http://{HOST}:{port}"}
    stop = time.monotonic() + seconds
    peak = {"n": 0}

    def every(interval, method, path, body=None):
        connection = http.client.HTTPConnection(HOST, port, timeout=10)
        n = 0
        while time.monotonic() < stop:
            payload = body(n) if callable(body) else body
            connection.request(method, path, payload, headers if payload else {})
            connection.getresponse().read()
            n += 1
            time.sleep(interval)

    jobs = [(1.0, "GET", "/api/live", None), (1.0, "GET", "/api/live", None), (2.0, "GET", "/api/state", None),
            (0.1, "POST", "/api/visualizer", json.dumps({"bands": [0.1] * 12, "level": 0.2})),
            (0.5, "POST", "/api/sets/rename", lambda n: json.dumps({"set_id": 1 + n % 100, "name": f"r{n}"}))]
    threads = [threading.Thread(target=every, args=job) for job in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return peak


def measure(binary, template):
    data_dir = tempfile.mkdtemp(prefix="corvane-rss-")
    try:
        shutil.copy(template, os.path.join(data_dir, "track-history.json"))
        port = free_port()
        process = start(binary, data_dir, port)
        try:
            time.sleep(2)
            after_start = rss_kb(process.pid)
            sampler_stop = threading.Event()
            peak = [after_start]

            def sample():
                while not sampler_stop.is_set():
                    peak[0] = max(peak[0], rss_kb(process.pid))
                    time.sleep(0.05)
            sampler = threading.Thread(target=sample)
            sampler.start()
            load(port, 20)
            sampler_stop.set()
            sampler.join()
            after_load = rss_kb(process.pid)
        finally:
            process.terminate()
            process.wait(timeout=20)
        print(f"{binary}: RSS after start {after_start / 1024:.1f} MB, after 20 s of load "
              f"{after_load / 1024:.1f} MB, peak {peak[0] / 1024:.1f} MB")
    finally:
        shutil.rmtree(data_dir, ignore_errors=True)


def main():
    binaries = sys.argv[1:] or ["build/corvane-live"]
    template_dir = tempfile.mkdtemp(prefix="corvane-rss-template-")
    template = os.path.join(template_dir, "track-history.json")
    with open(template, "w") as f:
        json.dump(full_data(), f)
    try:
        for binary in binaries:
            measure(binary, template)
    finally:
        shutil.rmtree(template_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
