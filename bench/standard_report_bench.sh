#!/usr/bin/env bash
# A top-100 pages report on the database of a generated combined log (1,000,000 lines by
# default), made by create_profile as every new profile is, so with the cross-reference
# groups of its standard reports: generate_report_files of a report whose one element is
# the page table with 100 rows. Beside it in the same run, Debian's sqlite3 runs the same
# GROUP BY (the pages with their bytes and hits, largest first, 100 rows) on the same
# lines: over the raw rows (one per line) and over a table that holds them grouped by
# page already, as the cross-reference table does. Then the same report filtered on the
# status code 404, which no cross-reference table holds by page, so it reads the main
# table (through its column index), beside sqlite3 with an index on the status. Median
# wall time of several runs of each, and the program's start-up cost (list_reports on the
# same profile), all measured here. With QUORLIN_BASELINE_PROGRAM set to another build of
# QuorlinCL (an older commit's, say), the first report is also timed with that program on
# the same database, for a before-and-after figure from one run.
# Then the standard pages a new profile shows first (the top-100 pages, the overview, the
# days calendar and the status codes), each in processor time (user + system, the
# program's own, pinned to processors 2-7) and wall time, beside sqlite3 reading the same
# figures from a table that holds them aggregated already, and over the raw rows; the
# ratio to the pre-aggregated read is the figure to watch. With QUORLIN_BASELINE_PROGRAM,
# each page is also timed with that program, in turns with this one, and the files each
# program writes for the page are compared: the HTML byte for byte, the charts pixel for
# pixel.
#   bash bench/standard_report_bench.sh [lines] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
lines=${1:-1000000}
runs=${2:-5}
command -v sqlite3 > /dev/null || { echo "sqlite3 is not installed (apt-get install sqlite3)"; exit 0; }
source bench/quorlin_log_setup.sh
source bench/report_bench_support.sh

run -a create_profile -log "$work/access.log" -name bench
# The report of the figure: the page table, 100 rows.
add_table_report top_pages pages page 100
start=$(date +%s.%N)
run -p bench -a bd
built=$(date +%s.%N)
run -p bench -a grf -rn top_pages -od "$work/out" -v Q
grep -q "Using xref" "$work/out.txt" || { echo "the report did not read a cross-reference table" >&2; exit 1; }

make_lines_db
raw_query="select page, sum(bytes), count(*) from hits group by page order by 3 desc limit 100"
grouped_query="select page, bytes, hits from pages order by hits desc limit 100"
filtered_query="select page, sum(bytes), count(*) from hits where status = 404 group by page order by 3 desc limit 100"

baseline_program=${QUORLIN_BASELINE_PROGRAM:-}
median() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
if [ -n "$baseline_program" ]; then
  # The two programs take turns, so that neither meets the disk still writing the build.
  mine=() theirs=()
  for _ in $(seq 1 "$runs"); do
    mine+=($(runs=1 median_ms "$program" -laid "$work/data" -p bench -a grf -rn top_pages -od "$work/out"))
    theirs+=($(runs=1 median_ms "$baseline_program" -laid "$work/data" -p bench -a grf -rn top_pages -od "$work/out"))
  done
  report=$(median "${mine[@]}")
  baseline_report=$(median "${theirs[@]}")
else
  report=$(median_ms "$program" -laid "$work/data" -p bench -a grf -rn top_pages -od "$work/out")
fi
main=$(median_ms "$program" -laid "$work/data" -p bench -a grf -rn top_pages -od "$work/out" \
  -internal.query_from_main_table true)
# A filter no cross-reference table can answer: the report reads the main table, through
# its column index.
filtered=$(median_ms "$program" -laid "$work/data" -p bench -a grf -rn top_pages -od "$work/out" \
  -f "server_response = '404'")
filtered_raw=$(median_ms sqlite3 "$work/lines.db" "$filtered_query")
startup=$(median_ms "$program" -laid "$work/data" -p bench -a lr)
raw=$(median_ms sqlite3 "$work/lines.db" "$raw_query")
grouped=$(median_ms sqlite3 "$work/lines.db" "$grouped_query")
pages=$(sqlite3 "$work/lines.db" "select count(*) from pages")
run -p bench -a pv
hits=$(sed -n 's/^hits: //p' "$work/out.txt")

echo "log: $lines lines, $pages pages; $hits hits in the database, built in $(awk -v a="$start" -v b="$built" 'BEGIN { printf "%.1f", b - a }') s; median of $runs runs"
printf '%-58s %9.1f ms\n' "QuorlinCL top-100 pages report, cross-reference table" "$report"
if [ -n "$baseline_program" ]; then
  printf '%-58s %9.1f ms\n' "QuorlinCL the same report, baseline program" "$baseline_report"
