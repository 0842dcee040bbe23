#!/usr/bin/env bash
# Announces per second (our tracker vs opentracker) and proxy throughput (our proxy vs
# tinyproxy and squid) on loopback, driven by wrk. Needs the Debian packages wrk, opentracker,
# tinyproxy, squid (scripts/install-deps bench).
#
#   bench/lan/run_lan_bench.sh [build folder] [seconds per run]
#   CONNS="50 400" bench/lan/run_lan_bench.sh ...     (proxy connection counts; default 50)
#   PARTS=tracker bench/lan/run_lan_bench.sh ...       (tracker, proxy or both: the default)
#   TRACKER=service bench/lan/run_lan_bench.sh ...     (our tracker inside the installed service)
#   ROUNDS=5 bench/lan/run_lan_bench.sh ...            (pairs per figure, interleaved; default 1)
#
# TRACKER=service measures the tracker of CorvaneServer -service as a café runs it: the program
# and libLumoraBt.so of the build's bin/ are copied into a program folder, the cloud stand-in
# (vaz-standin, its sample games) tells it use_internal_tracker 1, and the service is installed
# (built-in supervisor) with [GameServer] TrackerPort set, as bench/cafe_scale/run does; its CPU
# per announce is the whole service process's, less what it spent over an equal time without
# announces just before (its cloud cycle, the engine). Needs root (the namespace), jq and curl.
#
# Each round measures both sides of a pair one after the other, the reference first in every
# other round. Besides the tables, every measured pair prints one line for scripts to read:
#   RESULT tracker <ours/s> <opentracker/s> <ours us/ann> <opentracker us/ann> <our replies> <its replies>
#   RESULT proxy <mode> <object> <conns> <ours/s> <tinyproxy/s or -> <squid/s>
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
tracker_mode=${TRACKER:-standalone}
rounds=${ROUNDS:-1}
servers=$build/bench/bench_lan_servers
for tool in wrk opentracker tinyproxy squid python3; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/install-deps bench)"; exit 1; }
done
[ -x "$servers" ] || { echo "missing $servers (ninja bench_lan_servers)"; exit 1; }
case "$tracker_mode" in
  standalone) ;;
  service)
    for program in CorvaneServer libLumoraBt.so vaz-standin vaz-cafe-account; do
      [ -e "$build/bin/$program" ] || { echo "missing $build/bin/$program (TRACKER=service)"; exit 1; }
    done
    for tool in jq curl; do command -v $tool >/dev/null || { echo "missing $tool"; exit 1; }; done
    ;;
  *) echo "TRACKER is standalone or service, not $tracker_mode"; exit 2 ;;
esac

