#!/usr/bin/env bash
# Clip streaming through the server against ffmpeg run directly.
# A 60-second 720p test clip lies in s3rver (the npm test store). Four
# clients stream it at once through GET /api/v1/video/clips/:id/stream (each
# one an ffmpeg run behind the server); then four ffmpeg processes run at once
# directly on the same presigned address the server gave its own ffmpeg;
# the two alternate for a number of rounds.
# Finally five clients at once: the fifth must wait for a slot, then be served.
# Targets: per-stream throughput through the server >= 90 % of direct; the
# server's own CPU (ffmpeg excluded) below 5 % of one core while streaming.
# Usage: bench/stream.sh [ROUNDS]   (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS=${1:-5}
. scripts/lib/services.sh
. scripts/lib/bench.sh
bench_build
scripts/install-node-packages

S3_DIR=$(mktemp -d /tmp/cocoon-bench-s3.XXXXXX)
S3_PORT=$(free_port)
node tests/fakes/node_modules/s3rver/bin/s3rver.js -d "$S3_DIR" -a 127.0.0.1 -p "$S3_PORT" \
  --configure-bucket clips --silent &
S3_PID=$!
stop_store() { kill "$S3_PID" 2>/dev/null; rm -rf "$S3_DIR"; }
BENCH_ENV="S3_ENDPOINT=http://127.0.0.1:$S3_PORT S3_ACCESS_KEY=S3RVER S3_SECRET_KEY=S3RVER S3_REGION=us-east-1"
bench_start_server
trap 'bench_cleanup; stop_store' EXIT
for _ in $(seq 1 100); do port_in_use "$S3_PORT" && break; sleep 0.1; done

ffmpeg -loglevel error -f lavfi -i testsrc2=duration=60:size=1280x720:rate=25 -c:v libx264 -preset ultrafast \
  -b:v 6M -g 50 -pix_fmt yuv420p -f mp4 "$WORK/clip.mp4"
SIZE=$(stat -c %s "$WORK/clip.mp4")
curl -sf -X PUT --aws-sigv4 "aws:amz:us-east-1:s3" --user S3RVER:S3RVER --upload-file "$WORK/clip.mp4" \
  -H "x-amz-content-sha256: $(sha256sum "$WORK/clip.mp4" | cut -d' ' -f1)" \
  "http://127.0.0.1:$S3_PORT/clips/bench/clip.mp4" >/dev/null
ID=$(psql -qtA -h 127.0.0.1 -p "$PG_PORT" -U postgres tavo -c \
  "INSERT INTO video_clips (camera_id, start_at, s3_bucket, s3_key) VALUES ('1', now(), 'clips', 'bench/clip.mp4') RETURNING id" | head -1)
URL=$(curl -s -H "Authorization: Bearer $TOKEN" "$BASE/video/clips/$ID/play" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["url"])')
echo "clip: 60 s, $((SIZE / 1024 / 1024)) MiB; through http://127.0.0.1:$PORT${URL%%\?*}?(signed)"

ticks() { awk '{print $14 + $15}' "/proc/$PID/stat"; }
sys_ticks() { awk '{print $15}' "/proc/$PID/stat"; }
mbps() { awk -v b="$1" -v t="$2" 'BEGIN {printf "%.1f", b / t / 1048576}'; }
HZ=$(getconf CLK_TCK)

# Four streams through the server. The first round reads the presigned
# address off the command line of one of the server's ffmpeg children.
through_server() {
  local pids=() i code bytes secs child
  for i in 1 2 3 4; do
    curl -s -o /dev/null -w '%{http_code} %{size_download} %{time_total}\n' "http://127.0.0.1:$PORT$URL" >"$WORK/via.$i" &
    pids+=($!)
  done
  if [ -z "$PRESIGNED" ]; then
    for _ in $(seq 1 200); do
      child=$(pgrep -P "$PID" ffmpeg | head -1 || true)
      if [ -n "$child" ]; then PRESIGNED=$(tr '\0' '\n' <"/proc/$child/cmdline" | sed -n 3p); break; fi
      sleep 0.02
    done
  fi
  wait "${pids[@]}"
  for i in 1 2 3 4; do
    read -r code bytes secs <"$WORK/via.$i"
    [ "$code" = 200 ] || { echo "stream $i answered $code"; exit 1; }
    via_rates+=("$(mbps "$bytes" "$secs")")
  done
}

