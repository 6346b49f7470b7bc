#!/usr/bin/env python3
"""The dashboard in a real browser: headless Chromium watches a four-port
station run (a healthy box, a box whose flash burn fails, a silent box and a
port that does not exist) from start to end, and what it shows must match
the records the station writes. Then a station whose boxes wait for their
serials, scanned by a simulated scanner: the tiles and the records table
show each box's serial, and the page shows a refused scan.

Usage: dashboard_test.py BUILD_DIR [--screenshot PNG]"""
import collections
import hashlib
import os
import subprocess
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True  # nothing left beside the sources
sys.path.insert(0, str(Path(__file__).resolve().parent))
import rig  # noqa: E402

DASH = "\u2014"
RECORDS = 20

# Everything the test reads off the page, in one call.
READ_PAGE = """
const q = (s, root) => (root || document).querySelector(s);
const text = (s, root) => { const e = q(s, root); return e ? e.textContent : null; };
return {
  ended: document.body.classList.contains('is-ended'),
  endedText: text('#ended'),
  link: text('#link'),
  station: text('#station'), operator: text('#operator'),
  image: text('#image-name'), sha: text('#sha'), pinned: text('#pinned'),
  passed: text('#t-passed'), failed: text('#t-failed'), running: text('#t-running'),
  yield: text('#t-yield'),
  tiles: [...document.querySelectorAll('#ports .tile')].map(t => ({
    port: t.dataset.port, state: t.dataset.state, words: text('.state', t), rec: text('.rec', t),
    left: text('dd.left', t), last: text('.last', t), outcome: text('.last .outcome', t)})),
  recent: [...document.querySelectorAll('#recent tr')].map(r => [...r.cells].map(c => c.textContent)),
  failures: Object.fromEntries([...document.querySelectorAll('#failures g[data-outcome]')].map(
    g => [g.dataset.outcome, g.querySelectorAll('text')[1].textContent])),
  foreign: performance.getEntriesByType('resource').map(e => e.name)
    .filter(n => new URL(n).origin !== location.origin),
  injected: document.querySelectorAll('body img, header b, #ports i').length + (window.__pwned ? 1 : 0),
};
"""

TRANSFER = {"header", "records", "finishing"}
BEFORE_TRANSFER = {"starting", "missing", "waiting", "connecting"}


def collapse(states):
    out = []
    for s in states:
        if not out or out[-1] != s:
            out.append(s)
    return out


def in_order(seen, wanted):
    it = iter(seen)
    return all(any(s == w for s in it) for w in wanted)


def yield_text(passed, failed):
    if passed + failed == 0:
        return DASH
    y = passed / (passed + failed)
    return f"{y * 100:.{0 if y in (0, 1) else 1}f}\u00a0%"


def reconnects(r, driver):
    """The page keeps itself live: when its server goes away it says so and
    calls again until the server is back. Played with the stand-in server,
    which can be stopped and started on the same port."""
    fixture = str(Path(__file__).resolve().parent / "fixture_server.py")
    port = rig.free_port()
    base = f"http://127.0.0.1:{port}"

    def serve(*args):
        p = subprocess.Popen([sys.executable, fixture, str(port), *args])
        r.procs.append(p)
        rig.wait_for("the stand-in server", lambda: up(base), 10)
        return p

    link = lambda: driver.execute_script("return document.getElementById('link').textContent")  # noqa: E731
    first = serve()
    driver.get(base + "/")
    rig.wait_for("the page to go live", lambda: link() == "live", 10)
    # Names and messages hold markup here: the page must show it as text.
    page = driver.execute_script(READ_PAGE)
    assert page["injected"] == 0, "markup from a name reached the page"
    assert page["operator"] == "Ann <img src=y onerror=window.__pwned=1>", page["operator"]
    assert page["station"] == "line2-st4 <b>bold</b>", page["station"]
    assert "/dev/ttyUSB2<img src=x onerror=window.__pwned=1>" in [t["port"] for t in page["tiles"]], page["tiles"]
    assert any("<script>" in row[6] for row in page["recent"]), page["recent"]
    first.kill()
    first.wait()
    rig.wait_for("the page to see its server gone", lambda: link().startswith("connection lost"), 10)
    serve("2")  # this one ends the station after two seconds
    rig.wait_for("the page to call again", lambda: link() in ("live", "station ended"), 15)
    rig.wait_for("the page to show the end", lambda: link() == "station ended", 10)
    assert driver.execute_script("return document.querySelectorAll('#ports .tile').length") == 4


