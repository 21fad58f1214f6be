#!/bin/bash
# Installs what building, running and testing skarvell needs on Debian 12.
# Safe to run again: apt-get skips what is there already.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  libgtest-dev libbenchmark-dev
  libzeroc-ice-dev zeroc-ice-compilers python3-zeroc-ice
  mumble-server
  python3 python3-pytest
  libxml2-utils jq openssl strace
  g++-mingw-w64-x86-64 wine wine64
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
