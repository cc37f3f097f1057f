#!/usr/bin/env bash
# A small build and the updates, beside their baselines measured in the same run.
#  1. The first 3,456 lines of the shipped sample log: QuorlinCL build_database
#     (one_processor and the default auto) beside webalizer on the same file: median
#     wall and processor seconds (user + system) of several runs, and the build's
#     wall over webalizer's. With strace installed, one more build counts its fsync,
#     fdatasync, syncfs, rename and open calls.
#  2. Updates on a generated combined log (100,000 lines by default): the update that
#     finds nothing new beside list_reports (the program's start-up cost), and an
#     update that adds 10 % new lines, its processor seconds per new line over the
#     build's per line (each update starts from a copy of the same built database; the
#     build, like the updates, is the median of the runs).
# Runs are pinned to the processors in QUORLIN_BENCH_CPUS (2-7 by default). With
# QUORLIN_BASELINE_PROGRAM naming another QuorlinCL (the main branch's release build, say)
# and QUORLIN_BASELINE_DATA its shipped data folder (this tree's by default), its small
# builds, system calls and updates are measured beside this tree's in the same run.
#   bash bench/small_build_bench.sh [update log lines] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
update_lines=${1:-100000}
runs=${2:-5}
lines=0
source bench/quorlin_log_setup.sh
cpus=${QUORLIN_BENCH_CPUS:-2-7}

# timed <command...>: runs it pinned, its output in $work/out.txt; prints "<wall> <cpu>".
# The processor time is the command's user + system time (with its own children), to the
# microsecond: time(1) counts in hundredths, too coarse for an update of a few thousand
# lines. $work/io.txt gets the bytes it read and wrote through system calls (page cache
# included) and on to the disk: a child's counters join its parent's when it is waited
# for, so the difference of this process's own counters is the command's.
timed() {
  python3 -c '
import os, sys, time
def io():
    with open("/proc/self/io") as f:
        return dict((k, int(v)) for k, v in (line.split(":") for line in f))
before = io()
start = time.monotonic()
pid = os.fork()
if pid == 0:
    out = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.dup2(out, 1)
    os.dup2(out, 2)
    try:
        os.execvp(sys.argv[2], sys.argv[2:])
    finally:
        os._exit(127)
_, status, used = os.wait4(pid, 0)
after = io()
mb = lambda key: (after[key] - before[key]) / 1e6
with open(sys.argv[1] + ".io", "w") as f:
    f.write("%.1f MB read, %.1f MB written (%.1f MB, %.1f MB of them to and from the disk)\n"
            % (mb("rchar"), mb("wchar"), mb("read_bytes"), mb("write_bytes")))
print("%.3f %.4f" % (time.monotonic() - start, used.ru_utime + used.ru_stime))
sys.exit(os.waitstatus_to_exitcode(status))' "$work/out.txt" taskset -c "$cpus" "$@" > "$work/time.txt" ||
    { cat "$work/out.txt" >&2; return 1; }
  cat "$work/time.txt"
}
# median <numbers...>
median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
# repeat <prepare command> <command...>: the median wall and cpu of $runs runs, each after
# the (untimed) prepare command; prints "<wall> <cpu>".
repeat() {
  local prepare=$1 walls=() cpus_used=()
  shift
  for _ in $(seq 1 "$runs"); do
    eval "$prepare"
    read -r w c < <(timed "$@")
    walls+=("$w")
    cpus_used+=("$c")
  done
  echo "$(median "${walls[@]}") $(median "${cpus_used[@]}")"
}
row() { printf '  %-52s %8.3f s wall %8.4f s cpu\n' "$1" "$2" "$3"; }
q() { "$program" -laid "$work/data" "$@" > "$work/out.txt" 2>&1 || { cat "$work/out.txt" >&2; return 1; }; }

echo "machine: $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg); runs pinned to $cpus, medians of $runs"
small=$work/small.log
head -n 3456 samples/logs/elastic_apache_logs_2015.log > "$small"
q -a create_profile -log "$small" -name small
sed -e 's/^small = {/smallone = {/' -e 's/method = "auto"/method = "one_processor"/' \
  "$work/data/profiles/small.cfg" > "$work/data/profiles/smallone.cfg"
echo
echo "== build of $(wc -l < "$small") lines ($(stat -c %s "$small") bytes)"
web_wall=0
if command -v webalizer > /dev/null; then
  read -r web_wall web_cpu < <(repeat 'rm -rf "$work/webalizer"; mkdir -p "$work/webalizer"' \
    webalizer -Q -p -o "$work/webalizer" -F clf "$small")
  row "webalizer (baseline)" "$web_wall" "$web_cpu"
else
  echo "  webalizer: not installed (apt-get install webalizer)"
