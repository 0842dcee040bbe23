#!/usr/bin/env bash
# Announces per second (our tracker vs opentracker) and proxy throughput (our proxy vs
# tinyproxy) on loopback, driven by wrk. Needs the Debian packages wrk, opentracker, tinyproxy.
#
#   bench/lan/run_lan_bench.sh [build folder] [seconds per run]
#   CONNS="50 400" bench/lan/run_lan_bench.sh ...     (proxy connection counts; default 50)
#   PARTS=tracker bench/lan/run_lan_bench.sh ...       (tracker, proxy or both: the default)
#
# Both sides of each comparison do the same work, and the Lua scripts check it (wrk ends with
# status 1 otherwise, and so does this script):
# - tracker: one announce per connection into 100 torrents x 50 peers set up beforehand on both
#   trackers (tracker_populate.py); compact=1; every reply 200 with peers. opentracker is built
#   with a whitelist, which holds the 100 hashes.
# - proxy: the same URL through both proxies, every reply 200 with the whole body; once with
#   "Connection: close" (honoured by the origin: new client and origin connection per request)
#   and once kept alive, ours only: tinyproxy closes every client connection after one reply.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# Both sides run in a network namespace of their own.
[ "${CORVANE_NETNS:-}" = 1 ] || exec "$here/../../scripts/in-netns" "$0" "$@"
build=${1:-$here/../../build/release}
seconds=${2:-5}
conns_list=${CONNS:-50}
parts=${PARTS:-tracker proxy}
servers=$build/bench/bench_lan_servers
for tool in wrk opentracker tinyproxy python3; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/install-deps bench)"; exit 1; }
done
[ -x "$servers" ] || { echo "missing $servers (ninja bench_lan_servers)"; exit 1; }

