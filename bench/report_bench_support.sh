# Sourced by the report benchmarks after quorlin_log_setup.sh (it uses $work, $program
# and $runs).

# Runs the program on the scratch data directory; its output goes to $work/out.txt, shown
# when the run fails.
run() { "$program" -laid "$work/data" "$@" > "$work/out.txt" 2>&1 || { cat "$work/out.txt" >&2; return 1; }; }

# Whether two folders of written pages hold the same: the same file names, each HTML (or
# other) file byte for byte, each PNG chart the same pixels (its bytes may differ: how
# it is encoded is the program's to choose). Prints what differs.
same_pages() {
  local a=$1 b=$2 file differs=0
  if [ "$(cd "$a" && find . -type f | sort)" != "$(cd "$b" && find . -type f | sort)" ]; then
    echo "the files written differ: $(diff <(cd "$a" && find . -type f | sort) <(cd "$b" && find . -type f | sort) | tr '\n' ' ')"
    return 1
  fi
  while IFS= read -r file; do
    case "$file" in
      *.png) "$same_pixels" "$a/$file" "$b/$file" 2>&1 || { echo "chart $file: not the same pixels"; differs=1; } ;;
      *) cmp -s "$a/$file" "$b/$file" || { echo "$file differs"; differs=1; } ;;
    esac
  done < <(cd "$a" && find . -type f | sort)
  return $differs
}

# Adds a report to profile "bench": add_table_report <report> <element> <field> <rows>, whose
# one element is the table of the field with that many rows.
add_table_report() {
  python3 - "$work/data/profiles/bench.cfg" "$@" <<'PY'
import sys
path, name, element, field, rows = sys.argv[1:6]
text = open(path, newline='').read()
end = '\r\n' if '\r\n' in text else '\n'
report = ['      %s = {' % name, '        report_elements = {', '          %s = {' % element,
          '            type = "table"', '            database_field_name = "%s"' % field,
          '            number_of_rows = "%s"' % rows, '          }', '        }', '      }']
at = text.index(end + '    reports = {' + end) + len(end + '    reports = {' + end)
open(path, 'w', newline='').write(text[:at] + end.join(report) + end + text[at:])
PY
}

# Makes profile "bench" from $work/access.log with one table report
# (build_table_report_profile <report> <element> <field> <rows>, as add_table_report) and
# builds its database.
build_table_report_profile() {
  run -a create_profile -log "$work/access.log" -name bench
  add_table_report "$@"
  run -p bench -a bd
}

# Median wall time in milliseconds of the command, run $runs times.
median_ms() {
  local walls=() begin end
  for _ in $(seq 1 "$runs"); do
    begin=$EPOCHREALTIME
    "$@" > "$work/out.txt" 2>&1 || { cat "$work/out.txt" >&2; return 1; }
    end=$EPOCHREALTIME
    walls+=($(awk -v a="$begin" -v b="$end" 'BEGIN { printf "%.1f", (b - a) * 1000 }'))
  done
  printf '%s\n' "${walls[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'
}

# Median wall and processor (user + system) times in milliseconds of the command, run
# $runs times, pinned to the processors in $bench_cpus (2-7 by default): prints
# "<wall> <cpu>". The processor time is the child's own, read from wait4, so it holds
# on a loaded machine where the wall time does not.
median_wall_cpu_ms() {
  python3 - "$runs" "$work/out.txt" "${bench_cpus:-2-7}" "$@" <<'PY'
import os, subprocess, sys, time
runs, out, cpus, command = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]
walls, cpus_used = [], []
for _ in range(runs):
    with open(out, 'wb') as sink:
        begin = time.monotonic()
        child = subprocess.Popen(['taskset', '-c', cpus] + command, stdout=sink, stderr=subprocess.STDOUT)
        _, status, usage = os.wait4(child.pid, 0)
        end = time.monotonic()
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.stderr.write(open(out, errors='replace').read())
        sys.exit(1)
    walls.append((end - begin) * 1000)
    cpus_used.append((usage.ru_utime + usage.ru_stime) * 1000)
median = lambda values: sorted(values)[(len(values) - 1) // 2]
print('%.1f %.1f' % (median(walls), median(cpus_used)))
PY
}

# The lines of $work/access.log as sqlite3 rows in $work/lines.db: table hits (the page as
# the log has it, its bytes, status and day), indexed on the status, and beside it the
# same figures held aggregated already, as the cross-reference tables hold them: pages
# (by page), totals, days (by day) and statuses (by status).
make_lines_db() {
  python3 - "$work/access.log" "$work/lines.db" <<'EOF'
import re, sqlite3, sys
line = re.compile(r'^\S+ \S+ \S+ \[([^:\]]*)[^\]]*\] "\S+ (\S+)[^"]*" (\d{3}) (\d+|-)')
db = sqlite3.connect(sys.argv[2])
db.execute('create table hits (page text, bytes integer, status integer, day text)')
rows = []
for text in open(sys.argv[1], encoding='utf-8', errors='replace'):
    m = line.match(text)
    if m:
        rows.append((m.group(2), 0 if m.group(4) == '-' else int(m.group(4)), int(m.group(3)), m.group(1)))
db.executemany('insert into hits values (?, ?, ?, ?)', rows)
db.execute('create index hits_status on hits (status)')
db.execute('create table pages as select page, sum(bytes) as bytes, count(*) as hits from hits group by page')
db.execute('create table totals as select sum(bytes) as bytes, count(*) as hits from hits')
db.execute('create table days as select day, sum(bytes) as bytes, count(*) as hits from hits group by day')
db.execute('create table statuses as select status, sum(bytes) as bytes, count(*) as hits from hits group by status')
db.commit()
EOF
}
