#!/bin/sh
# Sets up a fresh Debian machine, then builds and runs every test twice: in the release
# build and under AddressSanitizer + UndefinedBehaviorSanitizer.
set -eu
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
for preset in release asan; do
  echo "== $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
scripts/run-windows-tests.sh
