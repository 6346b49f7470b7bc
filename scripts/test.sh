#!/usr/bin/env bash
# Builds stbflash and its tools (the ci preset), runs the unit and
# end-to-end tests, then the suites of scripts/suites/, and prints how long
# each step took and the total.
#
#   scripts/test.sh                 everything (what .ci/run does)
#   scripts/test.sh windows qemu    the build, the tests, and those suites only
#
# A suite that times the line (pseudo-terminals paced in real time, the
# QEMU guest, the soak, the end-to-end cases run again) runs alone, with
# nothing else on the machine. A suite whose opening comment holds the line
#   # ci: side by side
# only builds and checks what does not hang on timing; those run together,
# STB_SIDE_JOBS (2) at a time, before the ones that run alone. Their output
# is kept in BUILD_DIR/ci-logs and shown whole as each ends.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/ensure-packages.sh build-essential cmake libgtest-dev nlohmann-json3-dev python3 libboost-dev
build=${BUILD_DIR:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
logs="$build/ci-logs"
side_jobs=${STB_SIDE_JOBS:-2}
started=$SECONDS
status=0
report=()

note() {  # note NAME STATUS SECONDS
  local verdict=ok
  [ "$2" -eq 0 ] || verdict="FAILED (status $2)"
  report+=("$(printf '%-14s %6d s  %s' "$1" "$3" "$verdict")")
  echo "== $1: $verdict, $3 s"
  [ "$2" -eq 0 ] || status=1
}

step() {  # step NAME COMMAND...: a step of its own, timed
  local name=$1 begun=$SECONDS rc=0
  shift
  echo "== $name"
  "$@" || rc=$?
  note "$name" $rc $((SECONDS - begun))
}

step build scripts/build.sh ci "$build" -DSTB_WERROR=ON
# The end-to-end cases spend most of their time waiting on real 10-second
# time-outs, so they run many at a time.
step ctest ctest --test-dir "$build" --output-on-failure --no-tests=error -j 16

suites=()
if [ $# -gt 0 ]; then
  for name in "$@"; do
    [ -f "scripts/suites/$name.sh" ] || { echo "no suite scripts/suites/$name.sh" >&2; exit 2; }
    suites+=("scripts/suites/$name.sh")
  done
else
  suites=(scripts/suites/*.sh)
fi
side=()
alone=()
for suite in "${suites[@]}"; do
  [ -e "$suite" ] || continue
  if sed -n '2,/^[^#]/p' "$suite" | grep -qx '# ci: side by side'; then
    side+=("$suite")
  else
    alone+=("$suite")
  fi
done

# The side-by-side suites, each in the background with its output in a log.
rm -rf "$logs"
mkdir -p "$logs"
run_side() {  # in a subshell of its own
  local suite=$1 name begun=$SECONDS rc=0
  name=$(basename "$suite" .sh)
  BUILD_DIR=$build bash "$suite" >"$logs/$name.log" 2>&1 || rc=$?
  echo "$rc $((SECONDS - begun))" >"$logs/$name.status"
}
finish_side() {  # shows the log of a suite that has ended and notes its result
  local name=$1 rc seconds
  read -r rc seconds <"$logs/$name.status"
  echo "== suite $name (side by side)"
  cat "$logs/$name.log"
  note "$name" "$rc" "$seconds"
  rm -f "$logs/$name.status"
}
if [ ${#side[@]} -gt 0 ]; then
  begun=$SECONDS
  echo "== side by side, $side_jobs at a time: $(for s in "${side[@]}"; do basename "$s" .sh; done | tr '\n' ' ')"
  running=0
  for suite in "${side[@]}"; do
    if [ $running -ge "$side_jobs" ]; then
      wait -n || true
      running=$((running - 1))
    fi
    run_side "$suite" &
    running=$((running + 1))
    for done_status in "$logs"/*.status; do
      [ -e "$done_status" ] && finish_side "$(basename "$done_status" .status)"
    done
  done
  wait
  for done_status in "$logs"/*.status; do
    [ -e "$done_status" ] && finish_side "$(basename "$done_status" .status)"
  done
  note "(side by side)" 0 $((SECONDS - begun))
fi

# The suites that time the line, one at a time.
for suite in "${alone[@]}"; do
  name=$(basename "$suite" .sh)
  step "$name" env BUILD_DIR="$build" bash "$suite"
done

total=$((SECONDS - started))
echo
echo "== times"
printf '  %s\n' "${report[@]}"
printf '  %-14s %6d s  (%d min %d s)\n' total $total $((total / 60)) $((total % 60))
exit $status
