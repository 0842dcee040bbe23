# Started by CorvaneServer when the cloud's console ends remote desktop (novnc_stop):
#   /bin/sh stop-novnc.sh
# run in this folder and waited for. Stops what start-novnc.sh started; it runs whatever
# [Config] EnableVnc says, so a session left open can always be closed.
set -u
echo "$(date '+%F %T') stop" >> ./novnc.log
for name in websockify x11vnc; do
  if [ -f "$name.pid" ]; then
    kill "$(cat "$name.pid")" 2> /dev/null
    rm -f "$name.pid"
  fi
done
exit 0
