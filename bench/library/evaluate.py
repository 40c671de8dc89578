#!/usr/bin/env python3
"""Measures the music library's recognition on real music nobody here made.

Installs Debian game-music packages on demand, indexes half of their tracks through
`corvane-live library add`, cuts excerpts with sox at random offsets (clean, pink noise at
10 dB SNR, every 1 % speed step with and without key lock) and asks
`corvane-live library identify` about each; excerpts of the held-out half must give no
match. Prints the goal table as Markdown.

  bench/library/evaluate.py [--packages asc-music wesnoth-1.16-music ...] [--tracks N]
      [--speeds 0.92:1.08:0.01] [--seconds 10] [--workers 2] [--keep DIR]
      [--held-out-queries 2000] [--decoy-hours 125 250 500 1000]

Files sox cannot read (Opus) are transcoded to FLAC with ffmpeg first; the library indexes
the FLAC copy.
"""
import argparse
import concurrent.futures as futures
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MUSIC_EXTENSIONS = (".ogg", ".mp3", ".flac", ".wav", ".opus")


def ensure_packages(packages):
    missing = [p for p in packages
               if subprocess.run(["dpkg-query", "-W", "-f=${Status}", p], capture_output=True,
                                 text=True).stdout.find("install ok installed") < 0]
    if missing:
        sudo = [] if os.geteuid() == 0 else ["sudo"]
        subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + missing, check=True)


def package_tracks(package):
    files = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True, check=True).stdout.split()
    return sorted(f for f in files if f.lower().endswith(MUSIC_EXTENSIONS) and os.path.isfile(f))


def playable(track, work):
    """The track itself, or for Opus a FLAC copy in the work folder (sox reads no Opus)."""
    if not track.lower().endswith(".opus"):
        return track
    folder = os.path.join(work, "transcoded")
    os.makedirs(folder, exist_ok=True)
    out = os.path.join(folder, track.strip("/").replace("/", "_") + ".flac")
    if not os.path.exists(out):
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", track, "-ar", "44100", "-c:a", "flac", out + ".tmp.flac"],
                       check=True)
        os.replace(out + ".tmp.flac", out)
    return out


def piece(track):
    """What a file is a version of: "menu_enhanced" and "menu", "frantic-old" and "frantic" are one
    piece of music, so they go to the same side of the split (else a held-out file's excerpts
    rightly find its other version in the library)."""
    stem = os.path.basename(track).split(".")[0].lower()
    for suffix in ("_enhanced", "-old"):
        stem = stem.removesuffix(suffix)
    return stem


def split_by_piece(tracks, rng):
    """Half the tracks to index, half to hold out, every version of a piece on one side."""
    pieces = {}
    for playable_path, original in tracks:
        pieces.setdefault(piece(original), []).append(playable_path)
    order = sorted(pieces)
    rng.shuffle(order)
    indexed, held_out = [], []
    for key in order:
        (indexed if len(indexed) <= len(held_out) else held_out).extend(pieces[key])
    return indexed, held_out


def duration(path):
    return float(subprocess.run(["soxi", "-D", path], capture_output=True, text=True, check=True).stdout)


def rms(path):
    out = subprocess.run(["sox", path, "-n", "stat"], capture_output=True, text=True).stderr
    for line in out.splitlines():
        if line.startswith("RMS     amplitude"):
            return float(line.split(":")[1])
    return 0.0


def cut(source, start, seconds, out, effect=None, factor=1.0):
    """A `seconds`-long excerpt as heard when played at `factor` (speed or tempo)."""
    command = ["sox", "-q", source, "-r", "44100", "-c", "2", out, "trim", f"{start:.3f}", f"{seconds * factor:.3f}"]
    if effect and abs(factor - 1.0) > 1e-9:
        command += [effect, f"{factor:.4f}"]
    subprocess.run(command, check=True)


def add_pink_noise(path, snr_db, work):
    signal = rms(path)
    noise = os.path.join(work, os.path.basename(path) + ".noise.wav")
    subprocess.run(["sox", "-q", "-n", "-r", "44100", "-c", "2", noise, "synth", str(duration(path)), "pinknoise"],
                   check=True)
    gain = signal / max(rms(noise), 1e-9) / (10 ** (snr_db / 20))
    mixed = path + ".mix.wav"
    subprocess.run(["sox", "-q", "-m", "-v", "1", path, "-v", f"{gain:.6f}", noise, mixed], check=True)
    os.replace(mixed, path)
    os.remove(noise)


