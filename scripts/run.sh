#!/usr/bin/env bash
# Installs what is missing, builds the service and what runs beside it, starts the local server
# stack and runs the service in the foreground with conf/app.conf (logs under logs/). Beside it
# run stand-ins for the notification services (build/notify_services): they answer WeChat, SMS
# and voice notices as delivered and print each one, and print the real-time forwards, so that a
# demo's alarms are seen to go out. NOTIFY_WX, NOTIFY_SMS and NOTIFY_VOICE choose other answers
# (fail, silent, or for WeChat a refusal code such as 43004); NOTIFY_SERVICES=0 leaves the
# stand-ins out (real services on the bus). Stop with Ctrl-C: the stand-ins stop with the
# service; the stack keeps running until scripts/stack.sh stop.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/install-deps.sh"
# Only what runs here: the service, the broker plugin the stack's mosquitto loads, the
# notification stand-ins and the device simulator of the demo (scripts/test.sh builds the rest).
bash "$ROOT/scripts/build.sh" MqttServer broker_events notify_services device_simulator
bash "$ROOT/scripts/stack.sh" start
cd "$ROOT"

notify_pid=""
stop_notify() {
    if [ -n "$notify_pid" ]; then
        kill "$notify_pid" 2>/dev/null || true
        wait "$notify_pid" 2>/dev/null || true
    fi
}
trap stop_notify EXIT
trap 'exit 130' INT TERM

if [ "${NOTIFY_SERVICES:-1}" != "0" ]; then
    # Reads NatsServer_Url from conf/app.conf, as the service does.
    "$ROOT/build/notify_services" --wx "${NOTIFY_WX:-ok}" --sms "${NOTIFY_SMS:-ok}" \
        --voice "${NOTIFY_VOICE:-ok}" &
    notify_pid=$!
fi
"$ROOT/build/MqttServer"
