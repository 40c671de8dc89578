#!/usr/bin/env python3
"""Plays mixes in real time to the running program through the real control page.

For each mix: starts `corvane-live --headless` on a fresh data folder whose library holds the
mix's library folder (indexed once with `corvane-live library add`, then copied per run), the
web-service provider pointed at the fake recognition service (fake_service.py, in this
process), and every other outside service at a closed loopback port. Headless Chromium opens
the control page with the mix as the fake microphone and starts listening (realtime_page.mjs);
the moment the page gets the microphone is the mix's second 0 and starts the fake service's
clock. `GET /api/live` is polled every 0.5 s for the shown track; at the end the history comes
from `GET /api/state`. Writes one events file per mix for score.py.

  nice -n 10 bench/listening/realtime_run.py MIX.json [MIX.json ...] --events DIR
      [--program /work/main/build/corvane-live] [--policy main] [--rate 5] [--retry-after 0]
      [--storm-at SECONDS] [--tail 5]

The program's CPU time (utime + stime) is counted from the microphone's opening to the end.
Local lookups: the program's own count from its diagnostics (`listening_pipeline.local_lookups`;
`recognition.local_lookups` in older builds), else the page's recognition posts (each asks the
library first).
"""
import argparse
import datetime
import http.client
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "bench", "common"))
from fake_service import Service, serve  # noqa: E402
from program import HOST, free_port  # noqa: E402

CLOSED = "http://127.0.0.1:9"
POLL_SECONDS = 0.5


def program_env(data_dir, port, service_url):
    return dict(os.environ, CORVANE_PORT=str(port), CORVANE_DATA_DIR=data_dir, CORVANE_RECOGNITION_PROVIDER="test",
                CORVANE_SHAZAM_URL=service_url, CORVANE_UPDATE_MANIFEST=CLOSED + "/none",
                CORVANE_TWITCH_ID_URL=CLOSED, CORVANE_TWITCH_API_URL=CLOSED, CORVANE_TWITCH_CHAT_URL=CLOSED,
                CORVANE_DISCOGS_API_URL=CLOSED, CORVANE_DISCOGS_WEB_URL=CLOSED, CORVANE_API_BASE=CLOSED)


def get_json(port, path):
    connection = http.client.HTTPConnection(HOST, port, timeout=5)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        body = response.read()
        return json.loads(body) if response.status == 200 else None
    finally:
        connection.close()


