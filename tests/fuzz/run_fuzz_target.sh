#!/usr/bin/env bash
# One repeatable run of a fuzz target: every input of its seed corpus, then a fixed number
# of mutations from a fixed seed. New inputs go to a folder of this run's own (removed
# afterwards), never into the corpus; a crash is kept under the artifact folder.
#
#   run_fuzz_target.sh <target binary> <corpus folder> <mutations> <seed> <artifact folder> [<dictionary>]
set -euo pipefail
binary=$1 corpus=$2 mutations=$3 seed=$4 artifacts=$5 dictionary=${6:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/quorlin-fuzz-run-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$artifacts" "$work/new" "$work/seeds"

export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# Inputs of more than 16 KB (reproducers of deep nesting, say) run once each; mutating
# them would spend the run on inputs of that size. The others seed the mutations. Both
# are picked by find and copied by one cp: a stat and a cp process for each of hundreds
# of files took more processor time than the fuzzing itself.
large=()
while IFS= read -r -d '' file; do
  large+=("$file")
done < <(find "$corpus" -type f -size +16384c -print0)
find "$corpus" -type f -size -16385c -exec cp -t "$work/seeds/" {} +
if [ ${#large[@]} -gt 0 ]; then
  "$binary" -timeout=60 -rss_limit_mb=2560 -detect_leaks=0 -artifact_prefix="$artifacts/" "${large[@]}"
fi

inputs=$(find "$work/seeds" -type f | wc -l)
# -detect_leaks=0: the sanitizer's leak checker is off (ASAN_OPTIONS), and libFuzzer would
# otherwise run again every input after which the kept context holds more memory than
# before (caches that stay for the next inputs); the targets check leaks themselves.
args=(-seed="$seed" -runs=$((inputs + mutations)) -timeout=60 -rss_limit_mb=2560 -detect_leaks=0
      -artifact_prefix="$artifacts/" -print_final_stats=1)
if [ -n "$dictionary" ]; then args+=(-dict="$dictionary"); fi
# The target's own libFuzzer options (options/<target>.options, named as its corpus).
options="$(dirname "$0")/options/$(basename "$corpus").options"
if [ -f "$options" ]; then
  while read -r option; do args+=("$option"); done < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$options")
fi

"$binary" "${args[@]}" "$work/new" "$work/seeds"
