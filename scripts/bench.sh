#!/usr/bin/env bash
# Benchmarks stbflash against the line, against a standard serial file
# transfer (ZMODEM and XMODEM-1K from lrzsz) and against the bare
# pseudo-terminal, and prints the table. Not part of the test suite.
#
#   scripts/bench.sh            the full run (about 13 minutes)
#   BENCH_LINE_RECORDS=1 BENCH_FAST_RECORDS=64 BENCH_ROUNDS=1 scripts/bench.sh
#                               a quick look (about 3 minutes)
#   BENCH_PARTS=line scripts/bench.sh
#                               the emulated line only (about 9 minutes);
#                               BENCH_PARTS=fast for full speed only
#
# Builds in release mode into build-bench/ and writes everything it measured
# to build-bench/bench-results/<time>/ (raw lines, results.md, plot PNG).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/ensure-packages.sh libboost-dev build-essential cmake python3 lrzsz gnuplot-nox nlohmann-json3-dev

# 64 KiB records in the emulated-line runs: 4 give 262,080 payload bytes,
# about 23 s at 11,520 B/s; the small-record images carry the same payload.
line_records=${BENCH_LINE_RECORDS:-4}
# Records of 64 KiB in the full-speed image: 1024 make 64 MiB.
fast_records=${BENCH_FAST_RECORDS:-1024}
rounds=${BENCH_ROUNDS:-3}
parts=${BENCH_PARTS:-line,fast}

build=$root/build-bench
mkdir -p "$build"
STB_BUILD_JOBS=2 scripts/build.sh release "$build" -DSTB_WERROR=ON -DBUILD_TESTING=OFF \
  --target stbflash --target stbsim --target stbline --target line_accuracy --target line_bench \
  --target host_overhead --target bench_image_tool >/dev/null 2>"$build/bench-build.log" ||
  { cat "$build/bench-build.log"; exit 1; }
bin=$build/bench
stbflash=$build/app/stbflash
stbsim=$build/sim/stbsim

out=$build/bench-results/$(date +%Y%m%d-%H%M%S)
work=$out/work
mkdir -p "$work"
results=$out/results.txt
run() { "$@" | tee -a "$results"; }
# lrzsz's XMODEM receiver now and then loses the sender's last
# acknowledgement on exit; such a run is kept as "retried" and made again.
run_twice() {
  local line
  line=$("$@") || true
  if [[ $line != *status=ok* ]]; then
    echo "retried $line" | tee -a "$results"
    line=$("$@") || true
  fi
  echo "$line" | tee -a "$results"
}

{
  echo "machine cpu=$(lscpu | sed -n 's/^Model name: *//p' | head -1 | tr ' ' '_')" \
    "cores=$(nproc) kernel=$(uname -r) load_start=$(cut -d' ' -f1 /proc/loadavg)"
} | tee "$results"

if [[ ,$parts, == *,line,* ]]; then
echo "== line emulator accuracy"
run "$bin/line_accuracy" || true  # an OFF line is reported in the table

echo "== emulated 115200 line: stbflash, ZMODEM, XMODEM-1K"
payload=$((line_records * 65520))
# Each record size carries the whole records that fit in the same payload.
payload_of() { echo $((payload / ($1 - 16) * ($1 - 16))); }
for size in 65536 4096 1024 256; do
  length=$((size - 16))
  "$bin/bench_image" --image "$work/line-$size.dnl" --payload "$work/line-$size.bin" \
    --record-size "$size" --records $((payload / length))
done
limit=$((payload * 10 / 115200 * 2 + 30))  # twice the line time, then a hung transfer is given up
# stbflash on a line with `drain` and `latency`, for each record size given.
stbflash_runs() {
  local drain=$1 latency=$2 size length bytes
  shift 2
  for size in "$@"; do
    length=$((size - 16))
    bytes=$(payload_of "$size")
    run "$bin/line_bench" --mode stbflash --drain "$drain" --latency-ms "$latency" --label "stbflash-$size" \
      --records $((bytes / length)) --payload-length "$length" --payload-bytes "$bytes" \
      --box "exec $stbsim --quiet {box}" --host "exec $stbflash $work/line-$size.dnl {host}" \
      --log "$work/stbflash-$size-$drain-$latency.log" --timeout-s "$limit" || true
  done
}
for latency in 0 1; do
  stbflash_runs continuous "$latency" 65536 4096 1024 256
  file=$work/line-65536.bin
  rm -rf "$work/rz" && mkdir "$work/rz"
  run_twice "$bin/line_bench" --mode session --latency-ms "$latency" --label zmodem --payload-bytes "$payload" \
    --box "cd $work/rz && exec rz -b -y < {box} > {box}" --host "exec sz -b $file < {host} > {host}" \
    --check "cmp $file $work/rz/line-65536.bin" --log "$work/zmodem-$latency.log" --timeout-s "$limit" || true
  rm -rf "$work/rx" && mkdir "$work/rx"
  # XMODEM pads the last block: only the payload's own bytes are compared.
  run_twice "$bin/line_bench" --mode session --latency-ms "$latency" --label xmodem-1k --payload-bytes "$payload" \
    --box "cd $work/rx && exec rx -b -c out.bin < {box} > {box}" --host "exec sx -k -b $file < {host} > {host}" \
    --check "cmp -n $payload $file $work/rx/out.bin" --log "$work/xmodem-$latency.log" --timeout-s "$limit" || true
done
echo "== a USB adapter's default latency timer (16 ms); a line that drains like a UART's FIFO"
stbflash_runs continuous 16 65536 4096 1024
stbflash_runs stepped 0 65536 4096 1024
fi

if [[ ,$parts, == *,fast,* ]]; then
echo "== full speed: stbflash against the bare pseudo-terminal"
"$bin/bench_image" --image "$work/fast.dnl" --record-size 65536 --records "$fast_records"
# An image with no records costs the start, the handshake and the end of a run
# and nothing else: its time is taken off, leaving the transfer.
"$bin/bench_image" --image "$work/empty.dnl" --record-size 65536 --records 0
# Each round: the bare pseudo-terminal; stbflash against the simulated box
# (and the empty image); stbflash against a lean box that reads like the
# simulated one and does nothing else, which leaves the host's own cost.
fast_bytes=$(stat -c %s "$work/fast.dnl")
record_bytes=$((fast_records * 65536))
for round in $(seq "$rounds"); do
  run "$bin/host_overhead" raw --bytes "$record_bytes" --reader box || true
  run "$bin/host_overhead" download --stbflash "$stbflash" --image "$work/fast.dnl" --image-bytes "$fast_bytes" \
    --box "exec $stbsim --quiet" --log "$work/fast-$round.log" || true
  run "$bin/host_overhead" download --stbflash "$stbflash" --image "$work/empty.dnl" --image-bytes 14 \
    --box "exec $stbsim --quiet" --log "$work/empty-$round.log" || true
  run "$bin/host_overhead" lean --stbflash "$stbflash" --image "$work/fast.dnl" --log "$work/lean-$round.log" || true
done
run "$bin/host_overhead" raw --bytes "$record_bytes" --reader drain || true
fi
echo "machine load_end=$(cut -d' ' -f1 /proc/loadavg)" | tee -a "$results"

python3 "$root/bench/report.py" "$results" "$out"
