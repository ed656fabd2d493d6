#!/usr/bin/env bash
# Insert rate of telemetry rows through the data layer (one thread, one
# connection) against pgbench running the same INSERT with one client, in the
# same run on a throw-away PostgreSQL cluster. Target: at least 80 %.
# Usage: bench/db.sh [SECONDS]   (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
. scripts/lib/services.sh
SECONDS_PER_RUN=${1:-10}

. scripts/lib/bench.sh
bench_build bench_db_insert

WORK=$(mktemp -d /tmp/cocoon-bench.XXXXXX)
chmod 755 "$WORK"
PORT=$(free_port)
trap 'pg_stop "$WORK/pg"; rm -rf "$WORK"' EXIT
pg_start "$WORK/pg" "$PORT" zob bench
URL="postgresql://postgres:zob@127.0.0.1:$PORT/bench"

# The data layer first: it also creates the table.
LAYER=$(./build/bench_db_insert "$URL" "$SECONDS_PER_RUN")

cat > "$WORK/insert.sql" <<'SQL'
INSERT INTO "telemetry" ("device_key","metric","value","timestamp") VALUES ('bench-device','temperature',26.5,now()) RETURNING "id";
SQL
PGBENCH=$(PGPASSWORD=zob "$(pg_bindir)/pgbench" -n -M prepared -c 1 -j 1 -T "$SECONDS_PER_RUN" \
  -h 127.0.0.1 -p "$PORT" -U postgres -f "$WORK/insert.sql" bench 2>/dev/null |
  awk '/^tps/ {print $3; exit}')

echo "data layer: $LAYER inserts/s"
echo "pgbench:    $PGBENCH inserts/s"
awk -v a="$LAYER" -v b="$PGBENCH" 'BEGIN { printf "ratio:      %.0f%% (target >= 80%%)\n", 100 * a / b }'
