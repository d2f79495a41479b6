#!/bin/sh
# Installs what building, running and testing the kiosk needs on Debian 12, skipping what is
# already there. Uses sudo when not run as root.
set -eu

packages="build-essential cmake pkg-config ca-certificates curl
  libboost-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libcups2-dev cups printer-driver-cups-pdf
  libgtest-dev libgmock-dev libbenchmark-dev libqrencode-dev
  zbar-tools librsvg2-bin chromium fonts-wqy-microhei xvfb poppler-utils
  g++-mingw-w64-x86-64-posix googletest wine wine64 nsis
  libsqlite3-dev libpq-dev postgresql ccache python3
  libreoffice-writer-nogui libreoffice-calc-nogui libreoffice-impress-nogui python3-uno
  fonts-crosextra-carlito fonts-crosextra-caladea fonts-liberation2 fonts-dejavu"
# g++-mingw-w64-x86-64-posix, googletest, wine, wine64, nsis: the Windows program, cross-built
# with its tests from Debian's GoogleTest sources, run under Wine, and its installer.
# fonts-wqy-microhei: the kiosk browser draws CJK text of PDFs that do not embed their fonts.
# xvfb: the end-to-end tests run the kiosk's own browser window on a virtual display.
# poppler-utils: the end-to-end tests read the printed PDF's pages (pdfinfo, pdftoppm).
# libsqlite3-dev, libpq-dev: the vendor service's databases; postgresql: its tests start a
# private PostgreSQL cluster (the Debian service it installs is not used).
# python3: the vendor service's route fuzzer (scripts/route_fuzz.py), standard library only.
# libreoffice-*-nogui: Word, Excel and PowerPoint documents become PDFs on a Linux kiosk and in
# the vendor service; python3-uno: the converter keeps each LibreOffice process warm and drives
# it over UNO through a small Python worker (convert/office_worker.py) instead of starting
# LibreOffice for every file. fonts-crosextra-carlito, -caladea, fonts-liberation2: metric-
# compatible with Office's Calibri, Cambria, Arial and Times, so documents keep the page count
# the customer saw in Word; fonts-dejavu: the fallback for everything else.
# node and npm may come from elsewhere than Debian (NodeSource's nodejs carries its own npm,
# which Debian's npm package would clash with): ask Debian only for the missing commands.
command -v node >/dev/null 2>&1 || packages="$packages nodejs"
command -v npm >/dev/null 2>&1 || packages="$packages npm"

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

# The npm packages of the browser tests and the kiosk page, exactly as package-lock.json pins
# them; again only when node_modules is missing or older than the lock.
cd "$(dirname "$0")/.."
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  echo "Installing npm packages"
  npm ci --no-audit --no-fund
fi