def identify(program, env, path):
    out = subprocess.run([program, "library", "identify", path], capture_output=True, text=True, env=env)
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return json.loads(out.stdout)


def identify_many(program, env, paths):
    """All in one process, the index opened and mapped once, as in the running program."""
    out = subprocess.run([program, "library", "identify"] + paths, capture_output=True, text=True, env=env)
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return [json.loads(line) for line in out.stdout.splitlines()]


def parse_speeds(text):
    low, high, step = (float(x) for x in text.split(":"))
    speeds, value = [], low
    while value <= high + 1e-9:
        speeds.append(round(value, 4))
        value += step
    return speeds


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--packages", nargs="+", default=["asc-music"])
    parser.add_argument("--program", default=os.path.join(ROOT, "build", "corvane-live"))
    parser.add_argument("--tracks", type=int, default=0, help="use at most this many tracks (0: all)")
    parser.add_argument("--min-length", type=float, default=60.0, help="shorter files are sound effects, not music")
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--short-seconds", type=float, default=5.0)
    parser.add_argument("--speeds", default="0.92:1.08:0.01")
    parser.add_argument("--queries-per-track", type=int, default=2, help="random offsets per track and variant")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--seed", type=int, default=19)
    parser.add_argument("--keep", help="work folder to keep (default: a temporary one)")
    parser.add_argument("--held-out-only", action="store_true", help="only the held-out (\"no match\") queries")
    parser.add_argument("--held-out-queries", type=int, default=0,
                        help="queries of held-out tracks in all (0: two per variant and track)")
    parser.add_argument("--decoy-hours", type=float, nargs="*", default=[],
                        help="then pad the index with backwards-music decoys to each of these many hours in turn, "
                             "and time queries at each size")
    parser.add_argument("--scale-queries", type=int, default=40, help="in-library and held-out queries per size")
    parser.add_argument("--decoys", default=os.path.join(ROOT, "build", "bench", "library_decoys"))
    args = parser.parse_args()

    ensure_packages(args.packages)
    work = args.keep or tempfile.mkdtemp(prefix="corvane-library-eval-")
    os.makedirs(work, exist_ok=True)
    tracks = [(playable(t, work), t) for p in args.packages for t in package_tracks(p)]
    tracks = sorted(pair for pair in tracks if duration(pair[0]) >= args.min_length)
    rng = random.Random(args.seed)
    rng.shuffle(tracks)
    if args.tracks:
        tracks = tracks[:args.tracks]
    indexed, held_out = split_by_piece(tracks, rng)
    tracks = indexed + held_out

    music = os.path.join(work, "music")
    os.makedirs(music, exist_ok=True)
    for i, track in enumerate(indexed):
        link = os.path.join(music, f"{i:04d}-{os.path.basename(track)}")
        if not os.path.exists(link):
            os.symlink(track, link)
    env = dict(os.environ, CORVANE_DATA_DIR=os.path.join(work, "data"))
    shutil.rmtree(env["CORVANE_DATA_DIR"], ignore_errors=True)

    audio_seconds = sum(duration(t) for t in indexed)
    started = time.monotonic()
    subprocess.run([args.program, "library", "add", music], check=True, env=env, stdout=subprocess.DEVNULL)
    index_wall = time.monotonic() - started
    stats = json.loads(subprocess.run([args.program, "library", "stats"], capture_output=True, text=True,
                                      env=env, check=True).stdout)

    speeds = parse_speeds(args.speeds)
    jobs = []  # (kind, factor, seconds, noisy, source, expected track basename or None)
    for track in ([] if args.held_out_only else indexed):
        for _ in range(args.queries_per_track):
            jobs.append(("clean", 1.0, args.seconds, False, track, True))
            jobs.append(("noise", 1.0, args.seconds, True, track, True))
            jobs.append(("noise", 1.0, args.short_seconds, True, track, True))
        for factor in speeds:
            jobs.append(("speed", factor, args.seconds, False, track, True))
            jobs.append(("tempo", factor, args.seconds, False, track, True))
    held_out_variants = [("clean", 1.0, False), ("noise", 1.0, True)] + \
        [(kind, factor, False) for factor in speeds[::4] for kind in ("speed", "tempo")]
    if args.held_out_queries and held_out:
        for number in range(args.held_out_queries):
            kind, factor, noisy = held_out_variants[(number // len(held_out)) % len(held_out_variants)]
            jobs.append((kind, factor, args.seconds, noisy, held_out[number % len(held_out)], False))
    else:
        for track in held_out:
            for _ in range(args.queries_per_track):
                for kind, factor, noisy in held_out_variants:
                    jobs.append((kind, factor, args.seconds, noisy, track, False))
    lengths = {t: duration(t) for t in tracks}

    def run(number_job):
        number, (kind, factor, seconds, noisy, source, in_library) = number_job
        job_rng = random.Random(args.seed * 100003 + number)
        start = job_rng.uniform(0, max(0.0, lengths[source] - seconds * factor - 1))
        excerpt = os.path.join(work, f"q{number:06d}.wav")
        cut(source, start, seconds, excerpt, "speed" if kind == "speed" else "tempo", factor)
        if noisy:
            add_pink_noise(excerpt, 10.0, work)
        answer = identify(args.program, env, excerpt)
        os.remove(excerpt)
        right = answer["match"] and os.path.realpath(answer["path"]) == os.path.realpath(source)
        offset_ok = right and abs(answer["offset_seconds"] - start) < 1.0
        done.append(1)
        if len(done) % 200 == 0:
            print(f"{len(done)} of {len(jobs)} queries", file=sys.stderr, flush=True)
        return dict(kind=kind, factor=factor, seconds=seconds, noisy=noisy, in_library=in_library,
                    matched=answer["match"], right=right, offset_ok=offset_ok, elapsed=answer["elapsed_ms"],
                    cpu=answer["cpu_ms"], speed=answer.get("speed"), score=answer["score"],
                    source=source, answer_path=answer["path"])

    done = []
    queries_started = time.monotonic()
    with futures.ThreadPoolExecutor(args.workers) as pool:
        results = list(pool.map(run, enumerate(jobs)))
    print(f"{len(jobs)} queries in {time.monotonic() - queries_started:.0f} s", file=sys.stderr)

    def rate(rows, key="right"):
        return (sum(1 for r in rows if r[key]) / len(rows) if rows else float("nan")), len(rows)

    print(f"# Music library evaluation\n\npackages: {' '.join(args.packages)}; {len(indexed)} tracks indexed "
          f"({audio_seconds / 3600:.2f} h), {len(held_out)} held out; seed {args.seed}\n")
    print("| metric | measured |\n|---|---|")
    r, n = rate([x for x in results if x["in_library"] and x["kind"] == "clean"])
    print(f"| top-1, clean {args.seconds:g} s excerpts | {r:.1%} of {n} |")
    r, n = rate([x for x in results if x["in_library"] and x["noisy"] and x["seconds"] == args.seconds])
    print(f"| top-1, {args.seconds:g} s with pink noise at 10 dB SNR | {r:.1%} of {n} |")
    r, n = rate([x for x in results if x["in_library"] and x["noisy"] and x["seconds"] == args.short_seconds])
    print(f"| top-1, {args.short_seconds:g} s with pink noise at 10 dB SNR | {r:.1%} of {n} |")
    for kind, label in (("speed", "speed (no key lock, sox speed)"), ("tempo", "tempo (key lock, sox tempo)")):
        per_speed = []
        for factor in speeds:
            rr, nn = rate([x for x in results if x["in_library"] and x["kind"] == kind and x["factor"] == factor])
            per_speed.append((factor, rr, nn))
        worst = min(per_speed, key=lambda p: p[1])
        print(f"| top-1 at every 1 % step, {label}: worst step | {worst[1]:.1%} at {worst[0]:.2f} "
              f"(of {worst[2]} per step) |")
        print(f"| … per step | {', '.join(f'{f:.2f}: {rr:.0%}' for f, rr, _ in per_speed)} |")
    out = [x for x in results if not x["in_library"]]
    false = sum(1 for x in out if x["matched"])
    print(f"| held-out excerpts answered \"no match\" | {1 - false / len(out) if out else float('nan'):.2%} "
          f"({false} false matches in {len(out)}) |")
    ok = [x for x in results if x["right"]]
    print(f"| offset within 1 s when right | {sum(1 for x in ok if x['offset_ok']) / max(1, len(ok)):.1%} |")
    for x in out:
        if x["matched"]:
            print(f"false match: {x['source']} ({x['kind']} {x['factor']}) -> {x['answer_path']} score {x['score']}",
                  file=sys.stderr)
    elapsed = sorted(x["elapsed"] for x in results)
    cpu = sorted(x["cpu"] for x in results)
    print(f"| identify time (decode + fingerprint + lookup), median / p95 | {statistics.median(elapsed):.1f} ms / "
          f"{elapsed[int(0.95 * (len(elapsed) - 1))]:.1f} ms wall, {statistics.median(cpu):.1f} ms / "
          f"{cpu[int(0.95 * (len(cpu) - 1))]:.1f} ms CPU at {stats['tracks']} tracks |")
    print(f"| indexing, decoding included | {audio_seconds / index_wall:.0f}x real time "
          f"({audio_seconds / 60:.1f} min in {index_wall:.1f} s, {os.cpu_count()} cores) |")
    print(f"| index size | {stats['bytes'] / max(stats['hours'], 1e-9) / 1e6:.2f} MB per hour "
          f"({stats['bytes'] / 1e6:.1f} MB for {stats['hours']:.2f} h) |")
    if args.decoy_hours:
        measure_at_scale(args, env, indexed, held_out, lengths, work)
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)


def measure_at_scale(args, env, indexed, held_out, lengths, work):
    """Query time, size and accuracy with the index padded by decoys, at each size in turn."""
    rng = random.Random(args.seed + 1)
    variants = [(None, 1.0), ("speed", 1.04), ("tempo", 0.97), ("speed", 0.95)]
    queries = []
    for number in range(2 * args.scale_queries):
        in_library = number < args.scale_queries
        pool = indexed if in_library else held_out
        if not pool:
            continue
        source = pool[number % len(pool)]
        effect, factor = variants[number % len(variants)]
        start = rng.uniform(0, max(0.0, lengths[source] - args.seconds * factor - 1))
        path = os.path.join(work, f"scale{number:03d}.wav")
        cut(source, start, args.seconds, path, effect, factor)
        queries.append((path, source, in_library))
    store = os.path.join(env["CORVANE_DATA_DIR"], "music-library")
    print("\n| index | tracks | segments | size per hour | identify median / p95, wall (a process each) | "
          "CPU median / p95 (a process each) | CPU median / p95 (one process) | "
          "top-1 in library | held out: false matches | decoys made in |\n|---|---|---|---|---|---|---|---|---|---|")
    for hours in sorted(args.decoy_hours):
        started = time.monotonic()
        subprocess.run([args.decoys, store, str(hours)] + indexed, check=True, stderr=subprocess.DEVNULL)
        made_in = time.monotonic() - started
        stats = json.loads(subprocess.run([args.program, "library", "stats"], capture_output=True, text=True,
                                          env=env, check=True).stdout)
        segments = len([f for f in os.listdir(store) if f.startswith("postings-")])
        answers = [(identify(args.program, env, path), source, in_library) for path, source, in_library in queries]
        times = sorted(a["elapsed_ms"] for a, _, _ in answers)
        cpu = sorted(a["cpu_ms"] for a, _, _ in answers)
        warm = sorted(a["cpu_ms"] for a in identify_many(args.program, env, [path for path, _, _ in queries])[1:])
        inside = [(a, s) for a, s, i in answers if i]
        right = sum(1 for a, s in inside if a["match"] and os.path.realpath(a["path"]) == os.path.realpath(s))
        false = sum(1 for a, _, i in answers if not i and a["match"])
        p95 = lambda values: values[int(0.95 * (len(values) - 1))]
        print(f"| {stats['hours']:.1f} h | {stats['tracks']} | {segments} | "
              f"{stats['bytes'] / stats['hours'] / 1e6:.2f} MB ({stats['bytes'] / 1e6:.0f} MB) | "
              f"{statistics.median(times):.1f} ms / {p95(times):.1f} ms | {statistics.median(cpu):.1f} ms / "
              f"{p95(cpu):.1f} ms | {statistics.median(warm):.1f} ms / {p95(warm):.1f} ms | {right}/{len(inside)} | {false} in {len(answers) - len(inside)} | "
              f"{made_in:.0f} s |", flush=True)


if __name__ == "__main__":
    sys.exit(main())
