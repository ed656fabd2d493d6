#!/usr/bin/env bash
# (a) Authenticated GET /api/v1/auth/me (token check, permission lookup, no
#     database) with wrk, 50 connections, 10 s. Target: >= 25,000 requests/s.
# (b) 20 connections logging in without pause (bcrypt, audit insert) while wrk
#     measures GET /api/v1/health. Target: health p99 < 10 ms.
# Usage: bench/auth.sh   (starts its own PostgreSQL and server)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/services.sh
. scripts/lib/bench.sh
bench_build
bench_start_server

echo "== (a) GET /auth/me, 50 connections, 10 s"
wrk -t2 -c50 -d10s --latency -H "Authorization: Bearer $TOKEN" "$BASE/auth/me" | grep -E 'Requests/sec|99%|Non-2xx'

cat > "$WORK/login.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"username":"admin","password":"mave@406"}'
wrk.headers["Content-Type"] = "application/json"
LUA
echo "== (b) GET /health, 50 connections, 10 s, beside 20 connections logging in"
wrk -t1 -c20 -d12s -s "$WORK/login.lua" "$BASE/auth/login" > "$WORK/login.txt" &
LOGIN=$!
sleep 1
wrk -t1 -c50 -d10s --latency "$BASE/health" | grep -E 'Requests/sec|50%|99%'
wait "$LOGIN"
echo "logins: $(grep -E 'Requests/sec' "$WORK/login.txt")"
