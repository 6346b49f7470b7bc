#!/usr/bin/env bash
# The long soak of stbstation: --continuous on 16 ports for 2,000 boxes from
# the seeded mix of bench/soak (healthy, silent, failing burn or verify,
# rejecting a record once, chatter before the opening word, a noise byte in
# a record on its way to the box or in the box's acknowledgement, adapters
# pulled out in the transfer and in the final wait and plugged in again), then bench/soak/check.py on what it left. The
# short version runs in the test suite (scripts/suites/soak.sh).
#
#   scripts/bench-soak.sh                      2,000 boxes, seed 1 (about 3 minutes)
#   SOAK_BOXES=5000 SOAK_SEED=9 scripts/bench-soak.sh
#   scripts/bench-soak.sh --results            also append the report to bench/RESULTS.md
#
# Builds in release mode into build-bench-soak/ and keeps each run's files
# there.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/ensure-packages.sh libboost-dev build-essential cmake python3 nlohmann-json3-dev

boxes=${SOAK_BOXES:-2000}
seed=${SOAK_SEED:-1}
ports=${SOAK_PORTS:-16}
results=0
[ "${1:-}" = "--results" ] && results=1

build=$root/build-bench-soak
STB_BUILD_JOBS=2 scripts/build.sh release "$build" -DSTB_WERROR=ON -DBUILD_TESTING=OFF \
  --target stbstation --target soak >/dev/null
work=$build/soak-results/$(date +%Y%m%d-%H%M%S)
mkdir -p "$work"
machine="cores=$(nproc) kernel=$(uname -r) load=$(cut -d' ' -f1-3 /proc/loadavg)"
echo "machine: $machine"
ran=0
"$build/bench/soak/soak" --station "$build/station/stbstation" --work "$work" \
  --ports "$ports" --boxes "$boxes" --seed "$seed" || ran=1
# The port names were links to pseudo-terminals that are gone now.
find "$work" -maxdepth 1 -type l -delete
checked=0
python3 bench/soak/check.py "$work" --markdown "Soak: $boxes boxes on $ports ports, $(date -u +%Y-%m-%d)" \
  >"$work/report.md" || checked=1
cat "$work/report.md"
if [ $results -eq 1 ]; then
  {
    sed '/^soak: /d' "$work/report.md"
    echo "- machine: $machine; \`scripts/bench-soak.sh\` (release build), checks: $(grep -c '^soak: FAILED' "$work/report.md" || true) failed"
  } >>bench/RESULTS.md
  echo "appended to bench/RESULTS.md"
fi
echo "files in $work"
[ $ran -eq 0 ] && [ $checked -eq 0 ]
