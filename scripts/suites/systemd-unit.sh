#!/usr/bin/env bash
# Checks the sample systemd unit of the station (docs/stbstation.service):
# systemd-analyze verify finds nothing wrong with it, its exposure figure
# from systemd-analyze security stays at 2.5 or lower, and the sandbox still
# lets the dashboard's server listen on this machine's IP addresses.
#
# verify insists that ExecStart's program exists; /usr/bin/stbstation is
# only there once the package is installed, so the copy checked here runs
# the station just built instead. Nothing else of the unit is changed.
#
# ci: side by side
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
scripts/ensure-packages.sh libboost-dev build-essential cmake libgtest-dev nlohmann-json3-dev systemd
unit=docs/stbstation.service
limit=2.5

build=${BUILD_DIR:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
scripts/build.sh ci "$build" -DSTB_WERROR=ON --target stbstation >/dev/null
station="$build/station/stbstation"

work=$(mktemp -d /tmp/stb-unit-XXXXXX)
trap 'rm -rf "$work"' EXIT
grep -q '^ExecStart=/usr/bin/stbstation ' "$unit" || { echo "unit: ExecStart does not run /usr/bin/stbstation"; exit 1; }
sed "s|^ExecStart=/usr/bin/stbstation |ExecStart=$station |" "$unit" >"$work/stbstation.service"

status=0
fail() {
  echo "unit: $*"
  status=1
}

# verify: errors give a non-zero status; warnings only text. Both fail.
if ! said=$(systemd-analyze verify "$work/stbstation.service" 2>&1) || [ -n "$said" ]; then
  fail "systemd-analyze verify:"
  echo "$said"
fi

report=$(systemd-analyze security --offline=true "$work/stbstation.service" 2>&1) || true
figure=$(sed -n 's/.*Overall exposure level for stbstation.service: \([0-9.]*\).*/\1/p' <<<"$report")
if [ -z "$figure" ]; then
  fail "no exposure figure from systemd-analyze security:"
  echo "$report"
else
  echo "unit: exposure level $figure (at most $limit)"
  if awk -v f="$figure" -v l="$limit" 'BEGIN { exit !(f > l) }'; then
    fail "exposure $figure is over $limit; what is left open:"
    grep '✗' <<<"$report" || true
  fi
fi

# The settings the station's work needs, which a tighter sandbox would take
# away without any of the checks above noticing.
value() { sed -n "s/^$1=//p" "$unit"; }
needs() {
  local key=$1 want=$2
  grep -qw -- "$want" <<<"$(value "$key")" || fail "$key= lacks $want"
}
needs User stbstation
needs SupplementaryGroups dialout
needs NoNewPrivileges yes
needs ProtectSystem strict
needs PrivateTmp yes
needs LogsDirectory stbstation
needs DevicePolicy closed
needs DeviceAllow char-ttyUSB
needs DeviceAllow char-ttyACM
needs RestrictAddressFamilies AF_INET
needs RestrictAddressFamilies AF_INET6
needs IPAddressAllow localhost
for setting in PrivateNetwork=yes PrivateDevices=yes; do
  grep -qx "$setting" "$unit" && fail "$setting takes away what the station needs"
done
# The log the command line names is in the one folder it may write.
grep -q -- '--log /var/log/stbstation/' "$unit" || fail "the log is not in /var/log/stbstation"

[ $status -eq 0 ] && echo "unit: ok"
exit $status
