#!/bin/sh
# Sets up a fresh Debian machine, builds the kiosk and runs it on http://127.0.0.1:47800/
# through its launcher, which starts it again after an update it installed (and after a crash).
set -eu
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
cmake --preset release
cmake --build --preset release --target tamsel
# The data folder, found as the program finds it.
base="${LOCALAPPDATA:-${APPDATA:-${XDG_DATA_HOME:-}}}"
if [ -z "$base" ] && [ -n "${HOME:-}" ]; then
  base="$HOME/.local/share"
fi
data="Tamsel"
if [ -n "$base" ]; then
  data="$base/Tamsel"
fi
TAMSEL_LAUNCHER_PROGRAM="$PWD/build/release/kiosk/tamsel" exec scripts/tamsel-launcher.sh "$data"
