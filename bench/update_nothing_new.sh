#!/usr/bin/env bash
# The update that finds nothing new, on one processor as in the end-to-end figure: a
# generated combined log (200,000 lines by default) is built once, then QuorlinCL
# update_database runs several times over the unchanged log. Its median wall time is
# printed beside the baseline measured in the same run: the median of list_reports on
# the same profile, which loads the program, the preferences and the profile and touches
# no database (the program's start-up cost). The difference is what the update costs.
# Beside the wall time it prints the processor time (user + system) of the same runs,
# which other work on a shared machine disturbs much less.
#   bash bench/update_nothing_new.sh [lines] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
lines=${1:-200000}
runs=${2:-9}
source bench/quorlin_log_setup.sh
run() { taskset -c 0 "$program" -laid "$work/data" "$@" > "$work/out.txt" 2>&1 || { cat "$work/out.txt" >&2; return 1; }; }

run -a create_profile -log "$work/access.log" -name bench
run -p bench -a bd
items_kib=$(du -sk "$work/data/Databases/bench/main/items" | cut -f1)

# Median wall and processor times in milliseconds of the command, run $runs times:
# prints "<wall> <cpu>".
median_ms() {
  local walls=() cpus=()
  for _ in $(seq 1 "$runs"); do
    /usr/bin/time -f "%e %U %S" -o "$work/time.txt" taskset -c 0 "$program" -laid "$work/data" "$@" \
      > "$work/out.txt" 2>&1 || { cat "$work/out.txt" >&2; return 1; }
    walls+=($(awk '{ printf "%d", $1 * 1000 }' "$work/time.txt"))
    cpus+=($(awk '{ printf "%d", ($2 + $3) * 1000 }' "$work/time.txt"))
  done
  local median='{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'
  echo "$(printf '%s\n' "${walls[@]}" | sort -n | awk "$median") $(printf '%s\n' "${cpus[@]}" | sort -n | awk "$median")"
}

read -r update update_cpu < <(median_ms -p bench -a ud)
grep -q " 0 new log entries accepted" "$work/out.txt" || { echo "the update found something new" >&2; exit 1; }
read -r baseline baseline_cpu < <(median_ms -p bench -a lr)
echo "log: $lines lines; items folder: $items_kib KiB; median of $runs runs"
printf '%-44s %6d ms wall %6d ms CPU\n' "list_reports, start-up cost (baseline)" "$baseline" "$baseline_cpu"
printf '%-44s %6d ms wall %6d ms CPU  (%+d ms wall over the baseline)\n' "update_database, nothing new" "$update" \
  "$update_cpu" "$((update - baseline))"
