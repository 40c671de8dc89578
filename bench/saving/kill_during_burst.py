#!/usr/bin/env python3
"""Kills the program at random moments during a burst of changes and checks that the data
file still loads and holds every change that was answered 200.

Each round starts `corvane-live --headless` on a fresh copy of a full data folder (200
history entries, 100 saved sets of 200 tracks, 500 vinyl entries), renames saved sets from
four connections at once (each connection owns a quarter of the sets, so its renames of a set
arrive in order), sends the signal after a random delay, then starts the program again on the
same folder and reads the sets back. A set must carry the last name that was acknowledged
for it, or a later one that was sent. Loopback only; bounded by --rounds.

    python3 bench/saving/kill_during_burst.py --binary build/corvane-live --rounds 100 --signal KILL
    python3 bench/saving/kill_during_burst.py --binary build/corvane-live --rounds 5 --signal TERM
"""
import argparse
import http.client
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from program import HOST, free_port, full_data, start  # noqa: E402

SETS = 100
CONNECTIONS = 4


def burst(port, owner, acknowledged, sent, stop):
    """Renames the sets this connection owns, in order, until stopped or refused."""
    headers = {"Content-Type": "application/json", "Origin": f"http://{HOST}:{port}", "Prefer": "return=minimal"}
    n = 0
    try:
        connection = http.client.HTTPConnection(HOST, port, timeout=10)
        while not stop.is_set():
            set_id = 1 + owner + CONNECTIONS * (n % (SETS // CONNECTIONS))
            name = f"r-{owner}-{n}"
            sent[set_id] = n
            connection.request("POST", "/api/sets/rename", json.dumps({"set_id": set_id, "name": name}), headers)
            response = connection.getresponse()
            response.read()
            if response.status != 200:
                raise SystemExit(f"rename answered {response.status}")
            acknowledged[set_id] = n
            n += 1
    except (OSError, http.client.HTTPException):
        pass  # the program went away mid-request


def read_sets(port):
    connection = http.client.HTTPConnection(HOST, port, timeout=30)
    connection.request("GET", "/api/state")
    return {s["id"]: s["name"] for s in json.loads(connection.getresponse().read())["saved_sets"]}


def one_round(binary, template, kill_signal, rng):
    data_dir = tempfile.mkdtemp(prefix="corvane-kill-")
    try:
        shutil.copy(template, os.path.join(data_dir, "track-history.json"))
        port = free_port()
        process = start(binary, data_dir, port)
        acknowledged, sent, stop = {}, {}, threading.Event()
        threads = [threading.Thread(target=burst, args=(port, owner, acknowledged, sent, stop)) for owner in range(CONNECTIONS)]
        for t in threads:
            t.start()
        time.sleep(rng.uniform(0.05, 1.5))
        process.send_signal(kill_signal)
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            raise SystemExit("the program did not stop on the signal")
        stop.set()
        for t in threads:
            t.join()
        port = free_port()
        process = start(binary, data_dir, port)
        try:
            names = read_sets(port)
        finally:
            process.terminate()
            process.wait(timeout=20)
        problems = []
        if any(".unreadable-" in f for f in os.listdir(data_dir)):
            problems.append("the data file could not be read after the signal")
        for set_id, n in acknowledged.items():
            name = names.get(set_id, "")
            got = int(name.rsplit("-", 1)[1]) if name.startswith("r-") else -1
            if got < n or got > sent.get(set_id, -1):
                problems.append(f"set {set_id}: answered r-..-{n}, file has {name!r}")
        return sum(acknowledged.values()) + len(acknowledged), problems
    finally:
        shutil.rmtree(data_dir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", default="build/corvane-live")
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--signal", choices=["KILL", "TERM"], default="KILL")
    parser.add_argument("--seed", type=int, default=14)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    template_dir = tempfile.mkdtemp(prefix="corvane-kill-template-")
    template = os.path.join(template_dir, "track-history.json")
    with open(template, "w") as f:
        json.dump(full_data(), f)
    kill_signal = getattr(signal, "SIG" + args.signal)
    failures, changes = 0, 0
    started = time.monotonic()
    try:
        for i in range(args.rounds):
            answered, problems = one_round(args.binary, template, kill_signal, rng)
            changes += answered
            if problems:
                failures += 1
                print(f"round {i + 1}: " + "; ".join(problems[:5]), file=sys.stderr)
    finally:
        shutil.rmtree(template_dir, ignore_errors=True)
    print(f"SIG{args.signal}: {args.rounds} rounds, {changes} changes answered 200, "
          f"{failures} rounds lost an answered change or left an unreadable file "
          f"({time.monotonic() - started:.0f} s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
