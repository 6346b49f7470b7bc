#!/usr/bin/env bash
# A user's build with a compiler of another family: Debian's clang, the
# project's default settings (warnings shown, not errors). It must finish
# whatever clang warns about; the warnings are counted so they can be read.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/ensure-packages.sh libboost-dev clang cmake libgtest-dev
build=$(mktemp -d "${TMPDIR:-/tmp}/stbflash-clang.XXXXXX")
trap 'rm -rf "$build"' EXIT
CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" >"$build/build.log" 2>&1 || {
  tail -n 60 "$build/build.log"
  echo "clang: the default build failed"
  exit 1
}
echo "clang: the default build finished with $(grep -c 'warning:' "$build/build.log" || true) warnings"
