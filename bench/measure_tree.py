#!/usr/bin/env python3
"""Runs a command and prints "<wall s> <cpu s> <peak KiB> <main thread cpu s> <faults>": its wall
time, the processor time (user + system) of it and every child it waited for, the peak
of the resident memory of its whole process tree (all its processes added up, sampled
every 10 ms), so that parsing servers count with their master, and the processor time
of the command's main thread alone (as last sampled, at most 10 ms before it ended):
the serial path of a build whose parsers run on threads, and the page faults of it and
its children (the minor ones: fresh memory first touched, in 4 kB or 2 MB pages). Its
output goes to the file given.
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


def thread_cpu_seconds(pid):
    """The user + system time of the process's main thread, or None once it has gone."""
    try:
        with open(f"/proc/{pid}/task/{pid}/stat", "rb") as f:
            fields = f.read().rsplit(b")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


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
    main_cpu = 0.0
    while True:
        done, status, usage = os.wait4(pid, os.WNOHANG)
        if done == pid:
            break
        peak = max(peak, tree_rss_kib(pid))
        main_cpu = thread_cpu_seconds(pid) or main_cpu
        time.sleep(0.01)
    wall = time.monotonic() - start
    peak = max(peak, usage.ru_maxrss)
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        sys.stderr.write(open(output, errors="replace").read()[-4000:])
        sys.exit(f"{command[0]} failed")
    print(f"{wall:.3f} {usage.ru_utime + usage.ru_stime:.3f} {peak} {main_cpu:.3f} {usage.ru_minflt}")


main()
