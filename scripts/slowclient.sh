#!/usr/bin/env bash
# A voice flood, then a dropped link, on a slow client: measures how long the
# client takes to log in again once the flood is over. Not a CI test.
#
# The client runs in debug mode against the test ZOL server on loopback, with
# the virtual sound card (paced to real time) and FILE radio lines, as in
# scripts/demo.sh, pinned with taskset to one CPU where busy loops also run,
# so it gets about 1/(loops+1) of that core; the server runs on the other
# CPUs. Once the client is logged in, the server sends it a voice burst far
# faster than it can be played (by default 20,000 packets of 200 ms, a
# millisecond apart: 4,000 s of voice in about 20 s), closes the link at the
# burst's end, and the script times the client's next login at the server.
#
#   scripts/slowclient.sh
#
# Prints the time from the link's close to the next login line and to the
# client's first line after it (it is logged in), and exits 0 when the latter
# is within ZOL_LIMIT seconds, 1 otherwise (also when it does not come within
# ZOL_CAP seconds). Settings, from the environment:
#   ZOL_BUILD=build/release  build directory whose zolconsole is built and run
#                            (configured as Release when it has no CMakeCache)
#   ZOL_PROGRAM=PATH         run this zolconsole instead; nothing is built
#   ZOL_BUSY=8               busy loops beside the client on its CPU
#   ZOL_CPU=N                the client's CPU (default: the last one)
#   ZOL_FLOOD_PACKETS=20000  voice packets in the flood
#   ZOL_FLOOD_MS=1           milliseconds between them (0: as fast as taken)
#   ZOL_FLOOD_KIND=voice     voice: 5 GSM blocks (200 ms) a packet; short: 1 (40 ms)
#   ZOL_LIMIT=10             seconds within which the client must be logged in again
#   ZOL_CAP=240              seconds to wait for that at most
#   ZOL_JOBS=3               parallel build jobs
#   ZOL_KEEP=1               keep the work folder (client and server output)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
. scripts/flood-common.sh

build=${ZOL_BUILD:-build/release}
busy=${ZOL_BUSY:-8}
cpus=$(nproc)
cpu=${ZOL_CPU:-$((cpus - 1))}
flood_packets=${ZOL_FLOOD_PACKETS:-20000}
flood_ms=${ZOL_FLOOD_MS:-1}
kind=${ZOL_FLOOD_KIND:-voice}
case $kind in
  voice) per=5 ;;
  short) per=1 ;;
  *) echo "slowclient: ZOL_FLOOD_KIND is voice or short" >&2; exit 2 ;;
esac
limit=${ZOL_LIMIT:-10}
cap=${ZOL_CAP:-240}
[ "$cpus" -ge 2 ] || { echo "slowclient: needs at least 2 CPUs (the server runs beside the client's)" >&2; exit 2; }
[ "$cpu" -ge 0 ] && [ "$cpu" -lt "$cpus" ] || { echo "slowclient: ZOL_CPU=$cpu is not a CPU of this machine" >&2; exit 2; }
others=$(seq 0 $((cpus - 1)) | grep -vx "$cpu" | paste -sd, -)

name=slowclient
flood_program
flood_work
flood_card
flood_server taskset -c "$others" python3 -u tests/server/zolserver.py --voice tests/server/data/tone1k.wav \
  --client N1FLD:Flood

# The server log's entry with this index: "index ms session kind hex".
entry() {
  local n line i
  echo "log $1" >&3
  IFS= read -r n <&3
  IFS= read -r line <&3
  for ((i = 1; i < ${n#OK }; i++)); do IFS= read -r _ <&3; done
  echo "$line"
}

flood_config

for _ in $(seq "$busy"); do
  taskset -c "$cpu" bash -c 'while :; do :; done' &
  pids+=($!)
done
taskset -c "$cpu" "$program" debug "$work/zolconsole.cfg.unix" >"$work/client.out" 2>&1 &
pids+=($!)
echo "slowclient: $program on CPU $cpu beside $busy busy loops; test ZOL server on CPUs $others, port $port"

ask "wait LINE RX0 1 60000"
case $reply in
  OK*) echo "slowclient: the client logged in" ;;
  *) tail -20 "$work/client.out"; echo "slowclient: the client did not log in within 60 s" >&2; exit 1 ;;
esac

# The flood: a voice burst of talker 2 carrying the test tone, ended by its
# keep-alive; then the link drops. No keep-alive goes out while a burst
# runs, so once the log is cleared the burst's end is the first one in it.
echo "slowclient: flood: $flood_packets $kind packets ($((flood_packets * per / 25)) s of voice) $flood_ms ms apart"
flood_start=$(date +%s%N)
ask "$kind 2 $flood_packets $flood_ms"
ask clear
ask "wait OUT %00 1 $(((flood_packets * (flood_ms + 1) / 1000 + 600) * 1000))"
[ "${reply%% *}" = OK ] || { echo "slowclient: the flood did not end" >&2; exit 1; }
ask close
ask "wait CLOSE - 1 10000"
end_ms=$(entry "${reply#OK }" | cut -d' ' -f2)
deadline=$(($(date +%s) + cap))
echo "slowclient: the flood ended after $((($(date +%s%N) - flood_start) / 1000000)) ms; link closed"

# The next link: its login line, then the client's first line after the
# answer, with which it is logged in and waits for the lists.
left_ms() { local s=$((deadline - $(date +%s))); echo $((s > 0 ? s * 1000 : 1)); }
ask "wait LOGIN - 1 $(left_ms)"
login_at=$reply
[ "${login_at%% *}" != OK ] || ask "wait LINE RX0 1 $(left_ms)"
online_at=$reply
if [ "${login_at%% *}" != OK ] || [ "${online_at%% *}" != OK ]; then
  tail -20 "$work/client.out"
  echo "slowclient: did not log in again within $cap s of the flood's end: FAIL"
  exit 1
fi
after() { awk -v a="$end_ms" -v b="$(entry "$1" | cut -d' ' -f2)" 'BEGIN { printf "%.1f", (b - a) / 1000 }'; }
login_s=$(after "${login_at#OK }")
online_s=$(after "${online_at#OK }")
verdict=$(awk -v s="$online_s" -v l="$limit" 'BEGIN { print (s <= l) ? "PASS" : "FAIL" }')
echo "slowclient: after the flood's end: login line in $login_s s, logged in $online_s s; limit $limit s: $verdict"
[ "$verdict" = PASS ]
