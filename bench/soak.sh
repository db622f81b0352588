#!/usr/bin/env bash
# The soak in one command: builds the service, the broker plugin, the notification stand-ins and
# the soak (RelWithDebInfo, in build/ or $BUILD_DIR), starts servers of its own (MariaDB, Redis,
# NATS, mosquitto with the plugin) on free loopback ports under <build>/soak-stack, runs the soak
# against them and stops them at the end, whatever happened.
#
#   bash bench/soak.sh                     # 30 minutes
#   bash bench/soak.sh --duration 5        # other flags go to the soak unchanged (soak --help)
#
# SOAK_STACK_DIR moves the servers' data (default <build>/soak-stack); SOAK_NO_BUILD=1 skips the
# build.
# Exit status: that of the soak (1 when anything acknowledged was lost, a command went
# unanswered, or a figure grew past its bound).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build}"
JOBS="${JOBS:-2}"

if [ -z "${SOAK_NO_BUILD:-}" ]; then
    cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$BUILD" -j"$JOBS" --target MqttServer broker_events notify_services soak >/dev/null
fi
# The stack script loads the plugin from the checkout's build/.
if [ ! -f "$ROOT/build/broker_events.so" ]; then
    echo "soak: $ROOT/build/broker_events.so is missing (build the broker_events target there)" >&2
    exit 2
fi

free_port() {  # a loopback port below the ephemeral range that nothing listens on
    local p
    for _ in $(seq 1 200); do
        p=$((20000 + RANDOM % 12000))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return 0; fi
    done
    return 1
}

export STACK_DIR="${SOAK_STACK_DIR:-$BUILD/soak-stack}"
export STACK_MYSQL_PORT STACK_REDIS_PORT STACK_NATS_PORT STACK_MQTT_PORT
STACK_MYSQL_PORT=$(free_port); STACK_REDIS_PORT=$(free_port)
STACK_NATS_PORT=$(free_port); STACK_MQTT_PORT=$(free_port)
export STACK_KEEP_CONF=1  # the checkout's conf/app.conf stays pointed at the usual stack
WORK="$BUILD/soak-run"
for a in "$@"; do [ "${prev:-}" = --workdir ] && WORK=$a; prev=$a; done
cleanup() {
    # The soak stops its service and stand-ins itself; after a signal they may be left.
    if [ -f "$WORK/children.pid" ]; then
        while read -r pid; do
            if [ -n "$pid" ] && grep -qa -e MqttServer -e notify_services "/proc/$pid/cmdline" 2>/dev/null; then
                kill "$pid" 2>/dev/null || true
            fi
        done < "$WORK/children.pid"
        rm -f "$WORK/children.pid"
    fi
    bash "$ROOT/scripts/stack.sh" stop >/dev/null 2>&1 || true
}
# Removing the directory of a soak still running would orphan its servers: they could no longer be
# found by their pid files, and would run on.
if bash "$ROOT/scripts/stack.sh" status 2>/dev/null | grep -q running; then
    echo "soak: servers of another soak are running in $STACK_DIR; let it end, or set SOAK_STACK_DIR" >&2
    exit 2
fi
rm -rf "$STACK_DIR"
trap cleanup EXIT
bash "$ROOT/scripts/stack.sh" start

# The service gets a MySQL user of its own, so that the processlist shows its connections alone.
SOAK_SERVICE_MYSQL_USER=soak_service
SOAK_SERVICE_MYSQL_PASSWORD=$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
mariadb --no-defaults -uroot --socket="$STACK_DIR/mysql/mysqld.sock" <<SQL
CREATE USER '$SOAK_SERVICE_MYSQL_USER'@'127.0.0.1' IDENTIFIED BY '$SOAK_SERVICE_MYSQL_PASSWORD';
GRANT ALL PRIVILEGES ON \`coldchain%\`.* TO '$SOAK_SERVICE_MYSQL_USER'@'127.0.0.1';
FLUSH PRIVILEGES;
SQL
export SOAK_SERVICE_MYSQL_USER SOAK_SERVICE_MYSQL_PASSWORD

status=0
"$BUILD/soak" --stack-env "$STACK_DIR/env" --service "$BUILD/MqttServer" \
    --notify "$BUILD/notify_services" --workdir "$WORK" "$@" || status=$?
exit $status
