#!/usr/bin/env python3
"""Prints the benchmark table from the results file written by run.sh.

Lines of the results file (tab-separated):
  result  workload server round value cpu-per-unit remark
  note    text            (a server misbehaving, a check that failed)
  load    text            (load averages per round)
  setting text
"""
import math
import statistics
import sys

SERVERS = ["tileserver", "nginx", "h2o", "lighttpd"]
PEERS = SERVERS[1:]
# workload: (title, (rate unit, higher is better), (cpu unit) or None)
WORKLOADS = {
    "root": ("GET / start page, HTTP/1.1 keep-alive, wrk -t2 -c64", ("requests/s", True), "CPU us/request"),
    "fallback": ("GET /some/missing/route (start page by fallback), wrk -c64", ("requests/s", True), "CPU us/request"),
    "services": ("GET /api/services (2.7 KB), wrk -c64", ("requests/s", True), "CPU us/request"),
    "script": ("GET /app.js (120 KB), wrk -c64", ("requests/s", True), "CPU us/request"),
    "big": ("GET /big.bin (64 MiB), wrk -c4", ("MB/s", True), "CPU us/MB"),
    "h2": ("GET / over HTTP/2 + TLS, h2load -c16 -m32", ("requests/s", True), "CPU us/request"),
    "tlsconn": ("new TLS connection + 1 request (h2load batches of 100)", ("connections/s", True), "CPU us/connection"),
    "idle": ("idle keep-alive connections (RSS summed over processes)", ("KiB/connection", False),
             "MiB resident with them"),
    "adds": ("POST /api/services/add, 20 KB image, wrk -c16 (server only)", ("adds/s", True), "CPU us/add"),
    "upload": ("200 MiB image upload: peak RSS (VmHWM), limit 64 MiB (server only)", ("peak MiB", False), None),
}


def num(text):
    try:
        value = float(text)
    except ValueError:
        return math.nan
    return value


def median(values):
    values = [v for v in values if not math.isnan(v)]
    return statistics.median(values) if values else math.nan


def fmt(value):
    if math.isnan(value):
        return "n/a"
    if value >= 100:
        return f"{value:,.0f}"
    if value >= 10:
        return f"{value:.1f}"
    return f"{value:.2f}"


def main():
    rows = {}
    remarks = {}
    notes, loads, settings = [], [], []
    with open(sys.argv[1]) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if parts[0] == "result":
                _, w, s, r, value, cpu, remark = (parts + [""] * 7)[:7]
                rows.setdefault((w, s), []).append((int(r), num(value), num(cpu)))
                if remark:
                    remarks.setdefault((w, s), {}).setdefault(remark.rstrip("; "), []).append(r)
            elif parts[0] == "note":
                notes.append(parts[1])
            elif parts[0] == "load":
                loads.append(parts[1])
            elif parts[0] == "setting":
                settings.append(parts[1])

    out = []
    out.append("| workload | figure | " + " | ".join(SERVERS) + " | tileserver / best peer |")
    out.append("|---|---|" + "---:|" * len(SERVERS) + "---:|")
    for w, (title, (unit, higher), cpu_unit) in WORKLOADS.items():
        if not any((w, s) in rows for s in SERVERS):
            continue
        figures = [(unit, 1, higher)]
        if cpu_unit:
            figures.append((cpu_unit, 2, False))
        for i, (label, index, better_high) in enumerate(figures):
            meds = {s: median([row[index] for row in rows.get((w, s), [])]) for s in SERVERS}
            peer_values = [meds[p] for p in PEERS if not math.isnan(meds[p])]
            if peer_values and not math.isnan(meds["tileserver"]):
                best = max(peer_values) if better_high else min(peer_values)
                ratio = f"{meds['tileserver'] / best:.2f}" if best else "n/a"
            else:
                ratio = "-"
            cells = [fmt(meds[s]) if (w, s) in rows else "-" for s in SERVERS]
            name = f"{w}: {title}" if i == 0 else ""
            arrow = "higher is better" if better_high else "lower is better"
            out.append(f"| {name} | {label} ({arrow}) | " + " | ".join(cells) + f" | {ratio} |")
    out.append("")
    out.append("Ratio: tileserver's median divided by the best peer's median (best = highest rate,")
    out.append("lowest CPU or memory). n/a: no figure (server or feature not available).")
    out.append("")
    out.append("Per round (value / CPU per unit):")
    for w in WORKLOADS:
        for s in SERVERS:
            if (w, s) not in rows:
                continue
            cells = []
            for r, value, cpu in sorted(rows[(w, s)]):
                cells.append(fmt(value) + ("" if math.isnan(cpu) else f" / {fmt(cpu)}"))
            out.append(f"  {w:9} {s:10} " + "   ".join(cells))
    if remarks:
        out.append("")
        out.append("Remarks:")
        for (w, s), items in remarks.items():
            for text, rounds in items.items():
                label = "round" + ("s " if len(rounds) > 1 else " ") + ",".join(rounds)
                out.append(f"  {w} {s} ({label}): {text}")
    if notes:
        out.append("")
        out.append("Notes:")
        out.extend(f"  {n}" for n in notes)
    out.append("")
    out.extend(f"Setting: {s}" for s in settings)
    out.extend(f"Load: {l}" for l in loads)
    print("\n".join(out))


if __name__ == "__main__":
    main()
