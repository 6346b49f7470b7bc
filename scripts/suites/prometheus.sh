#!/usr/bin/env bash
# The floor's Prometheus kit: checks the sample configuration and alert rules
# with promtool and runs their unit tests; then a real Prometheus scrapes a
# running station and must count what its JSON Lines records say.
#
# ci: side by side
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/ensure-packages.sh libboost-dev build-essential cmake libgtest-dev nlohmann-json3-dev python3 prometheus
kit=docs/prometheus
promtool check config "$kit/prometheus.yml"
promtool check rules "$kit/stbstation.rules.yml"
promtool test rules "$kit/stbstation.rules.test.yml"

build=${BUILD_DIR:-build}
scripts/build.sh ci "$build" -DSTB_WERROR=ON --target stbstation --target stbsim
/usr/bin/python3 tests/web/prometheus_test.py "$build"
