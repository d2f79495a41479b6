#!/bin/sh
# Starts the Linux kiosk through the link <data>/current, again whenever it leaves with a
# failure or asks to (a new version was switched in), and stops when it quits (status 0).
# A new version on trial (<data>/updates/trial names it) that fails to start twice is undone:
# the link goes back to <data>/previous (none: the link goes, and the program beside this script
# starts again) and <data>/updates/rolled-back tells the kiosk, which reports it at its next
# sync.
#   usage: tamsel-launcher.sh DATA-FOLDER [kiosk arguments...]
# TAMSEL_LAUNCHER_PAUSE: seconds between starts (default 2).
# TAMSEL_LAUNCHER_PROGRAM: the program to start while the data folder has no link (default: the
# `tamsel` beside this script, as a release archive packs them).
set -u
data="$1"
shift
trial="$data/updates/trial"
pause="${TAMSEL_LAUNCHER_PAUSE:-2}"

# Counts a start of the version on trial; after two failed ones, goes back to the previous.
count_trial_start() {
  [ -f "$trial" ] || return 0
  starts=$(cat "$trial.starts" 2>/dev/null || echo 0)
  starts=$((starts + 1))
  if [ "$starts" -le 2 ]; then
    echo "$starts" > "$trial.starts"
    return 0
  fi
  version=$(cat "$trial")
  if previous=$(readlink "$data/previous"); then
    ln -sfn "$previous" "$data/current.back" && mv -T "$data/current.back" "$data/current" ||
      return 0
  else
    # The first update has no version before it in the data folder: the way back is the
    # program packed beside this script, which starts when there is no link.
    rm -f "$data/current" || return 0
  fi
  printf 'Atualização %s não iniciou e foi desfeita; voltou à versão anterior\n' "$version" \
    > "$data/updates/rolled-back"
  echo "$version" > "$data/updates/rolled-back.version"
  rm -f "$trial" "$trial.starts"
}

# The kiosk installs updates only when it knows a launcher will start the new version.
export TAMSEL_LAUNCHED=1
while :; do
  count_trial_start
  program="$data/current/tamsel"
  # Before the first update there is no link: the program packed beside this script.
  [ -e "$program" ] || program="${TAMSEL_LAUNCHER_PROGRAM:-$(dirname "$0")/tamsel}"
  "$program" "$@"
  status=$?
  [ "$status" -eq 0 ] && exit 0
  sleep "$pause"
done
