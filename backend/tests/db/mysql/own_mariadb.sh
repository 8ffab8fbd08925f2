#!/bin/bash
# A MariaDB server of a test's own, for server-wide settings that would touch
# other tests: `own_mariadb.sh start DIR [OPTION...]` prints its port once it
# answers (the options go to the server),
# `own_mariadb.sh sql DIR TEXT` runs TEXT as root, `own_mariadb.sh stop DIR`
# stops it and removes DIR.
set -u
cmd=$1 dir=$2
as_root=()
[ "$(id -u)" -eq 0 ] && as_root=(--user=root)
client() { mariadb --no-defaults --socket="$dir/mysqld.sock" -uroot "$@"; }

case $cmd in
start)
  mkdir -p "$dir/data" "$dir/tmp"
  # A temporary directory of its own: two installs at once in /tmp can take
  # each other's temporary tables.
  mariadb-install-db --no-defaults "${as_root[@]}" --datadir="$dir/data" --tmpdir="$dir/tmp" \
    --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1 ||
    { cat "$dir/install.log" >&2; exit 1; }
  for attempt in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && continue
    mariadbd --no-defaults "${as_root[@]}" --datadir="$dir/data" --tmpdir="$dir/tmp" \
      --socket="$dir/mysqld.sock" --pid-file="$dir/mysqld.pid" --log-error="$dir/error.log" \
      --port="$port" --bind-address=127.0.0.1 --skip-name-resolve --skip-log-bin \
      --innodb-buffer-pool-size=16M --character-set-server=utf8mb4 \
      --collation-server=utf8mb4_unicode_ci "${@:3}" </dev/null >/dev/null 2>&1 &
    pid=$!
    for i in $(seq 1 300); do
      kill -0 "$pid" 2>/dev/null || break
      if client -e 'SELECT 1' >/dev/null 2>&1; then
        echo "$pid" >"$dir/server.pid"
        echo "$port"
        exit 0
      fi
      sleep 0.1
    done
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  tail -20 "$dir/error.log" >&2
  exit 1
  ;;
sql)
  client -N -e "$3"
  ;;
stop)
  if [ -f "$dir/server.pid" ]; then
    pid=$(cat "$dir/server.pid")
    kill "$pid" 2>/dev/null
    for i in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$dir"
  ;;
esac
