# Started by CorvaneServer when the cloud's console asks for remote desktop (novnc_start):
#   /bin/sh start-novnc.sh <cloud host> <account>
# run in this folder and waited for, so it must start its servers in the background and return.
# <cloud host> is the café's cloud node (a DNS name), <account> the café's account name (letters,
# digits, "-", "_", ".", "@"); both arrive as single arguments, never through a shell string.
#
# This default starts a VNC server on display :0 for the desktop and a websockify relay on
# 127.0.0.1:6080, when they are installed; replace it with what the café's desktop needs.
# Nothing runs when [Config] EnableVnc=0 in ZizaViraze.ini.
set -u
host=${1:-}
account=${2:-}
log=./novnc.log
echo "$(date '+%F %T') start for $account via $host" >> "$log"
# Each started server's pid goes to <name>.pid for stop-novnc.sh.
start() {
  name=$1
  shift
  if [ -f "$name.pid" ] && kill -0 "$(cat "$name.pid")" 2> /dev/null; then return; fi
  command -v "$name" > /dev/null 2>&1 || return
  "$name" "$@" < /dev/null >> "$log" 2>&1 &
  echo $! > "$name.pid"
}
start x11vnc -display :0 -localhost -forever -shared -rfbport 5900
start websockify 127.0.0.1:6080 127.0.0.1:5900
exit 0
