#!/usr/bin/env bash
# Benchmark of the floor's record store (docs/floor) against the real
# servers, as the floor suite runs them: the delay from a record's write to
# its row (median, 99th percentile, worst) for a station writing at its own
# pace, how long a burst of 5,000 records (64 ports' worth) takes to drain,
# and a station on 16 ports at full speed without and with rsyslog tailing
# its file, side by side. Not part of the test suite; a few minutes.
#
#   scripts/bench-floor.sh
#   FLOOR_BURST=20000 FLOOR_PARTS=burst scripts/bench-floor.sh   (parts: speed, paced, burst)
#
# Prints the figures as JSON (bench/RESULTS.md keeps them).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-packages.sh libboost-dev build-essential cmake python3 \
  postgresql-15 postgresql-client-15 rsyslog rsyslog-relp rsyslog-pgsql
build=${BUILD_DIR:-build-bench-floor}
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
STB_BUILD_JOBS=2 scripts/build.sh release "$build" -DBUILD_TESTING=OFF --target stbstation --target stbsim >/dev/null
echo "commit $(git rev-parse --short HEAD)$(git diff --quiet HEAD || echo ' (with changes)'), load $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 bench/floor_bench.py "$build" "${FLOOR_BURST:-5000}" "${FLOOR_PARTS:-speed,paced,burst}"
