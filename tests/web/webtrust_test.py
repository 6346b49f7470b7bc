#!/usr/bin/env python3
"""The station's web server trusted on a factory network: a page from a
foreign origin that rebinds its name to this machine reads nothing; with
--web-config it speaks TLS only to clients that trust its CA, asks for a
password (and a client certificate when the file says so), is scraped by a
real Prometheus over TLS with basic auth, takes a renewed certificate
without a restart, keeps its settings when a changed file is bad, and serves
a live dashboard to Chromium over https. Certificates are made here with
the openssl command.

Usage: webtrust_test.py BUILD_DIR"""
import collections
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import time
import urllib.parse
from pathlib import Path

sys.dont_write_bytecode = True  # nothing left beside the sources
sys.path.insert(0, str(Path(__file__).resolve().parent))
import rig  # noqa: E402

PASSWORD = "floor-7 secret"


def sh(*args, **kw):
    return subprocess.run(list(args), check=True, capture_output=True, text=True, **kw).stdout


class Certs:
    """A floor CA, the station's certificate from it, and a client's."""

    def __init__(self, folder):
        self.dir = Path(folder)
        self.ca_key, self.ca = self.p("ca.key"), self.p("ca.crt")
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        sh("openssl", "req", "-x509", *ec, "-keyout", self.ca_key, "-out", self.ca, "-days", "2",
           "-subj", "/CN=floor CA", "-addext", "basicConstraints=critical,CA:TRUE",
           "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self.key, self.cert = self.p("station.key"), self.p("station.crt")
        self.issue("station", self.key, self.cert, 1, "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                   "extendedKeyUsage=serverAuth\n")
        self.client_key, self.client = self.p("client.key"), self.p("client.crt")
        self.issue("prometheus", self.client_key, self.client, 2, "extendedKeyUsage=clientAuth\n")

    def p(self, name):
        return str(self.dir / name)

    def issue(self, name, key, cert, serial, ext):
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        csr = self.p(name + ".csr")
        if not Path(key).exists():
            sh("openssl", "req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=" + name)
        else:
            sh("openssl", "req", "-new", "-key", key, "-out", csr, "-subj", "/CN=" + name)
        extfile = self.p(name + ".ext")
        Path(extfile).write_text(ext)
        fresh = cert + ".new"
        sh("openssl", "x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", self.ca_key, "-set_serial", str(serial),
           "-days", "2", "-out", fresh, "-extfile", extfile)
        os.replace(fresh, cert)  # at once, as a renewal tool does


def curl(url, *args):
    """curl's exit status, the HTTP status and the answer's head and body."""
    p = subprocess.run(["curl", "-sS", "-i", "--max-time", "10", *args, url], capture_output=True)
    head, _, body = p.stdout.partition(b"\r\n\r\n")
    m = re.match(rb"HTTP/1\.1 (\d+)", head)
    return p.returncode, int(m.group(1)) if m else 0, head.decode(errors="replace"), body


def served_serial(port):
    """The serial number of the certificate a new connection is shown."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
        with context.wrap_socket(raw) as tls:
            der = tls.getpeercert(binary_form=True)
    out = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-serial"], input=der,
                         capture_output=True, check=True).stdout.decode()
    return int(out.strip().split("=")[1], 16)


def write_config(path, text):
    # A modification time that differs from the last one's however quick
    # the writes follow each other.
    Path(path).write_text(text)
    now = time.time()
    os.utime(path, (now, now + write_config.bump))
    write_config.bump += 1


write_config.bump = 1


def dns_rebinding(r, fw, boxes):
    """A foreign name resolved to this machine: the page loads no data."""
    station = r.start_station(["--continuous", "--log", r.path("plain.jsonl"), fw, r.path("ttyNone")],
                              name="station-rebind")
    http = station.port
    driver = r.browser("chromium-rebind", resolver_rules="MAP rebind.example 127.0.0.1")
    try:
        driver.set_page_load_timeout(15)
        driver.get(f"http://rebind.example:{http}/")
        body = driver.execute_script("return document.body ? document.body.innerText : ''")
        assert "does not answer to that name" in body, body
        assert driver.execute_script("return document.getElementById('station')") is None, "the dashboard ran"
        # The page's own scripts, as the attacker's would, get nothing either.
        got = driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch('/api/records').then(r => r.text().then(t => done([r.status, t.length])))
                                 .catch(e => done(['error', String(e)]));""")
        assert got[0] == 421, got
        # The same browser by the station's own name: served.
        driver.get(f"http://127.0.0.1:{http}/")
        rig.wait_for("the dashboard by its own name", lambda: driver.execute_script(
            "return document.getElementById('link').textContent") == "live", 15)
    finally:
        driver.quit()
    station.kill()
    print("webtrust: a rebound foreign name got 421 and no data; the station's own name the live dashboard")


def run(build):
    with rig.Rig(build) as r:
        rig.need("/usr/bin/curl", "/usr/bin/openssl", "/usr/bin/htpasswd", "/usr/bin/prometheus",
                 "/usr/bin/chromium", "/usr/bin/chromedriver", "/usr/bin/certutil")
        certs = Certs(r.dir)
        fw = r.path("fw.dnl")
        rig.write_image(fw, 8, 3000)
        boxes = [r.box(), r.box(), r.box("--fault", "burn-fails")]

        dns_rebinding(r, fw, boxes)

        hashed = sh("htpasswd", "-nbBC", "10", "prom", PASSWORD).strip().split(":", 1)[1]
        config = r.path("web.yml")
        tls = """tls_server_config:
  cert_file: station.crt
  key_file: station.key
  min_version: TLS12
"""
        users = f"""basic_auth_users:
  prom: {hashed}
"""
        write_config(config, tls + users + "http_server_config:\n  headers:\n    Strict-Transport-Security: max-age=300\n")

        # A file that is not good ends the start: status 2, its line and reason.
        bad = r.path("bad.yml")
        for text, says in [
            ("tls_server_config:\n  cert_file: station.crt\n", "bad.yml: line 2: tls_server_config needs cert_file and key_file"),
            ("basic_auth_users:\n  prom: secret\n", "bad.yml: line 2: the hash of prom is not a bcrypt hash"),
            ("tls_server_config:\n  cert_file: nothing.crt\n  key_file: station.key\n", "bad.yml: cert_file nothing.crt: "),
            ("tls_server_config: {\n", "bad.yml: line 2: "),
        ]:
            Path(bad).write_text(text)
            p = subprocess.run([str(r.stbstation), "--http", "127.0.0.1:0", "--web-config", bad, fw, r.path("ttyX")],
                               capture_output=True, text=True, cwd=r.dir, timeout=20)
            assert p.returncode == 2 and says in p.stderr, (text, p.returncode, p.stderr)

        log = r.path("records.jsonl")
        station = r.start_station(["--continuous", "--log", log, "--station", "st-1", fw, *boxes], config)
        http = station.port
        url = station.url
        assert url == f"https://127.0.0.1:{http}", station.output()
        good = ["--cacert", certs.ca, "-u", "prom:" + PASSWORD]

        code, status, head, body = curl(url + "/api/status", *good)
        assert (code, status) == (0, 200), (code, head)
        assert "Strict-Transport-Security: max-age=300" in head and "X-Frame-Options: DENY" in head, head
        assert curl(url + "/api/status", "-u", "prom:" + PASSWORD)[0] == 60, "without the CA: refused"
        old = curl(url + "/api/status", *good, "--tlsv1.1", "--tls-max", "1.1", "--ciphers", "DEFAULT@SECLEVEL=0")
        assert old[0] == 35 and old[1] == 0, ("TLS 1.1 refused", old[0])
        assert curl(url.replace("https", "http") + "/api/status")[1] == 0, "no plain HTTP beside TLS"
        for who in (["-u", "prom:wrong"], ["-u", "mallory:" + PASSWORD], []):
            code, status, head, _ = curl(url + "/metrics", "--cacert", certs.ca, *who)
            assert status == 401, (who, head)
            assert 'WWW-Authenticate: Basic realm="stbstation", charset="UTF-8"' in head, head
        # The guesser is slowed: its next miss waits longer than a right login.
        start = time.monotonic()
        curl(url + "/metrics", "--cacert", certs.ca, "-u", "prom:wrong again")
        slowed = time.monotonic() - start
        assert slowed >= 0.35, slowed
        _, status, _, metrics = curl(url + "/metrics", *good)
        assert status == 200
        failures = re.search(rb"\nstbstation_http_auth_failures_total (\d+)\n", metrics)
        assert failures and int(failures.group(1)) == 3, metrics[-300:]
        print(f"webtrust: TLS with the CA 200, without it and TLS 1.1 refused; wrong logins 401, the 3rd slowed "
              f"{slowed:.2f} s, counted {int(failures.group(1))}")

        # A real Prometheus scraping over TLS with basic auth.
        rig.wait_for("three records", lambda: len(rig.read_records(log)) >= 3, 60)
        Path(r.path("prom-password")).write_text(PASSWORD)
        prom, prometheus = r.start_prometheus(f"""
global:
  scrape_interval: 1s
scrape_configs:
  - job_name: stbstation
    scheme: https
    tls_config:
      ca_file: {certs.ca}
    basic_auth:
      username: prom
      password_file: {r.path("prom-password")}
    static_configs:
      - targets: ["127.0.0.1:{http}"]
""")

        def query(expr):
            body = json.loads(rig.get(prom + "/api/v1/query?" + urllib.parse.urlencode({"query": expr}))[1])
            return {s["metric"].get("outcome"): float(s["value"][1]) for s in body["data"]["result"]}

        records = rig.read_records(log)
        outcomes = collections.Counter(rec["outcome"] for rec in records)

        def counts_match():
            got = {k: v for k, v in query('stbstation_downloads_total').items() if v}
            return got == outcomes and got

        try:
            got = rig.wait_for("Prometheus's counts equal to the records", counts_match, 30)
        except AssertionError:
            targets = json.loads(rig.get(prom + "/api/v1/targets")[1])["data"]["activeTargets"]
            raise AssertionError(f"scrape over TLS: {targets}")
        print("webtrust: Prometheus over TLS with basic auth counts", {k: int(v) for k, v in got.items()},
              "as the records say")
        prometheus.kill()

        # A bad change: the settings in force stay, and the station says why.
        write_config(config, tls + "basic_auth_users:\n  prom: plain\n")
        time.sleep(1.2)
        assert curl(url + "/api/status", *good)[1] == 200
        assert curl(url + "/api/status", "--cacert", certs.ca)[1] == 401, "the login is still asked"
        assert "the hash of prom is not a bcrypt hash" in station.output() and \
            "the web settings in force stay" in station.output(), station.output()

        # A client certificate required from now on: read again, no restart.
        write_config(config, tls + "  client_ca_file: ca.crt\n  client_auth_type: RequireAndVerifyClientCert\n" + users)
        time.sleep(1.2)
        curl(url + "/api/status", *good)  # the look that reads the change
        without = curl(url + "/api/status", *good)
        assert without[1] == 0 and without[0] != 0, ("no client certificate: refused", without[0])
        with_cert = curl(url + "/api/status", *good, "--cert", certs.client, "--key", certs.client_key)
        assert with_cert[:2] == (0, 200), with_cert[2]
        print("webtrust: client certificate required: refused without it, 200 with it")

        # A renewed certificate reaches new connections.
        write_config(config, tls + users)
        time.sleep(1.2)
        served_serial(http)
        assert served_serial(http) == 1
        certs.issue("station", certs.key, certs.cert, 7, "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                    "extendedKeyUsage=serverAuth\n")
        time.sleep(1.2)
        served_serial(http)  # the look that reads the change
        assert served_serial(http) == 7
        assert curl(url + "/api/status", *good)[:2] == (0, 200)
        print("webtrust: a renewed certificate (serial 1 -> 7) served to new connections without a restart")

        # Chromium over https, the floor CA in its store: live over SSE.
        write_config(config, tls)
        time.sleep(1.2)
        home = r.path("home")
        nssdb = Path(home) / ".pki" / "nssdb"
        nssdb.mkdir(parents=True)
        sh("certutil", "-d", "sql:" + str(nssdb), "-N", "--empty-password")
        sh("certutil", "-d", "sql:" + str(nssdb), "-A", "-n", "floor CA", "-t", "C,,", "-i", certs.ca)
        curl(url + "/api/status", "--cacert", certs.ca)  # the look that reads the change
        driver = r.browser("chromium-tls", home=home)
        try:
            driver.get(url + "/")
            link = lambda: driver.execute_script("return document.getElementById('link').textContent")  # noqa: E731
            rig.wait_for("the dashboard live over https", lambda: link() == "live", 20)
            assert driver.execute_script("return document.getElementById('exposed').hidden") is True
            shown = rig.wait_for("the records on the page", lambda: driver.execute_script(
                "return document.querySelectorAll('#recent tr').length"), 10)
            assert shown >= 3, shown
        finally:
            driver.quit()
        print("webtrust: Chromium with the floor CA trusted shows the dashboard live over https")
        station.kill()


if __name__ == "__main__":
    sys.exit(rig.main("webtrust", run))
