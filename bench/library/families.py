#!/usr/bin/env python3
"""The music library on families of music, as a mix plays them, one line per family.

Each family is one or more Debian packages of real recorded music, installed on demand. Half
of every family's pieces go into one library (a DJ's library mixes styles); the other half
is held out, and its excerpts must give no match. The families that tuned the fingerprint
and decision constants are marked "tuned"; the others only measure them. Conditions, each
at random offsets:

  noise 10 s / noise 5 s   pink noise at 10 dB SNR
  speed+noise, tempo+noise a 1 % step from 0.92 to 1.08 (sox speed: pitch follows; sox
                           tempo: key lock), every step in turn, then noise; 10 s and 5 s
  hp200+noise, lp4k+noise  a high-pass at 200 Hz (a bass cut), a low-pass at 4 kHz (a
                           filter sweep), then noise
  blend 0 dB, blend -6 dB  two indexed tracks of the family at once, the second at equal
                           loudness or 6 dB down: naming either is right, a third is wrong

  bench/library/families.py [--program NAME=PATH ...] [--families asc wesnoth ...]
      [--tracks-per-family 12] [--queries-per-track 2] [--keep DIR] [--reuse-index] [--json OUT]

With several programs (say before=/path/to/old/corvane-live after=build/corvane-live) every
program indexes the same tracks and answers the same excerpts, and each cell reads
"before → after". Excerpts are kept in --keep DIR between runs (cut once, asked again).
"""
import argparse
import hashlib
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from evaluate import ROOT, add_pink_noise, duration, ensure_packages, package_tracks, parse_speeds, playable, rms  # noqa: E402

# name: (packages, whether it tuned the constants, which of its files are whole pieces)
FAMILIES = {
    "asc": (["asc-music"], True, None),
    "wesnoth": (["wesnoth-1.16-music"], True, None),
    "drascula": (["drascula-music"], True, None),
    "singularity": (["singularity-music"], False, None),
    "planetblupi": (["planetblupi-music-ogg"], False, None),
    "etr": (["extremetuxracer-data"], False, None),
    "hyperrogue": (["hyperrogue-music"], False, None),
    # Rock with guitars and drums; each song also ships its guitar stem, which is not a
    # piece of its own.
    "fretsonfire": (["fretsonfire-songs-sectoid", "fretsonfire-songs-muldjord"], False,
                    lambda path: os.path.basename(path) == "song.ogg"),
}
CONDITIONS = ["noise10", "noise5", "speed+noise", "speed+noise5", "tempo+noise", "tempo+noise5",
              "hp200+noise", "lp4k+noise", "blend0", "blend-6"]
HELD_OUT_CONDITIONS = ["noise10", "noise5", "speed+noise", "tempo+noise", "lp4k+noise"]


def piece(path):
    """What a file is a version of (see evaluate.piece); a folder per song keeps the song's name in the folder."""
    stem = os.path.basename(path).split(".")[0].lower()
    if stem in ("song", "guitar", "rhythm"):
        return os.path.basename(os.path.dirname(path)).lower()
    for suffix in ("_enhanced", "-old"):
        stem = stem.removesuffix(suffix)
    return stem


def known_duration(path, work, known={}):
    """A file's length, remembered in the work folder (a package's sound effects are many)."""
    store = os.path.join(work, "durations.json")
    if not known and os.path.exists(store):
        with open(store) as source:
            known.update(json.load(source))
    if path not in known:
        known[path] = duration(path)
        with open(store + ".tmp", "w") as out:
            json.dump(known, out)
        os.replace(store + ".tmp", store)
    return known[path]


def family_tracks(name, work, lengths, count, rng):
    """Pieces of the family, one file each (a package may ship a piece more than once), half indexed."""
    packages, _, keep = FAMILIES[name]
    files = [t for p in packages for t in package_tracks(p) if keep is None or keep(t)]
    tracks = sorted(pair for pair in ((playable(t, work), t) for t in files)
                    if lengths[0] <= known_duration(pair[0], work) <= lengths[1])
    pieces = {}
    for path, original in tracks:
        pieces.setdefault(piece(original), [path])
    order = sorted(pieces)
    rng.shuffle(order)
    indexed, held_out = [], []
    for key in order:
        if count and len(indexed) + len(held_out) >= count:
            break
        (indexed if len(indexed) <= len(held_out) else held_out).extend(pieces[key])
    return indexed, held_out


