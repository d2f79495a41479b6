#!/bin/sh
# Starts tamsel.exe under Wine as a shop runs it (no kiosk browser, a fresh LOCALAPPDATA),
# reads its page from Linux on http://127.0.0.1:47800/, calls /api/state with the page's key,
# and starts a second instance, which must find the port taken and end with status 0.
# Usage: smoke_test.sh TAMSEL_EXE WINE_RUN
set -eu
exe="$1"
wine_run="$2"
curl="${TAMSEL_CURL:-curl}"
base="http://127.0.0.1:47800"

work=$(mktemp -d)
# Wine gives every program its own LOCALAPPDATA, so cmd sets the temporary one first.
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
local_dir="$work/local"
mkdir -p "$local_dir"
start_kiosk() {
  TAMSEL_NO_BROWSER=1 "$wine_run" cmd /c \
    "set LOCALAPPDATA=$(winpath "$local_dir")&& $(winpath "$exe")"
}
stop_kiosk() {
  "$wine_run" taskkill /f /im tamsel.exe >/dev/null 2>&1 || true
}
fail() {
  echo "FAIL: $*"
  [ -f "$local_dir/Tamsel/tamsel.log" ] && sed 's/^/  log: /' "$local_dir/Tamsel/tamsel.log"
  exit 1
}
cleanup() {
  stop_kiosk
  rm -rf "$work"
}
trap cleanup EXIT

if "$curl" -s -o /dev/null "$base/"; then
  fail "port 47800 is already in use before the test"
fi

start_kiosk >"$work/first.out" 2>&1 &
tries=0
until "$curl" -s -o "$work/page.html" "$base/"; do
  tries=$((tries + 1))
  [ "$tries" -lt 120 ] || fail "tamsel.exe never answered on $base/"
  sleep 0.5
done

key=$(sed -n 's/.*<meta name="tamsel-key" content="\([^"]*\)".*/\1/p' "$work/page.html")
printf '%s' "$key" | grep -Eq '^[A-Za-z0-9_-]{32}$' || fail "no 32-character kiosk key in the page: '$key'"

status=$("$curl" -s -o "$work/state.json" -w '%{http_code}' -H "X-Kiosk-Key: $key" "$base/api/state")
[ "$status" = 200 ] || fail "/api/state with the key answered $status"
grep -q '"version":"1.0.0"' "$work/state.json" || fail "/api/state: $(cat "$work/state.json")"
grep -q '"kioskName":"Estação de Impressão"' "$work/state.json" ||
  fail "/api/state has not the default settings: $(cat "$work/state.json")"
status=$("$curl" -s -o /dev/null -w '%{http_code}' -H "X-Kiosk-Key: wrong" "$base/api/state")
[ "$status" = 403 ] || fail "/api/state with a wrong key answered $status"

data="$local_dir/Tamsel"
[ -f "$data/state.json" ] || fail "no state.json in the temporary LOCALAPPDATA"
[ -d "$data/arquivos" ] || fail "no jobs folder"
grep -Eq '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Dorvela 1.0.0 em http://127.0.0.1:47800$' \
  "$data/tamsel.log" || fail "no start-up line in tamsel.log"

# A second instance finds the port taken (exclusive use), logs it and ends with status 0.
second=0
start_kiosk >"$work/second.out" 2>&1 || second=$?
[ "$second" = 0 ] || fail "the second instance ended with status $second"
grep -q '^[0-9/]* [0-9:]* Dorvela já está aberto: ' "$data/tamsel.log" ||
  fail "the second instance did not log the taken port"
status=$("$curl" -s -o /dev/null -w '%{http_code}' -H "X-Kiosk-Key: $key" "$base/api/state")
[ "$status" = 200 ] || fail "the first instance stopped answering after the second start ($status)"

stop_kiosk
tries=0
while "$curl" -s -o /dev/null "$base/"; do
  tries=$((tries + 1))
  [ "$tries" -lt 60 ] || fail "tamsel.exe still answers after taskkill"
  sleep 0.5
done
echo "tamsel.exe under Wine: page, key, /api/state and the second instance all as expected"
