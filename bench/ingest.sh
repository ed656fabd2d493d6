#!/usr/bin/env bash
# End-to-end ingest: the device simulator floods MESSAGES messages of three
# readings each from 100 sensor boards (each with one sensor per metric and
# one enabled threshold) through mosquitto; the rate counts from the first
# message published to the last reading stored in PostgreSQL (IoTDB is not
# reachable). In the same run, pgbench inserts single telemetry rows with one
# client. Also reports the server's peak resident memory.
# Target: at least 10,000 readings/s with every reading stored.
# Usage: bench/ingest.sh [MESSAGES]   (default 20000)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/services.sh
MESSAGES=${1:-20000}
BOARDS=100
. scripts/lib/bench.sh
bench_build device-sim
BENCH_ENV="IOTDB_URL=http://127.0.0.1:1" bench_start_server
PSQL=(psql -qtA -h 127.0.0.1 -p "$PG_PORT" -U postgres tavo)

./build/device-sim --broker "$MQTT_URL" --setup "http://127.0.0.1:$PORT" --boards "$BOARDS" --plugs 0 --ir 0 \
  --key-prefix bench --duration 0 2>"$WORK/setup.log" || { cat "$WORK/setup.log"; exit 1; }
echo "setup: $("${PSQL[@]}" -c "SELECT count(*) FROM devices") devices, $("${PSQL[@]}" -c "SELECT count(*) FROM sensors") sensors, $("${PSQL[@]}" -c "SELECT count(*) FROM thresholds WHERE enabled") thresholds"
"${PSQL[@]}" -c "TRUNCATE telemetry"
EXPECTED=$((MESSAGES * 3))

START=$(date +%s.%N)
./build/device-sim --broker "$MQTT_URL" --boards "$BOARDS" --plugs 0 --ir 0 --key-prefix bench --qos 1 \
  --flood "$MESSAGES" >"$WORK/flood.out" 2>"$WORK/flood.log" &
SIM=$!
STORED=0
for _ in $(seq 1 1200); do
  STORED=$("${PSQL[@]}" -c "SELECT count(*) FROM telemetry")
  [ "$STORED" -ge "$EXPECTED" ] && break
  sleep 0.05
done
END=$(date +%s.%N)
wait "$SIM" || true
PUBLISHED=$(awk -F'[= ]' '/flood_seconds/ {print $4}' "$WORK/flood.out")
PEAK_KB=$(awk '/VmHWM/ {print $2}' "/proc/$PID/status")

cat > "$WORK/insert.sql" <<'SQL'
INSERT INTO "telemetry" ("device_key","metric","value","timestamp") VALUES ('bench-device','temperature',26.5,now());
SQL
PGBENCH=$("$(pg_bindir)/pgbench" -n -M prepared -c 1 -j 1 -T 10 -h 127.0.0.1 -p "$PG_PORT" -U postgres \
  -f "$WORK/insert.sql" tavo 2>/dev/null | awk '/^tps/ {print $3; exit}')

RATE=$(awk -v n="$STORED" -v a="$START" -v b="$END" 'BEGIN {printf "%.0f", n / (b - a)}')
echo "readings stored:  $STORED of $EXPECTED ($(awk -v a="$START" -v b="$END" 'BEGIN {printf "%.2f", b - a}') s; simulator published in ${PUBLISHED:-?} s)"
echo "end to end:       $RATE readings/s (target >= 10000)"
echo "pgbench:          $PGBENCH single-row inserts/s (one client)"
awk -v a="$RATE" -v b="$PGBENCH" 'BEGIN { printf "ratio:            %.1fx pgbench\n", a / b }'
echo "alarms opened:    $("${PSQL[@]}" -c "SELECT count(*) FROM alarms")"
echo "server peak RSS:  $((PEAK_KB / 1024)) MB"
grep -E "WARN|ERROR" "$WORK/server.log" | grep -v "ALARM\|IoTDB 初始化\|Redis" | head -5 || true
[ "$STORED" -eq "$EXPECTED" ]
