#!/usr/bin/env bash
# Installs what the build needs, quietly and only when something is missing.
set -euo pipefail
need=()
for pkg in g++ cmake ninja-build googletest libgtest-dev libgmock-dev libbenchmark-dev libcurl4-openssl-dev libmicrohttpd-dev libgnutls28-dev openssl; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi
