#!/usr/bin/env bash
# Configures and builds into build/: with no target everything (the service, its tests, tools
# and benchmarks), else only the targets named (scripts/run.sh builds what it runs). With --asan
# also the unit tests with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/.
# Usage: build.sh [--asan] [target ...]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${JOBS:-$(nproc)}"
asan=0
targets=()
for arg in "$@"; do
    case "$arg" in
        --asan) asan=1 ;;
        *) targets+=("$arg") ;;
    esac
done
cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWERROR=ON >/dev/null
if [ ${#targets[@]} -gt 0 ]; then
    cmake --build "$ROOT/build" -j"$JOBS" --target "${targets[@]}"
else
    cmake --build "$ROOT/build" -j"$JOBS"
fi
if [ "$asan" = 1 ]; then
    cmake -S "$ROOT" -B "$ROOT/build-asan" -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON -DWERROR=ON >/dev/null
    cmake --build "$ROOT/build-asan" -j"$JOBS"
fi
