"""What the web tests share: a download image, simulated boxes on
pseudo-terminals, a station with its web server, headless Chromium, and a
temporary folder; all of it ended and removed whatever happens."""
import argparse
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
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
    """A port free now, for a server that cannot be told to take port 0."""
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


def need(*paths):
    """Skips the test on a machine without one of these programs."""
    for path in paths:
        if not Path(path).exists():
            raise Skip(f"{path} is missing")


def main(name, run, screenshot=False):
    """A web test's command line, BUILD_DIR [--screenshot PNG], and its
    verdict: PASSED, or SKIPPED with the reason (status 0 both); a failed
    check ends it with the assertion's traceback."""
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    if screenshot:
        ap.add_argument("--screenshot")
    a = ap.parse_args()
    try:
        if screenshot:
            run(a.build, a.screenshot)
        else:
            run(a.build)
    except Skip as why:
        print(f"{name}: SKIPPED:", why)
        return 0
    print(f"{name}: PASSED")
    return 0


class Station:
    """One stbstation with its web server on a port the system chose, run in
    the rig's folder (so that ports and the image can be named as an
    operator names them); both its output streams go to a file there."""

    SERVES = "stbstation: dashboard and metrics on "

    def __init__(self, rig, args, web_config=None, name="station"):
        self.out_path = rig.path(name + ".out")
        extra = ["--web-config", web_config] if web_config else []
        self.p = rig.spawn(self.out_path, [str(rig.stbstation), "--http", "127.0.0.1:0", *extra, *args])
        # The station says where it serves once it listens.
        line = wait_for("the station to say where it serves", self._serves, 15)
        self.url = line[len(self.SERVES):].strip().rstrip("/")
        self.port = int(self.url.rsplit(":", 1)[1])

    def _serves(self):
        for line in self.output().splitlines():
            if line.startswith(self.SERVES):
                return line
        if self.p.poll() is not None:
            raise AssertionError("stbstation ended at start:\n" + self.output())
        return None

    def output(self):
        return Path(self.out_path).read_text()

    def interrupt(self):
        """Ctrl-C once: no new downloads, the running ones end."""
        self.p.send_signal(signal.SIGINT)

    def wait(self, timeout):
        return self.p.wait(timeout=timeout)

    def kill(self):
        self.p.kill()
        self.p.wait()


class Rig:
    """Owns every process, browser and file a test starts, in a temporary
    folder of its own; close(), or the end of a `with` block, ends and
    removes them all, also when the test fails.

        with rig.Rig(build) as r:
            station = r.start_station([fw, r.box()])
            rig.get(station.url + "/api/status")"""

    def __init__(self, build):
        self.build = Path(build).resolve()
        self.stbsim = self.build / "sim" / "stbsim"
        self.stbstation = self.build / "station" / "stbstation"
        for exe in (self.stbsim, self.stbstation):
            if not exe.exists():
                raise Skip(f"{exe} is not built")
        self.dir = Path(tempfile.mkdtemp(prefix="stb-web-"))
        self.procs = []
        self.files = []
        self.drivers = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def path(self, name):
        return str(self.dir / name)

    def spawn(self, log, argv):
        """Starts argv in the rig's folder, both output streams to the file
        `log`; the process is ended at close()."""
        out = open(log, "w")
        self.files.append(out)
        p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=self.dir)
        self.procs.append(p)
        return p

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

    def start_station(self, args, web_config=None, name="station"):
        """Starts stbstation with its web server on 127.0.0.1 and waits until
        it listens; a Station, whose url serves."""
        return Station(self, args, web_config, name)

    def start_prometheus(self, config):
        """Starts Prometheus on a free port with `config` (its YAML) and its
        data in the rig's folder; once it is ready, its URL and its process."""
        need("/usr/bin/prometheus")
        Path(self.path("prometheus.yml")).write_text(config)
        port = free_port()  # Prometheus says nowhere which port it took
        p = self.spawn(self.path("prometheus.log"), ["/usr/bin/prometheus",
                                                     "--config.file=" + self.path("prometheus.yml"),
                                                     "--storage.tsdb.path=" + self.path("prometheus-data"),
                                                     f"--web.listen-address=127.0.0.1:{port}"])
        url = f"http://127.0.0.1:{port}"

        def ready():
            try:
                return get(url + "/-/ready", timeout=1)[0] == 200
            except OSError:
                return False

        wait_for("Prometheus to start", ready, 30)
        return url, p

    def browser(self, name="chromium", home=None, resolver_rules=None):
        """Headless Chromium under Selenium, its profile and its temporary
        files in the rig's folder; `home` is where it finds its certificate
        store. Quit at close()."""
        need("/usr/bin/chromium", "/usr/bin/chromedriver")
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        profile = self.path(name)
        os.mkdir(profile)
        options = webdriver.ChromeOptions()
        for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    "--hide-scrollbars", "--user-data-dir=" + profile, "--window-size=1500,1250"):
            options.add_argument(arg)
        if resolver_rules:
            options.add_argument("--host-resolver-rules=" + resolver_rules)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        env = dict(os.environ, TMPDIR=profile)
        if home:
            env["HOME"] = home
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver", env=env), options=options)
        self.drivers.append(driver)
        return driver

    def close(self):
        for driver in self.drivers:
            try:
                driver.quit()
            except Exception:  # a browser that has gone already
                pass
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill()
            p.wait()
            if p.stdout:
                p.stdout.close()
        for f in self.files:
            f.close()
        shutil.rmtree(self.dir, ignore_errors=True)