# Four ffmpeg runs directly on the same presigned address, output read by wc.
directly() {
  local pids=() i bytes secs
  for i in 1 2 3 4; do
    ( s=$(date +%s.%N)
      n=$(ffmpeg -loglevel error -i "$PRESIGNED" -c copy -movflags frag_keyframe+empty_moov -f mp4 pipe:1 | wc -c)
      e=$(date +%s.%N)
      echo "$n $(awk -v a="$s" -v b="$e" 'BEGIN {print b - a}')" ) >"$WORK/direct.$i" &
    pids+=($!)
  done
  wait "${pids[@]}"
  for i in 1 2 3 4; do
    read -r bytes secs <"$WORK/direct.$i"
    direct_rates+=("$(mbps "$bytes" "$secs")")
  done
}

# Rounds alternate the two sides, so that load from elsewhere on the machine
# falls on both alike; the server's CPU is counted over its rounds only.
PRESIGNED=""
via_rates=()
direct_rates=()
cpu_ticks=0
sys_ticks_total=0
via_wall=0
for round in $(seq 1 "$ROUNDS"); do
  before=$(ticks)
  sys_before=$(sys_ticks)
  start=$(date +%s.%N)
  through_server
  end=$(date +%s.%N)
  cpu_ticks=$((cpu_ticks + $(ticks) - before))
  sys_ticks_total=$((sys_ticks_total + $(sys_ticks) - sys_before))
  via_wall=$(awk -v w="$via_wall" -v a="$start" -v b="$end" 'BEGIN {print w + b - a}')
  [ -n "$PRESIGNED" ] || { echo "no ffmpeg seen under the server"; exit 1; }
  directly
done
avg() { printf '%s\n' "$@" | awk '{s += $1} END {printf "%.1f", s / NR}'; }
via=$(avg "${via_rates[@]}")
direct=$(avg "${direct_rates[@]}")
cpu=$(awk -v t="$cpu_ticks" -v hz="$HZ" -v w="$via_wall" 'BEGIN {printf "%.1f", 100 * t / hz / w}')
sys_cpu=$(awk -v t="$sys_ticks_total" -v hz="$HZ" -v w="$via_wall" 'BEGIN {printf "%.1f", 100 * t / hz / w}')
echo "$ROUNDS rounds of four streams each"
echo "per stream, through the server: ${via_rates[*]} MiB/s (mean $via)"
echo "per stream, ffmpeg directly:    ${direct_rates[*]} MiB/s (mean $direct)"
echo "ratio: $(awk -v a="$via" -v b="$direct" 'BEGIN {printf "%.0f%%", 100 * a / b}') of direct (target >= 90%)"
printf 'server CPU while streaming, ffmpeg excluded: %s%% of one core (%s%% in the kernel) over %.2f s (target < 5%%)\n' \
  "$cpu" "$sys_cpu" "$via_wall"

# 3. Five at once: four slots, so the last one waits for the first to end, then is served.
pids=()
for i in 1 2 3 4 5; do
  curl -s -o /dev/null -w '%{http_code} %{size_download} %{time_starttransfer} %{time_total}\n' \
    "http://127.0.0.1:$PORT$URL" >"$WORK/five.$i" &
  pids+=($!)
  sleep 0.1
done
wait "${pids[@]}"
for i in 1 2 3 4 5; do echo "$(( (i - 1) * 100 )) $(cat "$WORK/five.$i")"; done | awk '
  { start = $1 / 1000; printf "  request %d: status %s, first byte after %.2f s, done after %.2f s, %d bytes\n", NR, $2, $4, $5, $3 }
  NR <= 4 { end = start + $5; if (first == "" || end < first) first = end }
  NR == 5 { fifth = start + $4; ok = ($2 == 200) }
  END { printf "fifth request: %s; its first byte came %.2f s after the start, the first of the four ended at %.2f s\n",
        ok ? "served in full" : "NOT served", fifth, first }'
