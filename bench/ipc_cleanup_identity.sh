#!/bin/bash
# The IPC clean-up's decisions beside a baseline program's: a folder of many short runs'
# files given mixed ages (seconds to forty days), some odd names, and 150 tasks whose
# locks a helper holds, is cleaned pass after pass by both programs; the files left
# after each pass must be the same.
#   bench/ipc_cleanup_identity.sh RUNS DATADIR_TEMPLATE BASELINE PROGRAM [PASSES]
set -euo pipefail
runs=$1 template=$2 baseline=$3 program=$4 passes=${5:-20}
work=$(mktemp -d /tmp/ipc-identity.XXXXXX)
holders=()
trap 'for h in "${holders[@]}"; do kill "$h" 2>/dev/null || true; done; rm -rf "$work"' EXIT
name=$(basename "$template")
mkdir "$work/fill" && cp "$baseline" "$work/fill/prog" && cp -r "$template" "$work/fill/$name"
rm -f "$work/fill/$name/IPC/"*
(cd "$work/fill" && for _ in $(seq "$runs"); do ./prog -a lr >/dev/null 2>&1 || true; done)
python3 - "$work/fill/$name/IPC" <<'PY'
import os, random, sys, time
random.seed(7)
d = sys.argv[1]
now = time.time()
for n, a in [("Task-77-Foo-Lock", 10), ("Task-78-XLock", 120), ("HTTPRequest-1", 2 * 86400), ("HTTPRequest-2", 700),
             ("Other", 700), ("Task--Lock", 700), ("Task-9-Result", 700), ("Task-9-Request", 5), ("Task-9-Lock", 90)]:
    open(os.path.join(d, n), "w").write("x")
ages = [5, 30, 90, 300, 700, 5000, 2 * 86400, 40 * 86400]
for n in sorted(os.listdir(d)):
    a = random.choice(ages)
    os.utime(os.path.join(d, n), (now - a, now - a))
PY
rm -f "$work/fill/$name/IPC/LastCleanup"
ls "$work/fill/$name/IPC" | grep -E '^Task-[0-9]+-Lock$' > "$work/locks"
head -150 "$work/locks" > "$work/held"
for side in base new; do
  mkdir "$work/$side" && cp -r "$template" "$work/$side/$name"
  rm -rf "$work/$side/$name/IPC" && cp -a "$work/fill/$name/IPC" "$work/$side/$name/IPC"
  [ $side = base ] && cp "$baseline" "$work/$side/prog" || cp "$program" "$work/$side/prog"
  python3 -c '
import fcntl, os, sys, time
fds = []
for line in open(sys.argv[1]):
    fd = os.open(os.path.join(sys.argv[2], line.strip()), os.O_RDWR)
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    fds.append(fd)
open(sys.argv[3], "w").write(str(len(fds)))
time.sleep(600)
' "$work/held" "$work/$side/$name/IPC" "$work/$side.ready" &
  holders+=($!)
  while [ ! -s "$work/$side.ready" ]; do sleep 0.2; done
done
differ=0
for pass in $(seq "$passes"); do
  for side in base new; do
    rm -f "$work/$side/$name/IPC/LastCleanup"
    (cd "$work/$side" && ./prog -a lp >/dev/null 2>&1 || true)
    # Each pass's own master lock names its process: left out.
    ls "$work/$side/$name/IPC" | grep -v -E '^(LastCleanup|MasterProcessLock\.[0-9]+)$' > "$work/$side.left"
  done
  d=$(diff "$work/base.left" "$work/new.left" | grep -c '^[<>]' || true)
  echo "pass $pass: left $(wc -l < "$work/base.left") (baseline) $(wc -l < "$work/new.left") (this), differing $d"
  [ "$d" = 0 ] || differ=1
done
lost=0
while read -r lock; do
  stem=${lock%Lock}
  [ "$(grep -c "^$stem" "$work/new.left" || true)" = "$(ls "$work/fill/$name/IPC" | grep -c "^$stem" || true)" ] || lost=$((lost + 1))
done < "$work/held"
echo "running tasks that lost files: $lost"
[ $differ = 0 ] && [ $lost = 0 ]
