#!/usr/bin/env bash
# Inputs per second of each fuzz target on one processor, beside the goal of 1,000 a
# second: each target runs its seed corpus (the inputs of at most 16 KB, as the test
# command runs them) and then mutations, from a fixed seed, for a fixed number of runs,
# pinned to one processor. Inputs/s is the runs over the process's processor time (user +
# system; on a loaded machine the wall time also counts other processes' turns, so it is
# shown beside). The process's start (loading the data directory, building the first
# contexts) is part of the time, as it is in the test command. Each target runs several
# times and its fastest run counts: other processes on the machine only ever slow a run.
#
# The baseline, measured in the same run: the DNS answer decoder, the cheapest target,
# whose figure is what the fuzzing driver and the sanitizers cost per input on this
# machine now; each target's share of it shows how much of its time is its own work.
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

printf '%-22s %7s %8s %8s %10s %10s %9s %9s\n' target runs wall_s cpu_s "inputs/s" "wall in/s" "of goal" "of base"
base_rate=
below=0
for target in "${ordered[@]}"; do
  binary=$build/tests/fuzz/fuzz_$target
  [ -x "$binary" ] || { echo "no target $binary" >&2; exit 1; }
  args=(-seed=1 "-runs=$runs" -timeout=60 -rss_limit_mb=2560 -detect_leaks=0 "-artifact_prefix=$work/")
  [ -f "tests/fuzz/dict/$target.dict" ] && args+=("-dict=tests/fuzz/dict/$target.dict")
  best=
  for ((attempt = 0; attempt < repeats; attempt++)); do
    rm -rf "$work/seeds" "$work/new"
    mkdir -p "$work/seeds" "$work/new"
    find "tests/fuzz/corpus/$target" -type f -size -16385c -exec cp {} "$work/seeds/" \;
    { time taskset -c "$cpu" "$binary" "${args[@]}" "$work/new" "$work/seeds" > "$work/log" 2>&1; } 2> "$work/time" ||
      { tail -20 "$work/log" >&2; echo "fuzz_$target failed" >&2; exit 1; }
    done_runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$work/log")
    [ "${done_runs:-0}" -ge "$runs" ] || { tail -5 "$work/log" >&2; echo "fuzz_$target did not run $runs inputs" >&2; exit 1; }
    read -r w u s < "$work/time"
    if [ -z "$best" ] || awk -v a="$u" -v b="$s" -v c="$user" -v d="$system" 'BEGIN { exit !(a + b < c + d) }'; then
      best=1 wall=$w user=$u system=$s
    fi
  done
  rate=$(awk -v n="$runs" -v u="$user" -v s="$system" 'BEGIN { printf "%.0f", n / (u + s) }')
  [ -n "$base_rate" ] || base_rate=$rate
  [ "$rate" -ge "$goal" ] || below=$((below + 1))
  awk -v t="fuzz_$target" -v n="$runs" -v w="$wall" -v u="$user" -v s="$system" -v r="$rate" -v g="$goal" -v b="$base_rate" \
    'BEGIN { printf "%-22s %7d %8.2f %8.2f %10d %10.0f %8.2fx %8.2fx\n", t, n, w, u + s, r, n / w, r / g, r / b }'
done
echo "fastest of $repeats runs each; goal: $goal inputs/s on one processor; baseline: fuzz_$baseline ($base_rate inputs/s in this run)"
echo "targets below the goal: $below"