fi
printf '%-58s %9.1f ms\n' "QuorlinCL the same report from the main table" "$main"
printf '%-58s %9.1f ms\n' "QuorlinCL the same report filtered on status 404 (main table)" "$filtered"
printf '%-58s %9.1f ms\n' "QuorlinCL start-up cost (list_reports)" "$startup"
printf '%-58s %9.1f ms\n' "sqlite3 GROUP BY over the raw rows (baseline)" "$raw"
printf '%-58s %9.1f ms\n' "sqlite3 over the rows grouped by page (baseline)" "$grouped"
printf '%-58s %9.1f ms\n' "sqlite3 status 404 over the raw rows, status index (baseline)" "$filtered_raw"

# The standard pages, each beside sqlite3 over its pre-aggregated table and its raw rows.
echo
printf '%-40s %9s %9s %9s %9s %8s\n' "page" "CPU ms" "wall ms" "sqlite3" "raw" "ratio"
printf '%-40s %9s %9s %9s %9s %8s\n' "" "" "" "pre-agg." "rows" "CPU/pre"
standard_page() {
  local label=$1 report=$2 grouped_sql=$3 raw_sql=$4 wall cpu grouped_wall grouped_cpu raw_wall raw_cpu
  local walls=() cpus=() grouped_cpus=() baseline_walls=() baseline_cpus=()
  # This program, sqlite3 and the baseline program take turns, so that all meet the
  # same load.
  for _ in $(seq 1 "$runs"); do
    read -r wall cpu < <(runs=1 median_wall_cpu_ms "$program" -laid "$work/data" -p bench -a grf -rn "$report" \
      -od "$work/out")
    walls+=("$wall") cpus+=("$cpu")
    read -r grouped_wall grouped_cpu < <(runs=1 median_wall_cpu_ms sqlite3 "$work/lines.db" "$grouped_sql")
    grouped_cpus+=("$grouped_cpu")
    if [ -n "$baseline_program" ]; then
      read -r wall cpu < <(runs=1 median_wall_cpu_ms "$baseline_program" -laid "$work/data" -p bench -a grf \
        -rn "$report" -od "$work/out")
      baseline_walls+=("$wall") baseline_cpus+=("$cpu")
    fi
  done
  read -r raw_wall raw_cpu < <(median_wall_cpu_ms sqlite3 "$work/lines.db" "$raw_sql")
  cpu=$(median "${cpus[@]}") grouped_cpu=$(median "${grouped_cpus[@]}")
  printf '%-40s %9.1f %9.1f %9.1f %9.1f %8.1f\n' "$label" "$cpu" "$(median "${walls[@]}")" "$grouped_cpu" "$raw_cpu" \
    "$(awk -v a="$cpu" -v b="$grouped_cpu" 'BEGIN { printf "%.1f", (b > 0) ? a / b : 0 }')"
  if [ -n "$baseline_program" ]; then
    printf '%-40s %9.1f %9.1f\n' "  the same, baseline program" "$(median "${baseline_cpus[@]}")" \
      "$(median "${baseline_walls[@]}")"
  fi
}
standard_page "top-100 pages (QuorlinCL)" top_pages "$grouped_query" "$raw_query"
standard_page "overview (QuorlinCL)" overview "select bytes, hits from totals" \
  "select sum(bytes), count(*) from hits"
standard_page "days calendar (QuorlinCL)" days "select day, bytes, hits from days order by day" \
  "select day, sum(bytes), count(*) from hits group by day order by day"
standard_page "status codes (QuorlinCL)" server_response "select status, bytes, hits from statuses order by hits desc" \
  "select status, sum(bytes), count(*) from hits group by status order by 3 desc"
read -r startup_wall startup_cpu < <(median_wall_cpu_ms "$program" -laid "$work/data" -p bench -a lr)
printf '%-40s %9.1f %9.1f\n' "start-up cost, list_reports (QuorlinCL)" "$startup_cpu" "$startup_wall"
echo "CPU ms: the process's user + system time; ratio: its CPU time over sqlite3's on the pre-aggregated table"

# The same pages from the baseline program: the same HTML, byte for byte, and charts of
# the same pixels.
if [ -n "$baseline_program" ]; then
  differing=()
  for report in top_pages overview days server_response; do
    rm -rf "$work/mine" "$work/theirs"
    "$program" -laid "$work/data" -p bench -a grf -rn "$report" -od "$work/mine" > "$work/out.txt" 2>&1
    "$baseline_program" -laid "$work/data" -p bench -a grf -rn "$report" -od "$work/theirs" > "$work/out.txt" 2>&1
    same_pages "$work/mine" "$work/theirs" >> "$work/differences.txt" || differing+=("$report")
  done
  if [ ${#differing[@]} -eq 0 ]; then echo "pages as the baseline program's (HTML byte for byte, charts pixel for pixel): yes"
  else echo "pages that differ from the baseline program's: ${differing[*]}"; cat "$work/differences.txt"; fi
fi
