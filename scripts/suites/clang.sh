#!/usr/bin/env bash
# A user's build with a compiler of another family: Debian's clang, the
# project's default settings (warnings shown, not errors), and warnings our
# own builds do not ask for (-Wconversion), standing in for what a newer
# compiler may find. It must finish whatever clang warns about; the
# warnings are counted so they can be read.
#
# ci: side by side
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/ensure-packages.sh libboost-dev clang cmake libgtest-dev nlohmann-json3-dev
build=$(mktemp -d "${TMPDIR:-/tmp}/stbflash-clang.XXXXXX")
trap 'rm -rf "$build"' EXIT
# The clang preset as a user runs it: no -DSTB_WERROR, on purpose.
scripts/build.sh clang "$build" -DCMAKE_CXX_FLAGS="-Wconversion" >"$build/build.log" 2>&1 || {
  tail -n 60 "$build/build.log"
  echo "clang: the default build failed"
  exit 1
}
warnings=$(grep -c 'warning:' "$build/build.log" || true)
echo "clang: the default build finished, with $warnings warnings (-Wconversion added)"
