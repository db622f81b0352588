#!/usr/bin/env bash
# The rows that let a demo device's alarms reach the notification services, as the platform's
# other services would write them: a company with a balance, an on-duty account with a WeChat
# openid and a phone number, and a notice strategy bound to sensors 1 and 2 of the device that
# sends every alarm type at once by WeChat, SMS and voice call (interval 0, so that no counter
# limits a repeated demo). The device is registered first if it is not (through
# build/device_simulator --register), then moved into the demo company, and its cache entry is
# dropped so that the running service reads the new company at the next message.
#
#   bash scripts/demo_notice.sh [SN]     # default DEMO0001
#
# Reads the store's addresses from the service's configuration, conf/app.conf (CONF=<file>
# picks another). Running it again resets the demo rows. Needs the service to have started once
# (it creates the tables).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CONF="${CONF:-$ROOT/conf/app.conf}"
SN="${1:-DEMO0001}"
COMPANY=9001
UUID="demo-duty-0001"

if [[ ! "$SN" =~ ^[A-Za-z0-9_-]{4,32}$ ]]; then
    echo "demo_notice: the serial number must be 4 to 32 letters, digits, - or _" >&2
    exit 2
fi
if [ ! -r "$CONF" ]; then
    echo "demo_notice: cannot read $CONF (scripts/stack.sh start writes it)" >&2
    exit 1
fi

# The value of a key of the INI file (keys are case-insensitive; the first occurrence wins).
setting() {
    awk -v key="$(echo "$1" | tr 'A-Z' 'a-z')" '
        /^[ \t]*[#;\[]/ { next }
        {
            eq = index($0, "=")
            if (eq == 0) next
            k = tolower(substr($0, 1, eq - 1)); gsub(/^[ \t]+|[ \t]+$/, "", k)
            if (k != key) next
            v = substr($0, eq + 1); gsub(/^[ \t]+|[ \t]+$/, "", v)
            print v; exit
        }' "$CONF"
}

mysql_addr="$(setting MysqlServer_UrlPort)"
export MYSQL_PWD="$(setting MysqlServer_Password)"  # not on the command line
mysql_args=(--no-defaults -h "${mysql_addr%:*}" -P "${mysql_addr##*:}"
    -u "$(setting MysqlServer_Username)" -D "$(setting MysqlServer_Database)")
sql() { mariadb "${mysql_args[@]}" --batch --skip-column-names -e "$1"; }

redis_addr="$(setting Redis_address)"
redis_addr="${redis_addr#redis://}"
redis_addr="${redis_addr##*@}"
export REDISCLI_AUTH="$(setting Redis_password)"
redis_db="$(setting Redis_dbNum)"
redis() {
    redis-cli -h "${redis_addr%:*}" -p "${redis_addr##*:}" -n "${redis_db:-0}" "$@" >/dev/null
}

if [ "$(sql "SELECT COUNT(*) FROM device WHERE t_sn = '$SN'")" = "0" ]; then
    MYSQL_PASSWORD="$MYSQL_PWD" "$ROOT/build/device_simulator" \
        --broker "$(setting MqttServer_Url)" --sn "$SN" --sensors 2 --realtime 0 --recorded 0 \
        --listen 0 --register \
        --mysql-host "${mysql_addr%:*}" --mysql-port "${mysql_addr##*:}" \
        --mysql-user "$(setting MysqlServer_Username)" --mysql-db "$(setting MysqlServer_Database)"
fi

sql "
INSERT INTO company (ID, t_name, t_money, t__state, create_time, update_time)
    VALUES ($COMPANY, '演示冷链公司', 100, 1, NOW(), NOW())
    ON DUPLICATE KEY UPDATE t_name = VALUES(t_name), t_money = VALUES(t_money), t__state = 1;
DELETE FROM admin WHERE t_uuid = '$UUID';
INSERT INTO admin (t_uuid, t_pids, t_name, t_phone, t_wx, t__state, create_time, update_time)
    VALUES ('$UUID', '$COMPANY', '值班员小王', '13800000001', 'oDEMO-openid-0001/小王|', 1,
            NOW(), NOW());
DELETE FROM company_notice WHERE t_pid = $COMPANY AND t_name = '演示策略 $SN';
INSERT INTO company_notice (t_pid, t_name, t__notice_wx, t__notice_phone, t__notice_message,
        t__notice_mailbox, t__notice_mechanism, t__notice_bind, t__state, create_time,
        update_time)
    VALUES ($COMPANY, '演示策略 $SN', '$UUID/小王|', '$UUID/小王|', '$UUID/小王|', '',
            ',0,1,0,0,0,1,0,0,0,1,0,0,0|', '$SN,1|$SN,2|', 1, NOW(), NOW());
UPDATE device SET t_pid = $COMPANY WHERE t_sn = '$SN';"

# The service reads a device cache-first, and the demo account might be cached from an earlier
# demo: both are read again from the tables.
redis DEL "redis_Device:$SN" "redis_Vorn_User_Admin:$UUID" "redis_Company:$COMPANY"

echo "demo rows ready: $SN belongs to company $COMPANY (演示冷链公司); strategy '演示策略 $SN'"
echo "notifies 值班员小王 (openid oDEMO-openid-0001, phone 13800000001) by WeChat, SMS and voice"
echo "of every alarm of sensors 1 and 2."
