#!/usr/bin/env bash
# A flood of text messages from the server: checks that the client's log
# accounts for every message sent. Not a CI test.
#
# The client runs in debug mode against the test ZOL server on loopback, with
# the virtual sound card and FILE radio lines, as in scripts/slowclient.sh.
# Once it is logged in, the server sends the same public message as fast as
# the client takes it, ZOL_MESSAGES times (a thousand different texts in
# turn, so the flood spends the log's budget); the client is stopped ZOL_QUIET
# seconds after the flood's end. A message is accounted for when the log
# has it (its header line, or a "Repeated N times:" count of it), counts it
# among the lines it left out ("Log lines left out in a flood: N", two lines
# a message), or counts it among the messages the client dropped
# ("Incoming messages backlog full: N oldest messages dropped").
#
#   scripts/messageflood.sh
#
# Prints the messages sent and accounted for, and exits 0 when they are
# equal. Settings, from the environment:
#   ZOL_BUILD=build/release   build directory whose zolconsole is built and run
#   ZOL_PROGRAM=PATH          run this zolconsole instead; nothing is built
#   ZOL_MESSAGES=5000000      messages in the flood (a multiple of 1000)
#   ZOL_QUIET=8               seconds between the flood's end and the stop
#   ZOL_JOBS=3                parallel build jobs
#   ZOL_KEEP=1                keep the work folder (client and server output)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
. scripts/flood-common.sh

build=${ZOL_BUILD:-build/release}
messages=${ZOL_MESSAGES:-5000000}
quiet=${ZOL_QUIET:-8}
batch=1000
[ $((messages % batch)) -eq 0 ] && [ "$messages" -gt 0 ] ||
  { echo "messageflood: ZOL_MESSAGES is a positive multiple of $batch" >&2; exit 2; }

name=messageflood
flood_program
flood_work
flood_card
flood_server python3 -u tests/server/zolserver.py --client N1FLD:Flood
flood_config

"$program" debug "$work/zolconsole.cfg.unix" >"$work/client.out" 2>&1 &
client=$!
pids+=($client)
ask "wait LINE RX0 1 60000"
[ "${reply%% *}" = OK ] || { tail -20 "$work/client.out"; echo "messageflood: the client did not log in" >&2; exit 1; }

# Public messages (marker 4) of client 3, sent in batches of a thousand.
raw=""
for i in $(seq "$batch"); do raw+="%043%0D%0A3%0D%0Am$i%0D%0AA%0D%0A"; done
echo "messageflood: $messages messages to $program"
start=$(date +%s)
ask "flood $((messages / batch)) 86400 $raw"
ask "wait FLOOD - 1 86400000"
[ "${reply%% *}" = OK ] || { echo "messageflood: the flood did not end" >&2; exit 1; }
echo "messageflood: the flood took $(($(date +%s) - start)) s; the client stops in $quiet s"
sleep "$quiet"
kill -TERM "$client"
wait "$client" || true

awk -v sent="$messages" '
  { sub(/^[0-9-]+ [0-9:.]+: /, "") }
  /^Repeated [0-9]+ times: Public message from: / { lines += $2; next }
  /^Repeated [0-9]+ times: > m[0-9]+$/ { lines += $2; next }
  /^Public message from: / || /^> m[0-9]+$/ { lines++; next }
  /^WARNING: Log lines left out in a flood: / { lines += $NF; next }
  /^WARNING: PROTO: Incoming messages backlog full: / { dropped += $7; next }
  END {
    accounted = int(lines / 2) + dropped
    printf "messageflood: sent %d, accounted for %d (%.1f %%): %d in the log or its counts, %d counted as dropped\n",
           sent, accounted, 100 * accounted / sent, int(lines / 2), dropped
    exit accounted == sent ? 0 : 1
  }' "$work/client.out"
