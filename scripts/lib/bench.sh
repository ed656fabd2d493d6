# Shared set-up of the benchmarks in bench/. Sourced after services.sh.

# Installs, builds the Release server (and any extra targets given).
bench_build() {
  scripts/install-deps
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C build cocoon-server "$@" >/dev/null
}

# Starts a throw-away PostgreSQL, a mosquitto broker and the server
# (BENCH_SERVER, default the Release build) on free ports with only the
# settings given in BENCH_ENV; sets WORK, PG_PORT, MQTT_URL, PORT, PID, BASE,
# TOKEN and stops everything when the script exits.
bench_start_server() {
  WORK=$(mktemp -d /tmp/cocoon-bench.XXXXXX)
  chmod 755 "$WORK"
  PG_PORT=$(free_port)
  PORT=$(free_port)
  MQTT_PORT=$(free_port)
  trap bench_cleanup EXIT
  pg_start "$WORK/pg" "$PG_PORT" zob tavo
  mqtt_start "$WORK/mqtt" "$MQTT_PORT" edge zob
  MQTT_URL="mqtt://edge:zob@127.0.0.1:$MQTT_PORT"
  export PGPASSWORD=zob
  # shellcheck disable=SC2086
  env -i PATH="$PATH" PORT="$PORT" REDIS="" MQTT="$MQTT_URL" ${BENCH_ENV:-} \
    PG="postgresql://postgres:zob@127.0.0.1:$PG_PORT/tavo" \
    "${BENCH_SERVER:-./build/cocoon-server}" >/dev/null 2>"$WORK/server.log" &
  PID=$!
  for _ in $(seq 1 600); do port_in_use "$PORT" && break; sleep 0.1; done
  BASE="http://127.0.0.1:$PORT/api/v1"
  TOKEN=$(curl -s "$BASE/auth/login" -d '{"username":"admin","password":"mave@406"}' |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["accessToken"])')
}

bench_cleanup() {
  [ -n "${PID:-}" ] && kill "$PID" 2>/dev/null
  mqtt_stop "$WORK/mqtt"
  pg_stop "$WORK/pg"
  rm -rf "$WORK"
}
