#!/usr/bin/env bash
# Data-race check: the soak's mixed load (bench/soak_load.py) for SECONDS
# (default 180) against a ThreadSanitizer build of the server, then the
# number of reports and the first of them. Any report fails the script.
# Usage: bench/race.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/services.sh
. scripts/lib/bench.sh
DURATION=${1:-180}
scripts/install-deps
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -O1" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
ninja -C build-tsan cocoon-server >/dev/null
BENCH_SERVER=./build-tsan/cocoon-server BENCH_ENV="HTTP_HEADER_TIMEOUT=5s TSAN_OPTIONS=halt_on_error=0" \
  bench_start_server
python3 bench/soak_load.py "$PORT" "$DURATION" 6 > "$WORK/load.out"
kill -0 "$PID" 2>/dev/null || echo "server died"
cat "$WORK/load.out"
reports=$(grep -c "WARNING: ThreadSanitizer" "$WORK/server.log" || true)
echo "ThreadSanitizer reports: $reports"
if [ "$reports" -gt 0 ]; then
  sed -n '/WARNING: ThreadSanitizer/,/^SUMMARY/p' "$WORK/server.log" | head -80
  exit 1
fi
