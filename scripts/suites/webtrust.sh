#!/usr/bin/env bash
# The web server trusted on a factory network: a foreign name rebound to this
# machine in Chromium reads nothing; TLS, logins and client certificates from
# --web-config, checked with curl, a real Prometheus scraping over TLS with
# basic auth, a certificate renewed under a running station, and Chromium
# live over https with the floor's CA trusted.
#
# ci: side by side
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/ensure-packages.sh libboost-dev build-essential cmake libgtest-dev nlohmann-json3-dev python3 \
  libssl-dev libcrypt-dev libyaml-cpp-dev openssl curl apache2-utils prometheus chromium chromium-driver \
  python3-selenium libnss3-tools
build=${BUILD_DIR:-build}
scripts/build.sh ci "$build" -DSTB_WERROR=ON --target stbstation --target stbsim
# Debian's python, which has Debian's Selenium, whatever python3 is first on PATH.
/usr/bin/python3 tests/web/webtrust_test.py "$build"
