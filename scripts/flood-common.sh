# Shared by the flood scripts (sourced, not run): the program to run, a work
# folder cleaned up at exit, the virtual sound card, the test ZOL server and
# its control connection, and the client's configuration.
# The caller sets $name (its messages' prefix) and $build, and is in the
# source tree's root.

# Sets $program: ZOL_PROGRAM, or zolconsole built in $build (Release).
flood_program() {
  if [ -n "${ZOL_PROGRAM:-}" ]; then
    program=$ZOL_PROGRAM
  else
    [ -f "$build/CMakeCache.txt" ] ||
      cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZOL_TESTS=OFF >/dev/null
    cmake --build "$build" -j "${ZOL_JOBS:-3}" --target zolconsole
    program=$(pwd)/$build/app/zolconsole
  fi
  [ -x "$program" ] || { echo "$name: no program at $program" >&2; exit 2; }
}

# Sets $work, a new folder; at exit the processes in $pids end and the
# folder goes (kept with ZOL_KEEP=1).
flood_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/zolconsole-$name.XXXXXX")
  pids=()
  trap flood_cleanup EXIT
  trap 'exit 130' INT TERM
}
flood_cleanup() {
  trap - EXIT INT TERM
  local pid
  # Under set -e a failing kill would end the clean-up early.
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  exec 3>&- 2>/dev/null || true
  wait 2>/dev/null || true
  if [ "${ZOL_KEEP:-0}" = 1 ]; then echo "$name: work folder kept: $work"; else rm -rf "$work"; fi
}

# The virtual sound card, paced to real time: the client plays as a sound
# card would, no faster. A sanitized build's runtime comes after the card's
# pacing shim; on a loaded machine the card may take longer than usual to start.
flood_card() {
  export ZOL_CARD_PACE=1
  . tests/audio/alsa/zolcard.sh "$work" >/dev/null
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
  export ZOL_AUDIO_START_WAIT_MS=${ZOL_AUDIO_START_WAIT_MS:-30000}
}

# Starts the test ZOL server with the arguments given (after the command
# that runs it, e.g. taskset); sets $port and $control and opens the
# control connection as descriptor 3.
flood_server() {
  "$@" --port 0 >"$work/server.out" 2>&1 &
  pids+=($!)
  port="" control=""
  for _ in $(seq 100); do
    read -r port control < <(sed -n 's/^ZOLSERVER port=\([0-9]*\) control=\([0-9]*\).*/\1 \2/p' "$work/server.out") || true
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { cat "$work/server.out"; echo "$name: test ZOL server did not start" >&2; exit 1; }
  exec 3<>"/dev/tcp/127.0.0.1/$control"
}

# One control command; its reply line is left in $reply. It runs in this
# shell, not in a command substitution, so that Ctrl-C ends a long wait.
reply=""
ask() {
  echo "$*" >&3
  IFS= read -r reply <&3
}

# The example configuration for the server on $port, FILE radio lines in
# $work, the virtual card, the log on standard output and no command port.
flood_config() {
  sed -e "s|^ServerPort=.*|ServerPort=$port|" \
      -e "s|^PTT=.*|PTT=FILE:$work/ptt|" \
      -e "s|^COS=.*|COS=FILE:$work/cos|" \
      -e "s|^InDevice=.*|InDevice=ALSA:zolcard|" \
      -e "s|^OutDevice=.*|OutDevice=ALSA:zolcard|" \
      -e "s|^LogFile=.*|LogFile=|" \
      -e "s|^PidFile=.*|PidFile=$work/zolclient.pid|" \
      -e "s|^CommandEnabled=.*|CommandEnabled=0|" \
      app/example/zolconsole.cfg.unix >"$work/zolconsole.cfg.unix"
}
