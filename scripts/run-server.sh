#!/bin/sh
# Sets up a fresh Debian machine, builds the vendor service and runs it on SQLite in its data
# folder (TAMSEL_SERVER_DATA, default ~/.local/share/tamsel-server), listening on
# TAMSEL_SERVER_LISTEN (default 127.0.0.1:8080). Extra arguments go to tamsel-server.
set -eu
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
cmake --preset release
cmake --build --preset release --target tamsel-server
exec build/release/server/tamsel-server "$@"
