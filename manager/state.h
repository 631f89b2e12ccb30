#pragma once
// The manager's state byte, the flag word of each state, the sound modes and
// the codes of the manager's command queue. Plain constants: the manager
// thread tests flags, never compares state numbers where a flag says it.
#include <cstdint>

#include "audio/soundplayer.h"  // the sound kinds (SOUND_COURTESY ...)
#include <string>

enum : uint8_t {
  MNGR_STATE_INIT = 0,
  MNGR_STATE_DISCONNECTED = 1,
  MNGR_STATE_DISABLED = 2,
  MNGR_STATE_DYNPASS = 3,
  MNGR_STATE_CONNECTING = 4,
  MNGR_STATE_IDLE = 5,
  MNGR_STATE_TX = 6,
  MNGR_STATE_TX_ENDING = 7,
  MNGR_STATE_TX_REQUESTED = 8,
  MNGR_STATE_RX_ENDING = 9,
  MNGR_STATE_RX = 10,
};
inline constexpr int kMngrStateCount = 11;

// Flag bits of a state.
inline constexpr uint32_t MSF_ONLINE = 0x001;
inline constexpr uint32_t MSF_TX_ANY = 0x002;
inline constexpr uint32_t MSF_RECEIVING = 0x004;
inline constexpr uint32_t MSF_TX_ALLOWED = 0x008;
inline constexpr uint32_t MSF_CARRIER_SUSPENDED = 0x020;
inline constexpr uint32_t MSF_VOICE_HELD = 0x040;
inline constexpr uint32_t MSF_ANNOUNCE_BLOCKED = 0x080;
inline constexpr uint32_t MSF_OWN_TX = 0x100;
inline constexpr uint32_t MSF_CAPTURE_FORWARDED = 0x200;

inline constexpr uint32_t kMngrStateFlags[kMngrStateCount] = {
    0x0a0, 0x000, 0x000, 0x000, 0x000, 0x009, 0x383, 0x1a3, 0x381, 0x0e5, 0x0a5};

// The flag word of a state; 0 for a value outside the table.
constexpr uint32_t MngrStateFlags(uint8_t state) noexcept {
  return state < kMngrStateCount ? kMngrStateFlags[state] : 0;
}
// "MNGR_STATE_IDLE", ...; "UNKNOWN" outside the table.
const char* MngrStateName(uint8_t state) noexcept;

// What the manager itself is playing (f_Sound_Mode).
enum : uint8_t {
  SOUND_MODE_NORMAL = 0,
  SOUND_MODE_SERVICE = 1,
  SOUND_MODE_RADIO_BOT = 2,
  SOUND_MODE_RADIO_EOT = 3,
  SOUND_MODE_HOUR = 4,
  SOUND_MODE_HOUR_EXT = 5,
  SOUND_MODE_ANNONCE = 6,
  SOUND_MODE_ANNONCE_EXT = 7,
  SOUND_MODE_EXT_FILE = 8,
  SOUND_MODE_CONNECT = 9,
  SOUND_MODE_CONNECT_EXT = 10,
  SOUND_MODE_TRANSIT = 11,
};
// "NORMAL", ...; "UNKNOWN" outside the table.
const char* SoundModeName(uint8_t mode) noexcept;

// Audio engine modes as the manager sees them.
enum : uint8_t { MNGR_AUDIO_STOP = 0, MNGR_AUDIO_CAPT_BACK = 1, MNGR_AUDIO_CAPT = 2, MNGR_AUDIO_PLAY = 3 };
const char* MngrAudioModeName(uint8_t mode) noexcept;
// Level word: peak in the low 24 bits; bit 24 = queued (capture) or drained (play).
inline constexpr uint32_t MNGR_LEVEL_MASK = 0x00FFFFFF;
inline constexpr uint32_t MNGR_LEVEL_FLAG = 0x01000000;

