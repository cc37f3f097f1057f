#!/usr/bin/env bash
# End-to-end figures of a database build beside the peer analysers installed from Debian
# packages (webalizer, goaccess), all on the same log in the same run. For each log:
# generated combined logs of the sizes given (1,000,000 and 10,000,000 lines by default)
# and the shipped real sample repeated to 1,000,000 lines (dates moving on), it runs
#   - QuorlinCL build_database with log.processing.distributed.method "one_processor",
#   - the same with "auto" (parsing threads, as many as the log and the idle processors
#     pay for),
#   - on the generated logs, "auto" with 2, 4 and 6 parsing threads (the scaling),
#   - webalizer and goaccess,
# and prints for each the wall and processor seconds (user + system, children included),
# lines per wall second and per processor second, the peak resident memory of the
# whole process tree beside the memory budget of the build (preferences.server.
# maximum_memory_usage_type and _size, worked out as the program does), the page faults
# (fresh memory first touched: a thread heap in 4 kB pages shows here), and for the
# builds the main thread's processor seconds (reading, merging, storing and the steps
# after loading: the serial path of a threaded build) and the serial fraction, those
# seconds over the wall seconds (on an idle machine). Then the ratios:
# one_processor's lines per processor second over webalizer's (the one-core figure),
# and auto's speed over one_processor's (wall).
# The update that finds nothing new follows each one_processor build. With
# QUORLIN_BASELINE naming another QuorlinCL (an earlier build), that program's
# one_processor build of the same log follows, and the ratio of the two; so does its
# auto build after this one's, with the ratios of the processor seconds, the main
# thread's and the wall.
# Last, the memory of a build of STREAMED_LINES generated lines (100,000,000 by default;
# 0 skips it), read through a command log source, so that the log is never stored: its
# peak beside the budget. The log comes in days of 1,000,000 lines. The first four are
# generator runs (seed and day each), made side by side before the build and kept as
# scratch files; every later day is one of them rewritten by bench/tools/log_day_variant
# as it streams (under a processor second and 11 MB a day, where a generator run takes
# seven seconds or more and 500 MB): its own date, and new addresses, page names, view
# ids and search phrases, a fresh set each day as a fresh generator run would draw (the
# fixed pages, agents, times, statuses and sizes as in its source day). A last day of
# fewer lines is the start of its source day. The rewriter counts in the tree's peak;
# no generator runs during the build.
#   bash bench/end_to_end_build.sh [lines ...]
#   bash bench/end_to_end_build.sh none     only the streamed build
set -euo pipefail
cd "$(dirname "$0")/.."
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000000 10000000)
only_streamed=false
if [ "${sizes[*]}" = none ]; then
  only_streamed=true
  sizes=()
fi
lines=0
source bench/quorlin_log_setup.sh
measure=bench/measure_tree.py

# The memory budget of a build, in MiB, as the program works it out from the
# preferences of the data directory given and the machine's memory.
budget_mib() {
  python3 - "$1/preferences.cfg" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
def pref(name, default):
    m = re.search(name + r'\s*=\s*"([^"]*)"', text)
    return m.group(1) if m else default
kind = pref("maximum_memory_usage_type", "auto_shared")
physical = int(open("/proc/meminfo").read().split("MemTotal:")[1].split()[0]) * 1024
mib = 1 << 20
if kind == "custom":
    size = pref("maximum_memory_usage_size", "1G").strip()
    m = re.match(r"([0-9.]+)\s*([KMGT]?)", size.upper())
    budget = float(m.group(1)) * {"": 1024, "K": 1024, "M": mib, "G": 1 << 30, "T": 1 << 40}[m.group(2)]
elif kind == "auto_dedicated":
    budget = max(physical - 512 * mib if physical > 768 * mib else 256 * mib, 256 * mib)
else:
    budget = max((physical - 512 * mib) / 4 if physical > 512 * mib else 256 * mib, 256 * mib)
print(f"{budget / mib:.0f} {kind}")
PY
}

