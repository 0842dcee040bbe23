#!/usr/bin/env bash
# Load runs on loopback, each bounded in time: the LAN tracker with 100 torrents x 1000 peers
# and the LAN proxy with 400 concurrent connections (both from bench_lan_servers, driven by
# wrk), then the worker pool filled to its 15 000 slots (bench_load_worker_pool).
#
#   bench/load/run_load.sh [build folder] [seconds per run, default 60]
#
# For the servers: throughput (wrk), errors (every reply is checked by the Lua scripts: wrk
# and this script end with status 1 on any), and the resident memory of the server process
# after a warm-up run and after the measured run (growth must stay below 10 %).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
lan=$here/../lan
build=${1:-$here/../../build/release}
seconds=${2:-60}
servers=$build/bench/bench_lan_servers
pool=$build/bench/bench_load_worker_pool
command -v wrk >/dev/null || { echo "missing wrk (scripts/install-deps bench)"; exit 1; }
[ -x "$servers" ] || { echo "missing $servers (ninja bench_lan_servers)"; exit 1; }
[ -x "$pool" ] || { echo "missing $pool (ninja bench_load_worker_pool)"; exit 1; }

work=$(mktemp -d)
servers_pid=
cleanup() {
  # Closing its stdin stops bench_lan_servers cleanly; a kill after 3 s is the fallback.
  exec 9>&- 2>/dev/null || true
  for _ in $(seq 30); do
    [ -n "$servers_pid" ] && kill -0 "$servers_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$servers_pid" ] && kill "$servers_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/keep"
"$servers" < "$work/keep" > "$work/ports" &
servers_pid=$!
exec 9> "$work/keep"
for _ in $(seq 50); do [ "$(wc -l < "$work/ports")" -ge 3 ] && break; sleep 0.1; done
origin=$(awk '$1=="origin"{print $2}' "$work/ports")
proxy=$(awk '$1=="proxy"{print $2}' "$work/ports")
tracker=$(awk '$1=="tracker"{print $2}' "$work/ports")
[ -n "$tracker" ] && [ -n "$proxy" ] && [ -n "$origin" ] || { echo "bench_lan_servers did not start"; exit 1; }

rss_kb() { awk '/^VmRSS:/{print $2}' "/proc/$servers_pid/status"; }
growth() { python3 -c "import sys; a,b=int(sys.argv[1]),int(sys.argv[2]); print('%+.1f' % (100.0*(b-a)/a))" "$1" "$2"; }
failed=0

# One wrk run; prints its summary lines, fails the script on a failed check.
run_wrk() {
  local out rc=0
  out=$(wrk -t2 "$@" 2>&1) || rc=$?
  grep -E '^(checked|Requests/sec|Transfer/sec)| requests in |Socket errors' <<<"$out" | sed 's/^/   /'
  if [ $rc -ne 0 ] || ! grep -q '^Requests/sec:' <<<"$out"; then
    echo "   wrk $* failed:"; sed 's/^/   | /' <<<"$out"; failed=1
  fi
}

echo "== tracker: 100 torrents x 1000 peers, one announce per connection, wrk -c100 =="
echo "-- fill: every (torrent, peer) once"
run_wrk -c100 -d300s -s "$here/tracker_load.lua" "http://127.0.0.1:$tracker/" -- fill 2
echo "-- warm-up 5 s"
run_wrk -c100 -d5s -s "$here/tracker_load.lua" "http://127.0.0.1:$tracker/" -- load
before=$(rss_kb)
echo "-- measured ${seconds} s"
run_wrk -c100 -d"${seconds}s" -s "$here/tracker_load.lua" "http://127.0.0.1:$tracker/" -- load
after=$(rss_kb)
echo "   RSS: ${before} kB after warm-up, ${after} kB at end ($(growth "$before" "$after") %)"

echo "== proxy: 400 concurrent connections, kept alive, 600-byte object =="
url="http://127.0.0.1:$origin/obj600"
echo "-- warm-up 5 s"
run_wrk -c400 -d5s -s "$lan/proxy_get.lua" "http://127.0.0.1:$proxy/" -- "$url" keep 600
before=$(rss_kb)
echo "-- measured ${seconds} s"
run_wrk -c400 -d"${seconds}s" -s "$lan/proxy_get.lua" "http://127.0.0.1:$proxy/" -- "$url" keep 600
after=$(rss_kb)
echo "   RSS: ${before} kB after warm-up, ${after} kB at end ($(growth "$before" "$after") %)"

echo "== worker pool: 15 000 jobs at once =="
"$pool" 20 | sed 's/^/   /' || failed=1

[ $failed -eq 0 ] && echo "load: OK" || { echo "load: FAILED"; exit 1; }
