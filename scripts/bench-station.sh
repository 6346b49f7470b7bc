#!/usr/bin/env bash
# Scale benchmark of stbstation: 1, 8, 32 and 64 ports at once, each over its
# own emulated 115200-baud line to its own simulated box, one download of
# 64 KiB records per port; then the same with one stbflash per port, for
# comparison (SCALE_COMPARE=0 leaves that out). Not part of the test suite.
#
#   scripts/bench-station.sh                  all four sizes (5 to 15 minutes)
#   SCALE_PORTS="1 8" SCALE_RECORDS=1 scripts/bench-station.sh    a quick look
#   SCALE_DRAIN=stepped scripts/bench-station.sh   the line drained in steps
#
# Builds in release mode into build-bench-station/ and keeps the logs there.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/ensure-packages.sh build-essential cmake

ports=${SCALE_PORTS:-1 8 32 64}
records=${SCALE_RECORDS:-4}
latency=${SCALE_LATENCY_MS:-0}
drain=${SCALE_DRAIN:-continuous}
build=$root/build-bench-station
cmake -S . -B "$build" -DSTB_WERROR=ON -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j 2 --target stbstation stbflash station_scale >/dev/null
work=$build/scale-results/$(date +%Y%m%d-%H%M%S)
mkdir -p "$work"
echo "machine: cores=$(nproc) kernel=$(uname -r) load=$(cut -d' ' -f1-3 /proc/loadavg)"
for n in $ports; do
  echo -n "stbstation "
  "$build/bench/station_scale" --station "$build/station/stbstation" --ports "$n" --records "$records" \
    --latency-ms "$latency" --drain "$drain" --work "$work" 2>>"$work/boxes.txt" || echo "ports=$n: a download failed (see $work)"
  if [ "${SCALE_COMPARE:-1}" = 1 ]; then
    echo -n "stbflash   "
    "$build/bench/station_scale" --stbflash "$build/app/stbflash" --ports "$n" --records "$records" \
      --latency-ms "$latency" --drain "$drain" --work "$work" 2>>"$work/boxes.txt" || echo "ports=$n: a download failed (see $work)"
  fi
done
echo "logs in $work"
