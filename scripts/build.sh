#!/usr/bin/env bash
# Configures and builds one build folder from a preset of CMakePresets.json
# (the one place the build flags live), holding a lock on the folder
# meanwhile: suites that run side by side may share a build, but never
# configure or build it at the same time.
#
#   scripts/build.sh PRESET DIR [CMAKE_OPTION...] [--target TARGET...]
#   scripts/build.sh ci build -DSTB_WERROR=ON --target stbstation
#
# STB_BUILD_JOBS sets the parallel jobs (default: the machine's cores).
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 2 ] || { echo "usage: $0 PRESET DIR [CMAKE_OPTION...] [--target TARGET...]" >&2; exit 2; }
preset=$1
dir=$2
shift 2
options=()
targets=()
while [ $# -gt 0 ]; do
  case $1 in
    --target) targets+=(--target "$2"); shift 2 ;;
    *) options+=("$1"); shift ;;
  esac
done
case "$dir" in /*) ;; *) dir="$PWD/$dir" ;; esac
mkdir -p "$dir"
exec 9>"$dir/.build-lock"
flock 9
cmake --preset "$preset" -B "$dir" "${options[@]}" >/dev/null
cmake --build "$dir" -j "${STB_BUILD_JOBS:-$(nproc)}" "${targets[@]}"
