#!/bin/sh
# Installs Dorvela silently under Wine with the NSIS installer, checks the program, the
# Start-menu entry and the uninstall entry, then uninstalls: the program, the entry and the
# autostart value go, the data folder stays.
# Usage: installer_test.sh INSTALLER WINE_RUN
set -eu
installer="$1"
wine_run="$2"
[ -f "$installer" ] || { echo "FAIL: no installer at $installer"; exit 1; }

prefix=$(sed -n 's/^export WINEPREFIX="\([^"]*\)".*/\1/p' "$wine_run")
user_dir=$(ls -d "$prefix"/drive_c/users/*/ | grep -v '/Public/$' | head -n 1)
local_dir="${user_dir}AppData/Local"
programs="$local_dir/Programs/Dorvela"
menu="${user_dir}AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Dorvela.lnk"
data="$local_dir/Tamsel"
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Dorvela'

fail() {
  echo "FAIL: $*"
  exit 1
}
reg_has() {
  "$wine_run" reg query "$1" /v "$2" >/dev/null 2>&1
}

# Stand-ins for what a running kiosk leaves: its data folder and its autostart value.
mkdir -p "$data"
echo '{}' >"$data/state.json"
"$wine_run" "$installer" /S
[ -f "$programs/tamsel.exe" ] || fail "tamsel.exe is not in $programs"
cmp -s "$programs/tamsel.exe" "$(dirname "$installer")/../kiosk/tamsel.exe" ||
  fail "the installed tamsel.exe is not the one built"
[ -f "$programs/Desinstalar.exe" ] || fail "no uninstaller"
[ -f "$menu" ] || fail "no Start-menu entry at $menu"
reg_has "$uninstall_key" UninstallString || fail "no uninstall entry for the user"
"$wine_run" reg add "$run_key" /v Tamsel /t REG_SZ /d "\"C:\\x\\tamsel.exe\"" /f >/dev/null 2>&1
reg_has "$run_key" Tamsel || fail "could not set up the autostart value"

# The uninstaller copies itself away and returns at once: wait until it has done its work.
"$wine_run" "$programs/Desinstalar.exe" /S
tries=0
while [ -e "$programs/Desinstalar.exe" ] || [ -e "$programs/tamsel.exe" ]; do
  tries=$((tries + 1))
  [ "$tries" -lt 120 ] || fail "the uninstaller left $(ls "$programs")"
  sleep 0.5
done
[ ! -e "$programs" ] || fail "the program folder is still there"
[ ! -e "$menu" ] || fail "the Start-menu entry is still there"
if reg_has "$run_key" Tamsel; then fail "the autostart value is still there"; fi
if reg_has "$uninstall_key" UninstallString; then fail "the uninstall entry is still there"; fi
[ -f "$data/state.json" ] || fail "the data folder was removed"
rm -rf "$data"
echo "installer under Wine: installed, uninstalled, data folder kept"