// Codes of the manager's command queue. MCMD_REQUEST_TRANSMIT and
// MCMD_CARRIER_PULSE have no sender in the program: the dispatcher serves
// them as the queue's table defines (a transmit request; a carrier start and
// end), and nothing in the transmit path counts on their coming.
enum : uint8_t {
  MCMD_REQUEST_TRANSMIT = 3,
  MCMD_CHANNEL_DISCONNECT = 4,
  MCMD_COMMAND_THREAD_DONE = 21,
  MCMD_COMMAND_THREAD_ERROR = 22,
  MCMD_ANSWER_CODE = 23,
  MCMD_ANSWER_TEXT = 24,
  MCMD_MESSAGE_SENT = 27,
  MCMD_CHANNEL_CARRIER = 36,
  MCMD_REOPEN_LOG = 39,
  MCMD_AMPLITUDE_ACCEPTED = 40,
  MCMD_COMMAND_ACCEPTED = 41,
  MCMD_RADIO_CONTROL = 42,
  MCMD_GET_NETWORK = 43,
  MCMD_GET_NETWORKS = 44,
  MCMD_AUDIO_CAPTURE = 45,
  MCMD_AUDIO_PLAY = 46,
  MCMD_AUDIO_STREAM_OPENED = 47,
  MCMD_AUDIO_STREAM_CLOSED = 48,
  MCMD_AUDIO_POOL_UNDERFLOW = 50,
  MCMD_AUDIO_DTMF = 51,
  MCMD_AUDIO_IDLE = 52,
  MCMD_AUDIO_REINITIALIZED = 53,
  MCMD_SERVER_ONLINE = 54,
  MCMD_CHECK_SERVER = 55,
  MCMD_CARRIER_PULSE = 64,
  MCMD_COS_ENABLE = 65,
  MCMD_PLAYBACK_PTT_RULE = 66,
  MCMD_RADIO_ENABLED = 67,
  MCMD_CONNECT_ENABLED = 68,
  MCMD_QUEUE_FILE = 69,
  MCMD_START_FILES = 70,
  MCMD_HOUR_ANNOUNCE = 71,
  MCMD_PROTO_POOL_UNDERFLOW = 72,
  MCMD_PROTO_PROXY_CONNECTING = 73,
  MCMD_PROTO_PROXY_ERROR = 74,
  MCMD_PROTO_PROXY_CONNECTED = 75,
  MCMD_PROTO_ERROR = 76,
  MCMD_PROTO_DISCONNECTING = 77,
  MCMD_PROTO_DISCONNECTED = 78,
  MCMD_PROTO_PEER_DISCONNECTED = 79,
  MCMD_PROTO_HANDSHAKE_REQUEST = 80,
  MCMD_PROTO_HANDSHAKED = 81,
  MCMD_PROTO_SERVER_CONNECTING = 82,
  MCMD_PROTO_SERVER_CONNECTED = 83,
  MCMD_PROTO_ACTIVITY_TIMEOUT = 84,
  MCMD_PROTO_CONNECT_ERROR = 85,
  MCMD_PROTO_LOGIN_WRONG = 86,
  MCMD_PROTO_LOGIN_BLOCKED = 87,
  MCMD_PROTO_LOGIN_DUPLICATE = 88,
  MCMD_PROTO_LOGIN_ERROR = 89,
  MCMD_PROTO_KEEPALIVE = 90,
  MCMD_PROTO_TX_REJECTED = 91,
  MCMD_PROTO_TX_APPROVED = 92,
  MCMD_PROTO_MESSAGE = 93,
  MCMD_PROTO_BLOCKED_LIST = 94,
  MCMD_PROTO_NOTICES = 99,
  MCMD_PROTO_LOGIN_PHASE1 = 100,
  MCMD_PROTO_LOGIN_PHASE1_DONE = 101,
  MCMD_PROTO_LOGIN_PHASE2 = 102,
  MCMD_PROTO_LOGIN_PHASE2_DONE = 103,
  MCMD_PROTO_LOGIN_PHASE3 = 104,
  MCMD_PROTO_LOGIN_PHASE3_DONE = 105,
  MCMD_PROTO_LOGGED_IN = 106,
  MCMD_PROTO_NETWORKS_LIST = 107,
  MCMD_PROTO_UNKNOWN_MARKER = 108,
  MCMD_PROTO_RX_ABORTED = 109,
  MCMD_PROTO_NETWORK_CHANGED = 110,
  MCMD_PROTO_VOICE = 111,
  MCMD_PROTO_RX_TIME_ALIGN = 112,
  MCMD_PROTO_ACTIVITY = 113,
  MCMD_PROTO_TX_ABORTED = 114,
  MCMD_PROTO_TX_SOURCE_DONE = 115,
  MCMD_PROTO_TX_KEEPALIVE = 116,
  MCMD_READER_FRAMES = 117,
  MCMD_READER_END = 118,
  MCMD_READER_SOUND_STARTED = 119,
  MCMD_READER_FILE_STARTED = 120,
  MCMD_READER_ERROR = 121,
  MCMD_LOG = 123,
  // The manager's own: reports queued before it was served were made
  // before the audio watchdog found the engine dead.
  MCMD_AUDIO_DEAD_FENCE = 124,
};
