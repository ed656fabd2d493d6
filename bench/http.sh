#!/usr/bin/env bash
# Throughput and latency of GET /api/v1/health under wrk (50 connections,
# 10 s, wrk beside the server on this machine), and the idle server's memory.
# Usage: bench/http.sh   (builds Release first; needs no database)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/services.sh
. scripts/lib/bench.sh
bench_build

PORT=$(free_port)
LOG=$(mktemp)
env -i PATH="$PATH" PORT="$PORT" REDIS="" ${BENCH_ENV:-} ./build/cocoon-server 2>"$LOG" >/dev/null &
PID=$!
trap 'kill $PID 2>/dev/null; rm -f "$LOG"' EXIT
for _ in $(seq 1 100); do port_in_use "$PORT" && break; sleep 0.05; done
sleep 0.5
echo "idle RSS: $(awk '/VmRSS/ {print $2, $3}' /proc/$PID/status)"

wrk -t2 -c50 -d10s --latency "http://127.0.0.1:$PORT/api/v1/health" | tee /tmp/cocoon-bench-http.txt
echo "RSS after load: $(awk '/VmRSS/ {print $2, $3}' /proc/$PID/status)"
