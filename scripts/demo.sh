#!/usr/bin/env bash
# A complete download against the simulated box, shown as a user sees it.
# With a real box attached, run instead:  build/app/stbflash file.dnl /dev/ttyUSB0
#
#   bash scripts/demo.sh station
# a station at work instead: four simulated boxes, one after another on each
# of four ports (the third port's boxes fail their flash burn), a simulated
# scanner typing each box's port label and serial, and stbstation with its
# dashboard on 127.0.0.1. Ctrl-C ends it all.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-packages.sh libboost-dev build-essential cmake libgtest-dev nlohmann-json3-dev python3 >/dev/null
build=${BUILD_DIR:-build}

# The pseudo-terminal a simulated box says it is ready on, read from its
# output file; fails after five seconds without one.
box_pty() {
  local pty
  for _ in $(seq 100); do
    pty=$(sed -n 's/^stbsim: box ready on \(.*\)$/\1/p' "$1")
    [ -n "$pty" ] && { echo "$pty"; return 0; }
    sleep 0.05
  done
  return 1
}

station_demo() {
  local targets=(--target stbstation --target stbsim --target bench_image_tool) scanner=""
  # The simulated scanner, where this tree has it; libzint for the labels'
  # barcodes.
  grep -q stbscan sim/CMakeLists.txt && targets+=(--target stbscan)
  scripts/ensure-packages.sh libzint-dev >/dev/null
  scripts/build.sh ci "$build" -DSTB_WERROR=ON "${targets[@]}" >/dev/null
  if [ -x "$build/sim/stbscan" ] && "$build/station/stbstation" --help | grep -q -- --scanner; then
    scanner=yes
  fi

  local http
  http=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  # Global, for the trap: whatever way the demo ends, everything it started
  # ends and its folder goes.
  demo_dir=$(mktemp -d "${TMPDIR:-/tmp}/stb-demo.XXXXXX")
  demo_pids=()
  trap 'kill "${demo_pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$demo_dir"' EXIT
  local dir=$demo_dir
  trap 'exit 130' INT TERM

  # An image of 24 records, so that a download takes long enough to watch.
  "$build/bench/bench_image" --image "$dir/fw-demo.dnl" --record-size 4096 --records 24

  local ports=() i pty
  for i in 1 2 3 4; do
    local fault=()
    [ "$i" = 3 ] && fault=(--fault burn-fails)
    # Each box takes its time: a quarter second per record, then the burn
    # and the verification; the next box comes two seconds after the last.
    # (Its output file is made first: the box may start after the look below.)
    : >"$dir/box$i.out"
    "$build/sim/stbsim" --repeat --quiet --at 4=delay:250:2ACK3 --burn-ms 2500 --verify-ms 1500 "${fault[@]}" \
      >"$dir/box$i.out" 2>&1 &
    demo_pids+=($!)
    pty=$(box_pty "$dir/box$i.out") || { cat "$dir/box$i.out"; echo "a simulated box did not start" >&2; exit 1; }
    if [ -n "$scanner" ]; then
      ports+=("A$i=$pty")
    else
      # Named A1..A4 in the demo's folder, as a station's udev rules name ports.
      ln -s "$pty" "$dir/A$i"
      ports+=("A$i")
    fi
  done

  local station_args=(--continuous --http "127.0.0.1:$http" --station demo-1 --log "$dir/records.jsonl")
  if [ -n "$scanner" ]; then
    # Each round the operator scans a port's label, then the serial on the
    # box that goes there; about one box per port every twelve seconds.
    local n=4471 round
    for round in $(seq 250); do
      for i in 1 2 3 4; do
        printf 'A%d\nSN-%d\n' "$i" "$n"
        n=$((n + 1))
      done
    done >"$dir/scans"
    "$build/sim/stbscan" --gap 1500 "$dir/scanner" <"$dir/scans" >"$dir/scanner.out" 2>&1 &
    demo_pids+=($!)
    station_args+=(--scanner "$dir/scanner")
  fi

  echo "A station at work: four simulated boxes on ports A1-A4 (A3's boxes fail their burn)."
  if [ -n "$scanner" ]; then
    echo "A simulated scanner types each port's label and its box's serial."
  else
    echo "(No simulated scanner in this build: the boxes are flashed without serials.)"
  fi
  echo "Dashboard:  http://127.0.0.1:$http/"
  echo "Labels:     http://127.0.0.1:$http/labels"
  echo "Ctrl-C to end."
  echo
  (cd "$dir" && exec "$build/station/stbstation" "${station_args[@]}" fw-demo.dnl "${ports[@]}") || true
}

if [ "${1:-}" = station ]; then
  case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
  station_demo
  exit 0
fi
scripts/build.sh ci "$build" -DSTB_WERROR=ON --target stbflash --target stbsim --target sample_image >/dev/null

log=$(mktemp)
trap 'kill "$sim" 2>/dev/null || true; rm -f "$log"' EXIT
# The simulated box makes a pseudo-terminal and says which one.
"$build/sim/stbsim" >"$log" 2>&1 &
sim=$!
port=$(box_pty "$log") || { cat "$log"; echo "the simulated box did not start" >&2; exit 1; }

echo "\$ stbflash $build/sample.dnl $port"
status=0
"$build/app/stbflash" "$build/sample.dnl" "$port" || status=$?
echo
echo "(exit status $status)"
wait "$sim" 2>/dev/null || true
echo "--- what the simulated box saw:"
cat "$log"
exit $status
