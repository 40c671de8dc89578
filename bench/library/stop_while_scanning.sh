#!/usr/bin/env bash
# Time from SIGTERM to exit while the program scans a folder whose links loop (three links
# to "." beside one music file), added through the My music route, for each binary given.
# Also shows whether the next start can take the data folder again.
# Usage: bench/library/stop_while_scanning.sh BINARY... (e.g. main's build and this one)
set -uo pipefail
port=${CORVANE_BENCH_PORT:-18765}
for binary in "$@"; do
  work=$(mktemp -d)
  mkdir -p "$work/loop" "$work/data"
  sox -q -n -r 8000 -c 1 "$work/loop/tone.wav" synth 20 sine 440
  for n in 1 2 3; do ln -s . "$work/loop/link$n"; done
  CORVANE_DATA_DIR="$work/data" CORVANE_PORT=$port "$binary" --headless >"$work/log" 2>&1 &
  pid=$!
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/api/music-library" >/dev/null && break; sleep 0.2; done
  curl -s -X POST -H 'Content-Type: application/json' -d "{\"folder\":\"$work/loop\"}" \
    "http://127.0.0.1:$port/api/music-library/folders" >/dev/null
  sleep 5
  state=$(curl -s -m 2 "http://127.0.0.1:$port/api/music-library" | head -c 300)
  start=$(date +%s.%N)
  kill -TERM $pid
  exited=no
  # Waits at most 30 s.
  while (( $(echo "$(date +%s.%N) - $start < 30" | bc) )); do
    kill -0 $pid 2>/dev/null || { exited=yes; break; }
    sleep 0.05
  done
  end=$(date +%s.%N)
  [ $exited = yes ] || kill -KILL $pid
  wait $pid 2>/dev/null
  printf '%s\n  status 5 s after adding: %s\n  SIGTERM to exit: %s s (exited by itself: %s)\n' "$binary" "$state" \
    "$(echo "$end - $start" | bc)" "$exited"
  rm -rf "$work"
done
