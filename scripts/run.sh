#!/usr/bin/env bash
# Installs what is missing, builds, starts the local server stack and runs the service in the
# foreground with conf/app.conf (logs under logs/). Stop it with Ctrl-C; the stack keeps running
# until scripts/stack.sh stop.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/install-deps.sh"
bash "$ROOT/scripts/build.sh"
bash "$ROOT/scripts/stack.sh" start
cd "$ROOT"
exec "$ROOT/build/MqttServer"
