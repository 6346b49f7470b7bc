#!/usr/bin/env python3
"""The floor's record store under load (scripts/bench-floor.sh): how long
a record takes from its write to its row, how long a burst drains, and
whether the station's ports slow down while rsyslog tails their file.

Usage: floor_bench.py BUILD_DIR [BURST [PARTS]]
PARTS: a comma-separated choice of speed, paced, burst (default: all)."""
import json
import os
import statistics
import subprocess
import sys
import time
import uuid

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "floor"))
import floor_rig  # noqa: E402
from floor_rig import FLOOR, wait_for  # noqa: E402


def uuid7():
    ms = time.time_ns() // 1_000_000
    rand = int.from_bytes(os.urandom(10), "big")
    value = (ms << 80) | (0x7 << 76) | ((rand >> 64) & 0xFFF) << 64 | (0b10 << 62) | (rand & ((1 << 62) - 1))
    return str(uuid.UUID(int=value))


def delays(floor, since_count):
    """Seconds from each record's end (its write follows at once) to its
    row, for the rows after the first `since_count`."""
    out = floor.psql("SELECT extract(epoch FROM stored - end_time) FROM records ORDER BY stored OFFSET "
                     + str(since_count))
    return [float(x) for x in out]


def summary(values):
    values = sorted(values)
    return {"n": len(values), "median_s": round(statistics.median(values), 3),
            "p99_s": round(values[int(0.99 * (len(values) - 1))], 3), "worst_s": round(values[-1], 3)}


BAUD = 115200


def station_run(floor, name, image, ports, count):
    """One station over lines of 115200 baud: each download's line
    efficiency, the bytes it sent at the line's rate over its own seconds."""
    p, records = floor.station(name, ports, count, image, name, baud=BAUD)
    assert p.wait(timeout=600) == 0
    recs = [r for _, r in floor_rig.read_lines([records])]
    assert len(recs) == count and all(r["outcome"] == "ok" for r in recs)
    eff = sorted(100 * r["bytes_sent"] * 10 / BAUD / r["seconds"] for r in recs)
    return records, {"downloads": len(recs), "median_efficiency_pct": round(statistics.median(eff), 2),
                     "worst_efficiency_pct": round(eff[0], 2)}


def main(build, burst, parts):
    floor = floor_rig.Floor(build)
    results = {}
    try:
        floor.start_postgres()
        floor.psql((FLOOR / "schema.sql").read_text())
        relp = floor_rig.free_port()
        floor.collector(relp)
        image = floor.path("fw.dnl")
        floor_rig.rig.write_image(image, 8, 3000)
        big = floor.path("fw-64k.dnl")
        floor_rig.rig.write_image(big, 4, 16384)

        # Ports unslowed: the same station on 16 lines of 115200 baud run
        # without and with rsyslog tailing its file, twice each, alternating.
        runs = {"without": [], "with": []}
        for i in range(2 if "speed" in parts else 0):
            for mode in ("without", "with"):
                name = f"speed-{mode}-{i}"
                ship = None
                if mode == "with":
                    folder = floor.path(name)
                    folder.mkdir()
                    ship = floor.shipper("ship-" + name, folder / "boxes.jsonl", relp)
                n = floor.count()
                _, figures = station_run(floor, name, big, 16, 48)
                if ship is not None:
                    wait_for("the run's rows", lambda: floor.count() >= n + 48, 120)
                    floor.stop(ship)
                runs[mode].append(figures)
        if "speed" in parts:
            results["station_16_ports"] = runs

        # Write to row, records as a station writes them: 8 ports, paced.
        n = floor.count()
        folder = floor.path("paced")
        folder.mkdir()
        floor.shipper("ship-paced", folder / "boxes.jsonl", relp)
        paced = 800 if "paced" in parts else 8
        p, records = floor.station("paced", 8, paced, image, "paced", burn_ms=50)
        assert p.wait(timeout=600) == 0
        wait_for("the paced rows", lambda: floor.count() >= n + paced, 120)
        if "paced" in parts:
            results["write_to_row"] = summary(delays(floor, n))

        # A burst: `burst` records appended at once, one write each, as
        # 64 ports finishing together would, after a while of quiet.
        template = floor_rig.read_lines([records])[0][1]
        lines = []
        for i in range(burst):
            rec = dict(template, id=uuid7(), port=f"burst-{i % 64}", box=i // 64 + 1)
            lines.append((json.dumps(rec, ensure_ascii=False, separators=(",", ":")) + "\n").encode())
        time.sleep(2)
        n = floor.count()
        start = time.monotonic()
        fd = os.open(records, os.O_WRONLY | os.O_APPEND)
        for line in lines:
            end = time.time()
            # Each line's end is the moment it is written.
            os.write(fd, line.replace(template["end"].encode(), time.strftime(
                "%Y-%m-%dT%H:%M:%S", time.gmtime(end)).encode() + b".%03dZ" % int(end % 1 * 1000), 1))
        os.close(fd)
        written = time.monotonic() - start
        wait_for("the burst's rows", lambda: floor.count() >= n + burst, 300)
        drained = time.monotonic() - start
        results["burst"] = {"records": burst, "written_in_s": round(written, 2), "drained_in_s": round(drained, 2),
                            **summary(delays(floor, n))}
        results["load_average"] = os.getloadavg()
    except BaseException:
        print(floor.diagnostics(), file=sys.stderr)
        raise
    finally:
        floor.close()
    print(json.dumps(results, indent=2))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 5000,
         sys.argv[3].split(",") if len(sys.argv) > 3 else ["speed", "paced", "burst"])
