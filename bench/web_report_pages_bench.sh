#!/usr/bin/env bash
# The standard pages a new profile shows first (the top-100 pages, the overview, the days
# calendar and the status codes) asked of the program's web server as a browser that has
# logged in asks for them, on the database of a generated combined log (1,000,000 lines
# by default): the server time of each page (curl's time to the whole answer on
# loopback: the server, the page's handler process and its exchange files; the median of
# several), beside sqlite3 reading the same figures from a table that holds them
# aggregated already and over the raw rows, measured in the same run. The goal for each
# page is 50 ms on an idle machine. With valgrind installed, also the instructions of
# each page's handler process (callgrind, the same request given to the handler's own
# command line), a figure that holds on a loaded machine where times do not.
# With QUORLIN_BASELINE_PROGRAM set to another build of QuorlinCL (an older commit's,
# say), that program serves a copy of the same data directory from a server of its own,
# asked in turns with this one's, is counted the same way, and its pages are compared with
# this one's byte for byte (the session's form token aside). With QUORLIN_BASELINE_DATA set
# as well, to that program's own data directory, the baseline serves the templates (and
# the template library) of that directory, so that a change to the pages' templates is
# measured and compared too.
#   bash bench/web_report_pages_bench.sh [lines] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
lines=${1:-1000000}
runs=${2:-7}
command -v sqlite3 > /dev/null || { echo "sqlite3 is not installed (apt-get install sqlite3)"; exit 0; }
command -v curl > /dev/null || { echo "curl is not installed (apt-get install curl)"; exit 0; }
source bench/quorlin_log_setup.sh
source bench/report_bench_support.sh

run -a create_profile -log "$work/access.log" -name bench
# The top-100 pages: the page table with 100 rows (the profile's own has 20).
add_table_report top_pages pages page 100
run -p bench -a bd
make_lines_db
baseline_program=${QUORLIN_BASELINE_PROGRAM:-}
if [ -n "$baseline_program" ]; then
  cp -r "$work/data" "$work/base_data"
  if [ -n "${QUORLIN_BASELINE_DATA:-}" ]; then
    for folder in templates lib; do
      rm -rf "$work/base_data/$folder"
      cp -r "$QUORLIN_BASELINE_DATA/$folder" "$work/base_data/$folder"
    done
  fi
fi

