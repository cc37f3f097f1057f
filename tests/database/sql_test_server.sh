#!/usr/bin/env bash
# Starts or stops the private MariaDB server of the SQL back-end tests, with unixODBC
# set up to reach it through the MariaDB ODBC driver.
#
#   sql_test_server.sh start FOLDER   a new server in FOLDER (socket, logs; data too unless
#                                     TMPDIR names a folder for them), on a free loopback
#                                     port, local-infile on; writes FOLDER/server.env,
#                                     FOLDER/odbc.ini, FOLDER/odbcinst.ini
#   sql_test_server.sh stop FOLDER    stops the server started there and removes FOLDER and
#                                     its data
#
# The tests read server.env; ODBC finds the data source "quorlin_test" through
# ODBCSYSINI=FOLDER and ODBCINI=FOLDER/odbc.ini. The test account is quorlin_test with
# the password in server.env; it may create and drop any database.
set -euo pipefail

action=${1:-}
folder=${2:-}
if [ -z "$action" ] || [ -z "$folder" ]; then
  echo "usage: $0 start|stop FOLDER" >&2
  exit 2
fi

stop_server() {
  if [ -f "$folder/mariadb.pid" ]; then
    pid=$(cat "$folder/mariadb.pid")
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid"
      for _ in $(seq 1 300); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
    fi
  fi
}

case "$action" in
  stop)
    stop_server
    if [ -f "$folder/files" ]; then rm -rf "$(cat "$folder/files")"; fi
    rm -rf "$folder"
    exit 0
    ;;
  start) ;;
  *)
    echo "unknown action: $action" >&2
    exit 2
    ;;
esac

server=$(command -v mariadbd || echo /usr/sbin/mariadbd)
install_db=$(command -v mariadb-install-db || echo /usr/bin/mariadb-install-db)
driver=$(find /usr/lib -name libmaodbc.so 2>/dev/null | head -n 1)
if [ ! -x "$server" ] || [ ! -x "$install_db" ] || [ -z "$driver" ]; then
  echo "MariaDB server or its ODBC driver is not installed (scripts/install-deps.sh installs them)" >&2
  exit 1
fi

# A server left over from an earlier run of the same folder goes first.
stop_server
if [ -f "$folder/files" ]; then rm -rf "$(cat "$folder/files")"; fi
rm -rf "$folder"
mkdir -p "$folder"
folder=$(cd "$folder" && pwd)
# The data and temporary files go to the tests' scratch folder when one is given (TMPDIR,
# which the build puts in RAM where it can): the tests create and drop many databases and
# tables, each a few files that a busy disk makes slow.
files=$folder
if [ -n "${TMPDIR:-}" ] && [ -d "$TMPDIR" ]; then
  files=$(mktemp -d "$TMPDIR/quorlin-mariadb-XXXXXX")
  echo "$files" > "$folder/files"
fi
mkdir -p "$files/data" "$files/tmp"

user_args=()
if [ "$(id -u)" -eq 0 ]; then user_args=(--user=root); fi

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
password='qT-9$x"y\z'"'"'w'

"$install_db" --no-defaults "${user_args[@]}" --datadir="$files/data" --auth-root-authentication-method=socket \
  --skip-test-db > "$folder/install.log" 2>&1

# The account is made on every start by the server itself.
sql_password=${password//\\/\\\\}
sql_password=${sql_password//\'/\\\'}
cat > "$folder/init.sql" <<EOF
CREATE USER IF NOT EXISTS 'quorlin_test'@'localhost' IDENTIFIED BY '$sql_password';
CREATE USER IF NOT EXISTS 'quorlin_test'@'127.0.0.1' IDENTIFIED BY '$sql_password';
GRANT ALL PRIVILEGES ON *.* TO 'quorlin_test'@'localhost';
GRANT ALL PRIVILEGES ON *.* TO 'quorlin_test'@'127.0.0.1';
EOF

"$server" --no-defaults "${user_args[@]}" --datadir="$files/data" --socket="$folder/mariadb.sock" \
  --port="$port" --bind-address=127.0.0.1 --pid-file="$folder/mariadb.pid" --log-error="$folder/error.log" \
  --tmpdir="$files/tmp" --local-infile=1 --init-file="$folder/init.sql" --skip-log-bin \
  --innodb-buffer-pool-size=32M --innodb-log-file-size=16M --character-set-server=utf8mb4 \
  --collation-server=utf8mb4_bin --max-connections=200 \
  --innodb-flush-log-at-trx-commit=0 --innodb-flush-method=nosync --innodb-doublewrite=0 --sync-binlog=0 > "$folder/server.out" 2>&1 &

for _ in $(seq 1 600); do
  if [ -S "$folder/mariadb.sock" ] && [ -f "$folder/mariadb.pid" ] &&
     mariadb --no-defaults --socket="$folder/mariadb.sock" -u quorlin_test -p"$password" -e 'select 1' >/dev/null 2>&1; then
    break
  fi
  sleep 0.1
done
if ! mariadb --no-defaults --socket="$folder/mariadb.sock" -u quorlin_test -p"$password" -e 'select 1' >/dev/null 2>&1; then
  echo "The MariaDB test server did not start; its log:" >&2
  cat "$folder/error.log" >&2 || true
  exit 1
fi

cat > "$folder/odbcinst.ini" <<EOF
[MariaDB]
Description = MariaDB Connector/ODBC
Driver = $driver
EOF
cat > "$folder/odbc.ini" <<EOF
[quorlin_test]
Driver = MariaDB
SOCKET = $folder/mariadb.sock
SERVER = localhost
CHARSET = utf8mb4
EOF

# Written last: its presence says the server is ready.
cat > "$folder/server.env.tmp" <<EOF
socket=$folder/mariadb.sock
port=$port
user=quorlin_test
password=$password
dsn=quorlin_test
odbcsysini=$folder
odbcini=$folder/odbc.ini
EOF
mv "$folder/server.env.tmp" "$folder/server.env"
echo "MariaDB test server ready on 127.0.0.1:$port and $folder/mariadb.sock"
