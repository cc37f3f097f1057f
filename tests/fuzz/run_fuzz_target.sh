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
mkdir -p "$artifacts"

inputs=$(find "$corpus" -type f | wc -l)
args=(-seed="$seed" -runs=$((inputs + mutations)) -timeout=60 -rss_limit_mb=2560
      -artifact_prefix="$artifacts/" -print_final_stats=1)
if [ -n "$dictionary" ]; then args+=(-dict="$dictionary"); fi

export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
"$binary" "${args[@]}" "$work" "$corpus"