fi
baseline=${QUORLIN_BASELINE_PROGRAM:-}
# small_builds <label> <program>: its one_processor and auto builds, their wall over
# webalizer's and, with strace installed, the system calls of one more build.
small_builds() {
  local label=$1 binary=$2 one_wall one_cpu auto_wall auto_cpu
  read -r one_wall one_cpu < <(repeat : "$binary" -laid "$work/data" -p smallone -a bd)
  row "$label build_database, one_processor" "$one_wall" "$one_cpu"
  read -r auto_wall auto_cpu < <(repeat : "$binary" -laid "$work/data" -p small -a bd)
  row "$label build_database, auto" "$auto_wall" "$auto_cpu"
  awk -v w="$web_wall" -v wc="${web_cpu:-0}" -v o="$one_wall" -v a="$auto_wall" -v oc="$one_cpu" 'BEGIN {
    if (w > 0) printf "  build wall / webalizer wall: one_processor %.1fx, auto %.1fx\n", o / w, a / w
    if (wc > 0) printf "  build cpu / webalizer cpu: one_processor %.1fx\n", oc / wc }'
  if command -v strace > /dev/null; then
    strace -f -c -o "$work/strace.txt" "$binary" -laid "$work/data" -p smallone -a bd > "$work/out.txt" 2>&1
    awk '$4 ~ /^[0-9]+$/ { n[$NF] = $4 }
         END { printf "  system calls of one build: %d in all; %d fsync, %d fdatasync, %d syncfs, %d rename, %d open, %d unlink, %d mkdir, %d stat\n",
               n["total"], n["fsync"], n["fdatasync"], n["syncfs"], n["rename"] + n["renameat2"], n["openat"],
               n["unlink"] + n["unlinkat"] + n["rmdir"], n["mkdir"], n["newfstatat"] + n["stat"] + n["lstat"] }' "$work/strace.txt"
  fi
}
if [ -n "$baseline" ]; then
  echo "  baseline: $baseline"
  small_builds "baseline" "$baseline"
fi
small_builds "QuorlinCL" "$program"

echo
echo "== updates on a generated combined log of $update_lines lines"
python3 "$generator" -n "$((update_lines + update_lines / 10))" -o "$work/all.log"
new=$((update_lines / 10))
# updates <QuorlinCL> <shipped data folder> <label>: the build, the update with nothing
# new and the one that adds 10 %, each update from a copy of the same built database.
updates() {
  local program=$1 data=$work/data-$3 label=$3
  rm -rf "$data"
  cp -r "$2" "$data"
  head -n "$update_lines" "$work/all.log" > "$work/access.log"
  "$program" -laid "$data" -a create_profile -log "$work/access.log" -name upd > "$work/out.txt" 2>&1 ||
    { cat "$work/out.txt" >&2; return 1; }
  sed -i 's/method = "auto"/method = "one_processor"/' "$data/profiles/upd.cfg"
  # The build is timed as often as the updates (each from no database): one run of a
  # third of a second moved the ratio by more than any change did on a loaded machine.
  read -r build_wall build_cpu < <(repeat "rm -rf '$data/Databases/upd'" "$program" -laid "$data" -p upd -a bd)
  row "$label: build_database, $update_lines lines" "$build_wall" "$build_cpu"
  rm -rf "$work/built"
  cp -a "$data/Databases/upd" "$work/built"
  restore="rm -rf '$data/Databases/upd'; cp -a '$work/built' '$data/Databases/upd'"
  read -r lr_wall lr_cpu < <(repeat : "$program" -laid "$data" -p upd -a lr)
  row "$label: list_reports, start-up cost (baseline)" "$lr_wall" "$lr_cpu"
  read -r none_wall none_cpu < <(repeat "$restore" "$program" -laid "$data" -p upd -a ud)
  grep -q " 0 new log entries accepted" "$work/out.txt" || { echo "the update found something new" >&2; return 1; }
  row "$label: update_database, nothing new" "$none_wall" "$none_cpu"
  cp "$work/all.log" "$work/access.log"
  read -r ten_wall ten_cpu < <(repeat "$restore" "$program" -laid "$data" -p upd -a ud)
  grep -q " $new new log entries accepted" "$work/out.txt" ||
    { echo "the update did not add $new lines:" >&2; cat "$work/out.txt" >&2; return 1; }
  row "$label: update_database, $new new lines (10 %)" "$ten_wall" "$ten_cpu"
  echo "  its input and output (last run): $(cat "$work/out.txt.io")"
  awk -v bc="$build_cpu" -v bl="$update_lines" -v uc="$ten_cpu" -v ul="$new" -v nw="$none_wall" -v lw="$lr_wall" 'BEGIN {
    printf "  update per new line / build per line (cpu): %.2fx (%.1f us against %.1f us)\n",
      (uc / ul) / (bc / bl), uc / ul * 1e6, bc / bl * 1e6
    printf "  update with nothing new over the start-up cost: %+.3f s wall\n", nw - lw
  }'
  rm -rf "$data"
}
updates "$program" VedIvuzidarInfo this
# Another QuorlinCL (main's release build, say) measured the same way in the same run.
if [ -n "$baseline" ]; then
  updates "$baseline" "${QUORLIN_BASELINE_DATA:-VedIvuzidarInfo}" baseline
fi
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
