#!/usr/bin/env bash
# Fuzzes one target for a while, growing its corpus in fuzz/corpus/<target> (new inputs
# are kept there; crashes land in build-fuzz/findings/<target>/).
# Usage: fuzz/run.sh <target> [seconds, default 600] [extra libFuzzer options...]
set -euo pipefail
cd "$(dirname "$0")/.."
target=$1
seconds=${2:-600}
shift $(( $# >= 2 ? 2 : 1 ))
corpus=fuzz/corpus/$target
findings=build-fuzz/findings/$target
mkdir -p "$corpus" "$findings"
# A per-input time limit: an input that takes over 2 s is reported as a finding, which is
# how a quadratic or worse path shows. Inputs up to 64 KB reach the long-text paths.
exec "build-fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=2 -max_len=65536 -rss_limit_mb=2048 \
  -artifact_prefix="$findings/" -print_final_stats=1 "$@" "$corpus"
