#!/usr/bin/env bash
# Sets up, builds and runs the main job: QuorlinCL on the shipped data directory.
# Without arguments it creates a profile from the shipped sample log, builds its
# database, prints the top pages, hosts and status codes with their hits, and then
# serves the web interface on a free loopback port until Ctrl-C; with --no-serve it
# stops after the printed report; with other arguments it runs QuorlinCL with them
# (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."
serve=true
if [ "${1:-}" = "--no-serve" ]; then
  serve=false
  shift
fi
bash scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > build.log
cmake --build build -j "$jobs" --target QuorlinCL
# The data directory next to the program gets the shipped files again; what the runs
# added there (such as TaskLog) stays, and so do the preferences, users, schedule and
# profiles it has saved.
bash scripts/install_data_directory.sh VedIvuzidarInfo build/VedIvuzidarInfo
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

if [ "$serve" != true ]; then
  exit 0
fi

# The web interface on the sample profile: the server on a port the system picks on
# 127.0.0.1, in a session of its own, so that Ctrl-C here stops it the orderly way
# (IPC/Terminate) rather than killing it in the middle of a request.
data=build/VedIvuzidarInfo
rm -f "$data/IPC/Terminate"
: > build/web_server.log
WEB_SERVER_PORT=0 setsid -w "$program" > build/web_server.log 2>&1 &
server=$!
stop_server() {
  trap - INT TERM
  echo
  echo "== Stopping the web server"
  mkdir -p "$data/IPC"
  echo DIE > "$data/IPC/Terminate"
  wait "$server" 2> /dev/null || true
  exit 0
}
trap stop_server INT TERM
serving_url=""
for _ in $(seq 1 600); do
  serving_url=$(sed -n 's/.*serving its web interface at //p' build/web_server.log | tail -n 1)
  if [ -n "$serving_url" ] || ! kill -0 "$server" 2> /dev/null; then break; fi
  sleep 0.1
done
if [ -z "$serving_url" ]; then
  echo "The web server did not start (build/web_server.log):" >&2
  cat build/web_server.log >&2
  exit 1
fi
url=${serving_url%%\?*}
# Before the first set-up the server prints its URL with the set-up token; the set-up
# page, posted with that token from this machine, creates the first administrator with a
# password made here at random (sent through a pipe, never on a command line).
login="the administrator made by an earlier run (for a fresh set-up, stop the server and remove build/VedIvuzidarInfo/system.cfg and users.cfg)"
case "$serving_url" in
  *setup_token=*)
    token=${serving_url##*setup_token=}
    admin=admin
    password=$(head -c 32 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 16)
    printf 'cgionly_csrf_token=%s&volatile.setup.username=%s&volatile.setup.password=%s&volatile.setup.password_again=%s' \
      "$token" "$admin" "$password" "$password" |
      curl -s -o build/setup_reply.html --data-binary @- "${url}?dp=setup&setup_token=$token" || true
    if grep -q 'id="setup-complete"' build/setup_reply.html 2> /dev/null; then
      login="user name $admin, password $password"
    else
      login="none yet: open $serving_url to create the administrator"
    fi
    rm -f build/setup_reply.html
    ;;
esac
echo "== The web interface on the sample profile (QuorlinCL serving build/VedIvuzidarInfo; its output in build/web_server.log)"
echo "   URL:   $url"
echo "   Login: $login"
echo "   Stop:  Ctrl-C"
wait "$server"
