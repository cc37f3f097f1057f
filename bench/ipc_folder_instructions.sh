#!/usr/bin/env bash
# Instructions (counted by callgrind) of one report run (generate_report_files, the
# top-100 pages table, on the database of a generated combined log of 20,000 lines by
# default) with the IPC folder as a fresh data directory has it, and with the files that
# [old_runs] earlier report runs (500 by default) leave there until the clean-up takes
# them: their tasks' files and their master locks, under process ids that no longer run.
# The clean-up's once-a-minute pass is not counted (LastCleanup is fresh for both): what
# grows is what every run pays for every file in the folder. With
# QUORLIN_BASELINE_PROGRAM set to another build of QuorlinCL, both are counted with it too,
# on the same folders.
#   bash bench/ipc_folder_instructions.sh [lines] [old_runs]
set -euo pipefail
cd "$(dirname "$0")/.."
lines=${1:-20000}
old_runs=${2:-500}
runs=1
command -v valgrind > /dev/null || { echo "valgrind is not installed (apt-get install valgrind)"; exit 0; }
source bench/quorlin_log_setup.sh
source bench/report_bench_support.sh

build_table_report_profile top_pages pages page 100
run -p bench -a grf -rn top_pages -od "$work/out"
cp -a "$work/data" "$work/empty"

# The files of one report run, copied under the ids of old_runs ended processes.
ipc="$work/data/IPC"
before=$(ls "$ipc")
run -p bench -a grf -rn top_pages -od "$work/out"
pid=$(comm -13 <(echo "$before" | sort) <(ls "$ipc" | sort) | sed -n 's/^MasterProcessLock\.//p')
[ -n "$pid" ] || { echo "the report run left no master lock" >&2; exit 1; }
cp -a "$work/data" "$work/full"
for i in $(seq 1 "$old_runs"); do
  old=$((3000000 + i))
  for file in "$ipc"/Task-"$pid"-* "$ipc/MasterProcessLock.$pid"; do
    name=$(basename "$file")
    cp -p "$file" "$work/full/IPC/${name/$pid/$old}"
  done
done
echo "one run's files: $(ls "$ipc" | grep -c -e "^Task-$pid-" -e "^MasterProcessLock.$pid\$")"

# Prints the instructions of the program's report run on a copy of the data directory.
instructions() {
  rm -rf "$work/run"
  cp -a "$2" "$work/run"
  touch "$work/run/IPC/LastCleanup"
  valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$1" -laid "$work/run" -p bench -a grf \
    -rn top_pages -od "$work/out" > "$work/out.txt" 2>&1 || { cat "$work/out.txt" >&2; return 1; }
  rm -f "$work/callgrind.out"
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/out.txt"
}

report() {
  local empty full
  empty=$(instructions "$2" "$work/empty")
  full=$(instructions "$2" "$work/full")
  awk -v n="$1" -v e="$empty" -v f="$full" -v r="$old_runs" \
    'BEGIN { printf "%s: %d instructions with a fresh IPC folder, %d with %d old runs'"'"' files (%+d, %+.0f per old run)\n", n, e, f, r, f - e, (f - e) / r }'
}
report "this program" "$program"
baseline_program=${QUORLIN_BASELINE_PROGRAM:-}
if [ -n "$baseline_program" ]; then report "baseline ($baseline_program)" "$baseline_program"; fi
