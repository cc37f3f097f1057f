#!/usr/bin/env bash
# End-to-end figures of a database build beside the peer analysers installed from Debian
# packages (webalizer, goaccess), all on the same log in the same run. For each log:
# generated combined logs of the sizes given (1,000,000 and 10,000,000 lines by default)
# and the shipped real sample repeated to 1,000,000 lines, it runs
#   - QuorlinCL build_database with log.processing.distributed.method "one_processor",
#   - the same with "auto" (parsing threads, as many as the log and the idle processors
#     pay for),
#   - webalizer and goaccess,
# and prints for each the wall and processor seconds (user + system, children included),
# lines per wall second and per processor second, and the peak resident memory of the
# whole process tree; then the ratios: one_processor's lines per processor second over
# webalizer's (the one-core figure), and auto's speed over one_processor's (wall).
# The update that finds nothing new follows each one_processor build.
#   bash bench/end_to_end_build.sh [lines ...]
set -euo pipefail
cd "$(dirname "$0")/.."
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000000 10000000)
lines=0
source bench/quorlin_log_setup.sh
measure=bench/measure_tree.py

# measure <name> <lines> <command...>: one row of the table, its figures kept in $last_*.
measure() {
  local name=$1 n=$2
  shift 2
  read -r last_wall last_cpu last_kib < <(python3 "$measure" "$work/out.txt" "$@")
  awk -v name="$name" -v w="$last_wall" -v c="$last_cpu" -v kb="$last_kib" -v n="$n" \
    'BEGIN { printf "  %-26s %9.2f %9.2f %12.0f %12.0f %9.1f\n", name, w, c, n / w, (c > 0 ? n / c : 0), kb / 1024 }'
}
header() {
  printf "  %-26s %9s %9s %12s %12s %9s\n" "program" "wall s" "cpu s" "lines/s" "lines/cpu-s" "peak MiB"
}

# variant <profile> <method>: the bench profile with its own name and distributed method.
variant() {
  sed -e "s/^bench = {/$1 = {/" -e "s/method = \"auto\"/method = \"$2\"/" \
    "$work/data/profiles/bench.cfg" > "$work/data/profiles/$1.cfg"
}

run_log() {  # <log file> <lines> <title>
  local log=$1 n=$2
  echo
  echo "== $3: $n lines, $(stat -c %s "$log") bytes"
  rm -rf "$work/data"
  cp -r VedIvuzidarInfo "$work/data"
  "$program" -laid "$work/data" -a create_profile -log "$log" -name bench > "$work/out.txt" 2>&1
  variant one one_processor
  variant auto auto
  header
  measure "QuorlinCL one_processor" "$n" "$program" -laid "$work/data" -p one -a bd
  local one_wall=$last_wall one_cpu=$last_cpu
  read -r s c kb < <(python3 "$measure" "$work/out.txt" "$program" -laid "$work/data" -p one -a ud)
  measure "QuorlinCL auto" "$n" "$program" -laid "$work/data" -p auto -a bd
  local auto_wall=$last_wall auto_cpu=$last_cpu
  local web_cpu=0
  if command -v webalizer > /dev/null; then
    rm -rf "$work/webalizer"
    mkdir -p "$work/webalizer"
    measure "webalizer" "$n" webalizer -Q -p -o "$work/webalizer" -F clf "$log"
    web_cpu=$last_cpu
  else
    echo "  webalizer: not installed (apt-get install webalizer)"
  fi
  if command -v goaccess > /dev/null; then
    measure "goaccess" "$n" goaccess "$log" --log-format=COMBINED -o "$work/report.html"
  else
    echo "  goaccess: not installed (apt-get install goaccess)"
  fi
  echo "  update with nothing new (one_processor): $s s wall, $c s cpu"
  awk -v ow="$one_wall" -v oc="$one_cpu" -v aw="$auto_wall" -v ac="$auto_cpu" -v wc="$web_cpu" 'BEGIN {
    if (wc > 0) printf "  one_processor lines per cpu-s / webalizer lines per cpu-s: %.2f\n", wc / oc
    printf "  auto / one_processor: %.2fx the lines per wall second, %.2fx the cpu seconds\n", ow / aw, ac / oc
  }'
}

echo "machine: $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for n in "${sizes[@]}"; do
  python3 "$generator" -n "$n" -o "$work/generated.log"
  run_log "$work/generated.log" "$n" "generated combined log"
  rm -f "$work/generated.log"
done
# The real sample (10,000 lines), repeated to 1,000,000 lines.
sample=samples/logs/elastic_apache_logs_2015.log
for _ in $(seq 1 100); do cat "$sample"; done > "$work/sample.log"
run_log "$work/sample.log" "$(wc -l < "$work/sample.log")" "real sample, repeated"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