def serials(build, driver):
    """Two labelled ports whose boxes wait for their serials; a simulated
    scanner scans each port's label and its box's serial, then a serial for
    no port, which is refused."""
    with rig.Rig(build) as r:
        fw = r.path("fw.dnl")
        rig.write_image(fw, 8, 2000)
        boxes = [r.box("--burn-ms", "2500"), r.box("--burn-ms", "2500")]
        link = r.path("scanner")
        scans = ["A1", "SN-4471", "A2", "SN-4472", "SN-9"]
        scanner = subprocess.Popen([str(r.build / "sim" / "stbscan"), "--gap", "300", link, *scans],
                                   stdout=subprocess.DEVNULL)
        r.procs.append(scanner)
        rig.wait_for("the scanner", lambda: os.path.islink(link), 10)
        log = r.path("records.jsonl")
        absent = r.path("no-scanner")  # never plugged in: shown, and waited for
        station = r.start_station(["--require-serial", "--scanner", link, "--scanner", absent, "--log", log, fw,
                                   "A1=" + boxes[0], "A2=" + boxes[1]])
        driver.get(station.url + "/")
        read = """return {
          tiles: [...document.querySelectorAll('#ports .tile')].map(t => ({
            label: t.querySelector('.port').textContent, serial: t.querySelector('dd.serial').textContent,
            last: t.querySelector('.last').textContent})),
          recent: [...document.querySelectorAll('#recent tr')].map(r => [...r.cells].map(c => c.textContent)),
          refused: document.getElementById('scan-refused').hidden ? null
                   : document.getElementById('scan-refused').textContent,
          missing: document.getElementById('scanners-missing').hidden ? null
                   : document.getElementById('scanners-missing').textContent,
          ended: document.body.classList.contains('is-ended')};"""
        serial_seen = set()
        page = None
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            page = driver.execute_script(read)
            serial_seen |= {(t["label"], t["serial"]) for t in page["tiles"]}
            if page["ended"]:
                break
            time.sleep(0.05)
        assert page and page["ended"], f"the station did not end: {page}\n{station.output()}"
        station.wait(20)
        assert {("A1", "SN-4471"), ("A2", "SN-4472")} <= serial_seen, serial_seen
        tiles = {t["label"]: t for t in page["tiles"]}
        assert "SN-4471" in tiles["A1"]["last"] and "SN-4472" in tiles["A2"]["last"], tiles
        by_label = {rec["label"]: rec["serial"] for rec in rig.read_records(log)}
        assert by_label == {"A1": "SN-4471", "A2": "SN-4472"}, by_label
        assert sorted((row[1], row[2]) for row in page["recent"]) == [("A1", "SN-4471"), ("A2", "SN-4472")], \
            page["recent"]
        assert page["refused"] == "Scan \"SN-9\" refused: scan the port's label first", page["refused"]
        # The simulated scanner has gone too by the end, once its scans were typed.
        assert f"Scanner {absent} missing" in (page["missing"] or "").split("; "), page["missing"]
        print("dashboard: serials on the tiles and in the records, a refused scan shown")


def up(base):
    try:
        return rig.get(base + "/api/status", timeout=1)[0] == 200
    except OSError:
        return False


