#!/usr/bin/env bash
# The station's /labels page in a real browser: headless Chromium shows the
# labels of a four-port station, and zbar-tools' zbarimg reads every barcode
# on the screenshot back to its label. The picture is saved as
# $BUILD_DIR/labels.png (docs/labels.png is one).
# ci: side by side
#
# Every build installs libzint-dev (scripts/build.sh), so the shared build
# already draws barcodes and nothing is built again under a running station.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/ensure-packages.sh libboost-dev build-essential cmake libgtest-dev nlohmann-json3-dev python3 libzint-dev \
  chromium chromium-driver python3-selenium zbar-tools
build=${BUILD_DIR:-build}
scripts/build.sh ci "$build" -DSTB_WERROR=ON --target stbstation --target stbsim
# Debian's python, which has Debian's Selenium, whatever python3 is first on PATH.
/usr/bin/python3 tests/web/labels_test.py "$build" --screenshot "$build/labels.png"
