#!/usr/bin/env bash
# Scale benchmark of stbstation: 1, 8, 32, 64 and 128 ports at once, each
# over its own emulated 115200-baud line to its own simulated box, one
# download of 64 KiB records per port; then the same with one stbflash per
# port, for comparison (SCALE_COMPARE=0 leaves that out). Every row gives the
# simulation's CPU beside the program's. Then the CPU per megabyte sent, on
# lines with no rate limit: the station on 8 ports, stbflash alone. Not part
# of the test suite.
#
#   scripts/bench-station.sh                  everything (about 10 minutes)
#   SCALE_PORTS="1 8" SCALE_RECORDS=1 SCALE_COMPARE=0 scripts/bench-station.sh
#                                             a quick look
#   SCALE_DRAIN=stepped scripts/bench-station.sh   the line drained in steps
#   SCALE_BEFORE=<commit> scripts/bench-station.sh also the programs of that
#                                             commit, side by side in the same run
#   SCALE_THREADS="64" scripts/bench-station.sh    also the simulation of a thread per
#                                             line and per box, at those sizes
#   SCALE_TICK_MS=2                           the loop's time slice
#
# Builds in release mode into build-bench-station/ and keeps the logs and the
# table there.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/ensure-packages.sh libboost-dev build-essential cmake python3 nlohmann-json3-dev

ports=${SCALE_PORTS:-1 8 32 64 128}
records=${SCALE_RECORDS:-4}
latency=${SCALE_LATENCY_MS:-0}
drain=${SCALE_DRAIN:-continuous}
tick=${SCALE_TICK_MS:-2}
before=${SCALE_BEFORE:-}
threads=${SCALE_THREADS:-}
build=$root/build-bench-station
STB_BUILD_JOBS=2 scripts/build.sh release "$build" -DSTB_WERROR=ON -DBUILD_TESTING=OFF \
  --target stbstation --target stbflash --target station_scale >/dev/null
work=$build/scale-results/$(date +%Y%m%d-%H%M%S)
mkdir -p "$work"
results=$work/results.txt

# The programs of an earlier commit, built from its files alone (no
# checkout); the sources are removed once built, the programs kept for the
# next run with the same commit.
if [ -n "$before" ]; then
  commit=$(git rev-parse --verify "$before^{commit}")
  if [ "$(cat "$build/before/commit" 2>/dev/null)" != "$commit" ]; then
    src=$build/before-src
    rm -rf "$src" "$build/before" && mkdir -p "$src"
    git archive "$commit" | tar -x -C "$src"
    cmake -S "$src" -B "$build/before" -DCMAKE_BUILD_TYPE=Release -DSTB_BUILD_TESTS=OFF -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$build/before" -j 2 --target stbstation stbflash >/dev/null
    rm -rf "$src"
    echo "$commit" >"$build/before/commit"
  fi
fi

scale() {  # label, then station_scale's options
  local label=$1
  shift
  echo -n "$label " | tee -a "$results"
  "$build/bench/station_scale" "$@" --records "$records" --latency-ms "$latency" --drain "$drain" \
    --tick-ms "$tick" --work "$work" 2>>"$work/boxes.txt" | tee -a "$results" || echo "(a download failed: see $work)"
}
station() { echo "$build/station/stbstation"; }
flash() { echo "$build/app/stbflash"; }

echo "machine cores=$(nproc) kernel=$(uname -r) load=$(cut -d' ' -f1-3 /proc/loadavg)" | tee "$results"
for n in $ports; do
  echo "load=$(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$results"
  scale after --station "$(station)" --ports "$n"
  if [ -n "$before" ]; then
    scale before --station "$build/before/station/stbstation" --ports "$n"
  fi
  if [[ " $threads " == *" $n "* ]]; then
    scale threads --station "$(station)" --ports "$n" --sim threads
  fi
  if [ "${SCALE_COMPARE:-1}" = 1 ]; then
    scale after --stbflash "$(flash)" --ports "$n"
  fi
done

# CPU per megabyte: no rate limit, so the programs run as fast as they can.
echo "load=$(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$results"
records=${SCALE_FAST_RECORDS:-64}
for round in 1 2 3; do
  scale after --station "$(station)" --ports 8 --baud 0
  [ -z "$before" ] || scale before --station "$build/before/station/stbstation" --ports 8 --baud 0
  scale after --stbflash "$(flash)" --ports 1 --baud 0
  [ -z "$before" ] || scale before --stbflash "$build/before/app/stbflash" --ports 1 --baud 0
done
echo "load=$(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$results"
python3 "$root/bench/scale_report.py" "$results" | tee "$work/table.md"
echo "logs in $work"
