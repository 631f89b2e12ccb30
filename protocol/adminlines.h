#pragma once
// The lines a logged-in client sends for administration, status and text
// messages, and the rules that decide whether it may send them. Pure
// functions of their arguments (the converter belongs to the caller's
// thread); the protocol thread sends what they build.
#include <cstdint>
#include <string>
#include <string_view>

class TAnsiUnicodeConverter;
struct TZOLCLIManagerQueueRecord;

// Result codes of the command-channel requests that the protocol carries out.
inline constexpr uint8_t ZOL_RESULT_DONE = 0;
inline constexpr uint8_t ZOL_RESULT_NOT_SUPPORTED = 5;
inline constexpr uint8_t ZOL_RESULT_NOT_CONNECTED = 10;
inline constexpr uint8_t ZOL_RESULT_NO_MUTE_RIGHT = 12;
inline constexpr uint8_t ZOL_RESULT_NO_ADMIN_RIGHT = 13;
inline constexpr uint8_t ZOL_RESULT_NO_LIST = 14;

// Rights of an access level.
inline constexpr uint8_t ZOL_RIGHT_MUTE_BLOCK = 1;
inline constexpr uint8_t ZOL_RIGHT_ADMINS = 2;
inline constexpr uint8_t ZOL_RIGHT_NETWORK = 4;
uint8_t RightsOfAccessLevel(uint8_t level) noexcept;

// Queue codes of the administration requests.
inline constexpr uint8_t ZOL_CMD_MUTE = 28;
inline constexpr uint8_t ZOL_CMD_BLOCK = 29;
inline constexpr uint8_t ZOL_CMD_ADMIN = 30;
inline constexpr uint8_t ZOL_CMD_RIGHT = 31;
inline constexpr uint8_t ZOL_CMD_RIGHT_MARK = 32;
inline constexpr uint8_t ZOL_CMD_CONN_ENABLE = 33;
inline constexpr uint8_t ZOL_CMD_TALK_ENABLE = 34;
inline constexpr uint8_t ZOL_CMD_MOVE = 35;
inline constexpr uint8_t ZOL_CMD_NOTICE = 37;
bool IsAdminCommand(uint8_t code) noexcept;

// What one administration request comes to: a refusal code, a line to send
// (then the answer is DONE once it went out), or a status answer text.
struct TZOLAdminRequest {
  uint8_t Result = ZOL_RESULT_DONE;  // non-zero: refused, nothing to send
  std::string Line;                  // with CR LF
  std::string AnswerText;            // status query: the whole answer, nothing sent
};

// The state of the link that the checks read.
struct TZOLAdminContext {
  uint8_t AccessLevel = 0;
  uint32_t Options = 0;  // option word in effect
  bool ConnectionsEnabled = false;
  bool TalkEnabled = false;
};

// Checks rights and options and builds the line of an administration request
// (codes 28 to 35 and 37) for a logged-in client.
TZOLAdminRequest BuildAdminRequest(const TZOLCLIManagerQueueRecord& rec, const TZOLAdminContext& ctx,
                                   TAnsiUnicodeConverter& conv);

// An id text for the wire: UTF-8 when the option word has bit 3, else 8-bit.
std::string IdText(std::u16string_view id, uint32_t options, TAnsiUnicodeConverter& conv);

// Builds the line of one text message; an empty result with error set when
// the message cannot go out (a private message without receiver, a public
// one with a receiver).
struct TZOLMessageLine {
  std::string Line;
  std::u16string Error;
};
TZOLMessageLine BuildMessageLine(bool isPrivate, std::u16string_view receiverId, std::u16string_view firstLine,
                                 bool hasLine, uint32_t options, TAnsiUnicodeConverter& conv);

// "ST:" digit CR LF, and the receive line with the status in front when the
// digit is not 0.
std::string StatusLine(uint8_t digit);
std::string RxLine(uint8_t digit);
