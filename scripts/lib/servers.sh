# Test servers on loopback, each in its own folder under the test run's
# work folder. Each start_* exports the address its tests read.
# shellcheck shell=bash

server_pids=()

start_servers() {
  local work=$1
  : "$work"
  start_postgres "$work" || return 1
  start_postgres_standby || return 1
  start_mariadb "$work" || return 1
}

stop_servers() {
  local pid
  stop_postgres
  for pid in "${server_pids[@]:-}"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
  done
  wait 2>/dev/null
}

# PostgreSQL 15 from Debian: its own cluster as an unprivileged user,
# password (SCRAM) log-in, TLS with a fresh self-signed certificate for
# "localhost", a free loopback port. Exports QDB_PG_HOST, QDB_PG_PORT,
# QDB_PG_USER, QDB_PG_PASSWORD and QDB_PG_SSLROOTCERT (that certificate).
pg_dir=""
pg_as=()
start_postgres() {
  local work=$1 bin=/usr/lib/postgresql/15/bin port try
  pg_dir="$work/postgres"
  mkdir -p "$pg_dir"
  if [ "$(id -u)" -eq 0 ]; then
    chown nobody "$pg_dir"
    pg_as=(runuser -u nobody --)
  fi
  QDB_PG_PASSWORD=$(openssl rand -hex 16)
  (umask 077 && printf '%s\n' "$QDB_PG_PASSWORD" >"$pg_dir/pwfile")
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost -keyout "$pg_dir/server.key" \
    -out "$pg_dir/server.crt" >/dev/null 2>&1 || { echo "postgres: no certificate"; return 1; }
  chmod 600 "$pg_dir/server.key" "$pg_dir/pwfile"
  [ ${#pg_as[@]} -eq 0 ] || chown nobody "$pg_dir/server.key" "$pg_dir/server.crt" "$pg_dir/pwfile"
  "${pg_as[@]}" "$bin/initdb" -D "$pg_dir/data" -U qdb --pwfile="$pg_dir/pwfile" \
    --auth=scram-sha-256 -E UTF8 --locale=C.UTF-8 --no-sync >"$pg_dir/initdb.log" 2>&1 ||
    { cat "$pg_dir/initdb.log"; return 1; }
  rm -f "$pg_dir/pwfile"
  for try in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    (: </dev/tcp/127.0.0.1/$port) 2>/dev/null && continue
    if "${pg_as[@]}" "$bin/pg_ctl" -D "$pg_dir/data" -l "$pg_dir/server.log" -w -t 60 start \
      -o "-h 127.0.0.1 -p $port -k $pg_dir -c fsync=off -c max_connections=60 -c ssl=on \
          -c ssl_cert_file=$pg_dir/server.crt -c ssl_key_file=$pg_dir/server.key" >/dev/null; then
      export QDB_PG_HOST=127.0.0.1 QDB_PG_PORT=$port QDB_PG_USER=qdb QDB_PG_PASSWORD
      export QDB_PG_SSLROOTCERT="$pg_dir/server.crt"
      return 0
    fi
  done
  cat "$pg_dir/server.log"
  return 1
}

# A standby of that server that does not take connections (hot_standby off):
# every log-in is refused with SQLSTATE 57P03 until the file named by
# QDB_PG_STANDBY_PROMOTE appears and it becomes a server of its own.
start_postgres_standby() {
  local bin=/usr/lib/postgresql/15/bin port try state
  PGPASSWORD=$QDB_PG_PASSWORD "${pg_as[@]}" "$bin/pg_basebackup" -h "$QDB_PG_HOST" -p "$QDB_PG_PORT" \
    -U "$QDB_PG_USER" -D "$pg_dir/standby" -X stream --no-sync >"$pg_dir/basebackup.log" 2>&1 ||
    { cat "$pg_dir/basebackup.log"; return 1; }
  "${pg_as[@]}" touch "$pg_dir/standby/standby.signal"
  "${pg_as[@]}" mkdir -p "$pg_dir/promote"
  for try in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    (: </dev/tcp/127.0.0.1/$port) 2>/dev/null && continue
    "${pg_as[@]}" "$bin/pg_ctl" -D "$pg_dir/standby" -l "$pg_dir/standby.log" -W start \
      -o "-h 127.0.0.1 -p $port -k $pg_dir -c fsync=off -c hot_standby=off \
          -c promote_trigger_file=$pg_dir/promote/now -c wal_retrieve_retry_interval=100ms" >/dev/null
    for _ in $(seq 100); do
      state=0
      "$bin/pg_isready" -q -h 127.0.0.1 -p "$port" || state=$?
      if [ "$state" -eq 1 ]; then  # up, and refusing log-ins
        export QDB_PG_STANDBY_PORT=$port QDB_PG_STANDBY_PROMOTE="$pg_dir/promote/now"
        return 0
      fi
      sleep 0.1
    done
    "${pg_as[@]}" "$bin/pg_ctl" -D "$pg_dir/standby" -m immediate -w stop >/dev/null 2>&1
  done
  cat "$pg_dir/standby.log"
  return 1
}

stop_postgres() {
  [ -n "$pg_dir" ] && [ -d "$pg_dir/data" ] || return 0
  local cluster
  for cluster in standby data; do
    [ -d "$pg_dir/$cluster" ] && "${pg_as[@]}" /usr/lib/postgresql/15/bin/pg_ctl -D "$pg_dir/$cluster" \
      -m immediate -w stop >/dev/null 2>&1
  done
  pg_dir=""
}

# MariaDB in $work/mariadb on a free loopback port, with a self-signed TLS
# certificate and a password user; exports QDB_MYSQL_HOST/PORT/USER/PASSWORD.
start_mariadb() {
  local dir=$1/mariadb
  mkdir -p "$dir/data" "$dir/tmp"
  local as_root=()
  [ "$(id -u)" -eq 0 ] && as_root=(--user=root)

  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=quenfeldb-test \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" >/dev/null 2>&1 || {
    echo "mariadb: could not make a TLS certificate"
    return 1
  }
  mariadb-install-db --no-defaults "${as_root[@]}" --datadir="$dir/data" \
    --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1 || {
    echo "mariadb: mariadb-install-db failed"
    cat "$dir/install.log"
    return 1
  }

  local port pid attempt
  for attempt in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && continue
    mariadbd --no-defaults "${as_root[@]}" --datadir="$dir/data" --tmpdir="$dir/tmp" \
      --socket="$dir/mysqld.sock" --pid-file="$dir/mysqld.pid" --log-error="$dir/error.log" \
      --port="$port" --bind-address=127.0.0.1 --skip-name-resolve --skip-log-bin \
      --innodb-buffer-pool-size=64M --innodb-log-file-size=16M --max-connections=200 \
      --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci \
      --ssl-cert="$dir/cert.pem" --ssl-key="$dir/key.pem" &
    pid=$!
    local i
    for i in $(seq 1 300); do
      if ! kill -0 "$pid" 2>/dev/null; then break; fi
      if mariadb --no-defaults --socket="$dir/mysqld.sock" -uroot -e 'SELECT 1' >/dev/null 2>&1; then
        break
      fi
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null &&
      mariadb --no-defaults --socket="$dir/mysqld.sock" -uroot -e 'SELECT 1' >/dev/null 2>&1; then
      server_pids+=("$pid")
      break
    fi
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    pid=""
  done
  if [ -z "$pid" ]; then
    echo "mariadb: the server did not start"
    tail -20 "$dir/error.log" 2>/dev/null
    return 1
  fi

  local password
  password=$(openssl rand -hex 16)
  mariadb --no-defaults --socket="$dir/mysqld.sock" -uroot <<SQL || return 1
CREATE USER 'qdb'@'%' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO 'qdb'@'%' WITH GRANT OPTION;
SQL
  export QDB_MYSQL_HOST=127.0.0.1 QDB_MYSQL_PORT=$port QDB_MYSQL_USER=qdb
  export QDB_MYSQL_PASSWORD=$password QDB_MYSQL_SOCKET=$dir/mysqld.sock
  echo "mariadb: listening on 127.0.0.1:$port"
}