def sox(*args):
    subprocess.run(["sox", "-q", "-V1"] + [str(a) for a in args], check=True)


def make_excerpt(job, out, work):
    """Cuts the job's excerpt to `out` (44.1 kHz stereo WAV)."""
    condition, sources, starts, seconds, factor = job["condition"], job["sources"], job["starts"], job["seconds"], job["factor"]
    temp = out + ".part.wav"
    if condition.startswith("blend"):
        a, b = out + ".a.wav", out + ".b.wav"
        for source, start, part in zip(sources, starts, (a, b)):
            sox(source, "-r", 44100, "-c", 2, part, "trim", f"{start:.3f}", f"{seconds:.3f}")
        gain = rms(a) / max(rms(b), 1e-9) * (0.5 if condition == "blend-6" else 1.0)
        sox("-m", "-v", 0.5, a, "-v", f"{gain / 2:.6f}", b, temp, "gain", "-n", -3)
        os.remove(a), os.remove(b)
    else:
        effects = []
        if condition.startswith(("speed", "tempo")):
            effects = [condition.split("+")[0], f"{factor:.4f}"]
        elif condition.startswith("hp200"):
            effects = ["highpass", 200]
        elif condition.startswith("lp4k"):
            effects = ["lowpass", 4000]
        sox(sources[0], "-r", 44100, "-c", 2, temp, "trim", f"{starts[0]:.3f}", f"{seconds * factor:.3f}", *effects)
    if "noise" in condition:
        add_pink_noise(temp, 10.0, work)
    os.replace(temp, out)


def plan(families, args):
    """Every query: its condition, sources, starts, length and speed factor."""
    rng = random.Random(args.seed)
    steps = [s for s in parse_speeds(args.speeds) if abs(s - 1.0) > 1e-9]
    jobs, split = [], {}
    for name in families:
        indexed, held_out = family_tracks(name, args.work, (args.min_length, args.max_length), args.tracks_per_family, rng)
        split[name] = (indexed, held_out)
        lengths = {t: known_duration(t, args.work) for t in indexed + held_out}
        step_turn = 0

        def add(condition, sources, in_library, seconds, factor=1.0):
            starts = [rng.uniform(0, max(0.0, lengths[s] - seconds * factor - 1)) for s in sources]
            jobs.append(dict(family=name, condition=condition, sources=sources, starts=starts, seconds=seconds,
                             factor=factor, in_library=in_library))

        for number, track in enumerate(indexed):
            for _ in range(args.queries_per_track):
                for condition in CONDITIONS:
                    seconds = args.short_seconds if condition.endswith("5") else args.seconds
                    if condition.startswith(("speed", "tempo")):
                        add(condition, [track], True, seconds, steps[step_turn % len(steps)])
                        step_turn += 1
                    elif condition.startswith("blend"):
                        if len(indexed) > 1:
                            other = indexed[(number + 1 + rng.randrange(len(indexed) - 1)) % len(indexed)]
                            add(condition, [track, other], True, seconds)
                    else:
                        add(condition, [track], True, seconds)
        for track in held_out:
            for _ in range(args.held_out_per_track):
                for condition in HELD_OUT_CONDITIONS:
                    seconds = args.short_seconds if condition.endswith("5") else args.seconds
                    factor = steps[step_turn % len(steps)] if condition.startswith(("speed", "tempo")) else 1.0
                    step_turn += 1
                    add(condition, [track], False, seconds, factor)
    return jobs, split


def identify_all(program, env, paths, workers):
    """Answers for every path, a few processes each opening the index once, as the running program would."""
    chunks = [paths[i::workers] for i in range(workers)]

    def ask(chunk):
        answers = []
        for start in range(0, len(chunk), 200):
            out = subprocess.run(["nice", "-n", "10", program, "library", "identify"] + chunk[start:start + 200],
                                 capture_output=True, text=True, env=env)
            if out.returncode != 0:
                raise RuntimeError(out.stderr)
            answers += [json.loads(line) for line in out.stdout.splitlines()]
        return dict(zip(chunk, answers))

    merged = {}
    with futures.ThreadPoolExecutor(workers) as pool:
        for part in pool.map(ask, chunks):
            merged.update(part)
    return [merged[p] for p in paths]


