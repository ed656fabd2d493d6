# Local PostgreSQL and mosquitto for scripts/run and scripts/test. Sourced.
# Everything listens on loopback only and lives under the directory given.

pg_bindir() {
  local d
  d=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
  if [ -z "$d" ]; then echo "PostgreSQL server binaries not found; run scripts/install-deps" >&2; return 1; fi
  echo "$d"
}

# A TCP port on 127.0.0.1 that nothing listens on right now.
free_port() {
  python3 - <<'PY' 2>/dev/null || shuf -i 20000-60000 -n 1
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
PY
}

port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# PostgreSQL refuses to run as root; run its tools as the postgres user then.
as_pg_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

# pg_start DIR PORT PASSWORD DATABASE: initdb on first use, start, create DATABASE.
pg_start() {
  local dir port=$2 password=$3 database=$4 bin
  dir=$(realpath -m "$1")
  bin=$(pg_bindir) || return 1
  mkdir -p "$dir"
  if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$dir"; fi
  chmod 700 "$dir"
  if [ ! -f "$dir/data/PG_VERSION" ]; then
    echo "postgres: initdb in $dir/data" >&2
    local pwfile="$dir/.pwfile"
    printf '%s\n' "$password" > "$pwfile"
    if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$pwfile"; fi
    as_pg_owner "$bin/initdb" -D "$dir/data" -U postgres --auth=scram-sha-256 --pwfile="$pwfile" \
      --encoding=UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; return 1; }
    rm -f "$pwfile"
  fi
  as_pg_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/postgres.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories='$dir' -c fsync=off -c max_connections=200" \
    start >/dev/null || { tail -20 "$dir/postgres.log" >&2; return 1; }
  if ! PGPASSWORD="$password" psql -h 127.0.0.1 -p "$port" -U postgres -d postgres -tAq \
      -c "SELECT 1 FROM pg_database WHERE datname = '$database'" | grep -q 1; then
    PGPASSWORD="$password" psql -h 127.0.0.1 -p "$port" -U postgres -d postgres -q \
      -c "CREATE DATABASE \"$database\"" || return 1
  fi
}

pg_stop() {
  local dir=$1 bin
  bin=$(pg_bindir) || return 0
  if [ -f "$dir/data/postmaster.pid" ]; then
    as_pg_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
}

# mqtt_start DIR PORT USER PASSWORD: a mosquitto broker that requires the login.
mqtt_start() {
  local dir port=$2 user=$3 password=$4
  dir=$(realpath -m "$1")
  mkdir -p "$dir"
  : > "$dir/passwd"
  chmod 600 "$dir/passwd"
  mosquitto_passwd -b "$dir/passwd" "$user" "$password" 2>/dev/null
  if [ "$(id -u)" -eq 0 ]; then chown mosquitto "$dir/passwd" 2>/dev/null || true; fi
  cat > "$dir/mosquitto.conf" <<CONF
listener $port 127.0.0.1
allow_anonymous false
password_file $dir/passwd
persistence false
# The server's subscription may lag behind a burst of readings; by default
# mosquitto drops QoS 0 messages for a subscriber more than 1000 behind.
max_queued_messages 1000000
log_dest file $dir/mosquitto.log
pid_file $dir/mosquitto.pid
CONF
  if [ "$(id -u)" -eq 0 ]; then
    chown -R mosquitto "$dir" 2>/dev/null || true
  fi
  mosquitto -c "$dir/mosquitto.conf" -d
  local i
  for i in $(seq 1 50); do
    if port_in_use "$port"; then return 0; fi
    sleep 0.1
  done
  echo "mosquitto did not start; see $dir/mosquitto.log" >&2
  return 1
}

mqtt_stop() {
  local dir=$1
  if [ -f "$dir/mosquitto.pid" ]; then
    kill "$(cat "$dir/mosquitto.pid")" 2>/dev/null || true
    rm -f "$dir/mosquitto.pid"
  fi
}
