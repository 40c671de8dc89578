#!/usr/bin/env bash
# Builds the .deb with CPack, checks its metadata, unpacks it into a fresh prefix, starts
# the installed program headless from there and asks it for both pages.
set -euo pipefail
build=$1
work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/corvane-zera_*.deb)
echo "built $(basename "$deb") ($(du -h "$deb" | cut -f1))"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for needed in libqt6widgets6 libsndfile1 qt6-qpa-plugins; do
  grep -q "$needed" <<<"$depends" || { echo "the package does not depend on $needed"; exit 1; }
done

dpkg-deb -x "$deb" "$work/root"
program="$work/root/usr/bin/corvane-live"
[ -L "$program" ] || { echo "no /usr/bin/corvane-live in the package"; exit 1; }
"$program" --version

mkdir -p "$work/home"
HOME="$work/home" CORVANE_PORT=0 CORVANE_DATA_DIR="$work/data" \
  CORVANE_UPDATE_MANIFEST="http://127.0.0.1:9/none" "$program" --headless >"$work/log" 2>&1 &
pid=$!
address=""
for _ in $(seq 200); do
  address=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$work/log" | head -n 1 || true)
  [ -n "$address" ] && break
  sleep 0.1
done
[ -n "$address" ] || { echo "the installed program never said where it serves"; cat "$work/log"; exit 1; }
for page in / /overlay /api/state; do
  status=$(curl -s -o "$work/answer" -w '%{http_code}' "$address$page")
  echo "GET $page -> $status ($(wc -c <"$work/answer") bytes)"
  [ "$status" = 200 ] || { cat "$work/log"; exit 1; }
done
grep -q '<html' "$work/answer" && { echo "/api/state answered a page"; exit 1; }
kill -TERM "$pid"
wait "$pid"
pid=""
echo "installed program served both pages and stopped cleanly"
