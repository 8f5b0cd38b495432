#!/usr/bin/env python3
"""Process figures from /proc for a server and every process below it.

proc.py cpu PID   CPU time (user + system, in clock ticks) of PID and its descendants
proc.py rss PID   resident memory (KiB) summed over PID and its descendants
proc.py hwm PID   peak resident memory (VmHWM, KiB) of PID alone
"""
import os
import sys


def tree(root):
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(name))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return 0
    fields = stat[stat.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])  # utime, stime (all threads)


def status_kib(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def main():
    what, pid = sys.argv[1], int(sys.argv[2])
    if what == "cpu":
        print(sum(cpu_ticks(p) for p in tree(pid)))
    elif what == "rss":
        print(sum(status_kib(p, "VmRSS") for p in tree(pid)))
    elif what == "hwm":
        print(status_kib(pid, "VmHWM"))
    else:
        sys.exit(f"unknown figure {what}")


if __name__ == "__main__":
    main()
