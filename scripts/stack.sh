#!/usr/bin/env bash
# Local server stack for development and tests: MariaDB, Redis, NATS and mosquitto on loopback
# ports of the project's own, with all data and logs under .stack/ of the checkout.
#
#   scripts/stack.sh start    start what is not running, wait until each server answers
#   scripts/stack.sh stop     stop exactly the processes this script started (by pid file)
#   scripts/stack.sh status   show which servers run
#   scripts/stack.sh start|stop SERVER...   only the servers named (mysql redis nats mosquitto);
#                             conf/app.conf is left alone (tests start stacks of their own this way)
#
# STACK_BROKER_PLUGIN names the client events plugin when it is not build/broker_events.so.
#
# On first start it creates the service's database and user with a generated password, and
# writes conf/app.conf from conf/app.conf.example with the stack's addresses and passwords.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
STACK="${STACK_DIR:-$ROOT/.stack}"
MYSQL_PORT="${STACK_MYSQL_PORT:-23306}"
REDIS_PORT="${STACK_REDIS_PORT:-26379}"
NATS_PORT="${STACK_NATS_PORT:-24222}"
MQTT_PORT="${STACK_MQTT_PORT:-21883}"
DB_NAME="coldchain"
DB_USER="coldchain"

mkdir -p "$STACK"/{mysql,redis,nats,mosquitto,log}

