#!/usr/bin/env bash
# Installs what is missing, builds the client and runs it in the foreground
# against the test ZOL server on loopback, without a radio or a sound card:
# the radio lines are marker files (PTT and COS in the demo folder) and the
# sound card is the virtual one of the tests. The server sends a voice burst
# every 20 s, and the client keys PTT while it plays; every 20 s, 10 s after
# each burst, the script raises the COS marker file for 3 s, and the client
# sends the virtual card's tone to the server. Ctrl-C stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZOL_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target zolconsole

demo=$(mktemp -d "${TMPDIR:-/tmp}/zolconsole-demo.XXXXXX")
server_pid=""
cos_pid=""
cleanup() {
  trap - EXIT INT TERM
  # Under set -e a failing kill would end the clean-up early.
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  [ -z "$cos_pid" ] || kill "$cos_pid" 2>/dev/null || true
  wait 2>/dev/null
  rm -rf "$demo"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The virtual sound card, paced to real time.
export ZOL_CARD_PACE=1
. tests/audio/alsa/zolcard.sh "$demo"
sox -n -r 48000 -c 1 -b 16 -e signed-integer -t raw "$demo/capture.raw" synth 600 sine 700 vol 0.3

python3 -u tests/server/zolserver.py --port 0 --voice tests/server/data/tone1k.wav \
  --voice-every 20 >"$demo/server.out" 2>&1 &
server_pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^ZOLSERVER port=\([0-9]*\).*/\1/p' "$demo/server.out")
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { cat "$demo/server.out"; echo "test ZOL server did not start" >&2; exit 1; }
echo "Test ZOL server on 127.0.0.1:$port; demo folder $demo (PTT and COS marker files)"

bash scripts/demo-config.sh "$demo" "$port"

# The radio's carrier detector: COS on for 3 s every 20 s, between the bursts.
(
  sleep 10
  while :; do
    echo ">>> demo: COS marker file on (the client transmits for 3 s)"
    touch "$demo/cos"
    sleep 3
    rm -f "$demo/cos"
    echo ">>> demo: COS marker file off"
    sleep 17
  done
) &
cos_pid=$!

"$root/build/release/app/zolconsole" debug "$demo/zolconsole.cfg.unix" || true
