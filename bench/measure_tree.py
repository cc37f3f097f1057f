#!/usr/bin/env python3
"""Runs a command and prints "<wall s> <cpu s> <peak KiB>": its wall time, the processor
time (user + system) of it and every child it waited for, and the peak of the resident
memory of its whole process tree (all its processes added up, sampled every 10 ms), so
that parsing servers count with their master. Its output goes to the file given.
   measure_tree.py <output file> <command> [arguments...]"""
import os
import sys
import time


def tree_rss_kib(root):
    """The resident memory of root and its descendants, in KiB."""
    children = {}
    rss = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
        except OSError:
            continue
        pid = int(name)
        children.setdefault(int(fields[1]), []).append(pid)
        rss[pid] = int(fields[21]) * os.sysconf("SC_PAGE_SIZE") // 1024
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        total += rss.get(pid, 0)
        todo.extend(children.get(pid, []))
    return total


def main():
    output, command = sys.argv[1], sys.argv[2:]
    start = time.monotonic()
    with open(output, "wb") as out:
        pid = os.fork()
        if pid == 0:
            os.dup2(out.fileno(), 1)
            os.dup2(out.fileno(), 2)
            os.execvp(command[0], command)
    peak = 0
    while True:
        done, status, usage = os.wait4(pid, os.WNOHANG)
        if done == pid:
            break
        peak = max(peak, tree_rss_kib(pid))
        time.sleep(0.01)
    wall = time.monotonic() - start
    peak = max(peak, usage.ru_maxrss)
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        sys.stderr.write(open(output, errors="replace").read()[-4000:])
        sys.exit(f"{command[0]} failed")
    print(f"{wall:.3f} {usage.ru_utime + usage.ru_stime:.3f} {peak}")


main()