servers=()
# Stops every server started here: IPC/Terminate, then a signal to one that stays.
stop_servers() {
  local entry data pid
  for entry in "${servers[@]}"; do
    data=${entry%:*} pid=${entry##*:}
    mkdir -p "$data/IPC"
    echo DIE > "$data/IPC/Terminate"
    for _ in $(seq 1 100); do kill -0 "$pid" 2> /dev/null || break; sleep 0.1; done
    kill "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
  done
  rm -rf "$work"
}
trap stop_servers EXIT

# Starts <program> serving <data> on a loopback port the system picks, pinned to the
# processors in $bench_cpus (2-7 by default), creates the administrator through the
# set-up page and logs in through the login form; the URL goes to <data>.url, the
# browser's cookies to <data>.jar.
serve() {
  local program=$1 data=$2 log=$2.server.log url="" token password=bench-pass-0123
  rm -f "$data/IPC/Terminate"
  WEB_SERVER_PORT=0 taskset -c "${bench_cpus:-2-7}" "$program" -laid "$data" > "$log" 2>&1 &
  servers+=("$data:$!")
  for _ in $(seq 1 600); do
    url=$(sed -n 's/.*serving its web interface at //p' "$log" | tail -n 1)
    [ -n "$url" ] && break
    sleep 0.1
  done
  [ -n "$url" ] || { echo "the web server did not start:" >&2; cat "$log" >&2; exit 1; }
  echo "${url%%\?*}" > "$data.url"
  case "$url" in
    *setup_token=*)
      token=${url##*setup_token=}
      curl -s -o /dev/null --data-binary "cgionly_csrf_token=$token&volatile.setup.username=admin&volatile.setup.password=$password&volatile.setup.password_again=$password" \
        "${url%%\?*}?dp=setup&setup_token=$token"
      ;;
  esac
  token=$(curl -s -c "$data.jar" "${url%%\?*}?dp=login" | sed -n 's/.*name="cgionly_login_token" value="\([0-9a-f]*\)".*/\1/p' | head -n 1)
  curl -s -o "$data.login.html" -c "$data.jar" -b "$data.jar" \
    --data "cgionly_authusername=admin&cgionly_authpassword=$password&cgionly_login_token=$token" "${url%%\?*}?dp=index"
  grep -q 'id="nav-logout"' "$data.login.html" || { echo "the login failed:" >&2; cat "$data.login.html" >&2; exit 1; }
}

# The server time of one request for the report page: prints milliseconds; the page goes
# to <data>.<report>.html.
page_ms() {
  local data=$1 report=$2 answer
  answer=$(curl -s -o "$data.$report.html" -b "$data.jar" -w '%{http_code} %{time_total}' \
    "$(cat "$data.url")?dp=report&p=bench&rn=$report")
  [ "${answer%% *}" = 200 ] || { echo "the $report page answered ${answer%% *}" >&2; exit 1; }
  awk -v t="${answer##* }" 'BEGIN { printf "%.1f\n", t * 1000 }'
}

# Writes the request file of one request for the report page as the server writes it for
# a handler process: write_handler_request <data> <report> <id>.
write_handler_request() {
  local data=$1 report=$2 id=$3 url port cookies
  url=$(cat "$data.url")
  port=${url##*:}
  port=${port%/}
  cookies=$(awk '$6 ~ /^qn_authsessionid_/ { printf "%s=%s", $6, $7 }' "$data.jar")
  printf 'GET /?dp=report&p=bench&rn=%s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nAccept: */*\r\nCookie: %s\r\nSource-IP: 127.0.0.1\r\nStats-Server-IP: 127.0.0.1\r\nStats-Server-Port: %s\r\nVedIvuzidarInfoDir: %s/\r\n\r\n' \
    "$report" "$port" "$cookies" "$port" "$data" > "$data/IPC/HTTPRequest-$id"
  chmod 600 "$data/IPC/HTTPRequest-$id"
}

# Checks that the handler of request <id> made the report page, and removes its answer.
take_handler_page() {
  local data=$1 report=$2 id=$3
  grep -q 'id="report-title"' "$data/IPC/Task-Result_$id" || { echo "the $report handler made no page" >&2; exit 1; }
  rm -f "$data/IPC/Task-Result_$id" "$data/IPC/Task-ResultWritten_$id"
}

# The instructions of the handler process of one request for the report page, run on its
# own from a request file as the server writes it.
handler_instructions() {
  local program=$1 data=$2 report=$3 id=bench_$3 out
  write_handler_request "$data" "$report" "$id"
  out=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$program" -handleHTTPRequest "$id" -laid "$data/" 2>&1 > /dev/null)
  take_handler_page "$data" "$report" "$id"
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' <<< "$out"
}

# The handler process of one request for the report page alone, run $runs times from a
# request file as the server writes it, with the environment a server's handler has (the
# allocator's huge-page tunable set, so that it does not start itself again): prints the
# median "<wall> <cpu>" in milliseconds, the handler's start (exec, libraries) included.
# The server time beside it less this wall time is what the server, its exchange files
# and the connection add.
handler_wall_cpu() {
  local program=$1 data=$2 report=$3 id=bench_$3 walls=() cpus=() answer tunables=${GLIBC_TUNABLES:-}
  case "$tunables" in
    *glibc.malloc.hugetlb*) ;;
    "") tunables=glibc.malloc.hugetlb=1 ;;
    *) tunables=$tunables:glibc.malloc.hugetlb=1 ;;
  esac
  for _ in $(seq 1 "$runs"); do
    write_handler_request "$data" "$report" "$id"
    answer=$(runs=1 median_wall_cpu_ms env GLIBC_TUNABLES="$tunables" "$program" -handleHTTPRequest "$id" -laid "$data/")
    take_handler_page "$data" "$report" "$id"
    walls+=("${answer% *}")
    cpus+=("${answer#* }")
  done
  echo "$(median "${walls[@]}") $(median "${cpus[@]}")"
}

median() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

serve "$program" "$work/data"
if [ -n "$baseline_program" ]; then serve "$baseline_program" "$work/base_data"; fi

echo "log: $lines lines; server time: median of $runs requests per page; machine load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-28s %9s %9s %9s %8s %14s %10s %11s\n' "page" "server ms" "sqlite3" "raw" "ratio" "instructions" "handler ms" "handler cpu"
differing=()
for entry in "top-100 pages|top_pages|select page, bytes, hits from pages order by hits desc limit 100|select page, sum(bytes), count(*) from hits group by page order by 3 desc limit 100" \
             "overview|overview|select bytes, hits from totals|select sum(bytes), count(*) from hits" \
             "days calendar|days|select day, bytes, hits from days order by day|select day, sum(bytes), count(*) from hits group by day order by day" \
             "status codes|server_response|select status, bytes, hits from statuses order by hits desc|select status, sum(bytes), count(*) from hits group by status order by 3 desc"; do
  IFS='|' read -r name report grouped_sql raw_sql <<< "$entry"
  # The first request of each page warms the files it reads; it is not counted.
  page_ms "$work/data" "$report" > /dev/null
  if [ -n "$baseline_program" ]; then page_ms "$work/base_data" "$report" > /dev/null; fi
  mine=() theirs=() grouped=()
  for _ in $(seq 1 "$runs"); do
    mine+=($(page_ms "$work/data" "$report"))
    if [ -n "$baseline_program" ]; then theirs+=($(page_ms "$work/base_data" "$report")); fi
    grouped+=($(runs=1 median_ms sqlite3 "$work/lines.db" "$grouped_sql"))
  done
  raw=$(median_ms sqlite3 "$work/lines.db" "$raw_sql")
  server=$(median "${mine[@]}")
  sqlite=$(median "${grouped[@]}")
  ratio=$(awk -v a="$server" -v b="$sqlite" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }')
  counted=-
  if command -v valgrind > /dev/null; then counted=$(handler_instructions "$program" "$work/data" "$report"); fi
  read -r handler_wall handler_cpu <<< "$(handler_wall_cpu "$program" "$work/data" "$report")"
  printf '%-28s %9.1f %9.1f %9.1f %8s %14s %10s %11s\n' "$name" "$server" "$sqlite" "$raw" "$ratio" "$counted" \
    "$handler_wall" "$handler_cpu"
  if [ -n "$baseline_program" ]; then
    counted=-
    if command -v valgrind > /dev/null; then counted=$(handler_instructions "$baseline_program" "$work/base_data" "$report"); fi
    read -r handler_wall handler_cpu <<< "$(handler_wall_cpu "$baseline_program" "$work/base_data" "$report")"
    printf '%-28s %9.1f %9s %9s %8s %14s %10s %11s\n' "  baseline program" "$(median "${theirs[@]}")" "" "" "" "$counted" \
      "$handler_wall" "$handler_cpu"
    # The pages hold the session's own form token; all else must be the same.
    if ! cmp -s <(sed 's/value="[0-9a-f]\{32\}"/value="token"/g' "$work/data.$report.html") \
                <(sed 's/value="[0-9a-f]\{32\}"/value="token"/g' "$work/base_data.$report.html"); then
      differing+=("$report")
    fi
  fi
done
echo "server ms: curl's time to the whole answer on loopback (goal: 50 ms on an idle machine); sqlite3, raw: sqlite3's"
echo "wall time over the pre-aggregated table and over the raw rows; ratio: server time over the pre-aggregated read;"
echo "instructions: the page's handler process under callgrind; handler ms, handler cpu: that process alone, run from a"
echo "request file (median wall and user + system time; the server time less its wall is the server's and the exchange's part)"
if [ -n "$baseline_program" ]; then
  if [ "${#differing[@]}" -eq 0 ]; then echo "pages: the same as the baseline program's"; else echo "pages that differ from the baseline program's: ${differing[*]}"; exit 1; fi
fi
