#!/usr/bin/env python3
"""Holds a soak run (bench/soak/soak.cpp) to account.

    check.py WORK [--memory-limit-kib N] [--no-memory] [--markdown TITLE]

Reads what the driver wrote in WORK and checks that the station kept a
record of every box that said its opening word, one and only one; that
every line of its log parses as JSON; that each record's outcome is what
that box did and holds the serial scanned from its label; that the summary's counts are the records'; that after the
warm-up its resident memory grew by less than the limit (1 MiB) and that
its descriptors and threads at the end are those it started with.
Prints the figures (as a Markdown section with --markdown) and ends with
status 1 when any check fails.
"""

import argparse
import collections
import json
import re
import sys
from pathlib import Path


def read_jsonl(path, problems, what):
    """Every line of the file as an object; a line that is not one whole
    JSON object on its own line is a problem."""
    rows = []
    data = path.read_bytes()
    if data and not data.endswith(b"\n"):
        problems.append(f"{what}: the last line has no line end")
    for number, raw in enumerate(data.splitlines(), 1):
        try:
            row = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, json.JSONDecodeError) as e:
            problems.append(f"{what} line {number} does not parse ({e}): {raw[:120]!r}")
            continue
        if not isinstance(row, dict):
            problems.append(f"{what} line {number} is not an object")
            continue
        rows.append(row)
    return rows


def read_summary(text, problems):
    """The summary the station printed: totals and each port's line."""
    m = re.search(r"^summary: (\d+) passed, (\d+) failed(?: \((\d+) interrupted\))?$", text, re.M)
    if not m:
        problems.append("the station printed no summary")
        return None
    ports = {}
    for line in text[m.end():].splitlines():
        p = re.match(r"^  (.+): (\d+) box(?:es)?, last (\S+)", line)
        if p:
            ports[p.group(1)] = (int(p.group(2)), p.group(3))
    return {"passed": int(m.group(1)), "failed": int(m.group(2)),
            "interrupted": int(m.group(3) or 0), "ports": ports}


def check(work, memory_limit_kib, look_at_memory):
    problems = []
    run = json.loads((work / "run.json").read_text())
    boxes = read_jsonl(work / "boxes.jsonl", problems, "boxes.jsonl")
    records = read_jsonl(work / "records.jsonl", problems, "the log")
    out = (work / "station.out").read_text(errors="replace")
    err = (work / "station.err").read_text(errors="replace")

    if not run["went_through"]:
        problems.append("the run did not go through (see the driver's messages)")
    if len(boxes) != run["boxes"]:
        problems.append(f"{len(boxes)} boxes written down of {run['boxes']}")
    if err.strip():
        problems.append("the station wrote on standard error:\n" + err[:2000])

    # One record per box that said its word, matched by port and number.
    by_box = {}
    for r in records:
        key = (r.get("port"), r.get("box"))
        if key in by_box:
            problems.append(f"two records for box {key[1]} on {key[0]}")
        by_box[key] = r
    said = 0
    unexplained = []
    for b in boxes:
        if not b["opener"]:
            if b["kind"] != "silent":
                problems.append(f"{b['port']} box #{b['seq']} ({b['kind']}) never said its word: {b['box_outcome']}")
            continue
        said += 1
        r = by_box.pop((b["port"], b["box"]), None)
        if r is None:
            problems.append(f"no record for box {b['box']} on {b['port']} ({b['kind']})")
            continue
        # Whatever the box did, its record holds the serial on its label.
        if r.get("serial") != b.get("serial"):
            problems.append(f"{b['port']} box {b['box']} ({b['kind']}): serial {r.get('serial')!r}, "
                            f"not its box's {b.get('serial')!r}")
        e = b["expect"]
        if e is None:
            unexplained.append(f"{b['port']} box {b['box']} ({b['kind']}) did not do what it was drawn to do: "
                               f"{b['box_outcome']}, {b['problems']} problems {b['first_problem']!r}; "
                               f"the station says {r.get('outcome')}")
            continue
        wrong = []
        if r.get("outcome") != e["outcome"]:
            wrong.append(f"outcome {r.get('outcome')}, not {e['outcome']}")
        if r.get("status") != (0 if e["outcome"] == "ok" else 1):
            wrong.append(f"status {r.get('status')}")
        if "data_failed" in e and r.get("failed_attempts", {}).get("data") != e["data_failed"]:
            wrong.append(f"failed data attempts {r.get('failed_attempts')}, not {e['data_failed']}")
        if "bytes_sent" in e and r.get("bytes_sent") != e["bytes_sent"]:
            wrong.append(f"bytes_sent {r.get('bytes_sent')}, not {e['bytes_sent']}")
        if r.get("station") != "soak" or not isinstance(r.get("seconds"), (int, float)) or r["seconds"] < 0:
            wrong.append("station or seconds wrong")
        if wrong:
            problems.append(f"{b['port']} box {b['box']} ({b['kind']}): " + "; ".join(wrong))
    problems.extend(unexplained)
    for (port, number), r in sorted(by_box.items(), key=lambda kv: (str(kv[0][0]), kv[0][1] or 0)):
        problems.append(f"a record for box {number} on {port} that no box said its word for: {r.get('outcome')}")
    if said != run["openers"]:
        problems.append(f"{said} boxes said their word, the driver counted {run['openers']}")

    # The summary against the records.
    outcomes = collections.Counter(r.get("outcome") for r in records)
    passed = outcomes.get("ok", 0)
    failed = len(records) - passed
    summary = read_summary(out, problems)
    if summary:
        if (summary["passed"], summary["failed"]) != (passed, failed):
            problems.append(f"the summary says {summary['passed']} passed, {summary['failed']} failed; "
                            f"the log holds {passed} and {failed}")
        if summary["interrupted"]:
            problems.append(f"the summary counts {summary['interrupted']} interrupted downloads")
        per_port = collections.defaultdict(list)
        for r in records:
            per_port[r.get("port")].append(r)
        for port, rows in per_port.items():
            rows.sort(key=lambda r: r.get("box", 0))
            # A labelled port is "A1 (/dev/ttyUSB0)" in the summary.
            label = rows[-1].get("label")
            said_there = summary["ports"].get(port if label in (None, port) else f"{label} ({port})")
            if said_there != (len(rows), rows[-1].get("outcome")):
                problems.append(f"the summary says {said_there} of {port}; the log holds {len(rows)} records, "
                                f"the last {rows[-1].get('outcome')}")
    expected_status = 1 if failed else 0
    if run["station_status"] != expected_status:
        problems.append(f"the station ended with status {run['station_status']}, not {expected_status}")

    # The process at the end of the shift against its start.
    start, warm, end = run["start"], run["warm"], run["end"]
    if end["fds"] != start["fds"]:
        problems.append(f"open descriptors: {start['fds']} at the start, {end['fds']} at the end")
    if end["threads"] != start["threads"]:
        problems.append(f"threads: {start['threads']} at the start, {end['threads']} at the end")
    growth = run["peak_rss_after_warmup_kib"] - warm["rss_kib"]
    if warm["rss_kib"] < 0:
        problems.append("no sample of the process after the warm-up")
    elif look_at_memory and growth >= memory_limit_kib:
        problems.append(f"resident memory grew by {growth} KiB after the warm-up (limit {memory_limit_kib} KiB)")

    figures = {
        "boxes": len(boxes),
        "kinds": collections.Counter(b["kind"] for b in boxes),
        "said": said,
        "records": len(records),
        "outcomes": outcomes,
        "passed": passed,
        "failed": failed,
        "growth": growth,
        "pulled": sum(1 for b in boxes if b["kind"].startswith("pulled")),
    }
    return problems, run, figures


