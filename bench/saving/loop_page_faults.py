#!/usr/bin/env python3
"""Pages the event loop touches for the first time per change, in the running program at full
data. Each such page is a page fault (tens of microseconds on a virtual machine) taken while
requests wait. Starts `corvane-live --headless` on a full data folder and counts the faults
of its first seconds, idle (the start's own work, such as the launcher's readiness check),
then renames saved sets one at a time, as the control page does (with
`Prefer: return=minimal`), and reads the loop thread's fault count (the main thread when
headless) before and after each answer, and between answers, when nothing should touch new
memory. Loopback only. Run two binaries side by side to compare.

    python3 bench/saving/loop_page_faults.py build/corvane-live [other/corvane-live] [--changes 16] [--settle 10]
"""
import argparse
import http.client
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from program import HOST, free_port, full_data, start  # noqa: E402


def loop_faults(pid):
    fields = open(f"/proc/{pid}/task/{pid}/stat").read().rsplit(")", 1)[1].split()
    return int(fields[7]) + int(fields[9])  # minor + major


def measure(binary, template, changes, settle):
    data_dir = tempfile.mkdtemp(prefix="corvane-faults-")
    try:
        shutil.copy(template, os.path.join(data_dir, "track-history.json"))
        port = free_port()
        process = start(binary, data_dir, port)
        try:
            started = loop_faults(process.pid)
            time.sleep(settle)
            at_start = loop_faults(process.pid) - started
            connection = http.client.HTTPConnection(HOST, port, timeout=10)
            headers = {"Content-Type": "application/json", "Origin": f"http://{HOST}:{port}",
                       "Prefer": "return=minimal"}
            per_change = []
            between = 0
            for n in range(changes):
                idle_from = loop_faults(process.pid)
                time.sleep(0.3)
                before = loop_faults(process.pid)
                between += before - idle_from
                body = json.dumps({"set_id": 1 + n % 100, "name": f"Renamed {n}"})
                connection.request("POST", "/api/sets/rename", body, headers)
                response = connection.getresponse()
                response.read()
                if response.status != 200:
                    raise SystemExit(f"rename answered {response.status}")
                per_change.append(loop_faults(process.pid) - before)
        finally:
            process.terminate()
            process.wait(timeout=20)
        touched = sum(1 for faults in per_change if faults)
        print(f"{binary}: page faults in the first {settle:g} s, idle: {at_start}; per change {per_change}; {touched} of {changes} changes faulted, "
              f"most {max(per_change)}; {between} between changes")
    finally:
        shutil.rmtree(data_dir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binaries", nargs="*", default=["build/corvane-live"])
    parser.add_argument("--changes", type=int, default=16)
    parser.add_argument("--settle", type=float, default=10)
    args = parser.parse_args()
    template_dir = tempfile.mkdtemp(prefix="corvane-faults-template-")
    template = os.path.join(template_dir, "track-history.json")
    with open(template, "w") as f:
        json.dump(full_data(), f)
    try:
        for binary in args.binaries:
            measure(binary, template, args.changes, args.settle)
    finally:
        shutil.rmtree(template_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
