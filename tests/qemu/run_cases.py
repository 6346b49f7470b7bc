#!/usr/bin/env python3
"""Runs the serial driver cases: one QEMU guest per case, stbflash inside it on
a real kernel driver, the simulated box (and, for paced cases, the line
emulator) on the host end of QEMU's pseudo-terminal.

Called by scripts/suites/qemu.sh, which builds what is named on the command
line. Prints one line per case and a summary with the times; exits 1 when a
case fails or QEMU cannot boot at all.
"""

import argparse
import base64
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

SUCCESS = "\n\t Firmware was downloaded successfully.\n"
DISCONNECTED = "\n\tThe serial port was disconnected.\n"
# What stbflash ends with when the port goes away mid-transfer, by phase.
TRANSFER_FAILURES = {
    "\n\tConnection aborted due to communication problems.!\n": "record (phase 4)",
    "\n\tThe stb don't respond.\n": "descriptor (phase 3)",
}
# The line as stbflash sets it, in the words of busybox's "stty -a".
STTY_WORDS = ["cs8", "-parenb", "-cstopb", "-crtscts", "clocal", "-ixon", "-ixoff",
              # raw: no input or output processing, no line discipline
              "-icanon", "-isig", "-iexten", "-echo", "-opost", "-icrnl", "-inlcr",
              "-igncr", "-istrip", "-brkint", "-inpck", "-ixany"]

# Every process the cases start, so an interrupted run can end them all.
STARTED = []
STARTED_LOCK = threading.Lock()


def started(process):
    with STARTED_LOCK:
        STARTED.append(process)
    return process


def end_everything(signum, _frame):
    with STARTED_LOCK:
        for p in STARTED:
            if p.poll() is None:
                p.kill()
    os._exit(128 + signum)


BOOT_LIMIT_S = 180     # a TCG boot takes 6 s on an idle machine, a minute under load
CASE_LIMIT_S = 240     # from boot to the guest's last line
UNPLUG_LIMIT_S = 5     # from device_del to stbflash's end


# The serial number the emulated adapter reports over USB, and the name the
# guest's init gives it under /dev/serial/by-path.
ADAPTER_SERIAL = "STB0042"
ADAPTER_BY_PATH = "/dev/serial/by-path/pci-0000:00:01.2-usb-0:1:1.0-port0"


class Case:
    def __init__(self, name, dev, image, at, wiring, second=False, unplug=None, burn_ms=0, program="stbflash"):
        self.name, self.dev, self.image, self.at = name, dev, image, at
        self.wiring, self.second, self.unplug, self.burn_ms = wiring, second, unplug, burn_ms
        # "station": stbstation on the UART and the adapter at once, a box on each.
        self.program = program


def host_bytes(image_path):
    """Bytes stbflash transmits for a clean download of the image: the
    handshake's 2ACK3, the image header and its 2NXT3, per record the
    descriptor, the record and two 2NXT3, and the 2DIS3."""
    data = open(image_path, "rb").read()
    total, offset = 5 + 14 + 5, 14
    while offset < len(data):
        length = int.from_bytes(data[offset + 8:offset + 12], "big")
        total += 14 + 5 + length + 16 + 5
        offset += 12 + length + 4
    return total + 5


def cases(images):
    big = os.path.join(images, "big.dnl")
    small = os.path.join(images, "small.dnl")
    return [
        # The 8250 driver over a line that drains like a UART's FIFO: where a
        # write that gave up too early lost bytes.
        Case("uart-stepped", "/dev/ttyS1", big, 30000, "stepped", second=True),
        Case("usb-stepped", "/dev/ttyUSB0", big, 30000, "stepped"),
        # Unpaced: as fast as the emulated adapter takes the bytes.
        Case("usb-direct", "/dev/ttyUSB0", big, 30000, "direct", second=True),
        Case("usb-unplug-transfer", "/dev/ttyUSB0", big, 20000, "continuous", unplug="transfer"),
        Case("usb-unplug-final-wait", "/dev/ttyUSB0", small, host_bytes(small), "direct",
             unplug="final", burn_ms=60000),
        # Both drivers at once under the station; its record names the adapter
        # from the guest's sysfs.
        Case("station-both", "/dev/ttyUSB0", big, 30000, "direct", program="station"),
    ]


