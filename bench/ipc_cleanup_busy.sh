#!/bin/bash
# The IPC clean-up on a busy server's folder: fills a data directory's IPC folder with
# the files that many short runs leave (each run a real process of the program), puts
# them in one of two states, and counts the system calls (strace -c) and instructions
# (callgrind) of the one run whose exit pass cleans the folder, for each program given.
#   bench/ipc_cleanup_busy.sh RUNS DATADIR_TEMPLATE PROGRAM...
# Each program runs from a copy beside a copy of the data directory (found there by its
# name, as an installed program finds it).
# States: "ended" (ended tasks whose locks an earlier pass took, files two minutes old:
# all kept), "recent" (ended tasks a few seconds old, locks and all: all kept) and
# "running" (every task's lock held by a helper process, files two minutes old).
set -euo pipefail
runs=$1 template=$2
shift 2
work=$(mktemp -d /tmp/ipc-busy.XXXXXX)
trap 'rm -rf "$work"' EXIT
name=$(basename "$template")
mkdir "$work/fill" && cp "$1" "$work/fill/prog" && cp -r "$template" "$work/fill/$name"
rm -f "$work/fill/$name/IPC/"*
# A report list without a profile: a short run that ends in an error before its exit
# pass, leaving its task's files as every run does.
(cd "$work/fill" && for _ in $(seq "$runs"); do ./prog -a lr >/dev/null 2>&1 || true; done)
ln -s "$work/fill/$name" "$work/data"
rm -f "$work/data/IPC/LastCleanup"
cp -a "$work/data/IPC" "$work/recent"
touch -d '-5 seconds' "$work/recent/"*
cp -a "$work/data/IPC" "$work/ended"
rm -f "$work/ended/"Task-*-Lock
touch -d '-120 seconds' "$work/ended/"*
cp -a "$work/recent" "$work/running"
touch -d '-120 seconds' "$work/running/"*
echo "files: recent $(ls "$work/recent" | wc -l), ended $(ls "$work/ended" | wc -l)"
# Holds every task lock of a folder (fcntl, as tasks hold them) until killed.
hold() {
  python3 -c '
import fcntl, glob, os, sys, time
fds = []
for p in glob.glob(sys.argv[1] + "/Task-*-Lock"):
    fd = os.open(p, os.O_RDWR)
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    fds.append(fd)
open(sys.argv[2], "w").write(str(len(fds)))
time.sleep(600)
' "$1" "$2" &
  holder=$!
  while [ ! -s "$2" ]; do sleep 0.2; done
}
for state in ended recent running; do
  for prog in "$@"; do
    for tool in strace callgrind; do
      rm -rf "$work/run" && mkdir "$work/run" && cp "$prog" "$work/run/prog" && cp -r "$template" "$work/run/$name"
      rm -rf "$work/run/$name/IPC" && cp -a "$work/$state" "$work/run/$name/IPC"
      holder=
      if [ $state = running ]; then rm -f "$work/held"; hold "$work/run/$name/IPC" "$work/held"; fi
      cd "$work/run"
      if [ $tool = strace ]; then
        strace -f -c -o sc.txt ./prog -a lp >/dev/null 2>&1 || true
        calls=$(awk '/total/ {print $4}' sc.txt)
      else
        valgrind --tool=callgrind --callgrind-out-file=cg.out ./prog -a lp >/dev/null 2>&1 || true
        ir=$(callgrind_annotate cg.out 2>/dev/null | awk '/PROGRAM TOTALS/ {print $1}')
      fi
      cd - >/dev/null
      if [ -n "$holder" ]; then kill "$holder"; wait "$holder" 2>/dev/null || true; fi
    done
    echo "$state $prog: system calls $calls, instructions $ir, files left $(ls "$work/run/$name/IPC" | wc -l)"
  done
done
