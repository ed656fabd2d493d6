#!/usr/bin/env bash
# Runs every fuzz target for SECONDS each (default 60), keeping what they
# learn in build-fuzz/corpus/ between runs. A crash stops with its input.
# Usage: bench/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-60}
scripts/install-deps
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-14 -DCOCOON_FUZZ=ON >/dev/null
ninja -C build-fuzz fuzz_targets >/dev/null
tests/fuzz/run.sh build-fuzz build-fuzz/corpus -max_total_time="$SECONDS_EACH" -print_final_stats=1