class Qmp:
    def __init__(self, path, deadline, process):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline or process.poll() is not None:
                    raise
                time.sleep(0.05)
        self.file = self.sock.makefile("rw")
        self.file.readline()  # greeting
        self.command("qmp_capabilities")

    def command(self, name, **arguments):
        message = {"execute": name}
        if arguments:
            message["arguments"] = arguments
        self.file.write(json.dumps(message) + "\n")
        self.file.flush()
        while True:
            reply = json.loads(self.file.readline())
            if "return" in reply or "error" in reply:
                return reply

    def close(self):
        self.file.close()
        self.sock.close()


class Guest:
    """One QEMU guest: its console lines, each with the time it arrived."""

    def __init__(self, args, case, folder):
        self.lines = []
        self.cond = threading.Condition()
        self.started = time.monotonic()
        append = " ".join(["console=ttyS0", "loglevel=1", "panic=-1",
                           f"stb.dev={case.dev}", f"stb.image=/images/{os.path.basename(case.image)}",
                           f"stb.at={case.at}", f"stb.second={1 if case.second else 0}",
                           f"stb.prog={case.program}"])
        self.qmp_path = os.path.join(folder, "qmp.sock")
        command = [
            "qemu-system-x86_64", "-machine", "pc", "-accel", args.accel, "-m", "256", "-smp", "1",
            "-nodefaults", "-display", "none", "-no-reboot",
            "-kernel", args.kernel, "-initrd", args.initrd, "-append", append,
            "-serial", "mon:stdio",
            "-chardev", "pty,id=uart", "-device", "isa-serial,index=1,chardev=uart",
            "-device", "piix3-usb-uhci,id=uhci",
            "-chardev", "pty,id=usb",
            "-device", "usb-serial,id=adapter,bus=uhci.0,always-plugged=on,chardev=usb,serial=" + ADAPTER_SERIAL,
            "-qmp", f"unix:{self.qmp_path},server=on,wait=off",
        ]
        self.process = started(subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                                stderr=subprocess.STDOUT, start_new_session=True))
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.qmp = None

    def connect(self):
        """QEMU's monitor, and the pseudo-terminals QEMU made for the ports."""
        try:
            self.qmp = Qmp(self.qmp_path, time.monotonic() + 20, self.process)
        except OSError:
            self.reader.join(5)
            raise RuntimeError("QEMU did not start: " + " / ".join(self.console())) from None
        reply = self.qmp.command("query-chardev")
        self.ptys = {c["label"]: c["filename"][len("pty:"):] for c in reply.get("return", [])
                     if c["filename"].startswith("pty:")}

    def _read(self):
        for raw in self.process.stdout:
            text = raw.decode("utf-8", "replace").rstrip("\r\n")
            with self.cond:
                self.lines.append((time.monotonic(), text))
                self.cond.notify_all()
        with self.cond:
            self.lines.append((time.monotonic(), None))  # QEMU has gone
            self.cond.notify_all()

    def wait_for(self, prefix, limit_s):
        """The first console line starting with prefix, as (time, text), or
        None when QEMU ends or the time runs out first."""
        deadline = time.monotonic() + limit_s
        with self.cond:
            while True:
                for when, text in self.lines:
                    if text is None:
                        return None
                    if text.startswith(prefix):
                        return when, text
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def console(self):
        with self.cond:
            return [text for _, text in self.lines if text is not None]

    def stop(self):
        if self.qmp is not None:
            try:
                self.qmp.close()
            except OSError:
                pass
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()


