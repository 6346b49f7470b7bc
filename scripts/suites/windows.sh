#!/usr/bin/env bash
# The Windows build: cross-compiles stbflash.exe and its unit tests with
# mingw-w64, checks that the executable needs no DLL beyond those Windows
# ships, then runs under wine the unit tests and the end-to-end cases
# against the simulated box, whose pseudo-terminals wine serves as COM ports.
# Without wine (outside CI, which installs it) the wine tests are skipped,
# and the suite says so.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
win=${WIN_BUILD_DIR:-build-win}
host=${WINHOST_BUILD_DIR:-build-winhost}

scripts/ensure-packages.sh build-essential cmake libgtest-dev nlohmann-json3-dev googletest g++-mingw-w64-x86-64 \
  binutils-mingw-w64-x86-64 libboost-dev
have_wine=yes
command -v wine >/dev/null && command -v wineserver >/dev/null || have_wine=no

export WINEPREFIX="$root/$win/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer
if [ $have_wine = yes ]; then
  # One wineserver for the whole suite, started here with its output (and
  # that of the services it starts, which inherit it) away from the cases'
  # pipes; COM ports mapped while it runs take effect at once.
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  mkdir -p "$win"
  if [ ! -e "$WINEPREFIX/system.reg" ]; then
    # A new prefix: wineboot leaves its own wineserver running for a while;
    # wait for it to go, or the persistent one below cannot start.
    wineboot -i </dev/null >/dev/null 2>&1
    wineserver -w 2>/dev/null || true
  fi
  wineserver -p </dev/null >/dev/null 2>&1
  wine cmd /c exit </dev/null >/dev/null 2>&1
  # At the end the server goes, and with it the folder in /tmp where it kept
  # its socket (named after the prefix's device and inode).
  stop_wine() {
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    local server
    server=$(stat -c '%d %i' "$WINEPREFIX" | awk '{printf "server-%x-%x", $1, $2}')
    for dir in /tmp/wine-*/"$server" "/tmp/.wine-$(id -u)/$server"; do
      [ -d "$dir" ] || continue
      rm -rf "$dir"
      rmdir "$(dirname "$dir")" 2>/dev/null || true
    done
  }
  trap stop_wine EXIT
  BUILD_DIR=$win scripts/build-windows.sh --tests
else
  BUILD_DIR=$win scripts/build-windows.sh
fi

exe="$root/$win/app/stbflash.exe"
station_exe="$root/$win/station/stbstation.exe"
# Only DLLs of Windows itself may be imported: the C and C++ runtimes of GCC
# are linked in.
for program in "$exe" "$station_exe"; do
  dlls=$(x86_64-w64-mingw32-objdump -p "$program" | sed -n 's/^\s*DLL Name: //p')
  echo "$(basename "$program") imports: $(echo $dlls)"
  for dll in $dlls; do
    case "${dll,,}" in
      kernel32.dll | msvcrt.dll | user32.dll | advapi32.dll | ntdll.dll) ;;
      ws2_32.dll | mswsock.dll) ;;  # sockets, for the station's web server
      bcrypt.dll) ;;                # the system's random source, for each record's id
      *) echo "$(basename "$program") depends on $dll, which Windows does not ship"; exit 1 ;;
    esac
  done
done

if [ $have_wine = no ]; then
  echo "SKIPPED: wine is not installed, so the Windows unit and end-to-end tests did not run"
  echo "         (install the Debian packages wine and wine64, or run .ci/run)"
  exit 0
fi

status=0
echo "-- unit tests of the cross build, under wine"
ctest --test-dir "$win" --output-on-failure --no-tests=error -j 4 || status=1

echo "-- end-to-end cases against stbflash.exe and stbstation.exe, under wine"
scripts/build.sh ci "$host" -DSTB_WERROR=ON -DSTB_WINDOWS_EXE="$exe" -DSTB_WINDOWS_STATION_EXE="$station_exe" \
  --target stb_windows_e2e --target stb_station_wine_tests --target stb_web_wine_tests
ctest --test-dir "$host" -L windows --output-on-failure --no-tests=error -j 16 || status=1
exit $status
