#!/usr/bin/env bash
# Compatibility check of the OBS overlay refresh against a real OBS (Debian 12's obs-studio
# 29.0.2 with obs-websocket 5.1.0, which keeps its server settings in global.ini). Not part
# of CTest: it installs packages, starts OBS under Xvfb and takes about a minute.
#
#   tests/compat/obs-websocket-check.sh [build-dir]     (default: build)
#
# Everything runs in a network namespace of its own with only the loopback interface, so
# no traffic leaves 127.0.0.1 (OBS would otherwise look for service updates on the web).
set -euo pipefail
cd "$(dirname "$0")/../.."

build_dir="${1:-build}"
program="$build_dir/corvane-live"
if [ ! -x "$program" ]; then
  echo "obs-websocket-check: $program is missing; build it first: ninja -C $build_dir corvane-live" >&2
  exit 2
fi

packages=(obs-studio xvfb x11-utils python3-websocket iproute2 util-linux)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "obs-websocket-check: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Root gets a plain network namespace; anyone else one inside a user namespace.
unshare_flags=(--net)
[ "$(id -u)" -eq 0 ] || unshare_flags=(--net --map-root-user)
exec unshare "${unshare_flags[@]}" -- sh -c \
  'ip link set lo up && exec /usr/bin/python3 tests/compat/obs_websocket_check.py "$0"' "$(realpath "$program")"
