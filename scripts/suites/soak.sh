#!/usr/bin/env bash
# The station's short soak: stbstation --continuous on 16 ports, 200 boxes
# from the seeded mix of bench/soak (healthy, silent, failing, rejecting,
# chattering, noise on the line, adapters pulled out and plugged in again),
# checked by bench/soak/check.py: one record for every box that said its
# word, each the outcome that box had, the summary equal to the records,
# memory flat after the warm-up, descriptors and threads back where they
# started. Then the same under AddressSanitizer and UndefinedBehaviorSanitizer,
# where a report ends the station with status 86 and the memory is only
# reported: the sanitizer's stacks for finding a use after return take pages
# as the ports' threads go deeper, which is not the station's memory. The
# long run is scripts/bench-soak.sh.
#
#   SOAK_BOXES=400 SOAK_SEED=7 scripts/suites/soak.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
scripts/ensure-packages.sh libboost-dev build-essential cmake libgtest-dev nlohmann-json3-dev python3
boxes=${SOAK_BOXES:-200}
seed=${SOAK_SEED:-1}
ports=16

work=$(mktemp -d /tmp/stb-soak-XXXXXX)
trap 'rm -rf "$work"' EXIT

status=0
# soak_in BUILD NAME PRESET [check.py options]: builds the station and the
# driver in BUILD from PRESET, runs the soak and checks it; on failure the
# run's files are kept in BUILD/soak-failed.
soak_in() {
  local build=$1 name=$2 preset=$3
  shift 3
  scripts/build.sh "$preset" "$build" -DSTB_WERROR=ON --target stbstation --target soak >/dev/null
  echo "== soak ($name): $boxes boxes on $ports ports, seed $seed"
  local dir="$work/$name"
  local ran=0
  "$build/bench/soak/soak" --station "$build/station/stbstation" --work "$dir" \
    --ports "$ports" --boxes "$boxes" --seed "$seed" --warmup $((boxes / 4)) || ran=1
  if ! python3 bench/soak/check.py "$dir" "$@" || [ $ran -ne 0 ]; then
    rm -rf "$build/soak-failed"
    cp -r "$dir" "$build/soak-failed"
    find "$build/soak-failed" -type l -delete
    echo "== soak ($name) FAILED; its files are in $build/soak-failed"
    status=1
  fi
}

build=${BUILD_DIR:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
soak_in "$build" plain ci

# The same build as scripts/suites/sanitize.sh, so the two share it.
asan=$root/build-asan
export ASAN_OPTIONS=exitcode=86:detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=exitcode=86:print_stacktrace=1:halt_on_error=1
soak_in "$asan" sanitizers asan --no-memory
exit $status
