#!/usr/bin/env python3
"""Scores listening runs against the mixes' ground truth, per policy and music split.

Reads the mixes (<mix>.json as written by render_mixes.py) and one events file per run of a
mix ({"mix", "policy", "shown": [{"t", "artist", "title"}], "history": [{"artist", "title",
"started_at_s"}], "service_requests": [{"t", "status"}], "local_lookups", "cpu_seconds",
"listened_seconds"}; times in seconds of the mix) and prints the goal table as Markdown.

  bench/listening/score.py --mixes DIR [DIR...] --events FILE_OR_DIR [...] [--budget 4] [--json OUT]

Definitions:
- time to screen: first moment the track is on screen while it plays, minus the moment it
  took over the mix (negative: named during the blend already);
- wrong: a change of the shown track to one that is not playing then (nor stopped within
  `--grace` seconds: a sample taken while it played may name it late), or back to the track
  the screen showed before the current one while that one still plays (a flip during a blend);
- never shown: a track known to the library or the service, audible 60 s or more, not on
  screen while it plays (or within the grace after);
- started_at error: the history entry's start minus the mix-in (first audible moment);
- previous track on screen: share of the listened time the screen names a track that has
  stopped playing;
- service requests are counted against the track that leads the mix when they are made.
"""
import argparse
import glob
import json
import math
import os
import statistics
import sys


def key(entry):
    return (entry.get("artist", "").strip().casefold(), entry.get("title", "").strip().casefold())


def percentile(values, p):
    if not values:
        return None
    ordered = sorted(values)
    rank = max(0, min(len(ordered) - 1, math.ceil(p / 100 * len(ordered)) - 1))
    return ordered[rank]


def median(values):
    return statistics.median(values) if values else None


def shown_intervals(shown, listened):
    """(from, to, key) stretches of the screen; an empty key is nothing on screen."""
    out = []
    for i, change in enumerate(shown):
        end = shown[i + 1]["t"] if i + 1 < len(shown) else max(listened, change["t"])
        out.append((change["t"], end, key(change)))
    return out


def leading_track(tracks, t):
    """Index of the track that leads the mix at t (took over last)."""
    lead = 0
    for i, track in enumerate(tracks):
        if track["takeover_s"] <= t:
            lead = i
    return lead


def playing(tracks, t, grace=0.0):
    return [tr for tr in tracks if tr["start_s"] - 1.0 <= t <= tr["end_s"] + grace]


def stale_seconds(tracks, begin, end, shown_key):
    """How long of [begin, end) the shown track was not playing."""
    plays = sorted((tr["start_s"], tr["end_s"]) for tr in tracks if key(tr) == shown_key)
    covered, edge = 0.0, begin
    for start, stop in plays:
        start, stop = max(start, edge), min(stop, end)
        if stop > start:
            covered += stop - start
            edge = stop
    return max(0.0, end - begin - covered)


