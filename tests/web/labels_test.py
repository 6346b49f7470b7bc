#!/usr/bin/env python3
"""The /labels page in a real browser: headless Chromium shows the labels of
a four-port station, and a barcode reader (zbar-tools' zbarimg) reads every
barcode on the screenshot back to its port's label. The page fetches
nothing, shows names as text, and prints on A4 and on Letter.

Usage: labels_test.py BUILD_DIR [--screenshot PNG]"""
import subprocess
import sys
from pathlib import Path

sys.dont_write_bytecode = True  # nothing left beside the sources
sys.path.insert(0, str(Path(__file__).resolve().parent))
import rig  # noqa: E402

READ_PAGE = """
return {
  labels: [...document.querySelectorAll('.label')].map(l => ({
    data: l.dataset.label, text: l.querySelector('.text').textContent,
    device: l.querySelector('.device') ? l.querySelector('.device').textContent : null,
    bars: l.querySelectorAll('svg.code path').length, wide: l.classList.contains('wide'),
    width: l.getBoundingClientRect().width})),
  sheet: document.querySelector('.sheet').getBoundingClientRect().width,
  header: getComputedStyle(document.querySelector('header')).display,
  notes: document.querySelectorAll('.note').length,
  loaded: performance.getEntriesByType('resource').map(e => e.name),
  injected: document.querySelectorAll('.label b, .label img').length,
  pageRule: document.getElementById('page-size').textContent,
};
"""

MM = 96 / 25.4  # CSS pixels in a millimetre
PRINTABLE_MM = 210 - 2 * 12  # the narrower paper, A4, inside its margins


def decode(png):
    """Every barcode zbarimg finds on the picture, as (type, text)."""
    out = subprocess.run(["zbarimg", "--quiet", "-Sdisable", "-Scode128.enable", png],
                         capture_output=True, text=True)
    found = []
    for line in out.stdout.splitlines():
        kind, _, text = line.partition(":")
        found.append((kind, text))
    return found


def run(build, screenshot):
    with rig.Rig(build) as r:
        rig.need("/usr/bin/chromium", "/usr/bin/chromedriver", "/usr/bin/zbarimg")
        fw = r.path("fw.dnl")
        rig.write_image(fw, 3, 1000)
        # Labels as an operator gives them (LABEL=PORT): short fixture
        # names, one with characters HTML must escape; and a port without
        # one, labelled by its path (a long label, which takes a whole row).
        names = ["A1", "A2", "R&D <b>bench"]
        devices = [r.box("--repeat") for _ in range(4)]
        ports = names + devices[3:]
        operands = [f"{name}={device}" for name, device in zip(names, devices)] + devices[3:]
        base = r.start_station(["--continuous", "--station", "line-1 st-4", fw, *operands]).url

        status, body = rig.get(base + "/labels")
        assert status == 200 and body.startswith(b"<!doctype html>"), (status, body[:80])

        driver = r.browser()
        # Reached from the dashboard, as an operator finds it.
        driver.get(base + "/")
        driver.execute_script("document.querySelector('a[href=\"/labels\"]').click()")
        rig.wait_for("the labels page", lambda: driver.execute_script(
            "return location.pathname === '/labels' && document.readyState === 'complete'"), 10)
        page = driver.execute_script(READ_PAGE)

        assert [l["text"] for l in page["labels"]] == ports, page["labels"]
        assert [l["data"] for l in page["labels"]] == ports, page["labels"]
        # The device beside a label of its own.
        assert [l["device"] for l in page["labels"]] == devices[:3] + [None], page["labels"]
        assert page["injected"] == 0, "markup from a port's name reached the page"
        assert all(l["bars"] == 1 for l in page["labels"]), page["labels"]
        assert page["notes"] == 0, "the Linux build says it draws no barcodes"
        # Short labels two to a row, a long one a row of its own.
        assert [l["wide"] for l in page["labels"]][:2] == [False, False] and page["labels"][3]["wide"], page["labels"]
        # Nothing is fetched: a factory network has no internet.
        assert page["loaded"] == [], page["loaded"]
        errors = [e["message"] for e in driver.get_log("browser") if e["level"] == "SEVERE"]
        assert not errors, errors

        # The whole sheet in one picture; every barcode on it reads back as
        # its label, and there is no other.
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": 1000, "height": 800, "deviceScaleFactor": 1, "mobile": False})
        height = driver.execute_script("return document.documentElement.scrollHeight")
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": 1000, "height": height, "deviceScaleFactor": 1, "mobile": False})
        png = screenshot or r.path("labels.png")
        driver.save_screenshot(png)
        found = decode(png)
        assert sorted(found) == sorted(("CODE-128", p) for p in ports), found

        # Printed: only the labels, on a sheet that fits the narrower paper,
        # whichever paper is chosen for the print dialog.
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": "print"})
        for paper in ("letter", "a4"):
            driver.execute_script("const s = document.getElementById('paper'); s.value = arguments[0];"
                                  "s.dispatchEvent(new Event('change'));", paper)
            printed = driver.execute_script(READ_PAGE)
            assert f"size: {paper};" in printed["pageRule"], printed["pageRule"]
            assert printed["header"] == "none", printed["header"]
            assert printed["sheet"] <= PRINTABLE_MM * MM + 1, (paper, printed["sheet"] / MM)
            assert all(l["width"] <= printed["sheet"] + 1 for l in printed["labels"]), printed["labels"]

        print(f"labels: {len(found)} barcodes read back as their labels: {', '.join(t for _, t in found)}")


if __name__ == "__main__":
    sys.exit(rig.main("labels", run, screenshot=True))
