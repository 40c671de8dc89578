#!/usr/bin/env python3
"""Renders DJ mixes from real music, with the ground truth of what plays when.

Installs Debian game-music packages on demand and strings their tracks into mixes: crossfades
of 8-32 s with varied fade shapes, deck speeds 0.92-1.08 with and without key lock (sox
`speed` / `tempo`), EQ swaps (the incoming track's bass cut until the swap, the outgoing
track's after it), room noise; each track plays for 60 s to a few minutes. Every piece of
music is, once for the whole output folder, known to the DJ's library, only to the
recognition service, or to nobody. Seeded: the same arguments render the same mixes.

Music is split by package: `tuning` for adjusting the listening pipeline, `reporting` for the
figures (music nobody tuned on).

Writes into OUT:
  <mix>.wav   PCM 16-bit mono 44.1 kHz
  <mix>.json  {"sample_rate", "duration_s", "tracks": [{"artist", "title", "known_by",
              "file", "start_s", "takeover_s", "end_s", "speed", "key_lock", "eq_swap", ...}],
              "library_folder"}; start_s: first audible (the mix-in), takeover_s: the track
              becomes the louder one, end_s: last audible
  library/    the "library" pieces, tagged, to index as the DJ's music

  bench/listening/render_mixes.py OUT [--split reporting] [--mixes 3] [--minutes 8] [--seed 1]
      [--known library=0.5,service=0.3,none=0.2]
"""
import argparse
import array
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "library"))
from evaluate import ensure_packages, package_tracks, piece, playable, rms  # noqa: E402

SPLITS = {
    "tuning": ["asc-music", "singularity-music", "planetblupi-music-ogg"],
    "reporting": ["hyperrogue-music", "warzone2100-music"],
}
ARTISTS = {"asc-music": "ASC", "singularity-music": "Singularity", "planetblupi-music-ogg": "Planet Blupi",
           "hyperrogue-music": "HyperRogue", "warzone2100-music": "Warzone 2100"}
RATE = 44100
TARGET_RMS = 0.1            # each deck gain-matched to -20 dBFS, as a DJ matches levels
AUDIBLE = TARGET_RMS * 10 ** (-30 / 20)  # a deck 30 dB under the mix level is not heard yet
WINDOW = 0.25               # seconds per loudness reading
FADES = ["t", "q", "h", "l", "p"]  # sox fade shapes: linear, quarter/half sine, log, parabola
BASS_CUT = ["bass", "-30", "200"]


def probe_duration(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                         capture_output=True, text=True, check=True).stdout
    return float(out.strip() or 0)


def readable(text):
    return " ".join(w.capitalize() for w in text.replace("_", " ").replace("-", " ").split())


def pool(packages, min_length, cache):
    """One file per piece of music, long enough to play for a minute at the fastest speed."""
    pieces = {}
    for package in packages:
        for path in package_tracks(package):
            key = (package, piece(path))
            if key in pieces:
                continue
            length = probe_duration(path)
            if length >= min_length:
                pieces[key] = {"package": package, "file": path, "length": length,
                               "artist": ARTISTS.get(package, readable(package)),
                               "title": readable(os.path.splitext(os.path.basename(path))[0])}
    taken = set()
    for key in sorted(pieces):
        item = pieces[key]
        base, n = item["title"], 2
        while (item["artist"], item["title"]) in taken:
            item["title"], n = f"{base} {n}", n + 1
        taken.add((item["artist"], item["title"]))
    return [pieces[k] for k in sorted(pieces)]


def assign_knowledge(items, shares, rng):
    order = list(range(len(items)))
    rng.shuffle(order)
    total = sum(shares.values())
    bounds, acc = [], 0.0
    for name, share in shares.items():
        acc += share / total
        bounds.append((acc, name))
    for rank, index in enumerate(order):
        position = (rank + 0.5) / len(order)
        items[index]["known_by"] = next(name for bound, name in bounds if position <= bound + 1e-9)


def write_library(items, folder):
    """The library pieces as tagged copies (no re-encoding), named "Artist - Title" as well."""
    os.makedirs(folder, exist_ok=True)
    for item in items:
        if item["known_by"] != "library":
            continue
        ext = os.path.splitext(item["file"])[1].lower()
        out = os.path.join(folder, f"{item['artist']} - {item['title']}{ext}".replace("/", " "))
        if os.path.exists(out):
            continue
        tags = []
        for key in ("artist", "title"):
            tags += ["-metadata", f"{key}={item[key]}", "-metadata:s:a:0", f"{key}={item[key]}"]
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", item["file"], "-map", "0:a", "-c", "copy",
                        "-map_metadata", "-1"] + tags + [out + ".part" + ext], check=True)
        os.replace(out + ".part" + ext, out)


def sox(*args):
    subprocess.run(["sox", "-R", "-q", "-V1"] + [str(a) for a in args], check=True)


