#!/usr/bin/env bash
# Runs the POSIX unit, end-to-end and reliability tests as an ordinary user.
# Root passes TIOCEXCL and every file permission, so a port left exclusive
# after a run, or an open refused for the wrong reason, shows only here.
#
# As root: creates the system user stbtest if it is missing and runs the
# tests as that user, on the build already made (only what is out of date is
# rebuilt). As any other user: runs them as that user. The Windows cases
# (wine) are left to the windows suite. Any failure fails the suite.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
scripts/ensure-packages.sh libboost-dev build-essential cmake libgtest-dev nlohmann-json3-dev
build=${BUILD_DIR:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
user=stbtest
started=$SECONDS

as_user=()
if [ "$(id -u)" -eq 0 ]; then
  if ! id -u "$user" >/dev/null 2>&1; then
    useradd --system --user-group --no-create-home --home-dir /nonexistent \
      --shell /usr/sbin/nologin "$user"
  fi
  as_user=(runuser -u "$user" --)
else
  user=$(id -un)
fi

give_to_user() {
  if [ ${#as_user[@]} -gt 0 ]; then
    chown -R "$user:" "$@"
  fi
}

work=$(mktemp -d /tmp/stb-unprivileged-XXXXXX)
cleanup() {
  rm -rf "$work"
  # Whatever the tests left in /tmp as the suite's own user goes too.
  if [ ${#as_user[@]} -gt 0 ]; then
    find /tmp -maxdepth 1 -user "$user" -name 'stb-*' -exec rm -rf {} +
  fi
}
trap cleanup EXIT
give_to_user "$work"

# The build test.sh made, brought up to date (nothing, after it).
scripts/build.sh ci "$build" -DSTB_WERROR=ON >/dev/null
# The user runs that build where it stands (the tests have its paths built
# in). A checkout it cannot reach (under /root, say) is copied to a folder
# of the user's own and built there by the user: slower, but still tested.
if "${as_user[@]}" test -r "$build/CTestTestfile.cmake" -a -x "$build/tests/stb_unit_tests"; then
  tests=$build
else
  echo "unprivileged: $user cannot read $build; building a copy as $user in $work"
  mkdir -p "$work/src"
  tar -C "$root" --exclude='./build*' --exclude='./.git' -cf - . | tar -C "$work/src" -xf -
  give_to_user "$work"
  "${as_user[@]}" "$work/src/scripts/build.sh" ci "$work/build" -DSTB_WERROR=ON >/dev/null
  tests=$work/build
fi

# ctest keeps its records in a Testing folder beside the tests it runs; a
# folder of the user's own that points at the build keeps them out of it.
mkdir -p "$work/ctest"
echo "subdirs(\"$tests\")" >"$work/ctest/CTestTestfile.cmake"
give_to_user "$work/ctest"

echo "unprivileged: running the tests as $user ($("${as_user[@]}" id -u))"
status=0
# dnlinfo_cli runs under the Python of whoever configured the build, which
# may be a per-user install out of this user's reach; it opens no port.
"${as_user[@]}" ctest --test-dir "$work/ctest" --output-on-failure --no-tests=error -j 16 -LE windows -E '^dnlinfo_cli$' ||
  status=$?
echo "unprivileged: $((SECONDS - started)) s"
if [ $status -ne 0 ]; then
  echo "unprivileged: FAILED as $user" >&2
  exit 1
fi
