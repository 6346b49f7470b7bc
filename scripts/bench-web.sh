#!/usr/bin/env bash
# What the station's web server costs the boxes: stbstation on 64 ports, each
# over its own emulated 115200-baud line to its own simulated box, once with
# --http, 16 dashboards following /events and a scrape of /metrics and
# /api/status every second, and once without the web, the runs taking turns.
# Not part of the test suite.
#
#   scripts/bench-web.sh                       one round (two runs, 1-2 minutes)
#   WEB_ROUNDS=3 WEB_PORTS=32 scripts/bench-web.sh
#
# Builds in release mode into build-bench-web/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/ensure-packages.sh build-essential cmake libboost-dev nlohmann-json3-dev

build=$root/build-bench-web
STB_BUILD_JOBS=2 scripts/build.sh release "$build" -DSTB_WERROR=ON -DBUILD_TESTING=OFF \
  --target stbstation --target web_cost >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "machine: cores=$(nproc) kernel=$(uname -r) load=$(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/web_cost" --station "$build/station/stbstation" --ports "${WEB_PORTS:-64}" \
  --dashboards "${WEB_DASHBOARDS:-16}" --records "${WEB_RECORDS:-4}" --rounds "${WEB_ROUNDS:-1}" --work "$work" \
  2>>"$work/boxes.txt" || { echo "a download failed:"; head -20 "$work/boxes.txt"; exit 1; }
