#!/usr/bin/env bash
# Builds the benchmarks with the release preset, runs them all, prints the table and writes it
# to bench/RESULTS.md with the machine, the date and the commit. Installs what is missing first
# (scripts/setup-debian.sh, as the test command does: a fresh clone has no npm packages, and the
# build needs PDF.js from them).
#
# Usage: bench/run.sh [--build-dir DIR] [--rounds N]
#   --build-dir DIR  build and run in DIR instead of the preset's build/release
#   --rounds N       rounds per figure for the loopback benchmarks (default 5)
#
# The kiosk program serves on the fixed port 47800, so the benchmarks run in a private network
# namespace (unshare) where nothing else can hold that port; without unshare they run in the
# host's network and need the port free. Port 47800 lies in Linux's range of ports handed to
# outgoing connections: one of the benchmarks' own connections may get it, and when it ends it
# holds the port for a minute (TIME_WAIT), which the kiosk cannot bind past. Inside the
# namespace the port is reserved, so no connection gets it.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
self="$root/bench/run.sh"
build=""
rounds=5
stage="build"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build-dir) build="$(realpath -m "$2")"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --run-inside) stage="run"; shift ;;
    *) echo "usage: bench/run.sh [--build-dir DIR] [--rounds N]" >&2; exit 2 ;;
  esac
done

if [[ "$stage" == "build" ]]; then
  cd "$root"
  scripts/setup-debian.sh
  if [[ -z "$build" ]]; then
    cmake --preset release
    cmake --build --preset release --target benchmarks
    build="$root/build/release"
  else
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAMSEL_WARNINGS_AS_ERRORS=ON
    cmake --build "$build" -j2 --target benchmarks
  fi
  args=(--build-dir "$build" --rounds "$rounds" --run-inside)
  # PostgreSQL for the vendor service's figures, started out here (it refuses to run as a
  # namespace's root) and reached from inside through its Unix socket.
  pg_state="$(mktemp -d)"
  if sh "$root/tests/server/support/pg_cluster.sh" start "$pg_state" >&2; then
    export TAMSEL_BENCH_PG_URL="$(cat "$pg_state/socket_url")"
  fi
  status=0
  if unshare --user --map-root-user --net true 2>/dev/null; then
    unshare --user --map-root-user --net -- bash -c \
      'ip link set lo up 2>/dev/null || true
       echo 47800 >/proc/sys/net/ipv4/ip_local_reserved_ports 2>/dev/null || true
       exec "$0" "$@"' "$self" "${args[@]}" || status=$?
  else
    echo "note: unshare is not available; running in the host network (port 47800 must be free)" >&2
    "$self" "${args[@]}" || status=$?
  fi
  sh "$root/tests/server/support/pg_cluster.sh" stop "$pg_state" >&2 || true
  rm -rf "$pg_state"
  exit "$status"
fi

# ---- inside the private network: run every benchmark and collect the rows ----------------
bench="$build/bench"
rows="$(mktemp)"
trap 'rm -f "$rows"' EXIT
started="$(date '+%Y-%m-%d %H:%M:%S %z')"
load="$(cut -d' ' -f1-3 /proc/loadavg)"

run() {  # run NAME COMMAND...: rows to the table, details to the terminal
  local name="$1"
  shift
  echo "== $name" >&2
  if ! "$@" >>"$rows"; then
    echo "| — | $name failed (see the output above) | — | — | — | — | **not measured** |" >>"$rows"
  fi
}

run pin_bench "$bench/pin_bench" 15
run qr_bench "$bench/qr_bench"
run relay_bench "$bench/relay_bench" "$rounds"
run service_bench "$bench/service_bench" "$build/kiosk/tamsel" "$rounds"
# The vendor service on SQLite, then on the private PostgreSQL cluster (through its socket).
run server_bench "$bench/server_bench" "$bench/bench_sink" "$rounds" ${TAMSEL_BENCH_PG_URL:-}
run owner_bench "$bench/owner_bench" "$rounds" ${TAMSEL_BENCH_PG_URL:-}
run capacity_bench "$bench/capacity_bench" "$build/server/tamsel-server"
run convert_bench "$bench/convert_bench" "$root/tests/convert/make_office_corpus.py" "$rounds"
if command -v node >/dev/null && [[ -d "$root/node_modules/playwright-core" ]]; then
  run print_bench node "$root/bench/print_bench.mjs" "$build/kiosk/tamsel" 3
else
  echo "| 4 | print_bench needs node and npm ci (scripts/setup-debian.sh) | — | — | — | — | **not measured** |" >>"$rows"
fi

model="$(lscpu | sed -n 's/^Model name: *//p' | head -n1)"
memory="$(awk '/^MemTotal:/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)"
commit="$(git -C "$root" rev-parse HEAD 2>/dev/null || echo unknown)"

