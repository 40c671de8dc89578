#!/usr/bin/env bash
# Peak memory and time of `corvane-live library add` on one long recording (default: a
# 4-hour 16 kHz mono FLAC of a tone sweep, made with sox), for each binary given, one after
# the other on the same file, each into a fresh data folder.
# Usage: bench/library/long_file_memory.sh [--hours H] [--rate HZ] [--channels N] BINARY...
set -euo pipefail
hours=4 rate=16000 channels=1
while [[ ${1:-} == --* ]]; do
  case $1 in
    --hours) hours=$2 ;;
    --rate) rate=$2 ;;
    --channels) channels=$2 ;;
  esac
  shift 2
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/music"
sox -q -D -n -r "$rate" -c "$channels" -b 16 "$work/music/recorded-set.flac" synth "$((hours * 3600))" sine 200-3000 vol 0.3
for binary in "$@"; do
  rm -rf "$work/data"
  CORVANE_DATA_DIR="$work/data" /usr/bin/time -v "$binary" library add "$work/music" >"$work/out" 2>"$work/time" || true
  printf '%s\n  %s\n  peak RSS: %s KB, elapsed: %s\n' "$binary" "$(tail -1 "$work/out")" \
    "$(awk -F': ' '/Maximum resident/ {print $2}' "$work/time")" "$(awk -F'): ' '/Elapsed/ {print $2}' "$work/time")"
done
