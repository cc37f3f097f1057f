#!/usr/bin/env bash
# Runs a fuzz target once on each input file given (or each file of each folder given) and
# prints one line per input: "ok", or "CRASH" with the first line that says why and the
# innermost frame in the program's sources. Ends with
# status 1 when any input crashed. Used to see which reproducers still crash, e.g.
#
#   tests/fuzz/check_inputs.sh build-fuzz/tests/fuzz/fuzz_tarvic_parse tests/fuzz/pending/tarvic_parse
set -uo pipefail
binary=$(readlink -f "$1")
shift
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
work=$(mktemp -d "${TMPDIR:-/tmp}/quorlin-fuzz-check-XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
for place in "$@"; do
  if [ -d "$place" ]; then files=$(find "$place" -type f | sort); else files=$place; fi
  for input in $files; do
    path=$(readlink -f "$input")
    if (cd "$work" && "$binary" -timeout=60 -rss_limit_mb=2560 "$path") > "$work/log" 2>&1; then
      echo "ok     $input"
    else
      failed=1
      why=$(grep -m1 -E "FUZZ CHECK FAILED|SUMMARY: |ERROR: libFuzzer: (timeout|out-of-memory)|==ERROR" "$work/log")
      # The innermost frame in the program's own sources, when the report has one.
      frame=$(grep -m1 -E "#[0-9]+ 0x[0-9a-f]+ in .*/src/" "$work/log" | sed -E 's/.*#[0-9]+ 0x[0-9a-f]+ in //')
      echo "CRASH  $input: ${why:-no reason printed}${frame:+ | at $frame}"
    fi
  done
done
exit $failed
