#!/usr/bin/env bash
# Runs every fuzz target of a build over its seed corpus plus a work corpus.
# Usage: tests/fuzz/run.sh BUILD_DIR WORK_DIR [libFuzzer options...]
# New inputs go to WORK_DIR/<target>, never into the seeds in the tree.
# Exits non-zero when any target finds a crash or a broken invariant; the
# input that did it is left in WORK_DIR/<target>-crash-*.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$1
WORK=$2
shift 2
failed=()
for seeds in "$HERE"/corpus/*/; do
  name=$(basename "$seeds")
  bin="$BUILD/fuzz/${name}_fuzz"
  mkdir -p "$WORK/$name"
  if ! "$bin" -seed=1 -artifact_prefix="$WORK/$name-" "$@" "$WORK/$name" "$seeds" >"$WORK/$name.log" 2>&1; then
    failed+=("$name")
    tail -40 "$WORK/$name.log" >&2
  fi
  echo "fuzz $name: $(grep -Eo 'Done [0-9]+ runs in [0-9]+ second' "$WORK/$name.log" || echo failed)"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets failed: ${failed[*]}" >&2
  exit 1
fi
