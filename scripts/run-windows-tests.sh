#!/bin/sh
# Cross-builds the Windows program (tamsel.exe), its tests and its installer with MinGW-w64,
# then runs the Windows tests under Wine: `cmake --preset windows` builds in build/windows.
set -eu
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
echo "== windows"
cmake --preset windows
cmake --build --preset windows
ctest --preset windows
