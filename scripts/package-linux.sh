#!/bin/sh
# Packs the built Linux kiosk as a release for `tamsel-server release-add Linux ...`:
# tamsel-VERSION-linux.tar.gz holding the `tamsel` program (its page is built in) and the
# launcher that starts it through the data folder's link.
#   usage: scripts/package-linux.sh [BUILD-FOLDER (default build/release)] [OUT-FILE]
#                                   [PROGRAM (default BUILD-FOLDER/kiosk/tamsel)]
# Relative paths are taken from the repository's root. VERSION is the build's project version.
set -eu
cd "$(dirname "$0")/.."
build="${1:-build/release}"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
out="${2:-$build/tamsel-$version-linux.tar.gz}"
program="${3:-$build/kiosk/tamsel}"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$program" "$stage/tamsel"
cp scripts/tamsel-launcher.sh "$stage/tamsel-launcher.sh"
tar -czf "$out" -C "$stage" .
echo "$out"