{
  echo "# Benchmark results"
  echo
  echo "Written by \`bench/run.sh\`. Every figure is a median of several runs, measured next to its"
  echo "reference in the same run with the two interleaved; ratios are of those medians."
  echo
  echo "- Date: $started"
  echo "- Machine: $model, $(nproc) cores, $memory RAM; $(uname -sr)"
  echo "- Load average at the start: $load (the machine may be shared: figures are noisy)"
  echo "- Commit: $commit"
  echo "- Rounds: $rounds per loopback figure, 15 PIN checks, 9 QR repetitions, 3 print runs"
  echo
  echo "| Item | Figure | Tamsel | Reference | Ratio | Target | Verdict |"
  echo "|---|---|---|---|---|---|---|"
  sort -s -t'|' -k2,2n "$rows"
  echo
  echo "## How each figure is taken"
  echo
  echo "1. The real \`tamsel\` program (TAMSEL_NO_BROWSER, a fresh data folder, outside services"
  echo "   pointed at a closed local port) receives 50 MB through its phone upload link from"
  echo "   \`curl --data-binary\`; the reference is the same curl into \`bench_sink\`, a minimal"
  echo "   server that stores the body in a file in the same folder. One upload: curl's transfer"
  echo "   time; four: the time until the last ends. Memory: the program's VmHWM (reset before each"
  echo "   round) above its VmRSS before the round, divided by the uploads in flight."
  echo "2. In-process relay session polling the fake relay of the tests every millisecond; time from"
  echo "   the file appearing on the relay to the item being in the visit, against curl's transfer"
  echo "   time for the same kind of file from the same fake into the same folder."
  echo "3. GET /api/items every 2 ms on one kept-alive connection, with nothing running and while"
  echo "   four 50 MB uploads run (their curl senders at nice 19: phones are not on the kiosk)."
  echo "4. The kiosk page in Debian's Chromium (playwright-core), each run in a fresh renderer"
  echo "   warmed up on a one-page PDF and a photo; buildPages of ui/documents.js against PDF.js"
  echo "   rendering the same pages at the same scale (photos: decoded into an ImageBitmap, drawn"
  echo "   at the same size, closed), each canvas read once so that it is painted. Memory: the peak"
  echo "   resident size of the renderer and of the browser process (which holds blob: sheets) above"
  echo "   their size before the run, after a garbage collection. Approval to print: the review opened"
  echo "   on the 30-page PDF (the sheets start being prepared), a wait as long as the floor's"
  echo "   rendering of those pages, then printNow as an approved payment calls it, timed to its"
  echo "   print call. Long document: a 300-page PDF's sheets made once, the print area filled for two"
  echo "   copies by the kiosk's own code and printed to PDF by Chromium (page.pdf), once, beside"
  echo "   PDF.js rendering the same pages. The screen ends the visit the service holds when it loads;"
  echo "   the benchmark answers that call itself, so the uploaded files stay for every run. Ratios"
  echo "   and per-page memory slopes are also given per round (min / median / max), each round's"
  echo "   two runs made one after the other."
  echo "5. VmRSS 1.5 s after the first answer; \`bench_floor\` loads the same shared libraries as the"
  echo "   program (libcurl, libcrypto, libcups) and makes the same first requests, \`bench_sink\`"
  echo "   none. Start time: from spawning the process to its first /api/state answer; the program's"
  echo "   printing system (CUPS_SERVER) is a closed local port like its outside services."
  echo "6. Google Benchmark, repetitions in random interleaving; both encoders write the same SVG."
  echo "7. \`checkPin\` of a kiosk with a PIN set (the right PIN; the state is saved) against"
  echo "   \`PKCS5_PBKDF2_HMAC\` with the same PIN, salt, 120000 iterations and 32-byte key."
  echo "8. The vendor service (\`tamsel-server\`'s library in process) on a fresh SQLite file and on a"
  echo "   fresh database of a private PostgreSQL cluster: 1,000 kiosks (each its own store code and"
  echo "   secret; the first exchange registers it) send 3 exchanges each with 2 new jobs, from 16"
  echo "   keep-alive connections; exchanges per second over the whole run, p99 of every latency."
  echo "9. A 50 MB PDF: the phone's upload to the relay link, the kiosk's list and download, against"
  echo "   the same bytes sent twice over loopback into \`bench_sink\` (stored in a file); ratio ="
  echo "   plain time / relay time."
  echo "10. The owners' dashboard (\`tamsel-server\`'s library in process, SQLite and PostgreSQL): one"
  echo "   kiosk of one shop, its jobs stored as the sync stores them in one transaction; each page"
  echo "   asked by a signed-in owner over loopback with 100 jobs (the reference), then with 50,000."
  echo "   Time: from sending the request to the whole answer read. Memory: the bench process's VmHWM"
  echo "   (reset before each request) above its VmRSS before it; the process holds the service and"
  echo "   the client, so the CSV's figure includes the client's copy of the answer. Last: every"
  echo "   job's columns cleared, as after an upgrade, and the first jobs page that reads them again."
  echo "11. The real \`tamsel-server\` (SQLite, a fresh data folder) holding 10,000 connections at"
  echo "   once, each from a loopback address of its own: 5,000 phones uploading 1 MB at 20 KB/s into"
  echo "   relay sessions (50 files each) and 5,000 kiosks polling /health every 10 s on kept-alive"
  echo "   connections, each at a time of its own spread over the 10 s. Meanwhile a fresh connection"
  echo "   asks /health, then another makes a registered kiosk's sync exchange, every 20 ms for 30 s:"
  echo "   p99 of each, beside the same requests for 10 s before the load connects (the reference);"
  echo "   memory: the service's highest VmRSS seen then; lost: connections refused or broken,"
  echo "   answers other than 200, probes failed and uploads not answered 200."
  echo "12. Office documents (the converter library in process, LibreOffice of the machine): a 3-page"
  echo "   .docx of the test corpus converted by the warm pool of 2 processes, against"
  echo "   \`soffice --headless --convert-to pdf\` started for the file alone on a profile made before,"
  echo "   interleaved; then 20 corpus documents sent at once to the pool of 2; memory: the highest"
  echo "   VmHWM of the pool's office processes after those runs."
} >"$root/bench/RESULTS.md"

echo >&2
sed -n '/^| Item/,/^$/p' "$root/bench/RESULTS.md"
echo "written: $root/bench/RESULTS.md" >&2
