/*
 * Turns the manager's state, sound-mode and audio-mode bytes into fixed name strings for display;
 * the bound is checked before the table is indexed, so an out-of-range byte gives "UNKNOWN"
 * instead of a read past the end.
 */
#include "manager/state.h"

const char* MngrStateName(uint8_t state) noexcept {
  static const char* const kNames[kMngrStateCount] = {
      "MNGR_STATE_INIT", "MNGR_STATE_DISCONNECTED", "MNGR_STATE_DISABLED", "MNGR_STATE_DYNPASS",
      "MNGR_STATE_CONNECTING", "MNGR_STATE_IDLE", "MNGR_STATE_TX", "MNGR_STATE_TX_ENDING",
      "MNGR_STATE_TX_REQUESTED", "MNGR_STATE_RX_ENDING", "MNGR_STATE_RX"};
  return state < kMngrStateCount ? kNames[state] : "UNKNOWN";
}

const char* SoundModeName(uint8_t mode) noexcept {
  static const char* const kNames[] = {"NORMAL", "SERVICE", "RADIO_BOT", "RADIO_EOT", "HOUR", "HOUR_EXT",
                                       "ANNONCE", "ANNONCE_EXT", "EXT_FILE", "CONNECT", "CONNECT_EXT", "TRANSIT"};
  // The limit follows the table: with twelve names, 11 gives "TRANSIT" and 12 gives "UNKNOWN".
  return mode < sizeof(kNames) / sizeof(kNames[0]) ? kNames[mode] : "UNKNOWN";
}

const char* MngrAudioModeName(uint8_t mode) noexcept {
  static const char* const kNames[] = {"STOP", "CAPT_BACK", "CAPT", "PLAY"};
  return mode < 4 ? kNames[mode] : "UNKNOWN";
}