def read_samples(path):
    with wave.open(path, "rb") as w:
        data = array.array("h", w.readframes(w.getnframes()))
    if sys.byteorder != "little":
        data.byteswap()
    return data


def loudness(samples, gain):
    """RMS per WINDOW, in full-scale units, of a deck's contribution."""
    step, stride = int(RATE * WINDOW), 4
    out = []
    for begin in range(0, len(samples), step):
        chunk = samples[begin:begin + step:stride]
        mean = sum(x * x for x in chunk) / max(len(chunk), 1)
        out.append(gain * (mean ** 0.5) / 32768.0)
    return out


def plan_mix(items, minutes, rng):
    """Which pieces play, from where, how fast and how long, and how each blend goes."""
    decks, position, previous = [], 0.0, None
    while position < minutes * 60 - 45:
        candidates = [i for i in items if i is not previous] or items
        item = rng.choice(candidates)
        speed = round(rng.uniform(0.92, 1.08), 3)
        offset = 0.0 if rng.random() < 0.6 else round(rng.uniform(0, item["length"] * 0.25), 2)
        available = (item["length"] - offset) / speed - 1.0
        if available < 60:
            offset, available = 0.0, item["length"] / speed - 1.0
        wanted = rng.uniform(60, 110) if rng.random() < 0.7 else rng.uniform(110, 240)
        length = round(min(available, wanted), 2)
        blend = round(rng.uniform(8, 32), 2) if decks else 0.0
        start = max(0.0, position - blend)
        if start + length > minutes * 60:  # the last track ends the mix near its planned length
            length = round(max(60.0, minutes * 60 - start), 2)
        swap = rng.random() < 0.5 and blend > 0
        decks.append({"item": item, "speed": speed, "key_lock": rng.random() < 0.5, "offset": offset,
                      "length": length, "position": round(start, 2), "blend_in": blend,
                      "fade_in": rng.choice(FADES), "fade_out": rng.choice(FADES), "eq_swap": swap,
                      "swap_at": round(blend * rng.uniform(0.35, 0.7), 2) if swap else None})
        position, previous = start + length, item
    for deck, following in zip(decks, decks[1:] + [None]):
        deck["blend_out"] = following["blend_in"] if following else 4.0
        deck["bass_cut_after"] = (deck["length"] - following["blend_in"] + following["swap_at"]
                                  if following and following["eq_swap"] else None)
    return decks


def render_deck(deck, source, work, index):
    """The deck's audio as heard in the mix before its level: speed, EQ, fades."""
    raw = os.path.join(work, f"deck{index}.raw.wav")
    effect = "tempo" if deck["key_lock"] else "speed"
    factor = ["-m", deck["speed"]] if effect == "tempo" else [deck["speed"]]
    sox(source, "-r", RATE, "-c", 1, "-b", 16, raw, "trim", deck["offset"], round(deck["length"] * deck["speed"] + 0.5, 3),
        effect, *factor, "rate", "-v", RATE, "trim", 0, deck["length"])
    cuts = []  # (from, to) stretches of the deck with the bass cut
    if deck["eq_swap"]:
        cuts.append((0.0, deck["swap_at"]))
    if deck["bass_cut_after"] is not None:
        cuts.append((deck["bass_cut_after"], deck["length"]))
    eq = raw
    if cuts:
        cut = os.path.join(work, f"deck{index}.cut.wav")
        sox(raw, cut, *BASS_CUT)
        pieces, edge = [], 0.0
        for begin, end in cuts:
            if begin > edge:
                pieces.append(f"|sox -R -q -V1 {raw} -p trim {edge} ={begin}")
            pieces.append(f"|sox -R -q -V1 {cut} -p trim {begin} ={end}")
            edge = end
        if edge < deck["length"]:
            pieces.append(f"|sox -R -q -V1 {raw} -p trim {edge}")
        eq = os.path.join(work, f"deck{index}.eq.wav")
        sox(*pieces, "-b", 16, eq)
    faded = os.path.join(work, f"deck{index}.wav")
    fades = []
    if deck["blend_in"] > 0:
        fades += ["fade", deck["fade_in"], deck["blend_in"]]
    fades += ["fade", deck["fade_out"], 0, deck["length"], deck["blend_out"]]
    sox(eq, "-b", 16, faded, *fades)
    level = rms(raw)
    return faded, TARGET_RMS / max(level, 1e-4)


def first_at_least(values, floor):
    return next((i for i, v in enumerate(values) if v >= floor), 0)


def last_at_least(values, floor):
    return next((i for i in range(len(values) - 1, -1, -1) if values[i] >= floor), len(values) - 1)


def takeover(incoming, outgoing, offset):
    """First reading after which the incoming deck stays at least as loud as the outgoing one
    (one-second averages), `offset` readings into the outgoing deck."""
    per = int(round(1 / WINDOW))
    smooth = lambda xs, i: sum(xs[max(0, i - per + 1):i + 1]) / min(per, i + 1)  # noqa: E731
    overlap = min(len(incoming), len(outgoing) - offset)
    last_quieter = -1
    for i in range(overlap):
        if smooth(incoming, i) < smooth(outgoing, offset + i):
            last_quieter = i
    return last_quieter + 1


