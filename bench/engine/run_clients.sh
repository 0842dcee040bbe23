#!/usr/bin/env bash
# One game downloaded from one seeder by three BT clients in turns: our engine (lumora-bt-client,
# which loads libLumoraBt.so), aria2c and transmission-cli. Each download is timed whole, from the
# client's start until it has every piece (our client and aria2c exit then; transmission-cli
# runs its --finish script and is stopped), and checked afterwards: the downloaded folder must
# hold exactly the seeder's files with the same SHA-1, else the script ends with status 1.
#
#   bench/engine/run_clients.sh [build folder] [game MB] [rounds]      (defaults: build/release 256 3)
#   CLIENTS="engine aria2c" bench/engine/run_clients.sh ...            (a subset)
#
# Why it is set up so:
# - transmission-cli never connects to a peer on 127.0.0.1, so everything runs in a network
#   namespace (scripts/in-netns) and the seeder is reached at the namespace's LAN address.
# - The tracker is a static one (a few lines of Python below) that answers every announce with
#   the seeder alone. A real tracker hands each downloader back to itself as a peer, which
#   transmission then keeps trying; this way every client sees the same single peer.
# - uTP, DHT, local discovery and peer exchange are off where a client has them: one TCP peer.
# - The seeder is lumora-bt-client --seed-only on the game's folder; the torrent is the
#   engine's own (--make: 512 KiB pieces) with the tracker's URL added.
# - The order of the clients rotates from round to round, so each meets the machine's load in
#   every position. Dirty pages are written back (sync) before every download.
#
# Prints a table, and one line per download for scripts to read:
#   RESULT download <client> <round> <seconds> <MB/s>
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
[ "${CORVANE_NETNS:-}" = 1 ] || exec "$here/../../scripts/in-netns" "$0" "$@"
build=${1:-$here/../../build/release}
game_mb=${2:-256}
rounds=${3:-3}
clients=(${CLIENTS:-engine aria2c transmission})
client_tool=$build/bin/lumora-bt-client
[ -x "$client_tool" ] && [ -e "$build/bin/libLumoraBt.so" ] ||
  { echo "missing $client_tool or libLumoraBt.so (ninja lumora-bt-client LumoraBt)"; exit 1; }
for tool in aria2c transmission-cli python3 sha1sum; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/install-deps bench)"; exit 1; }
done
# The namespace's LAN address (scripts/in-netns), not loopback.
address=$(ip -4 -o addr show dev lan0 2>/dev/null | awk '{ sub(/\/.*/, "", $4); print $4; exit }')
[ -n "$address" ] || { echo "no LAN address in this namespace"; exit 1; }

work=$(mktemp -d /tmp/corvane-clients-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("0.0.0.0",0)); print(s.getsockname()[1])'; }

echo "== a game of $game_mb MB (mixed file sizes) =="
python3 - "$work/seed/Game" "$game_mb" <<'PY'
import os, random, sys
root, total = sys.argv[1], int(sys.argv[2]) * 1024 * 1024
rng = random.Random(1)
def add(name, size):
    path = os.path.join(root, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 1 << 20)
            f.write(rng.randbytes(n))
            left -= n
    return size
