#!/usr/bin/env bash
# The floor's record store against the real servers from Debian: PostgreSQL
# 15, a collector rsyslog and two stations' rsyslog (with RELP and the
# PostgreSQL output) run docs/floor's files as they stand; two
# stbstation --continuous with simulated boxes write 2 x 300 records while
# the collector is stopped for 20 s, PostgreSQL restarts, a station's
# rsyslog is killed and the record files rotate; every record must be in
# the table once, equal to its line; import.sh and queries.sql follow
# (tests/floor/floor_test.py). Everything listens on 127.0.0.1 on ports
# chosen free, in one temporary folder that goes at the end.
#
# Time: about 90 s once built; bounded at 10 minutes.
#
# ci: side by side
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/ensure-packages.sh libboost-dev build-essential cmake libgtest-dev nlohmann-json3-dev python3 \
  postgresql-15 postgresql-client-15 rsyslog rsyslog-relp rsyslog-pgsql
build=${BUILD_DIR:-build}
scripts/build.sh ci "$build" -DSTB_WERROR=ON --target stbstation --target stbsim
timeout --signal=TERM --kill-after=30 600 /usr/bin/python3 tests/floor/floor_test.py "$build"
