#!/usr/bin/env bash
# Memory soak: mixed load (logins, reads, writes, PATCHes with and without
# thousands of unknown members, 404s, malformed requests, audit records, and
# 200 half-open connections kept up) on the Release build for SECONDS
# (default 600), sampling the server's resident memory every 10 s.
# The resident set must level off: the script prints every sample, the mean
# of the first and of the last minute, and the growth from the end of the
# second minute to the end. Growth there is a leak to find.
# Usage: bench/soak.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/services.sh
DURATION=${1:-600}
. scripts/lib/bench.sh
bench_build
# Short header limit so that the half-open connections turn over often.
BENCH_ENV="HTTP_HEADER_TIMEOUT=5s" bench_start_server
python3 bench/soak_load.py "$PORT" "$DURATION" 6 > "$WORK/load.out" &
LOAD=$!
rss() { awk '/VmRSS/ {print $2}' "/proc/$PID/status"; }
# The anonymous part (heap, stacks) apart from the mapped program and libraries.
anon() { awk '/RssAnon/ {print $2}' "/proc/$PID/status"; }
echo "t(s)  RSS(KiB)  anonymous(KiB)"
samples=()
for ((t = 0; t <= DURATION; t += 10)); do
  [ "$t" -gt 0 ] && sleep 10
  kill -0 "$PID" 2>/dev/null || { echo "server died"; tail -20 "$WORK/server.log"; exit 1; }
  samples+=("$(rss)")
  printf '%4d  %8s  %8s\n' "$t" "${samples[-1]}" "$(anon)"
done
wait "$LOAD"
echo "requests:"
cat "$WORK/load.out"
printf '%s\n' "${samples[@]}" | awk -v n="${#samples[@]}" '
  { s[NR] = $1 }
  END {
    first = 0; for (i = 1; i <= 7 && i <= n; i++) first += s[i]; first /= (i - 1)
    last = 0; k = 0; for (i = n - 6; i <= n; i++) if (i >= 1) { last += s[i]; k++ } last /= k
    at2 = (n >= 13) ? s[13] : s[n]
    printf "first minute mean RSS: %.0f KiB\nlast minute mean RSS:  %.0f KiB\n", first, last
    printf "growth from 2:00 to the end: %+d KiB (%.1f KiB/min)\n", s[n] - at2, (s[n] - at2) / ((n - 13 > 0 ? n - 13 : 1) / 6)
  }'