# measure <name> <lines> <command...>: one row of the table, its figures kept in $last_*.
measure() {
  local name=$1 n=$2
  shift 2
  read -r last_wall last_cpu last_kib last_main last_faults < <(python3 "$measure" "$work/out.txt" "$@")
  awk -v name="$name" -v w="$last_wall" -v c="$last_cpu" -v kb="$last_kib" -v n="$n" -v m="$last_main" -v f="$last_faults" \
    -v quorlin="$([[ $name == QuorlinCL* ]] && echo 1 || echo 0)" -v budget="$budget" 'BEGIN {
      printf "  %-26s %9.2f %9.2f %12.0f %12.0f %9.1f %9d", name, w, c, n / w, (c > 0 ? n / c : 0), kb / 1024, f
      if (quorlin) printf "  %-6s %9.2f %9.2f", (kb / 1024 <= budget ? "within" : "OVER"), m, m / w
      printf "\n"
    }'
}
header() {
  printf "  %-26s %9s %9s %12s %12s %9s %9s  %-6s %9s %9s\n" "program" "wall s" "cpu s" "lines/s" "lines/cpu-s" \
    "peak MiB" "faults" "budget" "main cpu" "main/wall"
}

# variant <profile> <method>: the bench profile with its own name and distributed method.
# A third argument sets the number of parsing threads.
variant() {
  local method="method = \"$2\""
  [ $# -lt 3 ] || method="$method\n        number_of_servers = \"$3\""
  sed -e "s/^bench = {/$1 = {/" -e "s/method = \"auto\"/$method/" \
    "$work/data/profiles/bench.cfg" > "$work/data/profiles/$1.cfg"
}

run_log() {  # <log file> <lines> <title> [thread counts for the scaling]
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
  local one_wall=$last_wall one_cpu=$last_cpu base_cpu=0
  if [ -n "${QUORLIN_BASELINE:-}" ]; then
    variant base one_processor
    measure "baseline one_processor" "$n" "$QUORLIN_BASELINE" -laid "$work/data" -p base -a bd
    base_cpu=$last_cpu
    rm -rf "$work/data/Databases/base"
  fi
  read -r s c kb m f < <(python3 "$measure" "$work/out.txt" "$program" -laid "$work/data" -p one -a ud)
  measure "QuorlinCL auto" "$n" "$program" -laid "$work/data" -p auto -a bd
  local auto_wall=$last_wall auto_cpu=$last_cpu auto_main=$last_main auto_faults=$last_faults
  if [ -n "${QUORLIN_BASELINE:-}" ]; then
    variant bauto auto
    measure "baseline auto" "$n" "$QUORLIN_BASELINE" -laid "$work/data" -p bauto -a bd
    awk -v c="$auto_cpu" -v bc="$last_cpu" -v m="$auto_main" -v bm="$last_main" -v w="$auto_wall" -v bw="$last_wall" \
      -v f="$auto_faults" -v bf="$last_faults" 'BEGIN {
      printf "    auto / the baseline program'"'"'s auto: %.2fx the cpu seconds, %.2fx the main thread'"'"'s, %.2fx the wall, %.2fx the page faults\n", c / bc, m / bm, w / bw, f / bf
    }'
    rm -rf "$work/data/Databases/bauto"
  fi
  for threads in ${4:-}; do
    variant "auto$threads" auto "$threads"
    measure "QuorlinCL auto, $threads threads" "$n" "$program" -laid "$work/data" -p "auto$threads" -a bd
    awk -v ow="$one_wall" -v w="$last_wall" 'BEGIN { printf "    %.2fx one_processor'"'"'s lines per wall second\n", ow / w }'
    rm -rf "$work/data/Databases/auto$threads"
  done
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
  awk -v ow="$one_wall" -v oc="$one_cpu" -v aw="$auto_wall" -v ac="$auto_cpu" -v wc="$web_cpu" -v bc="$base_cpu" 'BEGIN {
    if (wc > 0) printf "  one_processor lines per cpu-s / webalizer lines per cpu-s: %.2f\n", wc / oc
    if (bc > 0) printf "  one_processor lines per cpu-s / the baseline program'"'"'s: %.2f\n", bc / oc
    printf "  auto / one_processor: %.2fx the lines per wall second, %.2fx the cpu seconds\n", ow / aw, ac / oc
  }'
}

echo "machine: $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"
read -r budget budget_kind < <(budget_mib VedIvuzidarInfo)
echo "memory budget of a build: $budget MiB (preferences.server.maximum_memory_usage_type $budget_kind)"
for n in ${sizes[@]+"${sizes[@]}"}; do
  python3 "$generator" -n "$n" -o "$work/generated.log"
  run_log "$work/generated.log" "$n" "generated combined log" "2 4 6"
  rm -f "$work/generated.log"
  rm -rf "$work/data"