def report(run, f, look_at_memory, markdown):
    s, w, e = run["start"], run["warm"], run["end"]
    kinds = ", ".join(f"{k} {n}" for k, n in sorted(f["kinds"].items()))
    outcomes = ", ".join(f"{k} {n}" for k, n in sorted(f["outcomes"].items()))
    memory = (f"{s['rss_kib']} KiB at the start, {w['rss_kib']} KiB after the warm-up "
              f"({run['warmup']} boxes), {e['rss_kib']} KiB at the end, peak after the warm-up "
              f"{run['peak_rss_after_warmup_kib']} KiB: grew {f['growth']} KiB after the warm-up"
              + ("" if look_at_memory else " (not held to the limit in this build)"))
    lines = [
        f"boxes: {f['boxes']} on {run['ports']} ports (seed {run['seed']}) in {run['seconds']:.0f} s: {kinds}",
        f"said their opening word: {f['said']}; records: {f['records']} ({outcomes}); "
        f"summary {f['passed']} passed, {f['failed']} failed; adapters pulled and back: {f['pulled']}",
        f"memory (VmRSS): {memory}",
        f"descriptors: {s['fds']} at the start ({s['ports_open']} ports), {e['fds']} at the end "
        f"({e['ports_open']} ports)",
        f"threads: {s['threads']} at the start, {e['threads']} at the end",
    ]
    if markdown:
        return "\n".join(["", f"## {markdown}", ""] + [f"- {line}" for line in lines]) + "\n"
    return "\n".join("soak: " + line for line in lines) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("work", type=Path)
    parser.add_argument("--memory-limit-kib", type=int, default=1024)
    parser.add_argument("--no-memory", action="store_true",
                        help="report the memory without holding it to the limit (sanitizer builds)")
    parser.add_argument("--markdown", metavar="TITLE")
    args = parser.parse_args()
    problems, run, figures = check(args.work, args.memory_limit_kib, not args.no_memory)
    sys.stdout.write(report(run, figures, not args.no_memory, args.markdown))
    for p in problems[:50]:
        print(f"soak: FAILED: {p}")
    if len(problems) > 50:
        print(f"soak: ... and {len(problems) - 50} more")
    if not problems:
        print("soak: every check passed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
