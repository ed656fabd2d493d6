#!/usr/bin/env bash
# Throughput and latency of GET /api/v1/health under wrk (50 connections,
# 10 s, wrk beside the server on this machine), and the idle server's memory.
# Usage: bench/http.sh   (builds Release first; starts its own PostgreSQL)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/services.sh
. scripts/lib/bench.sh
bench_build
bench_start_server
sleep 0.5
echo "idle RSS: $(awk '/VmRSS/ {print $2, $3}' /proc/$PID/status)"
wrk -t2 -c50 -d10s --latency "$BASE/health"
echo "RSS after load: $(awk '/VmRSS/ {print $2, $3}' /proc/$PID/status)"
