#!/usr/bin/env bash
# Installs every Debian package that building, testing, benchmarking and packaging pingbot needs
# (dpkg-dev and file for the package's Depends, systemd for checking its unit, the Prometheus
# client library for Python for parsing the metrics page in the tests).
# Idempotent: it runs `apt-get update` and `apt-get install` only when something is missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libcurl4-openssl-dev libwslay-dev libsimdjson-dev zlib1g-dev libssl-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  libsystemd-dev prometheus-cpp-dev libcivetweb-dev
  python3 python3-prometheus-client ca-certificates clang-format strace
  dpkg-dev file binutils systemd
  libclang-rt-14-dev
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q >&2
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
