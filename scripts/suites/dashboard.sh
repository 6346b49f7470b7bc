#!/usr/bin/env bash
# The station's dashboard in a real browser: headless Chromium, driven by
# Selenium, watches a four-port station run against simulated boxes. The last
# picture is saved as $BUILD_DIR/dashboard.png (docs/dashboard.png is one).
#
# ci: side by side
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/ensure-packages.sh libboost-dev build-essential cmake libgtest-dev nlohmann-json3-dev python3 chromium chromium-driver \
  python3-selenium
build=${BUILD_DIR:-build}
scripts/build.sh ci "$build" -DSTB_WERROR=ON --target stbstation --target stbsim --target stbscan
# Debian's python, which has Debian's Selenium, whatever python3 is first on PATH.
/usr/bin/python3 tests/web/dashboard_test.py "$build" --screenshot "$build/dashboard.png"
