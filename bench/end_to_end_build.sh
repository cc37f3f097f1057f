#!/usr/bin/env bash
# End-to-end figure: a generated combined log (1,000,000 lines by default) through
# QuorlinCL create_profile + build_database on one processor, and an update that finds
# nothing new, beside the peer analysers installed from Debian packages (webalizer,
# goaccess) on the same log in the same run: lines per second and peak memory of each.
#   bash bench/end_to_end_build.sh [lines]
set -euo pipefail
cd "$(dirname "$0")/.."
lines=${1:-1000000}
source bench/quorlin_log_setup.sh

# Runs a command under /usr/bin/time -v; prints "<seconds> <peak KiB>".
measure() {
  /usr/bin/time -v "$@" > "$work/out.txt" 2> "$work/time.txt" || { cat "$work/out.txt" "$work/time.txt" >&2; return 1; }
  local wall peak
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/time.txt" |
         awk -F: '{ if (NF == 3) print $1*3600 + $2*60 + $3; else print $1*60 + $2 }')
  peak=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  echo "$wall $peak"
}
report() {  # name seconds peak
  awk -v name="$1" -v s="$2" -v kb="$3" -v n="$lines" \
    'BEGIN { printf "%-34s %10.2f s %12.0f lines/s %8.1f MiB peak\n", name, s, (s > 0 ? n / s : 0), kb / 1024 }'
}

echo "log: $lines lines, $(stat -c %s "$work/access.log") bytes"
read -r s kb < <(measure taskset -c 0 "$program" -laid "$work/data" -a create_profile -log "$work/access.log" -name bench)
report "QuorlinCL create_profile" "$s" "$kb"
read -r s kb < <(measure taskset -c 0 "$program" -laid "$work/data" -p bench -a bd)
report "QuorlinCL build_database" "$s" "$kb"
read -r s kb < <(measure taskset -c 0 "$program" -laid "$work/data" -p bench -a ud)
echo "QuorlinCL update_database, nothing new: $s s, $(awk -v k="$kb" 'BEGIN{printf "%.1f", k/1024}') MiB peak"
if command -v webalizer > /dev/null; then
  mkdir -p "$work/webalizer"
  read -r s kb < <(measure taskset -c 0 webalizer -Q -p -o "$work/webalizer" -F clf "$work/access.log")
  report "webalizer (baseline)" "$s" "$kb"
else
  echo "webalizer: not installed (apt-get install webalizer)"
fi
if command -v goaccess > /dev/null; then
  read -r s kb < <(measure taskset -c 0 goaccess "$work/access.log" --log-format=COMBINED -o "$work/report.html")
  report "goaccess (baseline)" "$s" "$kb"
else
  echo "goaccess: not installed (apt-get install goaccess)"
fi
