# Source this file to point ALSA (and so PortAudio and the client) at the
# virtual sound card: ". tests/audio/alsa/zolcard.sh [DIR]".
# DIR (default: a new temporary directory) receives play.raw and is where
# capture.raw is read from; an empty capture.raw of 1 s of silence is made
# when none is there. Set ZOL_CARD_PACE=1 to run the card in real time
# (builds and preloads the pacing shim beside this file).
_zolcard_here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ZOL_CARD_DIR="${1:-${ZOL_CARD_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/zolcard.XXXXXX")}}"
mkdir -p "$ZOL_CARD_DIR"
[ -f "$ZOL_CARD_DIR/capture.raw" ] || head -c 16000 /dev/zero >"$ZOL_CARD_DIR/capture.raw"
ALSA_CONFIG_PATH="/usr/share/alsa/alsa.conf:$_zolcard_here/zolcard.conf"
export ZOL_CARD_DIR ALSA_CONFIG_PATH
if [ "${ZOL_CARD_PACE:-0}" = 1 ]; then
  _zolcard_so="$ZOL_CARD_DIR/zolpace.so"
  cc -shared -fPIC -O2 -o "$_zolcard_so" "$_zolcard_here/pace.c" -ldl -lasound &&
    export LD_PRELOAD="$_zolcard_so${LD_PRELOAD:+:$LD_PRELOAD}"
fi
echo "virtual sound card ALSA:zolcard: play -> $ZOL_CARD_DIR/play.raw, capture <- $ZOL_CARD_DIR/capture.raw"
unset _zolcard_here _zolcard_so
