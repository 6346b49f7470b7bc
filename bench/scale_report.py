#!/usr/bin/env python3
"""Tables of scripts/bench-station.sh's results (its results.txt), in Markdown.

Each result line is a label (after, before, threads) and station_scale's
key=value figures; "load=" lines give the machine's load between rows.
"""
import sys


def parse(path):
    rows, load = [], ""
    for line in open(path):
        words = line.split()
        if not words:
            continue
        if words[0].startswith("load="):
            load = words[0][5:]
            continue
        if "=" in words[0] or len(words) < 3:
            continue
        row = {"label": words[0], "load": load}
        for word in words[1:]:
            if "=" in word:
                key, value = word.split("=", 1)
                row[key] = value.rstrip("%")
        if "ports" in row:
            rows.append(row)
    return rows


def main():
    rows = parse(sys.argv[1])
    paced = [r for r in rows if r.get("baud") != "0"]
    fast = [r for r in rows if r.get("baud") == "0"]
    print("| ports | program | simulation | load | best / median / worst port | program CPU | "
          "program, share of a core | ms per MB | peak RSS | simulation CPU | simulation, share of a core | ok |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for r in paced:
        ok = "yes" if r["ok"].split("/")[0] == r["ok"].split("/")[1] and r["boxes"].split("/")[0] == r["ports"] else \
            "**no** (%s, boxes %s)" % (r["ok"], r["boxes"])
        print("| %s | %s %s | %s | %s | %s / %s / %s %% | %s s | %s %% | %s | %s KiB | %s s | %s %% | %s |" % (
            r["ports"], r["label"], r["program"], r["sim"], r["load"], r["eff_best"], r["eff_median"],
            r["eff_worst"], r["cpu_s"], r["cpu_core"], r["cpu_ms_per_mb"], r["peak_kib"], r["sim_cpu_s"],
            r["sim_core"], ok))
    stations = {int(r["ports"]): int(r["peak_kib"]) for r in paced
                if r["label"] == "after" and r["program"] == "stbstation" and r["sim"] == "loop"}
    sizes = sorted(stations)
    if len(sizes) > 1:
        print()
        steps = ", ".join("%d to %d ports: %.0f KiB" % (a, b, (stations[b] - stations[a]) / (b - a))
                          for a, b in zip(sizes, sizes[1:]))
        print("Station memory per further port (peak RSS): " + steps + ".")
    if fast:
        print()
        print("| program | ports | load | megabytes sent | CPU | ms per MB | simulation CPU |")
        print("|---|---|---|---|---|---|---|")
        for r in fast:
            mb = float(r["cpu_s"]) * 1000 / float(r["cpu_ms_per_mb"]) if float(r["cpu_ms_per_mb"]) > 0 else 0
            print("| %s %s | %s | %s | %.1f | %s s | %s | %s s |" % (
                r["label"], r["program"], r["ports"], r["load"], mb, r["cpu_s"], r["cpu_ms_per_mb"], r["sim_cpu_s"]))


if __name__ == "__main__":
    main()