written = add("data/archive0.pak", total * 35 // 100)
for i in range(4): written += add("data/level%d.pak" % i, total // 10)
for i in range(40): written += add("media/movie%d.bik" % i, total // 200)
for i in range(300): written += add("textures/t%d.dds" % i, total // 4000)
i = 0
while written < total:
    written += add("scripts/s%d.lua" % i, min(total - written, 20000)); i += 1
PY
bytes=$(du -sb "$work/seed/Game" | cut -f1)
(cd "$work/seed/Game" && find . -type f -print0 | sort -z | xargs -0 sha1sum) > "$work/seed.sha1"

tracker_port=$(free_port)
seed_port=$(free_port)
url="http://$address:$tracker_port/announce"
"$client_tool" --make --folder "$work/seed/Game" --torrent "$work/plain.torrent" > /dev/null
# The tracker's URL goes in as "announce", the first key of the top-level dictionary (keys are
# sorted; every other key of the engine's torrents sorts after it); the info-hash is unchanged.
python3 - "$work/plain.torrent" "$work/game.torrent" "$url" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
assert data[:1] == b"d" and not data.startswith(b"d8:announce")
url = sys.argv[3].encode()
open(sys.argv[2], "wb").write(b"d8:announce%d:%s" % (len(url), url) + data[1:])
PY

# The static tracker: every announce gets the seeder, compact, and nothing else.
python3 - "$tracker_port" "$address" "$seed_port" > "$work/tracker.log" 2>&1 <<'PY' &
import http.server, socket, struct, sys
port, address, seed_port = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
peer = socket.inet_aton(address) + struct.pack(">H", seed_port)
body = b"d8:intervali1800e5:peers6:" + peer + b"e"
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("0.0.0.0", port), Handler).serve_forever()
PY
pids+=($!)

"$client_tool" --torrent "$work/game.torrent" --folder "$work/seed/Game" --seed-only --port "$seed_port" \
  > "$work/seeder.log" 2>&1 &
pids+=($!)
for _ in $(seq 600); do grep -q '^finished:' "$work/seeder.log" && break; sleep 0.1; done
grep -q '^finished:' "$work/seeder.log" || { echo "the seeder did not take the game:"; cat "$work/seeder.log"; exit 1; }

# transmission-cli's settings: one TCP peer, no limits, no port mapping.
mkdir -p "$work/transmission"
cat > "$work/transmission/settings.json" <<JSON
{"dht-enabled": false, "lpd-enabled": false, "pex-enabled": false, "utp-enabled": false,
 "port-forwarding-enabled": false, "speed-limit-down-enabled": false,
 "speed-limit-up-enabled": false, "ratio-limit-enabled": false, "encryption": 0,
 "message-level": 1}
JSON
printf '#!/bin/sh\ntouch "%s/transmission.done"\n' "$work" > "$work/finished.sh"
chmod +x "$work/finished.sh"

now() { date +%s.%N; }
# Runs one client into $work/dl; sets `seconds`.
download() {
  local client=$1 start pid
  rm -rf "$work/dl" "$work/transmission.done" "$work/transmission/resume" "$work/transmission/torrents"
  mkdir -p "$work/dl"
  sync
  start=$(now)
  case $client in
    engine)
      "$client_tool" --torrent "$work/game.torrent" --folder "$work/dl/Game" --tracker "$url" \
        --timeout 900 > "$work/engine.log" 2>&1 || { echo "engine download failed:"; tail -n 3 "$work/engine.log"; exit 1; }
      ;;
    aria2c)
      aria2c --dir="$work/dl" --seed-time=0 --enable-dht=false --enable-dht6=false \
        --bt-enable-lpd=false --enable-peer-exchange=false --file-allocation=none \
        --summary-interval=0 --console-log-level=error --listen-port=51413-51500 \
        "$work/game.torrent" > "$work/aria2c.log" 2>&1 || { echo "aria2c failed:"; tail -n 3 "$work/aria2c.log"; exit 1; }
      ;;
    transmission)
      transmission-cli -g "$work/transmission" -w "$work/dl" -f "$work/finished.sh" -et -M -D -U \
        -p "$(free_port)" "$work/game.torrent" > "$work/transmission.log" 2>&1 &
      pid=$!
      for _ in $(seq 9000); do
        [ -e "$work/transmission.done" ] && break
        kill -0 $pid 2>/dev/null || break
        sleep 0.1
      done
      seconds=$(python3 -c "import sys; print('%.2f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$start" "$(now)")
      kill $pid 2>/dev/null || true
      wait $pid 2>/dev/null || true
      [ -e "$work/transmission.done" ] || { echo "transmission-cli did not finish:"; tail -c 300 "$work/transmission.log"; exit 1; }
      return
      ;;
  esac
  seconds=$(python3 -c "import sys; print('%.2f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$start" "$(now)")
}
# The download must be the seeder's files, byte for byte (the engine's resume file and the
# torrent's padding files, which some clients write out under .pad/, aside).
check() {
  (cd "$work/dl/Game" && find . -type f ! -name '*.Qxresume' ! -path './.pad/*' -print0 | sort -z | xargs -0 sha1sum) > "$work/dl.sha1"
  cmp -s "$work/seed.sha1" "$work/dl.sha1" ||
    { echo "$1: the download differs from the seeder's files"; diff "$work/seed.sha1" "$work/dl.sha1" | head -5; exit 1; }
}

echo "== $bytes bytes, seeder $address:$seed_port, tracker $url; $rounds rounds =="
printf "%5s %-13s %9s %9s\n" round client seconds MB/s
for round in $(seq "$rounds"); do
  n=${#clients[@]}
  for i in $(seq 0 $((n - 1))); do
    client=${clients[$(( (i + round - 1) % n ))]}
    download "$client"
    check "$client"
    rate=$(python3 -c "import sys; print('%.1f' % (int(sys.argv[1]) / 1e6 / float(sys.argv[2])))" "$bytes" "$seconds")
    printf "%5s %-13s %9s %9s\n" "$round" "$client" "$seconds" "$rate"
    echo "RESULT download $client $round $seconds $rate"
  done
done
echo "== every download held the seeder's $(wc -l < "$work/seed.sha1") files with their SHA-1 =="
