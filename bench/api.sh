#!/usr/bin/env bash
# GET /api/v1/rooms (100 rooms) and GET /api/v1/rooms/:id, authenticated, wrk
# with 50 connections for 10 s each, against pgbench running the same SELECT
# statements with 50 clients in the same run on the same PostgreSQL.
# Targets: the API reaches >= 60 % of pgbench's rate for the list and >= 70 %
# for the single get, with p99 below 20 ms.
# Usage: bench/api.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/services.sh
DURATION=${1:-10}
. scripts/lib/bench.sh
bench_build
bench_start_server
psql -q -h 127.0.0.1 -p "$PG_PORT" -U postgres tavo -c \
  "INSERT INTO rooms (name, code, capacity, stage, status, created_at, updated_at)
   SELECT 'room ' || g, 'R' || g, 200, 'instar-3', 'active', now(), now() FROM generate_series(1, 100) g"
ROOM=$(psql -qtA -h 127.0.0.1 -p "$PG_PORT" -U postgres tavo -c "SELECT id FROM rooms LIMIT 1")

COLS='"id","name","code","location","description","capacity","stage","status","created_at","updated_at"'
echo "SELECT $COLS FROM \"rooms\" ORDER BY created_at DESC;" > "$WORK/list.sql"
echo "SELECT $COLS FROM \"rooms\" WHERE id = '$ROOM' ORDER BY \"rooms\".\"id\" LIMIT 1;" > "$WORK/get.sql"

run() {  # name url sqlfile
  local api pg
  api=$(wrk -t2 -c50 -d"${DURATION}s" --latency -H "Authorization: Bearer $TOKEN" "$2")
  pg=$("$(pg_bindir)/pgbench" -n -M prepared -c 50 -j 2 -T "$DURATION" -h 127.0.0.1 -p "$PG_PORT" -U postgres \
    -f "$3" tavo 2>/dev/null)
  local rps p99 tps
  rps=$(echo "$api" | awk '/Requests\/sec/ {print $2}')
  p99=$(echo "$api" | awk '$1 == "99%" {print $2}')
  tps=$(echo "$pg" | awk '/^tps/ {print $3; exit}')
  echo "$1: API $rps req/s (p99 $p99), pgbench $tps tps, ratio $(awk -v a="$rps" -v b="$tps" 'BEGIN {printf "%.0f%%", 100*a/b}')"
  echo "$api" | grep -q 'Non-2xx' && echo "  warning: $(echo "$api" | grep 'Non-2xx')"
  return 0
}
run "list (100 rooms)" "$BASE/rooms" "$WORK/list.sql"
run "get" "$BASE/rooms/$ROOM" "$WORK/get.sql"
