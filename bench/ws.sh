#!/usr/bin/env bash
# WebSocket fan-out: CLIENTS clients (default 1000) connected to /ws, each
# joined to one of 10 device rooms; the device simulator publishes 100
# readings/s spread over those 10 devices (one reading per message, its
# value the time of publication), so that every reading reaches every client
# ("telemetry.all") and its room ("telemetry"): about 110,000 frames/s.
# Measures delivered frames/s, the publish-to-receipt latency (p50, p99), the
# server's memory per connected client, and whether any client that keeps
# reading missed a frame (against the readings stored in PostgreSQL).
# Targets: no frame lost, p99 below 50 ms, under 20 KB of server memory per
# connected client.
# Usage: bench/ws.sh [SECONDS] [CLIENTS]   (measurement window, default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/services.sh
SECONDS_=${1:-20}
CLIENTS=${2:-1000}
ROOMS=10
# A socket per client on both sides.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
[ "$(ulimit -n)" -gt $((CLIENTS + 200)) ] || { echo "ws.sh: raise the open file limit (ulimit -n)" >&2; exit 1; }
. scripts/lib/bench.sh
bench_build device-sim bench_ws_load
BENCH_ENV="IOTDB_URL=http://127.0.0.1:1" bench_start_server
PSQL=(psql -qtA -h 127.0.0.1 -p "$PG_PORT" -U postgres tavo)
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$PID/status"; }
# CPU seconds (user + system) a process has used so far.
cpu_s() { awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$1/stat"; }

sleep 1
IDLE_KB=$(rss_kb)
./build/bench_ws_load --port "$PORT" --token "$TOKEN" --clients "$CLIENTS" --rooms "$ROOMS" --prefix bench \
  --warmup 3 --seconds "$SECONDS_" >"$WORK/load.out" 2>"$WORK/load.err" &
LOAD=$!
for _ in $(seq 1 600); do grep -q READY "$WORK/load.out" && break; sleep 0.1; done
grep -q READY "$WORK/load.out" || { echo "clients did not all connect"; cat "$WORK/load.err" | head; exit 1; }
sleep 1
CONNECTED_KB=$(rss_kb)

"${PSQL[@]}" -c "TRUNCATE telemetry"
# 10 boards, one message of one reading every 0.1 s each: 100 readings/s.
./build/device-sim --broker "$MQTT_URL" --boards "$ROOMS" --plugs 0 --ir 0 --key-prefix bench \
  --interval 0.1 --clock --duration "$(awk -v s="$SECONDS_" 'BEGIN {print s + 5}')" \
  >/dev/null 2>"$WORK/sim.log" &
SIM=$!
SIM_START=$(date +%s.%N)
SERVER_CPU0=$(cpu_s "$PID")
LOAD_CPU0=$(cpu_s "$LOAD")
sleep 2
LOADED_KB=$(rss_kb)
wait "$SIM" || true
SIM_END=$(date +%s.%N)
SERVER_CPU=$(awk -v a="$SERVER_CPU0" -v b="$(cpu_s "$PID")" 'BEGIN {printf "%.1f", b - a}')
LOAD_CPU=$(awk -v a="$LOAD_CPU0" -v b="$(cpu_s "$LOAD")" 'BEGIN {printf "%.1f", b - a}')
wait "$LOAD" || true
PEAK_KB=$(awk '/VmHWM/ {print $2}' "/proc/$PID/status")

READINGS=$("${PSQL[@]}" -c "SELECT count(*) FROM telemetry")
val() { grep -o "\b$1=[^ ]*" "$WORK/load.out" | head -1 | cut -d= -f2; }
FPS=$(val frames_per_second)
P50=$(val latency_p50_ms)
P99=$(val latency_p99_ms)
ALL_MIN=$(val all_min)
ALL_MAX=$(val all_max)
DROPPED=$(grep -c "WebSocket 客户端发送缓冲区满" "$WORK/server.log" || true)
LOST_ROOM=0
while read -r _ key mn mx; do
  want=$("${PSQL[@]}" -c "SELECT count(*) FROM telemetry WHERE device_key = '$key'")
  got=${mn#min=}
  [ "$got" -lt "$want" ] && LOST_ROOM=$((LOST_ROOM + want - got))
done < <(grep '^room ' "$WORK/load.out")
RATE=$(awk -v n="$READINGS" -v a="$SIM_START" -v b="$SIM_END" 'BEGIN {printf "%.0f", n / (b - a)}')

echo "clients:            $(val clients) connected in $ROOMS rooms ($(val failed) failures)"
echo "readings:           $READINGS stored (~$RATE/s published by device-sim)"
echo "delivered:          $FPS frames/s over ${SECONDS_} s (expected ~$((RATE * (CLIENTS + CLIENTS / ROOMS)))/s)"
echo "telemetry.all:      every client between $ALL_MIN and $ALL_MAX of $READINGS readings"
echo "frames lost:        telemetry.all at most $((CLIENTS * (READINGS - ALL_MIN))), telemetry $LOST_ROOM; queue-full records $DROPPED (target 0)"
echo "latency:            p50 $P50 ms, p99 $P99 ms (target p99 < 50 ms; $(val latency_samples) samples)"
echo "server memory:      idle $((IDLE_KB / 1024)) MB, with $CLIENTS clients $((CONNECTED_KB / 1024)) MB," \
  "$(( (CONNECTED_KB - IDLE_KB) * 1024 / CLIENTS / 1024 )) KB per client (target < 20 KB)," \
  "under load $((LOADED_KB / 1024)) MB, peak $((PEAK_KB / 1024)) MB"
SIM_SECONDS=$(awk -v a="$SIM_START" -v b="$SIM_END" 'BEGIN {printf "%.1f", b - a}')
echo "cpu while publishing: server $SERVER_CPU s, load tool $LOAD_CPU s, over $SIM_SECONDS s; load average $(cut -d' ' -f1 /proc/loadavg)"
grep -E "WARN|ERROR" "$WORK/server.log" | grep -v "IoTDB 初始化\|Redis\|ALARM" | sort | uniq -c | head -5 || true
[ "$ALL_MIN" -eq "$READINGS" ] && [ "$LOST_ROOM" -eq 0 ] && [ "$DROPPED" -eq 0 ]
