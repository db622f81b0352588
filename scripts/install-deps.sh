#!/usr/bin/env bash
# Installs every Debian package the service, its tests and its local server stack need.
# Packages already present are skipped; sudo is used only when not running as root.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config clang-format git curl procps
  libpaho-mqttpp-dev libpaho-mqtt-dev libnats-dev libmariadb-dev libhiredis-dev
  libcpp-httplib-dev nlohmann-json3-dev libmsgpack-cxx-dev libfmt-dev libasio-dev
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev
  mariadb-server mariadb-client redis-server redis-tools nats-server
  mosquitto mosquitto-clients mosquitto-dev libmosquitto-dev
  nftables
  prometheus-cpp-dev libsystemd-dev prometheus systemd
  clang libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# Debian starts packaged servers on install where it can; the project runs its own on other ports.
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"

# The packaged servers are never used: stop any that the install started, so their default
# ports stay free and nothing runs that the project did not start itself.
for svc in mariadb redis-server mosquitto nats-server; do
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$svc" 2>/dev/null; then
    $SUDO systemctl stop "$svc" || true
  elif [ -x "/etc/init.d/$svc" ]; then
    $SUDO "/etc/init.d/$svc" stop >/dev/null 2>&1 || true
  fi
done
