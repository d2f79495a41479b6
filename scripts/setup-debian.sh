#!/bin/sh
# Installs what building, running and testing the kiosk needs on Debian 12, skipping what is
# already there. Uses sudo when not run as root.
set -eu

packages="build-essential cmake pkg-config ca-certificates curl
  libboost-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libcups2-dev
  libgtest-dev libgmock-dev libbenchmark-dev libqrencode-dev
  zbar-tools librsvg2-bin"

missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -n "$missing" ]; then
  echo "Installing:$missing"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends $missing
fi