def index(program, data, music, audio_seconds, reuse):
    env = dict(os.environ, CORVANE_DATA_DIR=data)
    saved = os.path.join(data, "indexing.json")
    if reuse and os.path.exists(saved):
        with open(saved) as source:
            return env, json.load(source)
    shutil.rmtree(data, ignore_errors=True)
    started = time.monotonic()
    subprocess.run(["nice", "-n", "10", program, "library", "add", music], check=True, env=env, stdout=subprocess.DEVNULL)
    wall = time.monotonic() - started
    stats = json.loads(subprocess.run([program, "library", "stats"], capture_output=True, text=True, env=env,
                                      check=True).stdout)
    figures = dict(speed=audio_seconds / wall, wall=wall, mb_per_hour=stats["bytes"] / max(stats["hours"], 1e-9) / 1e6,
                   bytes=stats["bytes"], hours=stats["hours"], tracks=stats["tracks"])
    with open(saved, "w") as out:
        json.dump(figures, out)
    return env, figures


def judge(job, answer):
    if not job["in_library"]:
        return dict(matched=answer["match"], right=False, third=answer["match"])
    named = os.path.realpath(answer["path"]) if answer["match"] else None
    right = named in {os.path.realpath(s) for s in job["sources"]}
    return dict(matched=answer["match"], right=right, third=answer["match"] and not right)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", nargs="+", default=[f"now={os.path.join(ROOT, 'build', 'corvane-live')}"],
                        help="NAME=PATH of each program to compare")
    parser.add_argument("--families", nargs="+", default=list(FAMILIES))
    parser.add_argument("--tracks-per-family", type=int, default=12, help="pieces per family, half indexed (0: all)")
    parser.add_argument("--queries-per-track", type=int, default=2)
    parser.add_argument("--held-out-per-track", type=int, default=4)
    parser.add_argument("--min-length", type=float, default=45.0, help="shorter files are jingles, not music")
    parser.add_argument("--max-length", type=float, default=1e9, help="longer files are left out (indexing time)")
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--short-seconds", type=float, default=5.0)
    parser.add_argument("--speeds", default="0.92:1.08:0.01")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--seed", type=int, default=29)
    parser.add_argument("--keep", help="work folder kept between runs (excerpts are cut once)")
    parser.add_argument("--json", help="write every answer here")
    parser.add_argument("--reuse-index", action="store_true",
                        help="a program's index (and its indexing figures) from an earlier run with the same tracks, "
                             "kept in --keep DIR, is used again")
    parser.add_argument("--cut-only", action="store_true", help="only cut the excerpts (into --keep)")
    args = parser.parse_args()

    os.environ["SOX_OPTS"] = "-V1"  # clipping of a few samples is expected, not news
    programs = [tuple(item.split("=", 1)) for item in args.program]
    ensure_packages(sorted({p for f in args.families for p in FAMILIES[f][0]}))
    args.work = args.keep or tempfile.mkdtemp(prefix="corvane-library-families-")
    os.makedirs(args.work, exist_ok=True)
    jobs, split = plan(args.families, args)

    excerpts = os.path.join(args.work, f"excerpts-{args.seed}")
    os.makedirs(excerpts, exist_ok=True)
    paths = []
    for job in jobs:
        key = "|".join(["mixed at half level", job["condition"], f"{job['seconds']:g}", f"{job['factor']:.4f}"] +
                       [f"{s}@{t:.3f}" for s, t in zip(job["sources"], job["starts"])])
        paths.append(os.path.join(excerpts, hashlib.sha1(key.encode()).hexdigest()[:16] + ".wav"))
    if any(not os.path.exists(p) for p in paths):
        todo = [(j, p) for j, p in zip(jobs, paths) if not os.path.exists(p)]
        print(f"cutting {len(todo)} excerpts", file=sys.stderr, flush=True)
        with futures.ThreadPoolExecutor(args.workers) as pool:
            list(pool.map(lambda jp: make_excerpt(jp[0], jp[1], args.work), todo))
    if args.cut_only:
        return

    music = os.path.join(args.work, "music")
    shutil.rmtree(music, ignore_errors=True)
    os.makedirs(music)
    indexed_all = [t for f in args.families for t in split[f][0]]
    for i, track in enumerate(indexed_all):
        os.symlink(track, os.path.join(music, f"{i:04d}-{os.path.basename(track)}"))
    audio_seconds = sum(known_duration(t, args.work) for t in indexed_all)

    outcome, indexing = {}, {}
    for name, program in programs:
        env, indexing[name] = index(program, os.path.join(args.work, f"data-{name}"), music, audio_seconds,
                                    args.reuse_index)
        started = time.monotonic()
        answers = identify_all(program, env, paths, args.workers)
        print(f"{name}: {len(paths)} queries in {time.monotonic() - started:.0f} s", file=sys.stderr, flush=True)
        outcome[name] = [dict(judge(job, answer), elapsed=answer["elapsed_ms"], cpu=answer["cpu_ms"],
                              answer=answer.get("path")) for job, answer in zip(jobs, answers)]
    if args.json:
        with open(args.json, "w") as out:
            json.dump(dict(jobs=jobs, paths=paths, outcome=outcome, indexing=indexing), out)
    report(args, programs, jobs, outcome, indexing, split, audio_seconds)
    if not args.keep:
        shutil.rmtree(args.work, ignore_errors=True)


