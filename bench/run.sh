#!/usr/bin/env bash
# The readings benchmark in one command: starts the local server stack if it is not running,
# builds the service and the benchmark (RelWithDebInfo, as the service ships) and runs
# readings_bench against them. Flags go to readings_bench unchanged, e.g.
#
#   bash bench/run.sh                       # D=200 devices, S=4 sensors, R=1 reading, M=20000
#   bash bench/run.sh --devices 1000        # the memory check at D=1000
#   bash bench/run.sh --held-alarms 50      # readings while 50 alarms wait on WeChat
#
# BUILD_DIR picks the build directory (default build/), JOBS the build's parallelism (default 2).
# Figures: a table on standard output and one JSON line, also appended to
# <build>/bench-run/results.jsonl. Exit status: that of readings_bench (non-zero when a reading
# the service acknowledged is not a row, or a row is there that no message carried).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build}"
JOBS="${JOBS:-2}"

bash "$ROOT/scripts/stack.sh" start >/dev/null
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j"$JOBS" --target MqttServer readings_bench floor_gateway >/dev/null
mkdir -p "$BUILD/bench-run"
exec "$BUILD/readings_bench" --stack-env "$ROOT/.stack/env" --service "$BUILD/MqttServer" \
    --workdir "$BUILD/bench-run" --json-out "$BUILD/bench-run/results.jsonl" "$@"