work=$(mktemp -d)
pids=()
servers_pid=
service_exe=
cleanup() {
  # Closing its stdin stops bench_lan_servers cleanly (it removes its scratch folder); a kill
  # is the fallback after 3 s.
  exec 9>&- 2>/dev/null || true
  if [ -n "$service_exe" ]; then
    timeout 60 "$service_exe" -uninstall >/dev/null 2>&1 || true
    local pid
    pid=$(cat "$work/program/Data/CorvaneServer.pid" 2>/dev/null || true)
    if [ -n "$pid" ] && [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$service_exe" ]; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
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

# squid as a plain forward proxy like the other two: nothing cached (every request goes to the
# origin), no access log, kept-alive client connections allowed.
sq_port=$(free_port)
mkdir -p "$work/squid"
chmod 777 "$work/squid"
cat > "$work/squid.conf" <<CONF
http_port 127.0.0.1:$sq_port
http_access allow all
cache deny all
cache_mem 8 MB
access_log none
cache_log $work/squid/cache.log
pid_filename $work/squid/squid.pid
coredump_dir $work/squid
via off
forwarded_for delete
shutdown_lifetime 1 seconds
CONF
squid -N -f "$work/squid.conf" > "$work/squid.log" 2>&1 9>&- &
pids+=($!)
for port in "$tracker" "$proxy" "$ot_port" "$tp_port" "$sq_port"; do wait_port "$port"; done

# Our tracker's process: bench_lan_servers, or the installed service (TRACKER=service).
tracker_pid=$servers_pid
if [ "$tracker_mode" = service ]; then
  echo "== installing the service with its tracker (cloud stand-in, sample games) =="
  mkdir -p "$work/program" "$work/standin" "$work/games"
  "$build/bin/vaz-standin" --data "$work/standin" --port 0 > "$work/standin.out" 2> "$work/standin.err" 9>&- &
  pids+=($!)
  for _ in $(seq 600); do
    [ "$(head -n 1 "$work/standin.out" | jq -r type 2>/dev/null)" = object ] && break
    sleep 0.1
  done
  describe=$(head -n 1 "$work/standin.out")
  [ "$(jq -r type <<<"$describe" 2>/dev/null)" = object ] || { echo "the stand-in did not start"; cat "$work/standin.err"; exit 1; }
  sa_port=$(jq -r .port <<<"$describe") domain=$(jq -r .domain <<<"$describe") ca=$(jq -r .ca <<<"$describe")
  tracker=$(free_port)
  cp "$build/bin/CorvaneServer" "$build/bin/libLumoraBt.so" "$work/program/"
  service_exe=$work/program/CorvaneServer
  printf '%s\r\n' '[Authenicate]' 'UserName=cafe1' \
    '[Cloud]' "Domain=$domain" "CaFile=$ca" "ConnectTo=127.0.0.1:$sa_port" 'NtpServer=127.0.0.1' \
    '[Maker]' "ConnectTo=127.0.0.1:$sa_port" '[Config]' 'AutoCheckUpdate=0' 'Port=0' \
    '[DriveMap]' "E=$work/games" > "$work/program/ZizaViraze.ini"
  printf '%s\r\n' '[Service]' 'Manager=supervisor' "AutostartFolder=$work/program/autostart" \
    '[GameServer]' 'ClientPort=0' "TrackerPort=$tracker" 'ProxyPort=0' > "$work/program/CorvaneServer.ini"
  "$build/bin/vaz-cafe-account" "$work/program" cafe1 secret > /dev/null
  curl --silent --show-error --fail --max-time 60 --cacert "$ca" \
    --connect-to "cp.$domain:443:127.0.0.1:$sa_port" -X POST \
    -d "{\"account\": \"cafe1\", \"values\": {\"use_internal_tracker\": \"1\", \"tracker_url\": \"http://127.0.0.1:$tracker/announce\"}}" \
    "https://cp.$domain/standin/configure" > "$work/configure.json"
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$service_exe" -install > "$work/install.out" 2>&1 9>&- ||
    { echo "-install failed:"; tail -n 5 "$work/install.out"; exit 1; }
  tracker_pid=$(cat "$work/program/Data/CorvaneServer.pid")
  # The cycle starts the tracker once it has the cloud's configuration.
  for _ in $(seq 600); do
    python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1",int(sys.argv[1])),1).close()' "$tracker" 2>/dev/null && break
    sleep 0.1
  done
  wait_port "$tracker"
  # The service first fetches and seeds the stand-in's sample games; its CPU counts into the
  # figures, so the runs wait until it idles (under 5 % of a core over 2 s, at most 120 s).
  for _ in $(seq 60); do
    t0=$(awk '{print $14 + $15}' "/proc/$tracker_pid/stat")
    sleep 2
    [ $(( $(awk '{print $14 + $15}' "/proc/$tracker_pid/stat") - t0 )) -le $(( $(getconf CLK_TCK) / 10 )) ] && break
  done
  echo "service pid $tracker_pid, its tracker on port $tracker"
fi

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

# Whether round $1 (from 1) measures the reference program first: every other round.
reference_first() { [ $(($1 % 2)) -eq 0 ]; }

if [[ " $parts " == *" tracker "* ]]; then
  echo "== setting up 100 torrents x 50 peers on both trackers =="
  python3 "$here/tracker_populate.py" "$tracker"
  python3 "$here/tracker_populate.py" "$ot_port"

  echo "== tracker announces per second (wrk -t2 -c50, ${seconds}s, one announce per connection, $tracker_mode) =="
  # The CPU the server spent per announce tells more than the rate when other work shares the
  # machine (the reference tracker is one thread and loses most to a busy machine).
  # The service does other work of its own (its cloud cycle, the engine): what it spends over
  # an equal time without announces, just before, is taken off (ours_cpu); raw_cpu keeps all.
  measure_ours() {
    local before idle=0
    if [ "$tracker_mode" = service ]; then
      before=$(cpu_ticks "$tracker_pid")
      sleep "$seconds"
      idle=$(( $(cpu_ticks "$tracker_pid") - before ))
    fi
    before=$(cpu_ticks "$tracker_pid")
    run_wrk -c50 -d"${seconds}s" -s "$here/tracker_announce.lua" "http://127.0.0.1:$tracker/"
    local after
    after=$(cpu_ticks "$tracker_pid")
    ours=$rps ours_n=$requests raw_cpu=$(cpu_us "$before" "$after" "$requests")
    ours_cpu=$(cpu_us "$before" "$(( after - idle > before ? after - idle : before ))" "$requests")
  }
  measure_theirs() {
    local before
    before=$(cpu_ticks "$ot_pid")
    run_wrk -c50 -d"${seconds}s" -s "$here/tracker_announce.lua" "http://127.0.0.1:$ot_port/"
    theirs=$rps theirs_n=$requests theirs_cpu=$(cpu_us "$before" "$(cpu_ticks "$ot_pid")" "$requests")
  }
  printf "%5s %14s %14s %8s %16s %16s\n" round ours opentracker ratio ours_cpu_us/ann ot_cpu_us/ann
  for round in $(seq "$rounds"); do
    if reference_first "$round"; then measure_theirs; measure_ours; else measure_ours; measure_theirs; fi
    printf "%5s %14s %14s %8s %16s %16s\n" "$round" "$ours" "$theirs" "$(ratio "$ours" "$theirs")" \
      "$ours_cpu$([ "$tracker_mode" = service ] && echo " (raw $raw_cpu)")" "$theirs_cpu"
    echo "RESULT tracker $ours $theirs $ours_cpu $theirs_cpu $ours_n $theirs_n"
  done
fi

if [[ " $parts " == *" proxy "* ]]; then
  echo "== proxy requests per second and transfer (wrk -t2, ${seconds}s) =="
  printf "%-6s %-8s %5s %12s %10s %12s %10s %12s %10s\n" mode object conns ours_rps ours_tps tiny_rps tiny_tps squid_rps squid_tps
  for round in $(seq "$rounds"); do
    for mode in close keep; do
      for object in obj600 obj100k; do
        size=600; [ $object = obj100k ] && size=102400
        for conns in $conns_list; do
          url="http://127.0.0.1:$origin/$object"
          # One proxy's figures into $2 (rps) and $3 (tps), or "-" when not measured.
          through() {
            run_wrk -c$conns -d"${seconds}s" -s "$here/proxy_get.lua" "http://127.0.0.1:$1/" -- "$url" $mode $size
            printf -v "$2" %s "$rps"; printf -v "$3" %s "$tps"
          }
          ours=- ours_t=- theirs=- theirs_t=- sq=- sq_t=-
          # tinyproxy (1.11) ends every client connection after one reply, Connection: close or
          # not, so kept-alive connections are compared with squid only.
          if reference_first "$round"; then
            [ $mode = close ] && through "$tp_port" theirs theirs_t
            through "$sq_port" sq sq_t
            through "$proxy" ours ours_t
          else
            through "$proxy" ours ours_t
            [ $mode = close ] && through "$tp_port" theirs theirs_t
            through "$sq_port" sq sq_t
          fi
          printf "%-6s %-8s %5s %12s %10s %12s %10s %12s %10s\n" "$mode" "$object" "$conns" "$ours" "$ours_t" "$theirs" "$theirs_t" "$sq" "$sq_t"
          echo "RESULT proxy $mode $object $conns $ours $theirs $sq"
        done
      done
    done
  done
fi

echo "== what the scripts checked (ours, then the reference program, in the order above) =="
cat "$work/checks"
