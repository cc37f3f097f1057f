#!/usr/bin/env bash
# Sets up, builds and runs the main job: QuorlinCL on the shipped data directory.
# Without arguments it creates a profile from the shipped sample log, builds its
# database and prints the top pages, hosts and status codes with their hits; with
# arguments it runs QuorlinCL with them (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > build.log
cmake --build build -j "$jobs" --target QuorlinCL
# The data directory next to the program gets the shipped files again (what the runs
# added there, such as TaskLog, stays).
cmake -E copy_directory VedIvuzidarInfo build/VedIvuzidarInfo
if [ "$#" -gt 0 ]; then
  exec ./build/QuorlinCL "$@"
fi
program=./build/QuorlinCL
sample=$PWD/samples/logs/elastic_apache_logs_2015.log
# The main job: a profile made from the shipped sample log (its format detected), its
# database built on the embedded back end, and the top pages, hosts and status codes
# with their hits. A profile left by an earlier run is made afresh.
rm -f build/VedIvuzidarInfo/profiles/sample.cfg
echo "== QuorlinCL -a create_profile -log $sample -name sample"
"$program" -a create_profile -log "$sample" -name sample | grep -v '^\['
echo "== QuorlinCL -p sample -a build_database"
"$program" -p sample -a build_database | grep -v '^\['

# The hits of each item of a database field, most first: the counts come from the main
# table (by item number), the texts from the field's item dictionary (print_items).
top() {
  local field=$1 count=$2
  "$program" -p sample -a execute_sql_query -sql_query \
    "select $field, count(loadorder) from main_table group by $field" | grep -v '^\[' > build/top_counts.txt
  "$program" -p sample -a print_items -field_name "$field" | grep -v '^\[' > build/top_items.txt
  awk 'NR == FNR { if (match($0, /^  num [0-9]+: /)) { n = substr($0, 7, RLENGTH - 8); item[n] = substr($0, RLENGTH + 1) } next }
               FNR > 1 && NF { split($0, c, ", "); printf "%10d  %s\n", c[2], (c[1] in item ? item[c[1]] : c[1]) }' \
    build/top_items.txt build/top_counts.txt | sort -k1,1nr -k2 | awk -v n="$count" 'NR <= n'
}
echo "== Top pages (hits, page)"
top page 10
echo "== Top hosts (hits, host)"
top host 10
echo "== Status codes (hits, code)"
top server_response 20
echo "== The build's RESULT line in the task log (build/VedIvuzidarInfo/TaskLog)"
grep -P "\tRESULT\t" build/VedIvuzidarInfo/TaskLog | tail -n 1
