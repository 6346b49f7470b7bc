#!/usr/bin/env python3
"""A real Prometheus scrapes a running station every second, with the
floor's alert rules loaded; what its HTTP API answers must equal the records
the station wrote.

Usage: prometheus_test.py BUILD_DIR"""
import collections
import json
import subprocess
import sys
import urllib.parse
from pathlib import Path

sys.dont_write_bytecode = True  # nothing left beside the sources
sys.path.insert(0, str(Path(__file__).resolve().parent))
import rig  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
RULES = ROOT / "docs" / "prometheus" / "stbstation.rules.yml"


def query(prom, expr):
    url = prom + "/api/v1/query?" + urllib.parse.urlencode({"query": expr})
    body = json.loads(rig.get(url)[1])
    assert body["status"] == "success", body
    return body["data"]["result"]


def by_label(result, label):
    return {s["metric"].get(label): float(s["value"][1]) for s in result}


def run(build):
    with rig.Rig(build) as r:
        rig.need("/usr/bin/prometheus")
        fw = r.path("fw.dnl")
        rig.write_image(fw, 8, 3000)
        # Boxes that serve one download each, so the counts stop moving while
        # the station goes on waiting for the next boxes.
        good1 = r.box()
        good2 = r.box()
        burn = r.box("--fault", "burn-fails")
        missing = r.path("ttyUSB7")
        log = r.path("records.jsonl")
        station = r.start_station(["--continuous", "--log", log, "--station", "st-1", fw, good1, good2, burn, missing])
        rig.wait_for("three records", lambda: len(rig.read_records(log)) >= 3, 30)

        # The text itself, as Prometheus's own linter reads it: format and
        # naming rules (units, _total on counters, help for every metric).
        status, text = rig.get(station.url + "/metrics")
        assert status == 200, status
        lint = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True)
        assert lint.returncode == 0 and not lint.stdout.strip() and not lint.stderr.strip(), (lint.stdout, lint.stderr)
        print("prometheus: /metrics passes promtool check metrics")

        prom, _ = r.start_prometheus(f"""
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files: ["{RULES}"]
scrape_configs:
  - job_name: stbstation
    static_configs:
      - targets: ["127.0.0.1:{station.port}"]
        labels: {{line: "line-1", station: "st-1"}}
""")
        def scraped():
            targets = json.loads(rig.get(prom + "/api/v1/targets")[1])["data"]["activeTargets"]
            return targets and targets[0]["health"] == "up" and targets[0]

        try:
            target = rig.wait_for("a good scrape of the station", scraped, 20)
        except AssertionError:
            targets = json.loads(rig.get(prom + "/api/v1/targets")[1])["data"]["activeTargets"]
            raise AssertionError(f"the station's /metrics was not scraped: {targets}")
        assert target["lastError"] == "", target

        records = rig.read_records(log)
        outcomes = collections.Counter(rec["outcome"] for rec in records)
        assert outcomes == {"ok": 2, "burn_failed": 1}, outcomes

        def counts_match():
            got = by_label(query(prom, 'stbstation_downloads_total{station="st-1"}'), "outcome")
            return {k: v for k, v in got.items() if v} == outcomes and got

        got = rig.wait_for("per-outcome counts equal to the records", counts_match, 15)
        per_port = collections.Counter((rec["port"], rec["outcome"]) for rec in records)
        result = query(prom, "stbstation_port_downloads_total > 0")
        assert {(s["metric"]["port"], s["metric"]["outcome"]): float(s["value"][1]) for s in result} == per_port

        # What the alert rules read: the image, a port's run of failures,
        # and the recorded yield of the last hour.
        image = query(prom, "stbstation_image_info")
        assert len(image) == 1 and image[0]["metric"]["sha256"] == records[0]["image"]["sha256"], image
        assert image[0]["metric"]["pinned"] == "false", image
        runs = by_label(query(prom, "stbstation_port_consecutive_failures"), "port")
        assert runs == {good1: 0, good2: 0, burn: 1, missing: 0}, runs
        assert sum(by_label(query(prom, "stbstation_ports"), "state").values()) == 4
        sent = by_label(query(prom, "stbstation_bytes_sent_total"), None)
        assert list(sent.values()) == [sum(rec["bytes_sent"] for rec in records)], sent
        good = by_label(query(prom, "stbstation_download_seconds_count"), None)
        assert list(good.values()) == [2], good
        assert query(prom, 'ALERTS{alertname="LineImageMismatch"}') == []
        # The floor's rules run on the station's own series, by line and station.
        recorded = rig.wait_for("the rules to record the hour's downloads",
                                lambda: query(prom, "station:stbstation_downloads_ended:increase1h"), 15)
        assert [(s["metric"]["line"], s["metric"]["station"]) for s in recorded] == [("line-1", "st-1")], recorded

        print("prometheus: downloads by outcome", {k: int(v) for k, v in got.items() if v}, "as the records say")


if __name__ == "__main__":
    sys.exit(rig.main("prometheus", run))