def report(args, programs, jobs, outcome, indexing, split, audio_seconds):
    names = [name for name, _ in programs]

    def cell(select, key="right"):
        rows = [i for i, job in enumerate(jobs) if select(job)]
        if not rows:
            return "–"
        values = [f"{sum(outcome[n][i][key] for i in rows) / len(rows):.0%}" for n in names]
        return " → ".join(values) + f" ({len(rows)})"

    def false_cell(select):
        rows = [i for i, job in enumerate(jobs) if select(job)]
        return " → ".join(str(sum(outcome[n][i]["matched"] for i in rows)) for n in names) + f" in {len(rows)}"

    tracks = sum(len(split[f][0]) for f in args.families)
    print(f"# Music library on families of music\n\n{' → '.join(names)}; {tracks} tracks indexed "
          f"({audio_seconds / 3600:.2f} h), {sum(len(split[f][1]) for f in args.families)} held out; seed {args.seed}; "
          f"speed and tempo steps {args.speeds} (1.00 left out), cells: share named right (queries)\n")
    print("| family | " + " | ".join(CONDITIONS) + " | third track named | held out: false matches |")
    print("|---" * (len(CONDITIONS) + 3) + "|")
    for family in args.families:
        label = f"{family} ({'tuned' if FAMILIES[family][1] else 'unseen'}; {len(split[family][0])}+{len(split[family][1])})"
        cells = [cell(lambda j, c=c: j["family"] == family and j["in_library"] and j["condition"] == c) for c in CONDITIONS]
        third = cell(lambda j: j["family"] == family and j["in_library"], "third")
        print(f"| {label} | " + " | ".join(cells) + f" | {third} | "
              f"{false_cell(lambda j: j['family'] == family and not j['in_library'])} |")
    for tuned, label in ((False, "all unseen"), (True, "all tuned")):
        fams = {f for f in args.families if FAMILIES[f][1] == tuned}
        cells = [cell(lambda j, c=c: j["family"] in fams and j["in_library"] and j["condition"] == c) for c in CONDITIONS]
        print(f"| **{label}** | " + " | ".join(cells) + f" | {cell(lambda j: j['family'] in fams and j['in_library'], 'third')} | "
              f"{false_cell(lambda j: j['family'] in fams and not j['in_library'])} |")

    steps = sorted({j["factor"] for j in jobs if j["condition"].startswith(("speed", "tempo"))})
    print("\n| step (all families, 10 s and 5 s) | " + " | ".join(f"{s:.2f}" for s in steps) + " |")
    print("|---" * (len(steps) + 1) + "|")
    for kind in ("speed", "tempo"):
        cells = [cell(lambda j, s=s: j["in_library"] and j["condition"].startswith(kind) and j["factor"] == s)
                 for s in steps]
        print(f"| {kind}+noise | " + " | ".join(cells) + " |")

    print("\n| program | identify median / p95 wall | CPU median / p95 | indexing | index size |\n|---|---|---|---|---|")
    for name in names:
        wall = sorted(r["elapsed"] for r in outcome[name])
        cpu = sorted(r["cpu"] for r in outcome[name])
        p95 = lambda values: values[int(0.95 * (len(values) - 1))]
        ix = indexing[name]
        print(f"| {name} | {statistics.median(wall):.1f} / {p95(wall):.1f} ms | {statistics.median(cpu):.1f} / "
              f"{p95(cpu):.1f} ms | {ix['speed']:.0f}x real time ({ix['hours']:.2f} h in {ix['wall']:.0f} s, "
              f"{os.cpu_count()} cores) | {ix['mb_per_hour']:.2f} MB/h |")


if __name__ == "__main__":
    sys.exit(main())
