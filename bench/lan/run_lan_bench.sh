#!/usr/bin/env bash
# Announces per second (our tracker vs opentracker) and proxy throughput (our proxy vs
# tinyproxy) on loopback, driven by wrk. Needs the Debian packages wrk, opentracker, tinyproxy.
#
#   bench/lan/run_lan_bench.sh [build folder] [seconds per run]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/lan}
seconds=${2:-5}
servers=$build/bench/bench_lan_servers
for tool in wrk opentracker tinyproxy; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/install-deps bench)"; exit 1; }
done
[ -x "$servers" ] || { echo "missing $servers (ninja bench_lan_servers)"; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

mkfifo "$work/keep"
"$servers" < "$work/keep" > "$work/ports" &
pids+=($!)
exec 9> "$work/keep"
for _ in $(seq 50); do [ "$(wc -l < "$work/ports")" -ge 3 ] && break; sleep 0.1; done
origin=$(awk '$1=="origin"{print $2}' "$work/ports")
proxy=$(awk '$1=="proxy"{print $2}' "$work/ports")
tracker=$(awk '$1=="tracker"{print $2}' "$work/ports")

ot_port=$(free_port)
opentracker -i 127.0.0.1 -p "$ot_port" -P "$ot_port" -d "$work" -u nobody > "$work/opentracker.log" 2>&1 &
pids+=($!)

tp_port=$(free_port)
cat > "$work/tinyproxy.conf" <<CONF
Port $tp_port
Listen 127.0.0.1
Timeout 80
MaxClients 1000
Allow 127.0.0.1
LogLevel Critical
DisableViaHeader Yes
CONF
tinyproxy -d -c "$work/tinyproxy.conf" > "$work/tinyproxy.log" 2>&1 &
pids+=($!)
sleep 1

# Prints "<requests/s> <transfer/s>" of one wrk run.
run_wrk() {
  local out
  out=$(wrk -t2 "$@" 2>&1 || true)
  echo "$out" > "$work/last.txt"
  local rps tps
  rps=$(echo "$out" | awk '/^Requests\/sec:/{print $2}')
  tps=$(echo "$out" | awk '/^Transfer\/sec:/{print $2}')
  echo "${rps:-0} ${tps:-0}"
}

ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print('%.2f' % (a/b if b else 0))" "$1" "$2"; }

echo "== tracker announces per second (wrk -t2 -c50, ${seconds}s) =="
printf "%-10s %14s %14s %8s\n" mix ours opentracker ratio
for mix in one many; do
  read -r ours _ < <(run_wrk -c50 -d"${seconds}s" -s "$here/tracker_announce.lua" "http://127.0.0.1:$tracker/" -- $mix)
  read -r theirs _ < <(run_wrk -c50 -d"${seconds}s" -s "$here/tracker_announce.lua" "http://127.0.0.1:$ot_port/" -- $mix)
  printf "%-10s %14s %14s %8s\n" "$mix" "$ours" "$theirs" "$(ratio "$ours" "$theirs")"
done

echo "== proxy requests per second and transfer (wrk -t2, ${seconds}s) =="
printf "%-8s %5s %12s %10s %12s %10s %8s\n" object conns ours_rps ours_tps tiny_rps tiny_tps ratio
for object in obj600 obj100k; do
  for conns in 50 400; do
    url="http://127.0.0.1:$origin/$object"
    read -r ours ours_t < <(run_wrk -c$conns -d"${seconds}s" -s "$here/proxy_get.lua" "http://127.0.0.1:$proxy/" -- "$url")
    read -r theirs theirs_t < <(run_wrk -c$conns -d"${seconds}s" -s "$here/proxy_get.lua" "http://127.0.0.1:$tp_port/" -- "$url")
    printf "%-8s %5s %12s %10s %12s %10s %8s\n" "$object" "$conns" "$ours" "$ours_t" "$theirs" "$theirs_t" "$(ratio "$ours" "$theirs")"
  done
done
