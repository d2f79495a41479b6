#!/bin/sh
# Packs the built Linux kiosk as a release for `tamsel-server release-add Linux ...`:
# tamsel-VERSION-linux.tar.gz holding the `tamsel` program (its page is built in) and the
# launcher that starts it through the data folder's link.
#   usage: scripts/package-linux.sh [BUILD-FOLDER (default build/release)] [OUT-FILE]
set -eu
cd "$(dirname "$0")/.."
build="${1:-build/release}"
version=$(sed -n 's/.*kVersion\[\] = "\(.*\)";.*/\1/p' kiosk/core/app.h)
out="${2:-$build/tamsel-$version-linux.tar.gz}"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$build/kiosk/tamsel" "$stage/tamsel"
cp scripts/tamsel-launcher.sh "$stage/tamsel-launcher.sh"
tar -czf "$out" -C "$stage" .
echo "$out"