def render_mix(name, decks, out, rng, cache):
    work = tempfile.mkdtemp(prefix=f"corvane-{name}-", dir=cache)
    try:
        rendered = [render_deck(d, playable(d["item"]["file"], cache), work, i) for i, d in enumerate(decks)]
        duration = max(d["position"] + d["length"] for d in decks)
        noise = os.path.join(work, "room.wav")
        sox("-n", "-r", RATE, "-c", 1, "-b", 16, noise, "synth", duration, "pinknoise", "synth", duration,
            "brownnoise", "mix", "highpass", 40, "lowpass", 9000)
        snr = round(rng.uniform(12, 24), 1)
        noise_gain = TARGET_RMS * 10 ** (-snr / 20) / max(rms(noise), 1e-6)
        inputs = []
        for (path, gain), deck in zip(rendered, decks):
            inputs += ["-v", 1, f"|sox -R -q -V1 {path} -p vol {gain:.5f} pad {deck['position']}"]
        mix = os.path.join(out, name + ".wav")
        sox("-m", *inputs, "-v", f"{noise_gain:.5f}", noise, "-b", 16, mix + ".part.wav",
            "trim", 0, duration, "gain", "-n", "-1")
        os.replace(mix + ".part.wav", mix)

        levels = [loudness(read_samples(path), gain) for path, gain in rendered]
        tracks = []
        for i, deck in enumerate(decks):
            at = lambda reading: round(deck["position"] + reading * WINDOW, 2)  # noqa: E731
            if i == 0:
                taken = 0.0
            else:
                previous = decks[i - 1]
                offset = int(round((deck["position"] - previous["position"]) / WINDOW))
                taken = at(takeover(levels[i], levels[i - 1], offset))
            item = deck["item"]
            tracks.append({
                "artist": item["artist"], "title": item["title"], "known_by": item["known_by"], "file": item["file"],
                "start_s": 0.0 if i == 0 else at(first_at_least(levels[i], AUDIBLE)),
                "takeover_s": taken,
                "end_s": round(duration, 2) if i == len(decks) - 1 else at(last_at_least(levels[i], AUDIBLE) + 1),
                "speed": deck["speed"], "key_lock": deck["key_lock"], "eq_swap": deck["eq_swap"],
                "package": item["package"], "position_s": deck["position"], "crossfade_s": deck["blend_in"],
                "source_offset_s": deck["offset"],
            })
        return {"sample_rate": RATE, "duration_s": round(duration, 2), "tracks": tracks,
                "library_folder": os.path.join(out, "library"), "room_noise_snr_db": snr}
    finally:
        shutil.rmtree(work, ignore_errors=True)


def parse_shares(text):
    shares = {}
    for part in text.split(","):
        key, value = part.split("=")
        if key not in ("library", "service", "none"):
            raise SystemExit(f"--known: unknown kind {key}")
        shares[key] = float(value)
    return shares


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out")
    parser.add_argument("--split", choices=sorted(SPLITS), default="reporting")
    parser.add_argument("--packages", nargs="+", help="instead of the split's packages")
    parser.add_argument("--mixes", type=int, default=3)
    parser.add_argument("--minutes", type=float, default=8.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--known", default="library=0.5,service=0.3,none=0.2",
                        help="shares of the pieces the library knows, only the service knows, nobody knows")
    parser.add_argument("--prefix", default="mix")
    args = parser.parse_args()

    packages = args.packages or SPLITS[args.split]
    ensure_packages(packages)
    out = os.path.abspath(args.out)
    cache = os.path.join(out, ".work")
    os.makedirs(cache, exist_ok=True)
    rng = random.Random(f"{args.seed}:{args.split}")
    items = pool(packages, 70.0, cache)
    if not items:
        raise SystemExit("no music found in " + ", ".join(packages))
    assign_knowledge(items, parse_shares(args.known), rng)
    write_library(items, os.path.join(out, "library"))
    for n in range(args.mixes):
        name = f"{args.prefix}-{args.split}-{args.seed}-{n + 1:02d}"
        mix_rng = random.Random(f"{args.seed}:{args.split}:{n}")
        truth = render_mix(name, plan_mix(items, args.minutes, mix_rng), out, mix_rng, cache)
        truth.update({"split": args.split, "packages": packages, "seed": args.seed})
        with open(os.path.join(out, name + ".json"), "w") as f:
            json.dump(truth, f, indent=1)
        kinds = [t["known_by"][0] for t in truth["tracks"]]
        print(f"{name}: {truth['duration_s'] / 60:.1f} min, {len(kinds)} tracks ({''.join(kinds)})", flush=True)


if __name__ == "__main__":
    main()