def start_box(args, case, guest, folder, port=None, received="received.bin"):
    """The box on the host end of the case's port (or of the guest port
    named "uart" or "usb"), straight or over the line emulator. Returns the
    processes started, the box last."""
    pty = guest.ptys[port or ("uart" if "ttyS" in case.dev else "usb")]
    box_args = [args.stbsim, "--save", os.path.join(folder, received)]
    if case.burn_ms:
        box_args += ["--burn-ms", str(case.burn_ms)]
    log = open(os.path.join(folder, f"stbsim-{received[:-4]}.log"), "w")
    processes = []
    if case.wiring != "direct":
        line = started(subprocess.Popen([args.stbline, "--drain", case.wiring, "--host-device", pty],
                                        stdout=subprocess.PIPE, stderr=log, text=True))
        processes.append(line)
        box_end = None
        for text in line.stdout:
            if text.startswith("box "):
                box_end = text.split(" ", 1)[1].strip()
                break
        if box_end is None:
            raise RuntimeError("stbline did not start")
        pty = box_end
    processes.append(started(subprocess.Popen(box_args + [pty], stdout=log, stderr=log)))
    log.close()  # the children hold their own copies
    return processes


def stop_all(processes):
    # With QEMU gone its pseudo-terminal hangs up, and the line and the box
    # end by themselves (the box writing what it received); give them a
    # moment before asking.
    deadline = time.monotonic() + 5
    for p in processes:
        try:
            p.wait(max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            pass
    for p in processes:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    for p in processes:
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def watch_values(console, prefix):
    """Key=value pairs of the port_watch line starting with prefix."""
    for text in console:
        if text.startswith(prefix):
            return dict(re.findall(r"(\w+)=(\S*)", text))
    return None


def decoded(console, stream):
    for text in console:
        if text.startswith(f"stbguest {stream}"):
            return base64.b64decode(text[len(f"stbguest {stream}"):].strip()).decode("latin-1")
    return None


def run_case(args, case):
    folder = os.path.join(args.work, case.name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    problems, notes, times = [], [], {}
    guest = None
    box = []
    try:
        guest = Guest(args, case, folder)
        guest.connect()
        ready = guest.wait_for("stbguest ready", BOOT_LIMIT_S)
        if ready is None:
            raise RuntimeError(f"the guest did not boot within {BOOT_LIMIT_S} s")
        # The box starts talking only now, as stbflash opens the port. Opening
        # words sent while the guest booted would wait in QEMU and in the
        # guest's UART, and the driver's start-up keeps only part of them: a
        # stray byte ahead of the first word that the handshake never gets
        # past (every attempt reads "32QXI").
        if case.program == "station":
            box = (start_box(args, case, guest, folder, "usb", "received-usb.bin") +
                   start_box(args, case, guest, folder, "uart", "received-uart.bin"))
        else:
            box = start_box(args, case, guest, folder)
        times["boot_s"] = ready[0] - guest.started
        if "driver=" in ready[1]:
            notes.append(ready[1].split("driver=")[1])
        if case.unplug:
            marked = guest.wait_for("watch marked", CASE_LIMIT_S)
            if marked is None:
                problems.append("the download never reached the point to pull the adapter out")
            else:
                if case.unplug == "final":
                    time.sleep(1.0)  # well inside the box's long burn
                pulled = time.monotonic()
                reply = guest.qmp.command("device_del", id="adapter")
                if "error" in reply:
                    problems.append(f"device_del failed: {reply['error']}")
                ended = guest.wait_for("watch status=", UNPLUG_LIMIT_S * 4)
                if ended is None:
                    problems.append("stbflash did not end after the adapter was pulled out")
                else:
                    times["unplug_to_end_s"] = ended[0] - pulled
        end = guest.wait_for("stbguest end", CASE_LIMIT_S)
        if end is None:
            problems.append("the guest never finished the case")
        else:
            times["case_s"] = end[0] - ready[0]
    except Exception as error:  # a broken harness is reported as a failed case
        problems.append(f"harness: {error!r}")
    finally:
        if guest is not None:
            guest.stop()
        stop_all(box)
    console = guest.console() if guest is not None else []
    check(args, case, folder, console, times, problems, notes)
    if problems:
        notes.append(f"kept {folder}")  # the box's log and what it received
    else:
        shutil.rmtree(folder, ignore_errors=True)
    return case, problems, notes, times, console


def check(args, case, folder, console, times, problems, notes):
    if any(t.startswith("stbguest error") for t in console):
        problems += [t for t in console if t.startswith("stbguest error")]
    status = watch_values(console, "watch status=")
    out, err = decoded(console, "stdout"), decoded(console, "stderr")
    if status is None or out is None or err is None:
        problems.append("no result from the guest")
        return
    code = int(status["status"])
    notes.append(f"status {code}, {case.program} cpu {status.get('cpu_ms')} ms in {status.get('elapsed_ms')} ms")

    before = watch_values(console, "watch before ")
    during = watch_values(console, "watch during flags")
    after = watch_values(console, "watch after ")

    if case.program == "station":
        check_station(args, case, folder, console, code, out, err, problems, notes)
        check_line(console, during, before, after, problems)
    elif case.unplug is None:
        if code != 0 or not out.endswith(SUCCESS):
            problems.append(f"download did not succeed: status {code}, stderr {err!r}")
        payload_matches(args, case, os.path.join(folder, "received.bin"), problems, notes)
        check_line(console, during, before, after, problems)
        second = watch_values(console, "watch second ")
        if case.second:
            if second is None:
                problems.append("the second stbflash did not run")
            else:
                text = [t for t in console if t.startswith("watch second ")][0]
                if second["status"] != "1" or f"Can't open serial port [{case.dev}]" not in text:
                    problems.append(f"a second stbflash on the held port was not refused: {text}")
    else:
        if code != 1:
            problems.append(f"status {code} after the adapter was pulled out")
        if case.unplug == "final":
            if err != DISCONNECTED:
                problems.append(f"final wait: stderr {err!r}, expected {DISCONNECTED!r}")
        else:
            phase = next((p for m, p in TRANSFER_FAILURES.items() if err.endswith(m)), None)
            if phase is None:
                problems.append(f"transfer: stderr {err!r} ends with no phase's message")
            else:
                notes.append(f"pulled out during the {phase}")
        took = times.get("unplug_to_end_s")
        if took is not None and took > UNPLUG_LIMIT_S:
            problems.append(f"stbflash took {took:.1f} s to end after the adapter was pulled out")
        spent = int(status.get("cpu_after_mark_ms", "0"))
        waited = int(status.get("after_mark_ms", "0"))
        if spent > waited // 2 + 300:
            problems.append(f"stbflash spun: {spent} ms of CPU in the {waited} ms after the cue")


def payload_matches(args, case, received, problems, notes, port=None):
    """Whether the box saved the image's payload byte for byte; `port` names
    the box where a case has more than one."""
    expected = os.path.join(args.payloads, os.path.basename(case.image)[:-4] + ".bin")
    got = open(received, "rb").read() if os.path.exists(received) else None
    want = open(expected, "rb").read()
    prefix = f"{port}: " if port else ""
    if got != want:
        problems.append(prefix + "the box received " + ("nothing" if got is None else
                        f"{len(got)} bytes that differ from the image's {len(want)}"))
    else:
        notes.append(f"{prefix}{len(got)} payload bytes byte-exact")


def check_station(args, case, folder, console, code, out, err, problems, notes):
    if code != 0:
        problems.append(f"stbstation: status {code}, stdout {out!r}, stderr {err!r}")
    payload_matches(args, case, os.path.join(folder, "received-usb.bin"), problems, notes, "ttyUSB0")
    payload_matches(args, case, os.path.join(folder, "received-uart.bin"), problems, notes, "ttyS1")
    log = decoded(console, "log")
    try:
        records = {r["port"]: r for r in (json.loads(line) for line in (log or "").splitlines())}
    except ValueError as error:
        problems.append(f"the station's log is not JSON Lines: {error}: {log!r}")
        return
    if sorted(records) != ["/dev/ttyS1", "/dev/ttyUSB0"]:
        problems.append(f"records for {sorted(records)}, expected one per port: {log!r}")
        return
    for port, record in records.items():
        if (record["outcome"], record["status"], record["box"]) != ("ok", 0, 1):
            problems.append(f"{port}: record {record}")
        if record["bytes_sent"] != host_bytes(case.image):
            problems.append(f"{port}: bytes_sent {record['bytes_sent']}, expected {host_bytes(case.image)}")
    # QEMU's adapter is an FTDI-type one: vendor 0403, product 6001.
    adapter = {"vendor_id": "0403", "product_id": "6001", "serial": ADAPTER_SERIAL, "path": ADAPTER_BY_PATH}
    if records["/dev/ttyUSB0"]["adapter"] != adapter:
        problems.append(f"adapter of ttyUSB0: {records['/dev/ttyUSB0']['adapter']}, expected {adapter}")
    else:
        notes.append("adapter from sysfs as expected")
    if records["/dev/ttyS1"]["adapter"] is not None:
        problems.append(f"a UART has no USB adapter, but the record says {records['/dev/ttyS1']['adapter']}")


def check_line(console, during, before, after, problems):
    stty = " ".join(t[len("watch during stty "):] for t in console if t.startswith("watch during stty "))
    words = set(re.split(r"[ ;]+", stty))
    if "speed 115200 baud" not in stty:
        problems.append(f"line speed during the download: {stty[:40]!r}")
    missing = [w for w in STTY_WORDS if w not in words]
    if missing:
        problems.append(f"line settings during the download lack {' '.join(missing)}")
    modem = watch_values(console, "watch during modem ")
    if modem is None or modem.get("dtr") != "0" or modem.get("rts") != "0":
        problems.append(f"DTR/RTS during the download: {modem}")
    if during is None or during.get("low_latency") != "1":
        problems.append(f"low latency not set during the download: {during}")
    if before is None or after is None or before.get("flags") != after.get("flags"):
        problems.append(f"serial flags after the download {after} differ from before {before}")


def main():
    parser = argparse.ArgumentParser()
    for option in ["kernel", "initrd", "stbsim", "stbline", "images", "payloads"]:
        parser.add_argument(f"--{option}", required=True)
    parser.add_argument("--jobs", type=int, default=2)
    # KVM does not boot a stock kernel on the machines this was written on
    # (their /dev/kvm is a paravirtual one); where it does, it is faster.
    parser.add_argument("--accel", default=os.environ.get("STB_QEMU_ACCEL", "tcg"))
    parser.add_argument("--only", help="run only the cases whose name contains this")
    parser.add_argument("--repeat", type=int, default=1,
                        help="run each case this many times (faults of timing need more than one run)")
    parser.add_argument("--verbose", action="store_true", help="print each guest's console")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, end_everything)
    signal.signal(signal.SIGINT, end_everything)
    args.work = os.path.join(args.payloads, "run")
    os.makedirs(args.work, exist_ok=True)

    selected = []
    for run in range(1, args.repeat + 1):
        for c in cases(args.images):
            if not args.only or args.only in c.name:
                if args.repeat > 1:
                    c.name += f".{run}"
                selected.append(c)
    started = time.monotonic()
    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        results = list(pool.map(lambda c: run_case(args, c), selected))
    failed = 0
    for case, problems, notes, times, console in results:
        shown = " ".join(f"{k}={v:.1f}" for k, v in times.items())
        print(f"{'PASS' if not problems else 'FAIL'} {case.name}: {shown}; {'; '.join(notes)}")
        for p in problems:
            print(f"     {p}")
        if problems:
            failed += 1
        if problems or args.verbose:
            print("     console:")
            for text in console:
                print(f"     | {text}")
    booted = sum(1 for r in results if "boot_s" in r[3])
    print(f"qemu suite: {len(results) - failed} of {len(results)} cases passed in "
          f"{time.monotonic() - started:.0f} s")
    if booted == 0:
        print("!!!! QEMU SUITE: NO GUEST BOOTED; the serial driver cases did not run at all", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
