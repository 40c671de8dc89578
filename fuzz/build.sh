#!/usr/bin/env bash
# Builds the libFuzzer programs (clang, ASan, UBSan) into build-fuzz/fuzz/. Not part of the
# default build, which only replays the corpora (CTest's fuzz_replay.* tests).
# Usage: fuzz/build.sh [target...]   (default: every target)
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang++ >/dev/null || { echo "fuzz/build.sh: clang++ is missing (scripts/setup installs it)" >&2; exit 1; }
targets=("$@")
((${#targets[@]})) || targets=(multipart_fuzz chat_line_fuzz data_file_fuzz wav_fuzz request_head_fuzz track_match_fuzz posting_segment_fuzz
  folder_walk_fuzz)
# Line tables are all the sanitizer reports need.
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-gline-tables-only \
  -DCMAKE_CXX_COMPILER=clang++ \
  -DCORVANE_FUZZ=ON -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=OFF >/dev/null
ninja -C build-fuzz "${targets[@]}"