def wait_up(port, process, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise SystemExit("corvane-live ended at start: " + process.stderr.read().decode(errors="replace")[-2000:])
        try:
            if get_json(port, "/api/state") is not None:
                return
        except OSError:
            pass
        time.sleep(0.1)
    raise SystemExit("corvane-live did not answer")


def used_library(mixes, work):
    """A folder of links to just the library files the mixes play (indexing is slow on a busy
    machine; the whole library folder is the default)."""
    folder = os.path.join(work, "used-library")
    os.makedirs(folder, exist_ok=True)
    for mix in mixes:
        for track in mix["tracks"]:
            if track["known_by"] != "library":
                continue
            for name in os.listdir(mix["library_folder"]):
                if os.path.splitext(name)[0] == f"{track['artist']} - {track['title']}".replace("/", " "):
                    link = os.path.join(folder, name)
                    if not os.path.lexists(link):
                        os.symlink(os.path.join(mix["library_folder"], name), link)
    return folder


def indexed_library(program, folder, work):
    """A data folder whose library holds `folder`, indexed once per library folder."""
    template = os.path.join(work, "library-" + str(zlib.crc32(os.path.realpath(folder).encode())))
    if not os.path.isdir(template):
        print(f"indexing {folder}", flush=True)
        env = program_env(template + ".part", 0, CLOSED)
        subprocess.run([program, "library", "add", folder], env=env, check=True, stdout=subprocess.DEVNULL)
        os.replace(template + ".part", template)
    return template


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def shown_key(track):
    """Artist and title on screen; the program's "ID" placeholder is nothing named."""
    track = track or {}
    if track.get("source") == "unknown" or (track.get("artist"), track.get("title")) == ("ID", "ID"):
        return ("", "")
    return (str(track.get("artist") or ""), str(track.get("title") or ""))


def unix_time(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def local_lookups(port, fallback):
    report = get_json(port, "/api/diagnostics") or {}
    for section in ("listening_pipeline", "recognition"):
        count = (report.get(section) or {}).get("local_lookups")
        if isinstance(count, (int, float)):
            return int(count)
    return fallback


def run_mix(args, mix_path, work):
    with open(mix_path) as f:
        mix = json.load(f)
    name = os.path.splitext(os.path.basename(mix_path))[0]
    wav = os.path.splitext(mix_path)[0] + ".wav"
    data_dir = os.path.join(work, "data-" + name)
    shutil.rmtree(data_dir, ignore_errors=True)
    shutil.copytree(indexed_library(args.program, args.library or mix["library_folder"], work), data_dir)

    fake = Service(rate=args.rate, retry_after=args.retry_after, storm_seconds=args.storm_minutes * 60, seed=args.seed)
    server = serve(fake)
    port = free_port()
    program = subprocess.Popen([args.program, "--headless"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               env=program_env(data_dir, port, f"http://127.0.0.1:{server.server_address[1]}"))
    page = None
    try:
        wait_up(port, program)
        seconds = min(mix["duration_s"], args.limit or mix["duration_s"]) + args.tail
        page = subprocess.Popen(["node", os.path.join(HERE, "realtime_page.mjs"), "--base", f"http://{HOST}:{port}",
                                 "--wav", wav, "--seconds", f"{seconds:.1f}"]
                                + (["--shot", os.path.join(args.shots, f"{name}.{args.policy}.png")] if args.shots else []),
                                stdout=subprocess.PIPE, text=True)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(json.loads(line)) for line in page.stdout], daemon=True).start()
        mic = None
        while mic is None:
            try:
                mic = lines.get(timeout=1)
            except queue.Empty:
                if page.poll() is not None:
                    raise SystemExit("the page driver ended before listening")
        t0 = mic["at"] / 1000.0
        fake.start(mix, started_at=t0, storm_at=args.storm_at)
        cpu_at_start = cpu_seconds(program.pid)
        print(f"{name}: listening for {seconds:.0f} s", flush=True)

        shown, current, done = [], ("", ""), None
        while done is None:
            try:
                live = get_json(port, "/api/live") or {}
            except OSError:
                live = {}
            key = shown_key(live.get("track"))
            if key != current:
                current = key
                shown.append({"t": round(time.time() - t0, 2), "artist": key[0], "title": key[1]})
                print(f"  {name} {shown[-1]['t']:7.1f} s  {key[0]} — {key[1]}", flush=True)
            try:
                done = lines.get(timeout=POLL_SECONDS)
            except queue.Empty:
                if page.poll() is not None and lines.empty():
                    raise SystemExit("the page driver ended early")
        listened = time.time() - t0
        cpu = cpu_seconds(program.pid) - cpu_at_start
        state = get_json(port, "/api/state") or {}
        history = [{"artist": h.get("artist", ""), "title": h.get("title", ""),
                    "started_at_s": round(unix_time(h["started_at"]) - t0, 2)}
                   for h in reversed(state.get("history", [])) if h.get("started_at") and shown_key(h) != ("", "")]
        events = {
            "mix": name, "policy": args.policy, "shown": shown, "history": history,
            "service_requests": fake.requests, "local_lookups": local_lookups(port, done["recognize_posts"]),
            "cpu_seconds": round(cpu, 3), "listened_seconds": round(listened, 2),
            "recognize_posts": done["recognize_posts"], "recognize_statuses": done["recognize_statuses"],
            "page_errors": done["errors"], "program": os.path.realpath(args.program),
        }
        os.makedirs(args.events, exist_ok=True)
        out = os.path.join(args.events, f"{name}.{args.policy}.json")
        with open(out, "w") as f:
            json.dump(events, f, indent=1)
        print(f"{name}: {len(shown)} changes, {len(history)} history entries, {len(fake.requests)} service requests, "
              f"CPU {100 * cpu / listened:.2f} % -> {out}", flush=True)
    finally:
        if page and page.poll() is None:
            page.kill()
        program.terminate()
        try:
            program.wait(timeout=10)
        except subprocess.TimeoutExpired:
            program.kill()
        server.shutdown()
        server.server_close()
        if not args.keep:
            shutil.rmtree(data_dir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mixes", nargs="+", help="<mix>.json files, the .wav beside each")
    parser.add_argument("--events", required=True, help="folder for the events files")
    parser.add_argument("--program", default="/work/main/build/corvane-live")
    parser.add_argument("--policy", default="main")
    parser.add_argument("--rate", type=int, default=5, help="the fake service's requests a minute")
    parser.add_argument("--retry-after", type=int, default=0)
    parser.add_argument("--storm-at", type=float, help="mix second a 429 storm starts")
    parser.add_argument("--storm-minutes", type=float, default=5.0)
    parser.add_argument("--tail", type=float, default=5.0, help="seconds to keep listening after the mix")
    parser.add_argument("--limit", type=float, help="listen to only the first this many seconds of each mix")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--work", help="folder for data folders (default: a temporary one)")
    parser.add_argument("--only-used-library", action="store_true",
                        help="index only the library tracks the mixes play, not the whole library folder")
    parser.add_argument("--parallel", action="store_true",
                        help="play the mixes at the same time, each to its own program and browser")
    parser.add_argument("--shots", help="folder for a screenshot of the control page at the end of each mix")
    parser.add_argument("--keep", action="store_true", help="keep each run's data folder")
    args = parser.parse_args()
    args.program = os.path.abspath(args.program)
    work = args.work or tempfile.mkdtemp(prefix="corvane-realtime-")
    if args.shots:
        os.makedirs(args.shots, exist_ok=True)
    os.makedirs(work, exist_ok=True)
    mixes = [os.path.abspath(m) for m in args.mixes]
    args.library = None
    if args.only_used_library:
        loaded = []
        for path in mixes:
            with open(path) as f:
                loaded.append(json.load(f))
        args.library = used_library(loaded, work)
    if args.parallel:
        # the library is indexed once before the runs share it
        indexed_library(args.program, args.library or json.load(open(mixes[0]))["library_folder"], work)
        runs = [threading.Thread(target=run_mix, args=(args, mix, work)) for mix in mixes]
        for run in runs:
            run.start()
        for run in runs:
            run.join()
    else:
        for mix in mixes:
            run_mix(args, mix, work)


if __name__ == "__main__":
    main()
