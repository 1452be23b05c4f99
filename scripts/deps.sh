#!/usr/bin/env bash
# The one list of what Tollamere needs from Debian (and npm, under web/ and tests/peers/).
# Installs only what is missing; quick when everything is there.
set -euo pipefail

APT_PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config clang libclang-rt-dev lld
  # libraries
  libgtest-dev libgmock-dev libbenchmark-dev
  libpaho-mqttpp-dev libpaho-mqtt-dev libsimdjson-dev libsqlite3-dev libssl-dev libboost-dev
  libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev libzip-dev zipcmp zipmerge ziptool zlib1g-dev
  # the gateway-box card writer: SHA-512-crypt password hashes; its first-boot script is linted
  libcrypt-dev shellcheck
  libcairo2-dev libpango1.0-dev fonts-liberation2 fonts-dejavu-core
  # peers and oracles used by the tests (cpp-httplib: the tests' fake outside services)
  libcpp-httplib-dev
  python3 python3-openpyxl python3-cryptography python3-aiosmtpd libxml2-utils
  poppler-utils qpdf tshark
  mosquitto mosquitto-clients openssl sqlite3 curl ca-certificates nodejs
  # the dashboard's browser tests (driven by playwright-core; no browser is downloaded)
  chromium
  python3-pymodbus python3-serial-asyncio mbpoll libmodbus-dev
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages (test oracles and the dashboard) are installed where a package.json asks for them.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
for dir in "$here/tests/peers" "$here/web" "$here/tests/browser"; do
  if [ -f "$dir/package.json" ] && [ ! -d "$dir/node_modules" ]; then
    if ! command -v npm >/dev/null; then
      DEBIAN_FRONTEND=noninteractive ${SUDO:-} apt-get install -y -qq npm
    fi
    echo "deps: npm install in $dir"
    (cd "$dir" && npm install --no-audit --no-fund --loglevel=error)
  fi
done
