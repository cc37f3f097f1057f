#!/usr/bin/env bash
# Inputs per second of each fuzz target on one processor, beside the goal of 1,000 a
# second: each target runs its seed corpus (the inputs of at most 16 KB, as the test
# command runs them) and then mutations, from a fixed seed, for a fixed number of runs,
# pinned to one processor, with libFuzzer's default search options and the target's own
# (tests/fuzz/options/<target>.options, as the test command gives them). Time is the process's
# processor time (user + system; on a loaded machine the wall time also counts other
# processes' turns, so it is shown beside).
#
# The goal is judged on the steady rate: the runs after the start over the processor time
# after it. The start (loading the data directory, building the first contexts, running the
# seed corpus) costs a target ~0.35 s or more whatever the number of runs, so the whole-run
# rate of a short run measures the start more than the fuzzing. Each target therefore also
# runs with -runs=0 (start and seed corpus only: libFuzzer stops as soon as the seeds are
# run), and steady = (runs - start runs) / (processor time - start processor time), the
# same fixed seed making the two runs' first inputs the same. Both figures are printed:
# "whole in/s" (start included, as the test command's runs pay it) and "steady in/s".
# Each target runs several times and the fastest of each kind of run counts: other
# processes on the machine only ever slow a run.
#
# The baseline, measured in the same run: the DNS answer decoder, the cheapest target,
# whose figure is what the fuzzing driver and the sanitizers cost per input on this
# machine now; each target's share of it (steady) shows how much of its time is its own work.
#
#   bash bench/fuzz_throughput.sh [runs per target, default 5000] [processor, default 7] [targets...]
#
# REPEATS=<n> sets the runs of each target (default 3).
#
# The fuzzing tree must be built first (build-fuzz, as scripts/test.sh builds it; another
# with FUZZ_BUILD=<folder>).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5000}
cpu=${2:-7}
shift $(($# > 2 ? 2 : $#))
build=${FUZZ_BUILD:-build-fuzz}
goal=1000
baseline=dns_answer
repeats=${REPEATS:-3}

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for binary in "$build"/tests/fuzz/fuzz_*; do
    [ -x "$binary" ] && targets+=("$(basename "$binary" | sed 's/^fuzz_//')")
  done
fi
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets under $build/tests/fuzz (build the fuzzing tree first)" >&2; exit 1; }
# The baseline runs first, whether asked for or not.
ordered=("$baseline")
for target in "${targets[@]}"; do [ "$target" = "$baseline" ] || ordered+=("$target"); done

work=$(mktemp -d "${TMPDIR:-/tmp}/quorlin-fuzz-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
TIMEFORMAT='%R %U %S'

printf '%-22s %7s %8s %8s %10s %8s %11s %9s %9s\n' target runs wall_s cpu_s "whole in/s" start_s "steady in/s" "of goal" "of base"
base_rate=
below=0
# One run of the target; sets done_runs, wall, user and system.
run_once() {
  local binary=$1 target=$2 count=$3
  rm -rf "$work/seeds" "$work/new"
  mkdir -p "$work/seeds" "$work/new"
  find "tests/fuzz/corpus/$target" -type f -size -16385c -exec cp {} "$work/seeds/" \;
  { time taskset -c "$cpu" "$binary" "${args[@]}" "-runs=$count" "$work/new" "$work/seeds" > "$work/log" 2>&1; } 2> "$work/time" ||
    { tail -20 "$work/log" >&2; echo "fuzz_$target failed" >&2; exit 1; }
  done_runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$work/log")
  [ -n "$done_runs" ] && [ "$done_runs" -ge "$count" ] || { tail -5 "$work/log" >&2; echo "fuzz_$target did not run $count inputs" >&2; exit 1; }
  read -r wall user system < "$work/time"
}
faster() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(b == "" || a < b) }'; }
for target in "${ordered[@]}"; do
  binary=$build/tests/fuzz/fuzz_$target
  [ -x "$binary" ] || { echo "no target $binary" >&2; exit 1; }
  args=(-seed=1 -timeout=60 -rss_limit_mb=2560 -detect_leaks=0 "-artifact_prefix=$work/")
  [ -f "tests/fuzz/dict/$target.dict" ] && args+=("-dict=tests/fuzz/dict/$target.dict")
  # The target's own libFuzzer options, as the test command runs it.
  if [ -f "tests/fuzz/options/$target.options" ]; then
    while read -r option; do args+=("$option"); done < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "tests/fuzz/options/$target.options")
  fi
  best_cpu= best_start=
  for ((attempt = 0; attempt < repeats; attempt++)); do
    run_once "$binary" "$target" 0
    cpu_s=$(awk -v u="$user" -v s="$system" 'BEGIN { print u + s }')
    if faster "$cpu_s" "$best_start"; then best_start=$cpu_s start_runs=$done_runs; fi
    run_once "$binary" "$target" "$runs"
    cpu_s=$(awk -v u="$user" -v s="$system" 'BEGIN { print u + s }')
    if faster "$cpu_s" "$best_cpu"; then best_cpu=$cpu_s best_wall=$wall whole_runs=$done_runs; fi
  done
  rate=$(awk -v n="$whole_runs" -v m="$start_runs" -v c="$best_cpu" -v s="$best_start" \
    'BEGIN { printf "%.0f", (c > s ? (n - m) / (c - s) : 0) }')
  [ -n "$base_rate" ] || base_rate=$rate
  [ "$rate" -ge "$goal" ] || below=$((below + 1))
  awk -v t="fuzz_$target" -v n="$whole_runs" -v w="$best_wall" -v c="$best_cpu" -v s="$best_start" -v r="$rate" -v g="$goal" -v b="$base_rate" \
    'BEGIN { printf "%-22s %7d %8.2f %8.2f %10.0f %8.2f %11d %8.2fx %8.2fx\n", t, n, w, c, n / c, s, r, r / g, (b > 0 ? r / b : 0) }'
done
echo "fastest of $repeats runs each; steady = runs after the start (seed corpus included in the start) over the processor time after it"
echo "goal: $goal inputs/s steady on one processor; baseline: fuzz_$baseline ($base_rate steady inputs/s in this run)"
echo "targets below the goal: $below"