def score_run(mix, events, grace=15.0):
    """Per-track and per-run figures of one run of one mix."""
    tracks = mix["tracks"]
    listened = events.get("listened_seconds") or mix["duration_s"]
    intervals = shown_intervals(events.get("shown", []), listened)
    known = [i for i, tr in enumerate(tracks) if tr["known_by"] in ("library", "service")]

    per_track = []
    for i in known:
        tr = tracks[i]
        seen = [max(a, tr["start_s"]) for a, b, k in intervals
                if k == key(tr) and b > tr["start_s"] and a <= tr["end_s"] + grace]
        first = min(seen) if seen else None
        errors = [h["started_at_s"] - tr["start_s"] for h in events.get("history", [])
                  if key(h) == key(tr) and tr["start_s"] - 30 <= h["started_at_s"] <= tr["end_s"]]
        per_track.append({
            "index": i, "known_by": tr["known_by"], "audible_s": tr["end_s"] - tr["start_s"],
            "time_to_screen": None if first is None else first - tr["takeover_s"],
            "started_at_error": min(errors, key=abs) if errors else None,
        })

    wrong, flips = [], 0
    history_keys = []
    for n, change in enumerate(events.get("shown", [])):
        k, t = key(change), change["t"]
        if k == ("", ""):
            continue
        if not any(key(tr) == k for tr in playing(tracks, t, grace)):
            wrong.append(change)
            continue
        # back to the one shown before the current one, while the current one still plays
        if len(history_keys) >= 2 and history_keys[-2] == k:
            current = history_keys[-1]
            if any(key(tr) == current for tr in playing(tracks, t)):
                wrong.append(change)
                flips += 1
                continue
        history_keys.append(k)

    stale = sum(stale_seconds(tracks, a, min(b, listened), k) for a, b, k in intervals if k != ("", ""))

    requests = events.get("service_requests", [])
    by_kind = {"library": 0, "service": 0, "none": 0}
    for request in requests:
        by_kind[tracks[leading_track(tracks, request["t"])]["known_by"]] += 1
    times = sorted(r["t"] for r in requests)
    peak = max((sum(1 for u in times if t <= u < t + 60) for t in times), default=0)
    plays = {kind: sum(1 for tr in tracks if tr["known_by"] == kind) for kind in by_kind}
    return {
        "tracks": per_track, "wrong": len(wrong), "flips": flips, "wrong_changes": wrong,
        "stale_s": stale, "listened_s": listened, "requests": by_kind, "plays": plays,
        "refused": sum(1 for r in requests if r.get("status") != 200), "peak_per_minute": peak,
        "local_lookups": events.get("local_lookups", 0), "cpu_s": events.get("cpu_seconds", 0.0),
        "history_entries": len(events.get("history", [])),
    }


def summarise(runs, budget):
    """The goal table's figures for a group of scored runs."""
    tracks = [t for run in runs for t in run["tracks"]]
    tts = lambda kind: [t["time_to_screen"] for t in tracks if t["known_by"] == kind and t["time_to_screen"] is not None]  # noqa: E731
    firsts = [t["time_to_screen"] for run in runs for t in run["tracks"] if t["index"] == 0 and t["time_to_screen"] is not None]
    long_tracks = [t for t in tracks if t["audible_s"] >= 60]
    errors = [t["started_at_error"] for t in tracks if t["started_at_error"] is not None]
    listened = sum(run["listened_s"] for run in runs)
    per = lambda kind: (sum(r["requests"][kind] for r in runs) / max(1, sum(r["plays"][kind] for r in runs)))  # noqa: E731
    return {
        "runs": len(runs), "hours": listened / 3600, "tracks": len(tracks),
        "library_tts_median": median(tts("library")), "library_tts_p95": percentile(tts("library"), 95),
        "library_tts_worst": max(tts("library"), default=None),
        "service_tts_median": median(tts("service")), "service_tts_p95": percentile(tts("service"), 95),
        "first_track_median": median(firsts), "first_track_worst": max(firsts, default=None),
        "wrong": sum(r["wrong"] for r in runs), "flips": sum(r["flips"] for r in runs),
        "never_shown": sum(1 for t in long_tracks if t["time_to_screen"] is None), "long_tracks": len(long_tracks),
        "started_at_median": median(errors), "started_at_p95_abs": percentile([abs(e) for e in errors], 95),
        "started_at_missing": sum(1 for t in tracks if t["started_at_error"] is None),
        "stale_share": sum(r["stale_s"] for r in runs) / listened if listened else None,
        "requests_per_library_track": per("library"), "requests_per_service_track": per("service"),
        "requests_per_unknown_track": per("none"),
        "requests_per_minute": sum(sum(r["requests"].values()) for r in runs) / (listened / 60) if listened else None,
        "peak_per_minute": max((r["peak_per_minute"] for r in runs), default=0), "budget_per_minute": budget,
        "refused": sum(r["refused"] for r in runs),
        "local_lookups_per_minute": sum(r["local_lookups"] for r in runs) / (listened / 60) if listened else None,
        "cpu_percent": 100 * sum(r["cpu_s"] for r in runs) / listened if listened else None,
    }


def fmt(value, unit="", digits=1):
    if value is None:
        return "—"
    if isinstance(value, float):
        return f"{value:+.{digits}f}{unit}" if unit == " s" else f"{value:.{digits}f}{unit}"
    return f"{value}{unit}"


