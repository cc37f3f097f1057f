#!/usr/bin/env bash
# Instructions (counted by callgrind, steady on a loaded machine where times are not) of
# generate_report_files for the standard pages a new profile shows first (the top-100
# pages, the overview, the days calendar and the status codes) on the database of a
# generated combined log (1,000,000 lines by default): the whole run, and the part spent
# in the report template (its parse, its evaluation and what the built-ins it calls do,
# the query and the chart among them). With QUORLIN_BASELINE_PROGRAM set to another build
# of QuorlinCL (an older commit's, say), each page is counted with that program on the
# same database, and the files the two write are compared: the HTML byte for byte, the
# charts pixel for pixel.
#   bash bench/report_page_instructions.sh [lines]
set -euo pipefail
cd "$(dirname "$0")/.."
lines=${1:-1000000}
runs=1
command -v valgrind > /dev/null || { echo "valgrind is not installed (apt-get install valgrind)"; exit 0; }
source bench/quorlin_log_setup.sh
source bench/report_bench_support.sh

build_table_report_profile top_pages pages page 100

# Prints "<all> <template>" for the program and the report, writing the page into the
# folder.
instructions() {
  local cg="$work/callgrind.out"
  valgrind --tool=callgrind --callgrind-out-file="$cg" "$1" -laid "$work/data" -p bench -a grf -rn "$3" \
    -od "$2" > "$work/out.txt" 2>&1 || { cat "$work/out.txt" >&2; return 1; }
  local all template
  all=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/out.txt")
  # awk reads to the end: leaving at the first match would end callgrind_annotate by a
  # broken pipe, which pipefail makes the failure of the whole bench.
  template=$(callgrind_annotate --inclusive=yes "$cg" 2> /dev/null |
    awk '!found && /ThreadStruct::EvaluateCodeNodeByName/ { gsub(",", "", $1); print $1; found = 1 }')
  rm -f "$cg"
  echo "$all ${template:-0}"
}

baseline_program=${QUORLIN_BASELINE_PROGRAM:-}
differing=()
for page in "top_pages:top-100 pages" "overview:overview" "days:days calendar" "server_response:status codes"; do
  report=${page%%:*} label=${page#*:}
  read -r all template < <(instructions "$program" "$work/page_$report" "$report")
  echo "$label page, $lines lines: $all instructions, $template in the report template"
  if [ -n "$baseline_program" ]; then
    read -r base_all base_template < <(instructions "$baseline_program" "$work/baseline_page_$report" "$report")
    echo "  baseline ($baseline_program): $base_all instructions, $base_template in the report template"
    awk -v a="$all" -v b="$base_all" -v t="$template" -v u="$base_template" \
      'BEGIN { printf "  ratio to baseline: %.3f whole run, %.3f report template\n", a / b, (u > 0 ? t / u : 0) }'
    same_pages "$work/page_$report" "$work/baseline_page_$report" >&2 || differing+=("$report")
  fi
done
if [ -n "$baseline_program" ]; then
  [ ${#differing[@]} -eq 0 ] && echo "pages identical (HTML byte for byte, charts pixel for pixel)" ||
    { echo "pages that differ: ${differing[*]}" >&2; exit 1; }
fi