secret() {  # secret NAME: a password generated once and kept under .stack/
    local f="$STACK/$1.secret"
    if [ ! -s "$f" ]; then
        (umask 077; head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' > "$f")
    fi
    cat "$f"
}

running() {  # running PIDFILE: true when the process named by the pid file is alive
    [ -s "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null
}

wait_for() {  # wait_for NAME SECONDS COMMAND...: poll until COMMAND succeeds
    local name=$1 limit=$2; shift 2
    local deadline=$((SECONDS + limit))
    until "$@" >/dev/null 2>&1; do
        if [ $SECONDS -ge $deadline ]; then
            echo "stack: $name did not answer within ${limit}s; see $STACK/log" >&2
            return 1
        fi
        sleep 0.2
    done
}

mysql_root() { mariadb --no-defaults -uroot --socket="$STACK/mysql/mysqld.sock" "$@"; }

start_mysql() {
    local data="$STACK/mysql/data" pidf="$STACK/mysql/mysqld.pid"
    if running "$pidf"; then return 0; fi
    if [ ! -d "$data/mysql" ]; then
        mariadb-install-db --no-defaults --user=root --datadir="$data" \
            --auth-root-authentication-method=normal >"$STACK/log/mysql-install.log" 2>&1
    fi
    mariadbd --no-defaults --user=root --datadir="$data" --port="$MYSQL_PORT" \
        --bind-address=127.0.0.1 --socket="$STACK/mysql/mysqld.sock" --pid-file="$pidf" \
        --skip-log-bin --log-error="$STACK/log/mysql.err" --max-connections=500 \
        --innodb-buffer-pool-size=256M >/dev/null 2>&1 &
    wait_for MariaDB 60 mysql_root -e "SELECT 1"
    local pw; pw=$(secret mysql)
    mysql_root <<SQL
CREATE DATABASE IF NOT EXISTS \`$DB_NAME\` CHARACTER SET utf8mb4;
CREATE USER IF NOT EXISTS '$DB_USER'@'127.0.0.1' IDENTIFIED BY '$pw';
CREATE USER IF NOT EXISTS '$DB_USER'@'localhost' IDENTIFIED BY '$pw';
-- Tests make scratch schemas of their own, named after the service's.
GRANT ALL PRIVILEGES ON \`${DB_NAME}%\`.* TO '$DB_USER'@'127.0.0.1';
GRANT ALL PRIVILEGES ON \`${DB_NAME}%\`.* TO '$DB_USER'@'localhost';
FLUSH PRIVILEGES;
SQL
}

start_redis() {
    local pidf="$STACK/redis/redis.pid"
    if running "$pidf"; then return 0; fi
    local pw; pw=$(secret redis)
    cat > "$STACK/redis/redis.conf" <<CONF
bind 127.0.0.1
port $REDIS_PORT
dir $STACK/redis
pidfile $pidf
logfile $STACK/log/redis.log
daemonize yes
save ""
appendonly no
databases 64
requirepass $pw
CONF
    chmod 600 "$STACK/redis/redis.conf"
    redis-server "$STACK/redis/redis.conf"
    wait_for Redis 30 env REDISCLI_AUTH="$pw" redis-cli -p "$REDIS_PORT" ping
}

start_nats() {
    local pidf="$STACK/nats/nats.pid"
    if running "$pidf"; then return 0; fi
    nats-server -a 127.0.0.1 -p "$NATS_PORT" -P "$pidf" -l "$STACK/log/nats.log" >/dev/null 2>&1 &
    wait_for NATS 30 bash -c "exec 3<>/dev/tcp/127.0.0.1/$NATS_PORT && head -c 4 <&3 | grep -q INFO"
}

start_mosquitto() {
    local pidf="$STACK/mosquitto/mosquitto.pid" conf="$STACK/mosquitto/mosquitto.conf"
    local plugin="${STACK_BROKER_PLUGIN:-$ROOT/build/broker_events.so}"
    if running "$pidf"; then
        grep -q "^plugin $plugin\$" "$conf" 2>/dev/null ||
            echo "stack: mosquitto runs without $plugin (no client events); run $0 restart-mosquitto" >&2
        return 0
    fi
    # The service learns of device connects and disconnects only from the plugin's events.
    if [ ! -f "$plugin" ]; then
        echo "stack: $plugin is missing, so mosquitto would publish no client events;" \
            "build first (scripts/build.sh)" >&2
        return 1
    fi
    # The plugin comes before any other auth plugin (it has to see every login), and accepts every
    # login itself: this broker lets every client in.
    cat > "$conf" <<CONF
listener $MQTT_PORT 127.0.0.1
allow_anonymous true
user root
persistence false
pid_file $pidf
log_dest file $STACK/log/mosquitto.log
max_queued_messages 100000
plugin $plugin
plugin_opt_accept_all_logins true
CONF
    mosquitto -d -c "$conf"
    wait_for mosquitto 30 mosquitto_pub -h 127.0.0.1 -p "$MQTT_PORT" -t stack/ping -m 1
}

write_conf() {
    local conf="$ROOT/conf/app.conf"
    [ -n "${STACK_KEEP_CONF:-}" ] && return 0  # a stack of a tool's own leaves it alone
    [ -f "$conf" ] && grep -q "^MysqlServer_UrlPort *= *127.0.0.1:$MYSQL_PORT" "$conf" && return 0
    sed -e "s/@MYSQL_PORT@/$MYSQL_PORT/; s/@MYSQL_PASSWORD@/$(secret mysql)/" \
        -e "s/@REDIS_PORT@/$REDIS_PORT/; s/@REDIS_PASSWORD@/$(secret redis)/" \
        -e "s/@NATS_PORT@/$NATS_PORT/; s/@MQTT_PORT@/$MQTT_PORT/" \
        -e "s/@DB_NAME@/$DB_NAME/; s/@DB_USER@/$DB_USER/" \
        "$ROOT/conf/app.conf.example" > "$conf"
    chmod 600 "$conf"
}

# Settings for tests and tools, in shell form (sourced by the test runner).
write_env() {
    cat > "$STACK/env" <<ENV
STACK_MYSQL_HOST=127.0.0.1
STACK_MYSQL_PORT=$MYSQL_PORT
STACK_MYSQL_DB=$DB_NAME
STACK_MYSQL_USER=$DB_USER
STACK_MYSQL_PASSWORD=$(secret mysql)
STACK_REDIS_PORT=$REDIS_PORT
STACK_REDIS_PASSWORD=$(secret redis)
STACK_NATS_PORT=$NATS_PORT
STACK_MQTT_PORT=$MQTT_PORT
ENV
    chmod 600 "$STACK/env"
}

stop_one() {  # stop_one NAME PIDFILE
    local pidf=$2
    if running "$pidf"; then
        local pid; pid=$(cat "$pidf")
        kill "$pid"
        for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -0 "$pid" 2>/dev/null && kill -9 "$pid" 2>/dev/null || true
        echo "stack: stopped $1"
    fi
    rm -f "$pidf"
}

stop_server() {  # stop_server NAME: one server by its short name
    case "$1" in
        mysql) stop_one MariaDB "$STACK/mysql/mysqld.pid" ;;
        redis) stop_one Redis "$STACK/redis/redis.pid" ;;
        nats) stop_one NATS "$STACK/nats/nats.pid" ;;
        mosquitto) stop_one mosquitto "$STACK/mosquitto/mosquitto.pid" ;;
        *) echo "stack: unknown server $1 (mysql redis nats mosquitto)" >&2; return 2 ;;
    esac
}

start_server() {
    case "$1" in
        mysql|redis|nats|mosquitto) "start_$1" ;;
        *) echo "stack: unknown server $1 (mysql redis nats mosquitto)" >&2; return 2 ;;
    esac
}

if [ $# -gt 1 ] && { [ "$1" = start ] || [ "$1" = stop ]; }; then
    cmd=$1; shift
    for s in "$@"; do "${cmd}_server" "$s"; done
    [ "$cmd" = start ] && write_env
    exit 0
fi

case "${1:-}" in
    start)
        start_mysql; start_redis; start_nats; start_mosquitto; write_conf; write_env
        echo "stack: MariaDB :$MYSQL_PORT, Redis :$REDIS_PORT, NATS :$NATS_PORT, mosquitto :$MQTT_PORT"
        ;;
    restart-mosquitto)
        stop_one mosquitto "$STACK/mosquitto/mosquitto.pid"; start_mosquitto
        ;;
    stop)
        stop_one mosquitto "$STACK/mosquitto/mosquitto.pid"
        stop_one NATS "$STACK/nats/nats.pid"
        stop_one Redis "$STACK/redis/redis.pid"
        stop_one MariaDB "$STACK/mysql/mysqld.pid"
        ;;
    status)
        for s in mysql/mysqld redis/redis nats/nats mosquitto/mosquitto; do
            if running "$STACK/$s.pid"; then echo "${s%%/*}: running"; else echo "${s%%/*}: stopped"; fi
        done
        ;;
    *) echo "usage: $0 start|stop|status|restart-mosquitto, or start|stop SERVER..." >&2; exit 2 ;;
esac
