#!/bin/sh
# Sets up a fresh Debian machine, then builds and runs every test twice: in the release
# build and under AddressSanitizer + UndefinedBehaviorSanitizer, then the Windows build under
# Wine. Prints how long each phase took at the end, whether the run passed or failed.
set -eu
cd "$(dirname "$0")/.."
times=""
phase_start=0
begin_phase() {
  phase_name=$1
  phase_start=$(date +%s)
  echo "== $phase_name"
}
end_phase() {
  times="$times$(printf '%-22s %5ss' "$phase_name" $(( $(date +%s) - phase_start )))
"
  phase_name=""
}
report_times() {
  status=$?
  [ -z "${phase_name:-}" ] || end_phase
  echo "== phase times"
  printf '%s' "$times"
  printf '%-22s %5ss\n' "total" $(( $(date +%s) - run_start ))
  exit "$status"
}
run_start=$(date +%s)
trap report_times EXIT
trap 'exit 130' INT TERM
phase_name=""
begin_phase "set-up"
scripts/setup-debian.sh
end_phase
for preset in release asan; do
  begin_phase "$preset build"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  end_phase
  begin_phase "$preset tests"
  ctest --preset "$preset"
  end_phase
done
begin_phase "windows build+tests"
scripts/run-windows-tests.sh
end_phase
