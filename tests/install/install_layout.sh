#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what an operator gets: the binary, the
# example configuration, the views, an empty logs/, and a systemd unit that names that prefix
# and that systemd-analyze verify accepts.
# Usage: install_layout.sh <build dir>
set -euo pipefail
BUILD="$1"
PREFIX="$(mktemp -d /tmp/gw_install_XXXXXX)"
trap 'rm -rf "$PREFIX"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null

for f in bin/MqttServer conf/app.conf.example views/index.tpl \
         lib/systemd/system/MqttServer.service lib/sysusers.d/MqttServer.conf \
         lib/tmpfiles.d/MqttServer.conf; do
    [ -f "$PREFIX/$f" ] || fail "$f not installed"
done
[ -x "$PREFIX/bin/MqttServer" ] || fail "bin/MqttServer is not executable"
[ -d "$PREFIX/logs" ] || fail "logs/ not created"
[ -z "$(ls -A "$PREFIX/logs")" ] || fail "logs/ not empty"

unit="$PREFIX/lib/systemd/system/MqttServer.service"
grep -qx "ExecStart=$PREFIX/bin/MqttServer" "$unit" || fail "ExecStart does not name the prefix"
grep -qx "WorkingDirectory=$PREFIX" "$unit" || fail "WorkingDirectory is not the prefix"
grep -qx "ReadWritePaths=$PREFIX/logs" "$unit" || fail "logs/ is not writable in the unit"
grep -qx "Type=notify" "$unit" || fail "not Type=notify"
if grep -q "@GW_" "$unit"; then fail "placeholders left in the unit"; fi
grep -q "^d $PREFIX/logs 0750 mqttserver mqttserver" "$PREFIX/lib/tmpfiles.d/MqttServer.conf" ||
    fail "tmpfiles entry does not name logs/"

# The installed binary runs from the prefix.
"$PREFIX/bin/MqttServer" --version | grep -q "^MqttServer [0-9]" || fail "--version"

# A unit file verified as installed, under its own name. verify also checks that ExecStart exists.
out="$(systemd-analyze verify "$unit" 2>&1)" || { echo "$out" >&2; fail "systemd-analyze verify"; }
# verify exits 0 on some findings; any line about this unit is a finding.
if echo "$out" | grep -q "MqttServer.service"; then echo "$out" >&2; fail "systemd-analyze findings"; fi
echo "ok: $PREFIX"
