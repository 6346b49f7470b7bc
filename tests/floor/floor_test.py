#!/usr/bin/env python3
"""The floor's record store against the real servers: two stations'
records reach PostgreSQL through their rsyslog, the collector's rsyslog and
docs/floor's configuration, each exactly once and equal to its line, while
the collector is stopped for 20 s, PostgreSQL restarts, a station's rsyslog
is killed and each record file is rotated; import.sh then loads the same
files again and changes nothing, and queries.sql answers as the files say.

Usage: floor_test.py BUILD_DIR"""
import collections
import datetime
import json
import os
import re
import signal
import subprocess
import sys
import time
import uuid

sys.dont_write_bytecode = True  # nothing left beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import floor_rig  # noqa: E402
from floor_rig import FLOOR, wait_for  # noqa: E402

PER_STATION = 300
PORTS = 3
# Each download takes some 0.7 s, so each station's shift lasts about 70 s:
# long enough for every disturbance to fall inside it.
BURN_MS = 600
FFFD = "\ufffd"


def ts(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")) if text is not None else None


def columns(rec):
    """The typed columns a record's line gives its row."""
    adapter = rec.get("adapter") or {}
    image = rec.get("image") or {}
    failed = rec.get("failed_attempts") or {}
    return {
        "station": rec.get("station"), "operator": rec.get("operator"), "port": rec.get("port"),
        "adapter_vendor_id": adapter.get("vendor_id"), "adapter_product_id": adapter.get("product_id"),
        "adapter_serial": adapter.get("serial"), "adapter_path": adapter.get("path"),
        "image_path": image.get("path"), "image_size": image.get("size"), "image_sha256": image.get("sha256"),
        "image_records": image.get("records"), "box": rec.get("box"),
        "start_time": ts(rec.get("start")), "end_time": ts(rec.get("end")), "seconds": rec.get("seconds"),
        "bytes_sent": rec.get("bytes_sent"),
        **{f"failed_{k}": failed.get(k) for k in ("connect", "header", "descriptor", "data", "disconnect")},
        "outcome": rec.get("outcome"), "message": rec.get("message"), "status": rec.get("status"),
        "serial": rec.get("serial"), "label": rec.get("label"), "reflash": rec.get("reflash"),
    }


def check_store(floor, files, db="floor", expected=None):
    """Every record of the files is one row, its line and each column equal
    to the file's; nothing else is there."""
    lines = floor_rig.read_lines(files)
    by_id = {}
    for _, rec in lines:
        assert rec["id"] not in by_id, f"an id twice in the files: {rec['id']}"
        by_id[rec["id"]] = rec
    if expected is not None:
        assert len(by_id) == expected, (len(by_id), expected)
    rows = floor.rows(db)
    missing = set(by_id) - set(rows)
    extra = set(rows) - set(by_id)
    assert not missing and not extra, f"{len(missing)} records missing, {len(extra)} rows not in the files"
    assert floor.count(db) == len(by_id)
    for rid, rec in by_id.items():
        row = rows[rid]
        assert row["line"] == rec, (row["line"], rec)
        want = columns(rec)
        got = {k: row[k] for k in want}
        got["start_time"], got["end_time"] = ts(got["start_time"]), ts(got["end_time"])
        assert got == want, (got, want)
    return by_id


def main(build):
    floor = floor_rig.Floor(build)
    # A test stopped from outside still stops its servers.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("floor: stopped"))
    started = time.monotonic()
    try:
        try:
            run(floor)
        except BaseException:
            print(floor.diagnostics(), file=sys.stderr)
            raise
    finally:
        floor.close()
    print(f"floor: PASSED in {time.monotonic() - started:.0f} s")


def run(floor):
    # The two rsyslog files, as they stand, with their example settings.
    for conf, env in (("station.conf", "station.env"), ("collector.conf", "collector.env")):
        settings = dict(line.split("=", 1) for line in (FLOOR / env).read_text().splitlines()
                        if line and not line.startswith("#"))
        settings["STBFLOOR_WORK"] = str(floor.dir)
        r = subprocess.run([floor_rig.RSYSLOGD, "-N1", "-f", str(FLOOR / conf)], env={**os.environ, **settings},
                           capture_output=True, text=True)
        assert r.returncode == 0, f"rsyslogd -N1 {conf}: {r.stdout}{r.stderr}"
    print("floor: station.conf and collector.conf pass rsyslogd -N1")

    floor.start_postgres()
    schema = (FLOOR / "schema.sql").read_text()
    floor.psql(schema)
    floor.psql(schema)  # a second time changes nothing

    relp = floor_rig.free_port()
    collector = floor.collector(relp)

    # Names a floor may well have: quotes, backslashes, markup, and bytes
    # that are not UTF-8, which the records show as U+FFFD.
    image = floor.path('fw "v2" \\ <b>.dnl')
    floor_rig.rig.write_image(image, 8, 3000)
    odd_ports = ['port "a"', "port \\b", "port <c> & \u00e9"]
    a, a_file = floor.station("a", PORTS, PER_STATION, image, os.fsencode('line 1 "A" \\ <script>x</script> \udcff'),
                              operator='Ann "night" \\ shift', port_names=odd_ports, burn_ms=BURN_MS)
    b, b_file = floor.station("b", PORTS, PER_STATION, image, "line-2 st-B", operator=os.fsencode("Bj\udcf6rn"),
                              burn_ms=BURN_MS)
    shippers = {"a": floor.shipper("ship-a", a_file, relp), "b": floor.shipper("ship-b", b_file, relp)}

    def written(path):
        return sum(1 for f in path.parent.glob("boxes.jsonl*") for line in open(f) if line.strip())

    def both():
        return written(a_file) + written(b_file)

    def rows_reach(n):
        return lambda: floor.count() >= n

    # Rotation of station A's file while its lines are being shipped.
    wait_for("station A's first records", lambda: written(a_file) >= 20, 60)
    floor.rotate(a, a_file)
    print(f"floor: station A's file rotated at {both()} records")

    # The collector away for 20 s; meanwhile station B's rsyslog, holding
    # the lines it could not send, is killed and started again.
    wait_for("rows in the table", rows_reach(40), 60)
    floor.stop(collector)
    before = both()
    time.sleep(8)
    floor.stop(shippers["b"], signal.SIGKILL)
    print(f"floor: station B's rsyslog killed at {both()} records, {floor.count()} rows")
    time.sleep(1)
    shippers["b"] = floor.shipper("ship-b", b_file, relp)
    time.sleep(11)
    collector = floor.collector(relp)
    print(f"floor: collector stopped for 20 s, {both() - before} records written meanwhile")

    # PostgreSQL restarted while the collector inserts.
    n = floor.count()
    wait_for("more rows", rows_reach(n + 20), 60)
    floor.pg_stop()
    time.sleep(2)
    floor.pg_start()
    print(f"floor: PostgreSQL restarted at {floor.count()} rows")

    # Rotation of station B's file.
    floor.rotate(b, b_file)
    print(f"floor: station B's file rotated at {both()} records")
    assert a.poll() is None and b.poll() is None, "a station ended before the disturbances were over"

    assert a.wait(timeout=180) == 0 and b.wait(timeout=180) == 0, "a station failed"
    shift = time.monotonic()
    wait_for("every record in the table", rows_reach(2 * PER_STATION), 120)
    print(f"floor: all {2 * PER_STATION} rows {time.monotonic() - shift:.1f} s after the shift's end")
    # Late duplicates would land now, if any were to.
    time.sleep(3)
    files = sorted(str(p) for p in floor.path("a").glob("boxes.jsonl*")) + \
        sorted(str(p) for p in floor.path("b").glob("boxes.jsonl*"))
    assert len(files) == 4, files
    by_id = check_store(floor, files, expected=2 * PER_STATION)
    stations = {rec["station"] for rec in by_id.values()}
    assert stations == {'line 1 "A" \\ <script>x</script> ' + FFFD, "line-2 st-B"}, stations
    operators = {rec["operator"] for rec in by_id.values()}
    assert operators == {'Ann "night" \\ shift', "Bj" + FFFD + "rn"}, operators
    assert not floor.path("rejected.log").exists(), floor.path("rejected.log").read_text()
    print("floor: each record exactly once, every column equal to its line")

    # import.sh over the same files: nothing new.
    out = import_files(floor, files, "floor")
    assert "1200 lines" not in out and f"{2 * PER_STATION} lines, 0 new records" in out, out
    check_store(floor, files, expected=2 * PER_STATION)

    # import.sh into an empty store, twice: the same rows as shipping made.
    floor.psql("CREATE DATABASE floor2", db="postgres")
    floor.psql(schema, db="floor2")
    for run_no in range(2):
        out = import_files(floor, files, "floor2")
        assert f"{2 * PER_STATION} new records" in out if run_no == 0 else "0 new records" in out, out
    check_store(floor, files, db="floor2", expected=2 * PER_STATION)
    print("floor: import.sh takes the same files once, however often it runs")

    check_queries(floor, by_id)


def import_files(floor, files, db):
    r = subprocess.run([str(FLOOR / "import.sh"), *files], env=floor.pg_env(db), capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return r.stderr + r.stdout


def check_queries(floor, by_id):
    """queries.sql over the shipped records and a few lines of a scanning
    station (serial, label, reflash) and of an older one (no id)."""
    base = next(iter(by_id.values()))
    day = datetime.datetime.now(datetime.timezone.utc)
    extra = []
    for n, (serial, reflash, outcome) in enumerate(
            [("SN-4471", False, "burn_failed"), ("SN-4471", True, "ok"), (None, False, "ok"), ("SN-9", False, "ok")]):
        rec = dict(base, id=str(uuid.uuid4()), serial=serial, label=f"label {n}", reflash=reflash, outcome=outcome,
                   station="line-3 scan", box=n + 1)
        rec["end"] = (day + datetime.timedelta(seconds=n)).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"
        extra.append(rec)
    old = {k: v for k, v in base.items() if k != "id"}
    old.update(station="line-0 old", box=99)
    extra.append(old)
    fixture = floor.path("scanned.jsonl")
    # The last line torn by a power cut: skipped and counted, the rest goes in.
    fixture.write_text("".join(json.dumps(r, ensure_ascii=False) + "\n" for r in extra) + '{"id":"0190a3c4-5e6f-7a8b-9c')
    for _ in range(2):
        out = import_files(floor, [str(fixture)], "floor2")
        assert f"{len(extra) + 1} lines" in out and "1 not records" in out, out
    assert floor.count("floor2") == len(by_id) + len(extra)
    rows = floor.rows("floor2")
    assert sum(1 for r in rows.values() if r["station"] == "line-0 old") == 1

    everything = list(by_id.values()) + extra
    sha = base["image"]["sha256"]
    statements = [s.strip() for s in re.split(r";\s*$", strip_comments((FLOOR / "queries.sql").read_text()), flags=re.M)
                  if s.strip()]
    assert len(statements) == 4, statements
    answers = [floor.psql(s + ";", db="floor2", variables=[("image", sha), ("serial", "SN-4471")])
               for s in statements]

    week = datetime.datetime.now(datetime.timezone.utc)
    week = (week - datetime.timedelta(days=week.weekday())).replace(hour=0, minute=0, second=0, microsecond=0)
    got_image = sorted(line.split("\t")[-1] for line in answers[0])
    want_image = sorted(rows[r]["id"] for r in rows if rows[r]["outcome"] == "ok"
                        and rows[r]["image_sha256"] == sha and ts(rows[r]["end_time"]) >= week)
    assert got_image == want_image, (len(got_image), len(want_image))

    per_day = collections.Counter()
    ok = collections.Counter()
    for r in everything:
        key = (r["station"], r["end"][:10])
        per_day[key] += 1
        ok[key] += r["outcome"] == "ok"
    got_yield = {(s, d): (int(n), int(k)) for s, d, n, k, _ in (line.split("\t") for line in answers[1])}
    assert got_yield == {key: (per_day[key], ok[key]) for key in per_day}, got_yield

    history = [line.split("\t") for line in answers[2]]
    assert [(h[5], h[7]) for h in history] == [("burn_failed", "f"), ("ok", "t")], history

    adapters = [line.split("\t") for line in answers[3]]
    assert adapters and int(adapters[0][3]) == max(int(a[3]) for a in adapters), adapters

    # A JSON line with values of other types than a station writes is kept
    # whole, once, keyed by its text.
    odd = floor.path("odd.jsonl")
    odd.write_text('{"id":"not a uuid","station":"odd","box":"seven","end":"yesterday"}\n')
    for _ in range(2):
        assert "1 lines, " in import_files(floor, [str(odd)], "floor2")
    got = [r for r in floor.rows("floor2").values() if r["station"] == "odd"]
    assert len(got) == 1 and got[0]["box"] is None and got[0]["line"]["box"] == "seven", got
    print("floor: queries.sql answers as the records say")


def strip_comments(text):
    return "\n".join(line for line in text.splitlines() if not line.lstrip().startswith("--"))


if __name__ == "__main__":
    main(sys.argv[1])
