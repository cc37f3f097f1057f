#!/usr/bin/env bash
# The update that adds new lines, on one processor: a generated combined log of
# lines + lines x percent / 100 lines (100,000 and 10 % by default) is cut in two, the
# first part built, the later part appended to the same file, and QuorlinCL
# update_database run over it (it reads only the appended lines). Printed: the processor
# seconds (user + system) of the build and of the update, each per line, and the ratio
# of the update's per line to the build's per line, the build being the baseline
# measured in the same run. With QUORLIN_BASELINE naming another QuorlinCL (an earlier
# build), the same build and update follow with that program, and its ratio beside.
# With QUORLIN_CALLGRIND=1 each run goes under callgrind and its instruction count is
# printed instead of processor seconds (slow: about 50x). Processor seconds are also
# printed split into user and system time per line: an update's extra cost per line can
# lie in the kernel (reading and writing back stores that the new rows reach, copying
# dictionaries, memory new to the process) rather than in instructions, which callgrind
# does not count. A further line takes each one's fixed part out (the same update run
# again, finding nothing new; a build of the first 100 lines) and gives the ratio of what
# is left per line: whether the update's extra cost per line lies in what every run does
# or in its lines.
#   bash bench/update_new_lines.sh [lines] [percent]
set -euo pipefail
cd "$(dirname "$0")/.."
first=${1:-100000}
percent=${2:-10}
later=$((first * percent / 100))
# The lines of the small build whose cost stands for a build's fixed part.
small=100
lines=0
source bench/quorlin_log_setup.sh
python3 "$generator" -n $((first + later)) -o "$work/all.log"
head -n "$first" "$work/all.log" > "$work/first.log"
tail -n "+$((first + 1))" "$work/all.log" > "$work/later.log"
rm -f "$work/all.log"

# cost <output file> <command...>: prints the processor seconds, or the instructions
# under callgrind.
cost() {
  local out=$1
  shift
  if [ "${QUORLIN_CALLGRIND:-0}" = 1 ]; then
    taskset -c 0 valgrind --tool=callgrind --callgrind-out-file="$work/cg.%p.out" "$@" > "$out" 2>&1
    local total=0
    for f in "$work"/cg.*.out; do
      total=$((total + $(awk '/^(summary|totals):/ { print $2; exit }' "$f")))
      rm -f "$f"
    done
    echo "$total"
  else
    /usr/bin/time -f "%U %S" -o "$work/time.txt" taskset -c 0 "$@" > "$out" 2>&1
    # The last line: a command that fails prints its status before the times.
    tail -n 1 "$work/time.txt" > "$work/split.txt"
    awk '{ printf "%.3f", $1 + $2 }' "$work/split.txt"
  fi
}

# run <label> <program>: builds the first part, updates with the later one.
run() {
  local label=$1 program=$2
  rm -rf "$work/data" "$work/access.log"
  cp -r VedIvuzidarInfo "$work/data"
  cp "$work/first.log" "$work/access.log"
  "$program" -laid "$work/data" -a create_profile -log "$work/access.log" -name bench > "$work/out.txt" 2>&1
  sed -i 's/method = "auto"/method = "one_processor"/' "$work/data/profiles/bench.cfg"
  local build update buildSplit="" updateSplit=""
  build=$(cost "$work/out.txt" "$program" -laid "$work/data" -p bench -a bd)
  [ -f "$work/split.txt" ] && buildSplit=$(cat "$work/split.txt")
  cat "$work/later.log" >> "$work/access.log"
  update=$(cost "$work/out.txt" "$program" -laid "$work/data" -p bench -a ud)
  [ -f "$work/split.txt" ] && updateSplit=$(cat "$work/split.txt")
  grep -q " $later new log entries accepted" "$work/out.txt" || { cat "$work/out.txt" >&2; exit 1; }
  # What each costs whatever its lines: the same update again (it finds nothing new) and a
  # build of the first $small lines, on a data directory of its own.
  local updateFixed buildFixed
  updateFixed=$(cost "$work/out.txt" "$program" -laid "$work/data" -p bench -a ud)
  rm -rf "$work/small"
  cp -r VedIvuzidarInfo "$work/small"
  head -n "$small" "$work/first.log" > "$work/small.log"
  "$program" -laid "$work/small" -a create_profile -log "$work/small.log" -name bench > "$work/out.txt" 2>&1
  sed -i 's/method = "auto"/method = "one_processor"/' "$work/small/profiles/bench.cfg"
  buildFixed=$(cost "$work/out.txt" "$program" -laid "$work/small" -p bench -a bd)
  rm -rf "$work/small" "$work/small.log"
  awk -v l="$label" -v b="$build" -v u="$update" -v nb="$first" -v nu="$later" 'BEGIN {
    printf "  %-10s build %14s (%10.3g per line)  update %14s (%10.3g per line)  update/build per line: %.2f\n",
      l, b, b / nb, u, u / nu, (u / nu) / (b / nb)
  }'
  awk -v l="$label" -v b="$build" -v u="$update" -v fb="$buildFixed" -v fu="$updateFixed" -v nb="$first" \
    -v nu="$later" -v ns="$small" 'BEGIN {
    printf "  %-10s less the fixed part (update finding nothing new %s, build of %d lines %s): update/build per line: %.2f\n",
      l, fu, ns, fb, ((u - fu) / nu) / ((b - fb) / (nb - ns))
  }'
  if [ -n "$buildSplit" ] && [ -n "$updateSplit" ]; then
    awk -v l="$label" -v bs="$buildSplit" -v us="$updateSplit" -v nb="$first" -v nu="$later" 'BEGIN {
      split(bs, b, " "); split(us, u, " ")
      printf "  %-10s per line, user / system: build %.3g / %.3g s, update %.3g / %.3g s; update/build user %.2f, system %.2f\n",
        l, b[1] / nb, b[2] / nb, u[1] / nu, u[2] / nu, (b[1] > 0 ? (u[1] / nu) / (b[1] / nb) : 0),
        (b[2] > 0 ? (u[2] / nu) / (b[2] / nb) : 0)
    }'
  fi
}

unit=$([ "${QUORLIN_CALLGRIND:-0}" = 1 ] && echo "instructions" || echo "processor seconds")
echo "build of $first lines, then an update of $later new lines ($percent %); $unit"
run "QuorlinCL" "$program"
if [ -n "${QUORLIN_BASELINE:-}" ]; then run "baseline" "$QUORLIN_BASELINE"; fi
