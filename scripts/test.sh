#!/usr/bin/env bash
# Installs what is missing, builds (plain and sanitizer builds), starts the local server stack and
# runs every test: unit, integration (real MariaDB and Redis), end-to-end (the real binary with
# the real broker), then the unit tests again under AddressSanitizer + UBSan, and a short run of
# each fuzzing harness.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/install-deps.sh"
bash "$ROOT/scripts/build.sh" --asan
bash "$ROOT/scripts/stack.sh" start
status=0
(cd "$ROOT/build-asan" && ctest --output-on-failure -L unit) || status=1
(cd "$ROOT/build" && ctest --output-on-failure --timeout 600) || status=1
bash "$ROOT/scripts/fuzz.sh" || status=1
exit $status