done
# The real sample (10,000 lines over four days), repeated to 1,000,000 lines, each copy a
# week after the one before: time goes forward through the log as in a real one (webalizer
# ignores lines older than those it has seen, most of a plain repetition).
sample=samples/logs/elastic_apache_logs_2015.log
$only_streamed || python3 - "$sample" 100 > "$work/sample.log" <<'PY'
import datetime, re, sys
stamp = re.compile(rb"\[(\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d)")
lines = []
for line in open(sys.argv[1], "rb"):
    m = stamp.search(line)
    when = datetime.datetime.strptime(m.group(1).decode(), "%d/%b/%Y:%H:%M:%S") if m else None
    lines.append((line, m, when))
out = sys.stdout.buffer
for copy in range(int(sys.argv[2])):
    shift = datetime.timedelta(days=7 * copy)
    for line, m, when in lines:
        if m is None or copy == 0:
            out.write(line)
            continue
        text = (when + shift).strftime("%d/%b/%Y:%H:%M:%S").encode()
        out.write(line[:m.start(1)] + text + line[m.end(1):])
PY
if ! $only_streamed; then
  run_log "$work/sample.log" "$(wc -l < "$work/sample.log")" "real sample, repeated"
  rm -f "$work/sample.log"
  rm -rf "$work/data"
fi

# The streamed build: the profile is made from a small sample of the generator's log,
# then reads the whole log from the command that streams the days.
streamed=${STREAMED_LINES:-100000000}
if [ "$streamed" -gt 0 ]; then
  echo
  echo "== generated combined log streamed day by day: $streamed lines"
  cp -r VedIvuzidarInfo "$work/data"
  python3 "$generator" -n 10000 -o "$work/head.log"
  "$program" -laid "$work/data" -a create_profile -log "$work/head.log" -name bench > "$work/out.txt" 2>&1
  days=$(( (streamed + 999999) / 1000000 ))
  sources=$(( days < 4 ? days : 4 ))
  pids=()
  for day in $(seq 0 $(( sources - 1 ))); do
    python3 "$generator" -n $(( streamed - day * 1000000 < 1000000 ? streamed - day * 1000000 : 1000000 )) \
      --seed $(( day + 1 )) --days 1 --start "$(date -u -d "2025-01-01 + $day days" +%F)" -o "$work/day$day.log" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  cat > "$work/stream.sh" <<STREAM
set -e
for day in \$(seq 0 $(( days - 1 ))); do
  if [ \$day -lt $sources ]; then
    cat $work/day\$day.log
  else
    $day_variant $work/day\$(( day % $sources )).log \$day \$(LC_ALL=C date -u -d "2025-01-01 + \$day days" +%d/%b/%Y) \\
      \$(( $streamed - day * 1000000 < 1000000 ? $streamed - day * 1000000 : 1000000 ))
  fi
done
STREAM
  command="sh $work/stream.sh"
  python3 - "$work/data/profiles/bench.cfg" "$command" <<'PY'
import re, sys
path, command = sys.argv[1], sys.argv[2]
text = open(path).read()
text = re.sub(r'type = "local"\n(\s*)pathname = "[^"]*"', lambda m: 'type = "command"\n' + m.group(1) + 'command = "' + command + '"', text, count=1)
open(path, "w").write(text)
PY
  header
  measure "QuorlinCL auto (streamed)" "$streamed" "$program" -laid "$work/data" -p bench -a bd
  # The build's own count: every streamed line read.
  echo "  $({ grep -o "[0-9]* lines processed, [0-9]* log entries accepted" "$work/out.txt" || echo "no line count"; } | tail -1)"
  # A thread that keeps its temporary strings past a hundred pools of them says so; a
  # healthy build does not, however long its log.
  pools=$({ grep -o "WE NOW HAVE [0-9]* TEMP STRING POOLS" "$work/out.txt" || true; } | tail -1 | tr -dc 0-9)
  echo "  temporary string pools warned of: ${pools:-none} (healthy: none)"
  rm -rf "$work/data" "$work"/day*.log
fi
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
