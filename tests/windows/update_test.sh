#!/bin/sh
# A Windows kiosk updates itself under Wine from the real vendor service (a Linux program, so
# the release build's tamsel-server): kiosk 1.0.0, in the installer's program folder as
# tamsel.exe, syncs, downloads a signed installer of 1.0.1, verifies it with CNG, runs it
# silently (/S /RESTART), and the tamsel.exe it installs starts and reports 1.0.1 at its sync.
# Both kiosks are test builds: the kiosk's objects with another version unit and the TEST key.
# Usage: update_test.sh KIOSK_1_0_0_EXE KIOSK_1_0_1_EXE INSTALLER_1_0_1 WINE_RUN SERVER_EXE KEY
set -eu
kiosk100="$1"
kiosk101="$2"
installer="$3"
wine_run="$4"
server="$5"
key="$6"

work=$(mktemp -d)
prefix=$(sed -n 's/^export WINEPREFIX="\([^"]*\)".*/\1/p' "$wine_run")
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
local_dir="$work/local"
log="$local_dir/Tamsel/tamsel.log"
server_pid=""

stop_kiosk() {
  "$wine_run" taskkill /f /im tamsel.exe >/dev/null 2>&1 || true
}
fail() {
  echo "FAIL: $*"
  [ -f "$log" ] && sed 's/^/  kiosk: /' "$log"
  [ -f "$work/server.log" ] && grep -v '"event":"request"' "$work/server.log" | sed 's/^/  service: /'
  exit 1
}
# Polls `$1` (a shell condition) every half second for up to two minutes.
wait_for() {
  tries=0
  until eval "$1"; do
    tries=$((tries + 1))
    [ "$tries" -lt 240 ] || return 1
    sleep 0.5
  done
}
cleanup() {
  stop_kiosk
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  # The installer's traces in the shared prefix go with its own uninstaller.
  if [ -n "${programs:-}" ] && [ -f "$programs/Desinstalar.exe" ]; then
    "$wine_run" "$programs/Desinstalar.exe" /S >/dev/null 2>&1 || true
    wait_for '[ ! -e "$programs/Desinstalar.exe" ]' || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

[ -x "$server" ] || fail "no vendor service program at $server: build it first" \
  "(cmake --preset release && cmake --build --preset release --target tamsel-server)"
command -v python3 >/dev/null || fail "python3 reads the service's database: install it"

# The service on a port the system chooses, read back from its start-up line.
mkdir -p "$work/server"
"$server" --listen 127.0.0.1:0 --data "$work/server" --convert-processes 0 >"$work/server.log" 2>&1 &
server_pid=$!
port() { sed -n 's/.*"address":"127\.0\.0\.1:\([0-9]*\)".*/\1/p' "$work/server.log" | head -n 1; }
wait_for '[ -n "$(port)" ]' || fail "the service did not start"
base="http://127.0.0.1:$(port)"

# The release: the installer of 1.0.1, signed with the TEST key, offered to every kiosk.
cp "$installer" "$work/Dorvela-1.0.1-instalador.exe"
release="$work/Dorvela-1.0.1-instalador.exe"
openssl dgst -sha256 -sign "$key" -out "$release.sig" "$release" || fail "signing"
"$server" --data "$work/server" release-add Windows 1.0.1 "$release" "$release.sig" >/dev/null ||
  fail "release-add"
"$server" --data "$work/server" release-rollout Windows 1.0.1 100 >/dev/null || fail "rollout"

# Kiosk 1.0.0 where the installer puts the program, started as the shop's sign-in starts it.
"$wine_run" cmd /c ver >/dev/null 2>&1 || fail "Wine does not run"  # makes the prefix
user_dir=$(ls -d "$prefix"/drive_c/users/*/ | grep -v '/Public/$' | head -n 1)
[ -n "$user_dir" ] || fail "no Windows user in $prefix"
[ ! -e "${user_dir}AppData/Local/Programs/Dorvela" ] ||
  fail "a program is installed in ${user_dir}AppData/Local/Programs/Dorvela before the test"
programs="${user_dir}AppData/Local/Programs/Dorvela"
mkdir -p "$programs" "$local_dir"
cp "$kiosk100" "$programs/tamsel.exe"
TAMSEL_NO_BROWSER=1 TAMSEL_SERVER="$base" TAMSEL_TEST_API_PORT=0 TAMSEL_UPDATE_IDLE_SECONDS=0 \
  "$wine_run" cmd /c "set LOCALAPPDATA=$(winpath "$local_dir")&& $(winpath "$programs/tamsel.exe")" \
  >"$work/kiosk.out" 2>&1 &

logged() { [ -f "$log" ] && grep -q "$1" "$log"; }
wait_for 'logged "Dorvela 1.0.0 em http"' || fail "kiosk 1.0.0 did not start"
wait_for 'logged "update 1.0.1 downloaded and verified"' || fail "no verified download"
wait_for 'logged "update 1.0.1: installer started"' || fail "the installer did not start"
wait_for 'logged "Dorvela 1.0.1 em http"' || fail "the installed 1.0.1 did not start"
cmp -s "$programs/tamsel.exe" "$kiosk101" || fail "the installed tamsel.exe is not 1.0.1"
reported() {
  python3 -c 'import sqlite3, sys
row = sqlite3.connect(sys.argv[1]).execute("SELECT app_version FROM kiosks").fetchone()
print(row[0] if row else "")' "$work/server/tamsel-server.sqlite" 2>/dev/null
}
wait_for '[ "$(reported)" = 1.0.1 ]' || fail "the service never heard of 1.0.1 (it has '$(reported)')"
echo "update under Wine: 1.0.0 downloaded, verified (CNG), installed and started 1.0.1"