work=$(mktemp -d)
pids=()
servers_pid=
cleanup() {
  # Closing its stdin stops bench_lan_servers cleanly (it removes its scratch folder); a kill
  # is the fallback after 3 s.
  exec 9>&- 2>/dev/null || true
  for _ in $(seq 30); do
    [ -n "$servers_pid" ] && kill -0 "$servers_pid" 2>/dev/null || break
    sleep 0.1
  done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# Waits (at most 5 s) until something accepts connections on the port.
wait_port() {
  for _ in $(seq 50); do
    python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1",int(sys.argv[1])),1).close()' "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1"; exit 1
}

mkfifo "$work/keep"
"$servers" < "$work/keep" > "$work/ports" &
servers_pid=$!
pids+=($servers_pid)
exec 9> "$work/keep"  # its stdin ends when this closes (the servers started below must not hold it)
for _ in $(seq 50); do [ "$(wc -l < "$work/ports")" -ge 3 ] && break; sleep 0.1; done
origin=$(awk '$1=="origin"{print $2}' "$work/ports")
proxy=$(awk '$1=="proxy"{print $2}' "$work/ports")
tracker=$(awk '$1=="tracker"{print $2}' "$work/ports")

# opentracker chroots into -d and reads the whitelist (hex info_hashes) from there.
python3 "$here/tracker_populate.py" --hashes > "$work/whitelist"
chmod 755 "$work"; chmod 644 "$work/whitelist"
ot_port=$(free_port)
opentracker -i 127.0.0.1 -p "$ot_port" -P "$ot_port" -d "$work" -u nobody -w /whitelist \
  > "$work/opentracker.log" 2>&1 9>&- &
ot_pid=$!
pids+=($ot_pid)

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
tinyproxy -d -c "$work/tinyproxy.conf" > "$work/tinyproxy.log" 2>&1 9>&- &
pids+=($!)
for port in "$tracker" "$proxy" "$ot_port" "$tp_port"; do wait_port "$port"; done

# One wrk run; sets rps and tps. A failed check of the Lua script ends the benchmark with wrk's
# output.
run_wrk() {
  local out rc=0
  out=$(wrk -t2 "$@" 2>&1) || rc=$?
  if [ $rc -ne 0 ] || ! grep -q '^Requests/sec:' <<<"$out"; then
    echo "wrk $* failed:"; echo "$out"; exit 1
  fi
  grep '^checked' <<<"$out" >> "$work/checks"
  rps=$(awk '/^Requests\/sec:/{print $2}' <<<"$out")
  requests=$(awk '/ requests in /{print $1}' <<<"$out")
  tps=$(awk '/^Transfer\/sec:/{print $2}' <<<"$out")
}

# CPU time (user + system, in clock ticks) a process has used so far.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Microseconds of CPU per request between two cpu_ticks readings.
cpu_us() { python3 -c "import os,sys; t=int(sys.argv[2])-int(sys.argv[1]); print('%.0f' % (t*1e6/os.sysconf('SC_CLK_TCK')/int(sys.argv[3])))" "$@"; }

ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print('%.2f' % (a/b if b else 0))" "$1" "$2"; }

if [[ " $parts " == *" tracker "* ]]; then
  echo "== setting up 100 torrents x 50 peers on both trackers =="
  python3 "$here/tracker_populate.py" "$tracker"
  python3 "$here/tracker_populate.py" "$ot_port"

  echo "== tracker announces per second (wrk -t2 -c50, ${seconds}s, one announce per connection) =="
  # The CPU the server spent per announce tells more than the rate when other work shares the
  # machine (the reference tracker is one thread and loses most to a busy machine).
  before=$(cpu_ticks "$servers_pid")
  run_wrk -c50 -d"${seconds}s" -s "$here/tracker_announce.lua" "http://127.0.0.1:$tracker/"
  ours=$rps ours_cpu=$(cpu_us "$before" "$(cpu_ticks "$servers_pid")" "$requests")
  before=$(cpu_ticks "$ot_pid")
  run_wrk -c50 -d"${seconds}s" -s "$here/tracker_announce.lua" "http://127.0.0.1:$ot_port/"
  theirs=$rps theirs_cpu=$(cpu_us "$before" "$(cpu_ticks "$ot_pid")" "$requests")
  printf "%14s %14s %8s %16s %16s\n" ours opentracker ratio ours_cpu_us/ann ot_cpu_us/ann
  printf "%14s %14s %8s %16s %16s\n" "$ours" "$theirs" "$(ratio "$ours" "$theirs")" "$ours_cpu" "$theirs_cpu"
fi

if [[ " $parts " == *" proxy "* ]]; then
  echo "== proxy requests per second and transfer (wrk -t2, ${seconds}s) =="
  printf "%-6s %-8s %5s %12s %10s %12s %10s %8s\n" mode object conns ours_rps ours_tps tiny_rps tiny_tps ratio
  for mode in close keep; do
    for object in obj600 obj100k; do
      size=600; [ $object = obj100k ] && size=102400
      for conns in $conns_list; do
        url="http://127.0.0.1:$origin/$object"
        run_wrk -c$conns -d"${seconds}s" -s "$here/proxy_get.lua" "http://127.0.0.1:$proxy/" -- "$url" $mode $size
        ours=$rps ours_t=$tps
        theirs=- theirs_t=- rate=-
        # tinyproxy (1.11) ends every client connection after one reply, Connection: close or
        # not, so kept-alive connections are measured on our side only.
        if [ $mode = close ]; then
          run_wrk -c$conns -d"${seconds}s" -s "$here/proxy_get.lua" "http://127.0.0.1:$tp_port/" -- "$url" $mode $size
          theirs=$rps theirs_t=$tps rate=$(ratio "$ours" "$theirs")
        fi
        printf "%-6s %-8s %5s %12s %10s %12s %10s %8s\n" "$mode" "$object" "$conns" "$ours" "$ours_t" "$theirs" "$theirs_t" "$rate"
      done
    done
  done
fi

echo "== what the scripts checked (ours, then the reference program, in the order above) =="
cat "$work/checks"
