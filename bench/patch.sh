#!/usr/bin/env bash
# Time for one PATCH /api/v1/rooms/:id whose body holds many unknown members
# (16,000, 50,000 and 600,000, the last near the 8 MiB body limit), against a
# PATCH of one member as the baseline. Each must be bound, or refused, in
# well under a second.
# Usage: bench/patch.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/services.sh
. scripts/lib/bench.sh
bench_build
bench_start_server
ROOM=$(curl -s "$BASE/rooms" -H "Authorization: Bearer $TOKEN" -d '{"name":"bench"}' |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
patch() {  # file -> "status seconds"
  curl -s -o /dev/null -w '%{http_code} %{time_total}\n' -X PATCH "$BASE/rooms/$ROOM" \
    -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' --data-binary "@$1"
}
echo '{"name":"one"}' > "$WORK/one.json"
read -r status base < <(patch "$WORK/one.json")
echo "1 member: $status in ${base}s (baseline)"
for n in 16000 50000 600000; do
  python3 -c "import json,sys; print(json.dumps({'m%d' % i: 1 for i in range($n)}, separators=(',', ':')))" > "$WORK/many.json"
  read -r status secs < <(patch "$WORK/many.json")
  echo "$n members ($(stat -c %s "$WORK/many.json") bytes): $status in ${secs}s, $(awk -v a="$secs" -v b="$base" 'BEGIN {printf "%.0f", a/b}')x the baseline"
done
