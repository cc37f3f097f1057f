#!/usr/bin/env bash
# export_csv_table of a large table: the pages of a generated combined log (500,000 lines
# over a catalogue of 1,000,000 pages chosen with a flat Zipf curve, so about 100,000
# rows), beside the same table written as an HTML page by generate_report_files in the
# same run (the report's one element is the page table with every row). Both read the same cross-reference table, so what
# differs is the writing of the rows. Median wall time of several runs of each, and the
# program's start-up cost (list_reports on the same profile).
#   bash bench/csv_export_bench.sh [lines] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
lines=${1:-500000}
runs=${2:-3}
generator_options="--pages 1000000 --zipf 0.6"
source bench/quorlin_log_setup.sh
source bench/report_bench_support.sh

build_table_report_profile all_pages pages page 100000000

csv=$(median_ms "$program" -laid "$work/data" -p bench -a ect -rn all_pages -of "$work/pages.csv")
html=$(median_ms "$program" -laid "$work/data" -p bench -a grf -rn all_pages -od "$work/out")
startup=$(median_ms "$program" -laid "$work/data" -p bench -a lr)
rows=$(($(grep -c $'\r$' "$work/pages.csv") - 1))
cells=$(grep -o '<tr>' "$work/out/all_pages.html" | wc -l)
[ "$rows" -eq $((cells - 1)) ] || { echo "the CSV has $rows rows, the page $((cells - 1))" >&2; exit 1; }

echo "log: $lines lines; $rows page rows; median of $runs runs"
printf '%-58s %9.1f ms\n' "QuorlinCL export_csv_table, every page" "$csv"
printf '%-58s %9.1f ms\n' "QuorlinCL the same table as an HTML page (baseline)" "$html"
printf '%-58s %9.1f ms\n' "QuorlinCL start-up cost (list_reports)" "$startup"
awk -v a="$csv" -v b="$html" 'BEGIN { printf "CSV export / HTML page: %.2f\n", a / b }'
