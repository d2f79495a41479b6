#!/bin/sh
# Cross-builds the Windows program (tamsel.exe), its tests and its installer with MinGW-w64,
# then runs the Windows tests under Wine: `cmake --preset windows` builds in build/windows
# (the Linux tamsel-server of build/release too, for the update test).
set -eu
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
# The update test under Wine downloads from the vendor service, a Linux program.
echo "== release: tamsel-server"
cmake --preset release
cmake --build --preset release --target tamsel-server
echo "== windows"
cmake --preset windows
cmake --build --preset windows
ctest --preset windows