def run(build, screenshot):
    with rig.Rig(build) as r:
        rig.need("/usr/bin/chromium", "/usr/bin/chromedriver")
        fw = r.path("fw-5.0.3.dnl")
        rig.write_image(fw, RECORDS, 4000)
        # Slowed so that each state lasts long enough to be seen between updates.
        healthy = r.box("--at", "4=delay:120:2ACK3", "--burn-ms", "1500", "--verify-ms", "1000")
        burn = r.box("--at", "4=delay:60:2ACK3", "--fault", "burn-fails")
        silent = r.box("--fault", "silent")
        # The ports by names of their own, as a station's udev rules would
        # give them; the station runs in the test's folder.
        ports = ["ttyUSB0", "ttyUSB1", "ttyUSB2", "ttyUSB3"]
        for name, pty in zip(ports, (healthy, burn, silent)):
            os.symlink(pty, r.path(name))
        healthy_port, burn, silent, missing = ports
        operator = "Ann"
        log = r.path("records.jsonl")

        driver = r.browser()
        reconnects(r, driver)
        driver.get("about:blank")

        sha = hashlib.sha256(Path(fw).read_bytes()).hexdigest()
        station = r.start_station(["--log", log, "--station", "line-1 st-4", "--operator", operator,
                                   "--expect-sha256", sha.upper(), fw, *ports])
        driver.get(station.url + "/")

        seen = collections.defaultdict(list)
        lefts = collections.defaultdict(set)
        recs = collections.defaultdict(set)
        interrupted = False
        page = None
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            page = driver.execute_script(READ_PAGE)
            for t in page["tiles"]:
                seen[t["port"]].append(t["state"])
                lefts[t["state"]].add(t["left"])
                recs[t["port"]].add(t["rec"])
            states = {t["port"]: t["state"] for t in page["tiles"]}
            # Once the three that can end have ended, stop the station as an
            # operator would; the silent box is still being called.
            if (not interrupted and states.get(healthy_port) == "done" and states.get(burn) == "failed"
                    and states.get(missing) == "failed"):
                assert states.get(silent) == "connecting", states
                station.interrupt()
                interrupted = True
            if page["ended"]:
                break
            time.sleep(0.05)
        assert interrupted, (f"the downloads did not end; states seen: "
                             f"{ {p: collapse(s) for p, s in seen.items()} }\n{station.output()}")
        assert page["ended"], f"the page does not show that the station ended: {page}\n{station.output()}"
        station.wait(20)

        # The page keeps its last picture, with the end said in words.
        assert "ended" in page["endedText"] and page["link"] == "station ended", page
        assert [t["port"] for t in page["tiles"]] == ports, "tiles not in command-line order"

        # Tiles went through their states.
        healthy_seen = collapse(seen[healthy_port])
        assert in_order(healthy_seen, ["records", "burning", "verifying", "done"]), healthy_seen
        assert in_order(collapse(seen[burn]), ["records", "failed"]), collapse(seen[burn])
        assert "connecting" in seen[silent], collapse(seen[silent])
        assert any(0 < int(t.split()[1]) < RECORDS for t in recs[healthy_port] if t.startswith("record ")
                   and t.split()[1].isdigit()), recs[healthy_port]
        assert lefts["records"] - {DASH}, "no time left shown during the transfer"
        for state in BEFORE_TRANSFER & set(lefts):
            assert lefts[state] == {DASH}, f"time left shown while {state}: {lefts[state]}"

        # Each tile's last outcome is the port's last record, reason included.
        records = rig.read_records(log)
        assert len(records) == 4, records
        by_port = {rec["port"]: rec for rec in records}
        tiles = {t["port"]: t for t in page["tiles"]}
        for port in ports:
            rec = by_port[port]
            assert tiles[port]["outcome"] == rec["outcome"], (port, tiles[port], rec)
            if rec["message"]:
                assert rec["message"] in tiles[port]["last"], (tiles[port]["last"], rec["message"])
        assert by_port[burn]["outcome"] == "burn_failed" and tiles[burn]["words"] == "failed"
        assert tiles[healthy_port]["words"] == "done"

        # Totals, yield, failures and the last records equal the records.
        passed = sum(rec["outcome"] == "ok" for rec in records)
        failed = len(records) - passed
        assert (page["passed"], page["failed"], page["running"]) == (str(passed), str(failed), "0"), page
        assert page["yield"] == yield_text(passed, failed), (page["yield"], yield_text(passed, failed))
        failures = collections.Counter(rec["outcome"] for rec in records if rec["outcome"] != "ok")
        assert page["failures"] == {k: str(v) for k, v in failures.items()}, page["failures"]
        newest_first = [(rec["port"], rec["outcome"]) for rec in reversed(records)]
        assert [(row[1], row[4]) for row in page["recent"]] == newest_first, page["recent"]

        assert page["operator"] == operator and page["station"] == "line-1 st-4", page
        assert page["image"] == "fw-5.0.3.dnl" and page["sha"] == sha == records[0]["image"]["sha256"], page
        assert page["pinned"] == "pinned \u2713", page["pinned"]

        # Nothing comes from anywhere but the station: a factory network has
        # no internet.
        assert page["foreign"] == [], page["foreign"]
        errors = [e["message"] for e in driver.get_log("browser")
                  if e["level"] == "SEVERE" and ("Uncaught" in e["message"] or "Content Security" in e["message"])]
        assert not errors, errors

        if screenshot:
            # The whole page in one picture, at the width of a line monitor.
            driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                   {"width": 1500, "height": 900, "deviceScaleFactor": 1, "mobile": False})
            height = driver.execute_script("return document.documentElement.scrollHeight")
            driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                   {"width": 1500, "height": height, "deviceScaleFactor": 1, "mobile": False})
            driver.save_screenshot(screenshot)
        print("dashboard: healthy port went", " > ".join(healthy_seen))
        driver.get("about:blank")
        serials(build, driver)
        print(f"dashboard: {passed} passed, {failed} failed, yield {page['yield']}, as the records say")


if __name__ == "__main__":
    sys.exit(rig.main("dashboard", run, screenshot=True))
