#!/usr/bin/env bash
# Real kernel serial drivers: boots a small Linux guest under QEMU (plain
# emulation) with a 16550 UART (8250 driver, the guest's /dev/ttyS1) and an
# emulated FTDI USB serial adapter (ftdi_sio, /dev/ttyUSB0), runs a statically
# linked stbflash in it against the simulated box on the host, and checks the
# downloads, the line settings the guest's kernel holds, a second downloader
# on a held port and the adapter pulled out; and stbstation on both ports at
# once, with the adapter its record names. See docs/serial-drivers.md.
#
# The guest kernel is Debian's own, fetched with apt-get download into the
# build folder and unpacked there; nothing is installed for it.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${BUILD_DIR:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
work="$build/qemu"

scripts/ensure-packages.sh libboost-dev build-essential cmake qemu-system-x86 busybox-static python3 nlohmann-json3-dev

say_broken() {
  echo "!!!! QEMU SUITE CANNOT RUN: $*" >&2
  echo "!!!! (the serial driver cases did not run; this is a failure, not a skip)" >&2
  exit 1
}

command -v qemu-system-x86_64 >/dev/null || say_broken "qemu-system-x86_64 is not installed"
[ -x /bin/busybox ] || say_broken "/bin/busybox (busybox-static) is not installed"

# Host tools: the simulated box, the line emulator, the image writer.
scripts/build.sh ci "$build" -DSTB_WERROR=ON --target stbsim --target stbline --target bench_image_tool >/dev/null

# The guest has no C library of its own. stbflash is linked statically;
# stbstation uses Debian's TLS, YAML and barcode libraries, not all of which
# come as static archives, so it goes in with the shared libraries ldd names,
# at the paths ldd names.
static="$work/static"
scripts/build.sh release "$static" -DSTB_WERROR=ON -DBUILD_TESTING=OFF -DCMAKE_EXE_LINKER_FLAGS=-static \
  --target stbflash >/dev/null
shared="$work/release"
scripts/build.sh release "$shared" -DSTB_WERROR=ON -DBUILD_TESTING=OFF --target stbstation >/dev/null
mkdir -p "$work"
g++ -std=c++20 -O2 -static -Wall -Wextra -Wpedantic -Wshadow -Werror \
  tests/qemu/port_watch.cpp -o "$work/port_watch"

# Debian's kernel: the version the linux-image-amd64 meta package points at.
cache="$work/cache"
mkdir -p "$cache"
package=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n 1)
[ -n "$package" ] || say_broken "apt-cache names no kernel package for linux-image-amd64"
version=${package#linux-image-}
fetch_kernel() { (cd "$cache" && rm -f ./linux-image-*.deb && apt-get download "$package" >/dev/null 2>&1); }
if [ ! -d "$cache/$package" ]; then
  if ! fetch_kernel; then
    # A machine whose package lists are missing or older than the archive.
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq || true
    fetch_kernel || say_broken "apt-get download $package failed"
  fi
  dpkg-deb -x "$cache"/"$package"_*.deb "$cache/$package.tmp"
  mv "$cache/$package.tmp" "$cache/$package"
  rm -f "$cache"/"$package"_*.deb
fi
kernel="$cache/$package/boot/vmlinuz-$version"
moddir="$cache/$package/lib/modules/$version"
[ -f "$kernel" ] || say_broken "no kernel image in $package"

# The initramfs: busybox, the two programs (and stbstation's libraries), the USB modules in load
# order, and two download images.
tree="$work/initramfs"
rm -rf "$tree"
mkdir -p "$tree"/{bin,proc,sys,dev,tmp,modules,images}
cp /bin/busybox "$tree/bin/busybox"
for applet in $(/bin/busybox --list); do
  [ "$applet" = busybox ] || ln -s busybox "$tree/bin/$applet"
done
cp "$static/app/stbflash" "$shared/station/stbstation" "$work/port_watch" "$tree/bin/"
for lib in $(ldd "$shared/station/stbstation" | grep -oE '/[^ ]+'); do
  mkdir -p "$tree$(dirname "$lib")"
  cp -L "$lib" "$tree$lib"
done
cp tests/qemu/init "$tree/init"
chmod +x "$tree/init"

# Modules that are not built into the kernel, each after what it depends on
# (from the module's own "depends=" field; modinfo may not be installed).
declare -A placed=()
order=()
place() {
  local name=$1 file dep
  [ -n "${placed[$name]:-}" ] && return 0
  if grep -q "/$name.ko" "$moddir/modules.builtin"; then
    placed[$name]=builtin
    return 0
  fi
  file=$(find "$moddir/kernel" -name "$name.ko" -o -name "${name//-/_}.ko" -o -name "${name//_/-}.ko" | head -n 1)
  [ -n "$file" ] || say_broken "module $name is not in $package"
  for dep in $(strings "$file" | sed -n 's/^depends=//p' | tr ',' ' '); do
    place "$dep"
  done
  placed[$name]=module
  cp "$file" "$tree/modules/"
  order+=("$(basename "$file" .ko)")
}
# 8250 is built into Debian's kernel; the rest normally are modules.
for m in 8250 usb-common usbcore uhci-hcd usbserial ftdi_sio; do
  place "$m"
done
printf '%s\n' "${order[@]}" >"$tree/modules/order"
echo "guest kernel $version; modules loaded in the guest: ${order[*]:-none}"

"$build/bench/bench_image" --image "$tree/images/big.dnl" --payload "$work/big.bin" \
  --record-size 65536 --records 3 --seed 7
"$build/bench/bench_image" --image "$tree/images/small.dnl" --payload "$work/small.bin" \
  --record-size 4096 --records 2 --seed 8

(cd "$tree" && find . | /bin/busybox cpio -o -H newc 2>/dev/null) | gzip -1 >"$work/initramfs.gz"

exec python3 tests/qemu/run_cases.py --kernel "$kernel" --initrd "$work/initramfs.gz" \
  --stbsim "$build/sim/stbsim" --stbline "$build/bench/stbline" \
  --images "$tree/images" --payloads "$work" "$@"