ROWS = [
    ("runs / hours of sets / tracks", lambda s: f"{s['runs']} / {s['hours']:.2f} / {s['tracks']}"),
    ("library tracks, time to screen (median, p95, worst)",
     lambda s: f"{fmt(s['library_tts_median'], ' s')}, {fmt(s['library_tts_p95'], ' s')}, {fmt(s['library_tts_worst'], ' s')}"),
    ("service-only tracks, time to screen (median, p95)",
     lambda s: f"{fmt(s['service_tts_median'], ' s')}, {fmt(s['service_tts_p95'], ' s')}"),
    ("first track after listening starts (median, worst)",
     lambda s: f"{fmt(s['first_track_median'], ' s')}, {fmt(s['first_track_worst'], ' s')}"),
    ("wrong tracks shown (of which flips)", lambda s: f"{s['wrong']} ({s['flips']})"),
    ("tracks of 60 s or more never shown", lambda s: f"{s['never_shown']} of {s['long_tracks']}"),
    ("started_at against the mix-in (median, p95 of size, none)",
     lambda s: f"{fmt(s['started_at_median'], ' s')}, {fmt(s['started_at_p95_abs'], ' s')}, {s['started_at_missing']}"),
    ("previous track on screen, share of the set", lambda s: fmt(None if s['stale_share'] is None else 100 * s['stale_share'], " %")),
    ("service requests per library / service-only / unknown track",
     lambda s: f"{fmt(s['requests_per_library_track'], '', 2)} / {fmt(s['requests_per_service_track'], '', 2)} / "
               f"{fmt(s['requests_per_unknown_track'], '', 2)}"),
    ("service requests a minute (mean, peak; budget)",
     lambda s: f"{fmt(s['requests_per_minute'], '', 2)}, {s['peak_per_minute']}; {s['budget_per_minute']}"),
    ("service refusals (not 200)", lambda s: str(s["refused"])),
    ("local lookups a minute", lambda s: fmt(s["local_lookups_per_minute"], "", 1)),
    ("CPU while listening (% of one core)", lambda s: fmt(s["cpu_percent"], " %", 2)),
]


def table(groups):
    names = list(groups)
    lines = ["| measure | " + " | ".join(names) + " |", "|---|" + "---|" * len(names)]
    for label, cell in ROWS:
        lines.append(f"| {label} | " + " | ".join(cell(groups[n]) for n in names) + " |")
    return "\n".join(lines)


def load_events(paths):
    files = []
    for path in paths:
        files += sorted(glob.glob(os.path.join(path, "*.json"))) if os.path.isdir(path) else [path]
    for path in files:
        with open(path) as f:
            events = json.load(f)
        if "mix" in events and "shown" in events:
            yield path, events


def load_mix(folders, name):
    for folder in folders:
        path = os.path.join(folder, name + ".json")
        if os.path.exists(path):
            with open(path) as f:
                return json.load(f)
    return None


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mixes", nargs="+", required=True, help="folders holding <mix>.json")
    parser.add_argument("--events", nargs="+", required=True, help="events files, or folders of them")
    parser.add_argument("--budget", type=int, default=4, help="service requests a minute allowed")
    parser.add_argument("--grace", type=float, default=15.0)
    parser.add_argument("--wrong", action="store_true", help="list every wrong change")
    parser.add_argument("--json", help="also write the figures here")
    args = parser.parse_args(argv)

    groups = {}
    for path, events in load_events(args.events):
        mix = load_mix(args.mixes, events["mix"])
        if mix is None:
            print(f"{path}: no mix {events['mix']} in {', '.join(args.mixes)}", file=sys.stderr)
            continue
        run = score_run(mix, events, args.grace)
        name = f"{events.get('policy', '?')} · {mix.get('split', '?')}"
        groups.setdefault(name, []).append(run)
        if args.wrong:
            for change in run["wrong_changes"]:
                print(f"wrong: {events['mix']} at {change['t']:.1f} s: {change.get('artist')} — {change.get('title')}")
    if not groups:
        raise SystemExit("no events to score")
    summaries = {name: summarise(runs, args.budget) for name, runs in sorted(groups.items())}
    print(table(summaries))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(summaries, f, indent=1)


if __name__ == "__main__":
    main()
