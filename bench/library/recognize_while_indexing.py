#!/usr/bin/env python3
"""Recognition time while "My music" indexes in the background, side by side in one run.

Starts corvane-live --headless on a fresh data folder with a small library (asc-music) and
the recognition service pointed where nothing listens, posts 10 s excerpts of a library
track to /api/recognize while idle, then adds a bigger folder through the control page's
route and posts the same excerpts while it is being indexed. Prints the wall time of each
phase (median / p95) and how far the indexing got.

  bench/library/recognize_while_indexing.py [--folder /usr/share/hyperrogue/music] [--samples 30]
"""
import argparse
import json
import os
import socket
import statistics
import subprocess
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SMALL = "/usr/share/games/asc/music"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def call(base, method, path, body=None, json_body=None):
    data, headers = body, {}
    if json_body is not None:
        data, headers = json.dumps(json_body).encode(), {"Content-Type": "application/json"}
    request = urllib.request.Request(base + path, data=data, method=method, headers=headers)
    try:
        with urllib.request.urlopen(request, timeout=60) as response:
            return response.status, json.loads(response.read() or b"null")
    except urllib.error.HTTPError as error:
        return error.code, None


def status(base):
    return call(base, "GET", "/api/music-library")[1]


def wait_idle(base, limit=600):
    deadline = time.monotonic() + limit
    while status(base)["indexing"] and time.monotonic() < deadline:
        time.sleep(0.2)


def time_samples(base, samples, count, keep_going=lambda: True):
    times = []
    for i in range(count):
        if not keep_going():
            break
        started = time.monotonic()
        code, answer = call(base, "POST", "/api/recognize", body=samples[i % len(samples)])
        times.append((time.monotonic() - started) * 1000)
        assert code == 200 and answer["matched"], (code, answer)
        time.sleep(0.1)
    return times


def summary(times):
    ordered = sorted(times)
    return f"median {statistics.median(ordered):.0f} ms, p95 {ordered[int(0.95 * (len(ordered) - 1))]:.0f} ms, n={len(ordered)}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", default=os.path.join(ROOT, "build", "corvane-live"))
    parser.add_argument("--folder", default="/usr/share/hyperrogue/music", help="the folder indexed meanwhile")
    parser.add_argument("--samples", type=int, default=30,
                        help="recognitions while idle; while indexing, as many as fit (up to 20 times this)")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="corvane-index-load-")
    port = free_port()
    base = f"http://127.0.0.1:{port}"
    env = dict(os.environ, CORVANE_PORT=str(port), CORVANE_DATA_DIR=os.path.join(work, "data"),
               CORVANE_SHAZAM_URL="http://127.0.0.1:9")
    server = subprocess.Popen([args.program, "--headless"], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        for _ in range(150):
            try:
                call(base, "GET", "/api/state")
                break
            except OSError:
                time.sleep(0.1)
        call(base, "POST", "/api/music-library/folders", json_body={"folder": SMALL})
        wait_idle(base)
        samples = []
        for i, start in enumerate((30, 70, 110, 150)):
            path = os.path.join(work, f"s{i}.wav")
            subprocess.run(["sox", "-q", os.path.join(SMALL, "frontiers.mp3"), "-r", "16000", "-c", "1", "-b", "16",
                            path, "trim", str(start), "10.3", "speed", "1.03"], check=True)
            with open(path, "rb") as f:
                samples.append(f.read())
        call(base, "POST", "/api/listening", json_body={"listening": True})

        idle = time_samples(base, samples, args.samples)
        call(base, "POST", "/api/music-library/folders", json_body={"folder": args.folder})
        busy = time_samples(base, samples, args.samples * 20, keep_going=lambda: status(base)["indexing"])
        progress = status(base)["progress"]
        wait_idle(base)
        final = status(base)
        print(f"| recognition of a library track, idle | {summary(idle)} |")
        print(f"| … while indexing {args.folder} | {summary(busy)} "
              f"(indexing reached {progress['files_done']} of {progress['files_found']} files meanwhile) |")
        print(f"| library afterwards | {final['tracks']} tracks, {final['hours']:.2f} h, "
              f"{final['index_bytes'] / 1e6:.1f} MB |")
    finally:
        server.terminate()
        server.wait()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
