#!/usr/bin/env bash
# Writes the demo's configuration, DEMO/zolconsole.cfg.unix: the example
# configuration with the test ZOL server's port, the marker-file radio lines
# and PID file in the demo folder, the virtual sound card, the log on
# standard output and no command channel. The copy is made as any user's
# copy is, with the user's umask; DEMO is a private folder (mktemp -d), so
# no other account can read the password the copy holds.
# Usage: demo-config.sh DEMO PORT
set -euo pipefail
demo=$1
port=$2
cd "$(dirname "$0")/.."
sed -e "s|^ServerPort=.*|ServerPort=$port|" \
    -e "s|^PTT=.*|PTT=FILE:$demo/ptt|" \
    -e "s|^COS=.*|COS=FILE:$demo/cos|" \
    -e "s|^InDevice=.*|InDevice=ALSA:zolcard|" \
    -e "s|^OutDevice=.*|OutDevice=ALSA:zolcard|" \
    -e "s|^LogFile=.*|LogFile=|" \
    -e "s|^PidFile=.*|PidFile=$demo/zolclient.pid|" \
    -e "s|^CommandEnabled=.*|CommandEnabled=0|" \
    -e "s|^;LogPtt=.*|LogPtt=1|" \
    app/example/zolconsole.cfg.unix >"$demo/zolconsole.cfg.unix"
