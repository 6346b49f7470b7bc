"""What the web tests share: a download image, simulated boxes on
pseudo-terminals, a station with its web server, and a temporary folder
that is removed whatever happens."""
import json
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path


class Skip(Exception):
    """The test cannot run on this machine; the reason says why."""


def write_image(path, records, payload_size):
    """A download image: the 14-byte file header (55 AA, six free bytes, the
    record count, four free bytes), then records of a 12-byte packet header
    (5A 5A, number, four free bytes, payload length), payload and trailer."""
    out = bytearray(b"\x55\xaa" + bytes(6) + struct.pack(">H", records) + bytes(4))
    for n in range(records):
        payload = bytes((n * 31 + i * 7) & 0xFF for i in range(payload_size))
        out += b"ZZ" + struct.pack(">H", n) + bytes(4) + struct.pack(">I", payload_size)
        out += payload + b"\xc0\xff\xee\x00"
    Path(path).write_bytes(out)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.status, r.read()


def wait_for(what, check, timeout):
    """Polls check() until it returns something true; fails after timeout."""
    end = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def read_records(path):
    p = Path(path)
    if not p.exists():
        return []
    return [json.loads(line) for line in p.read_text().splitlines() if line.strip()]


class Rig:
    """Owns every process and file a test starts; close() ends and removes
    them all."""

    def __init__(self, build):
        self.build = Path(build).resolve()
        self.stbsim = self.build / "sim" / "stbsim"
        self.stbstation = self.build / "station" / "stbstation"
        for exe in (self.stbsim, self.stbstation):
            if not exe.exists():
                raise Skip(f"{exe} is not built")
        self.dir = Path(tempfile.mkdtemp(prefix="stb-web-"))
        self.procs = []
        self.station = None

    def path(self, name):
        return str(self.dir / name)

    def box(self, *args):
        """Starts a simulated box on a new pseudo-terminal; returns its path."""
        p = subprocess.Popen([str(self.stbsim), "--quiet", *args], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
        self.procs.append(p)
        line = p.stdout.readline()
        prefix = "stbsim: box ready on "
        if not line.startswith(prefix):
            raise AssertionError("stbsim did not start: " + line)
        return line[len(prefix):].strip()

    def start_station(self, args, http_port):
        """Starts stbstation with --http on 127.0.0.1 and waits until its
        web server answers."""
        if b"--http" not in subprocess.run([str(self.stbstation), "--help"], capture_output=True).stdout:
            raise AssertionError("this stbstation has no --http")
        self.station_out = open(self.path("station.out"), "w")
        # In the test's folder, so that ports and the image can be named as
        # an operator names them.
        self.station = subprocess.Popen([str(self.stbstation), "--http", f"127.0.0.1:{http_port}", *args],
                                        stdout=self.station_out, stderr=subprocess.STDOUT, cwd=self.dir)
        self.procs.append(self.station)
        base = f"http://127.0.0.1:{http_port}"

        def answers():
            if self.station.poll() is not None:
                raise AssertionError("stbstation ended at start:\n" + Path(self.path("station.out")).read_text())
            try:
                return get(base + "/api/status", timeout=1)[0] == 200
            except (urllib.error.URLError, ConnectionError, OSError):
                return False

        wait_for("the station's web server", answers, 15)
        return base

    def interrupt_station(self):
        """Ctrl-C once: no new downloads, the running ones end."""
        self.station.send_signal(signal.SIGINT)

    def station_output(self):
        return Path(self.path("station.out")).read_text()

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill()
            p.wait()
            if p.stdout:
                p.stdout.close()
        if self.station is not None:
            self.station_out.close()
        shutil.rmtree(self.dir, ignore_errors=True)
