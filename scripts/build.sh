#!/usr/bin/env bash
# Configures and builds the service, its tests and tools into build/ (and, with --asan, the unit
# tests with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${JOBS:-$(nproc)}"
cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWERROR=ON >/dev/null
cmake --build "$ROOT/build" -j"$JOBS"
if [ "${1:-}" = "--asan" ]; then
    cmake -S "$ROOT" -B "$ROOT/build-asan" -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON -DWERROR=ON >/dev/null
    cmake --build "$ROOT/build-asan" -j"$JOBS"
fi
