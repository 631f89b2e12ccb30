#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks
# need, only when some are missing. Safe to run again.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config
  # POSIX ACLs of the trust check (and setfacl for its tests)
  libacl1-dev acl
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # real proxies of the socket tests
  dante-server tinyproxy
  # the test peers in tests/server (standard library only)
  python3
  # audio signal processing and its reference tools
  libsamplerate0-dev libresample1-dev sox multimon-ng espeak-ng
  # GSM 06.10 codec
  libgsm1-dev
  # sound card access (PortAudio v19 on ALSA) and the virtual card of the tests
  # (ALSA's own file and null PCMs: no plugin package, see the README on memory)
  portaudio19-dev libasound2-dev alsa-utils
  # the fuzz targets: clang with libFuzzer and the sanitizer runtimes
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

# Packages are installed as root: directly when this is root, else through
# sudo; without either, the user is told what to run as root.
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    {
      echo "$0: missing packages: ${missing[*]}"
      echo "Packages are installed as root, and this account is not root and has no sudo. As root, run:"
      echo "  apt-get install --no-install-recommends ${missing[*]}"
      echo "and then this command again."
    } >&2
    exit 1
  fi
  sudo="sudo"
  echo "Installing: ${missing[*]} (as root, through sudo, which may ask for your password)"
else
  echo "Installing: ${missing[*]}"
fi

# Another package manager run may hold the package lock for a while: a second
# set-up, or on a new machine the daily upgrade started at boot. The command
# is then tried again every 3 s until ZOL_SETUP_LOCK_WAIT seconds (5 minutes
# by default) have passed by the clock since the lock was first found held,
# however long each try takes; the wait is told once. A lock still held
# then, or any other failure, fails as apt-get fails, with its own words.
lock_wait=${ZOL_SETUP_LOCK_WAIT:-300}
lock_deadline=""
apt_waiting() {
  local errors rc holder now left
  while :; do
    rc=0
    # Standard output goes on as it comes; the errors are read for the lock.
    { errors=$("$@" 2>&1 >&3 3>&-) || rc=$?; } 3>&1
    if [ "$rc" -ne 0 ] && [[ $errors == *"Could not get lock"* ]]; then
      now=$(date +%s)
      if [ -z "$lock_deadline" ]; then
        lock_deadline=$((now + lock_wait))
        holder="another process"
        [[ $errors =~ It\ is\ held\ by\ (process\ [0-9]+\ \([^\)]*\)) ]] && holder=${BASH_REMATCH[1]}
        echo "Waiting for $holder, which holds the package manager's lock (${lock_wait} s at most)"
      fi
      left=$((lock_deadline - now))
      if [ "$left" -gt 0 ]; then
        sleep $((left < 3 ? left : 3))
        continue
      fi
    fi
    [ -z "$errors" ] || printf '%s\n' "$errors" >&2
    return "$rc"
  done
}

apt_waiting $sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt_waiting $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
