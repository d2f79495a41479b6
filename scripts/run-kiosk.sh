#!/bin/sh
# Sets up a fresh Debian machine, builds the kiosk and runs it on http://127.0.0.1:47800/.
set -eu
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
cmake --preset release
cmake --build --preset release --target tamsel
exec build/release/kiosk/tamsel
