#pragma once
// The server's side of the login: the answer line that follows the login
// line, the choice of the login version by the server version, the two login
// phases of each version, and the networks list that completes the login.
//
// Everything here runs on the protocol thread and never blocks except
// ReadNetworksList, which reads through the connection (bounded by its read
// time-out). The answer values are plain data that the protocol copies out
// under its own lock for other threads.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/tag.h"
#include "client/records.h"
#include "net/linkattr.h"

class TAnsiUnicodeConverter;
class TZOLConnection;

// Access levels of the answer's AL tag.
inline constexpr uint8_t ZOL_ACCESS_USER = 0;
inline constexpr uint8_t ZOL_ACCESS_ADMIN = 1;
inline constexpr uint8_t ZOL_ACCESS_NETOWNER = 2;
inline constexpr uint8_t ZOL_ACCESS_SERVOWNER = 3;

// Bits 7 or 11: the server describes the speaker.
inline constexpr uint32_t kOptSpeakerAny = kOptSpeakerInfo | kOptCacheList;

// Values learnt from the answer line. Reset() gives the values of a new link.
struct TZOLLoginAnswer {
  uint32_t Options = 0;       // option word in effect (SEF)
  char VoiceDigit = '1';      // '8' with short frames
  std::u16string AccessInfo;  // MTU or MT
  uint8_t AccessLevel = ZOL_ACCESS_USER;
  std::u16string NetworkName;  // NT
  std::u16string OwnClientId;  // ID
  int32_t SpeechLimit = 0;     // TT, in the server's units
  std::u16string ServerVersionText;  // AVR
  int32_t ManagerMode = -1;    // EM: -1 not sent, 0 S, 1 N, 2 L, 3 Z
  int64_t Uptime = -1;         // UT, in the server's units

  void Reset() { *this = TZOLLoginAnswer(); }
};

// The protocol's five login counters (TZOLProtocolCommands::LoginCounter).
inline constexpr int32_t kLoginCountDuplOrError = 0;
inline constexpr int32_t kLoginCountBlocked = 1;
inline constexpr int32_t kLoginCountWrong = 2;
inline constexpr int32_t kLoginCountNoAccessLevel = 3;
inline constexpr int32_t kLoginCountAttempts = 4;

// Reads one parsed answer line into answer. The option word is taken from SEF
// when present (else the word in effect stays) and the voice digit always
// follows the word in effect. Refusals throw EZOLErrorProtocolAnswerWrong
// (after onWrong, which queues the disconnect), ...Blocked, ...Dupl or
// ...Error; a missing AL throws EZOLErrorInvalidServerResponse.
// countRefusal gets the counter of each refusal.
void ParseLoginAnswer(const TTagItemList& items, std::string_view line, TAnsiUnicodeConverter& conv,
                      std::u16string_view loginPassword, TZOLLoginAnswer& answer,
                      const std::function<void(int32_t counter)>& countRefusal, const std::function<void()>& onWrong);

// The text of a tag's trimmed value: UTF-8 when utf8, else through conv.
std::u16string TagText(const TTagItem& item, bool utf8, TAnsiUnicodeConverter& conv);

// What a login strategy needs of its protocol.
struct TZolProtoLink {
  // Records a backup server on the server entry.
  std::function<void(const std::u16string& host, int32_t port)> SetBackup;
};

// One login version: the two phases that follow an accepted answer. The base
// class is the placeholder held until the server version is known.
class TZolProtoCustom {
 public:
  explicit TZolProtoCustom(TZolProtoLink link) : link_(std::move(link)) {}
  TZolProtoCustom(const TZolProtoCustom&) = delete;
  TZolProtoCustom& operator=(const TZolProtoCustom&) = delete;
  virtual ~TZolProtoCustom() = default;

  virtual void LoginPhase1(bool utf8, TAnsiUnicodeConverter& conv, const TTagItemList& answer);
  virtual void LoginPhase2();
  // Records the backup server that BN and BP name, if they name a usable one.
  void ReadBackupServerTags(bool utf8, TAnsiUnicodeConverter& conv, const TTagItemList& answer);

 protected:
  TZolProtoLink link_;
};

// Current servers: phase 1 reads the backup server, phase 2 has nothing to do.
class TZolProto2012000 : public TZolProtoCustom {
 public:
  using TZolProtoCustom::TZolProtoCustom;
  void LoginPhase1(bool utf8, TAnsiUnicodeConverter& conv, const TTagItemList& answer) override;
  void LoginPhase2() override {}
};

// Older servers: phase 1 checks the control value (KP) and reads the backup
// server; phase 2 would answer the control value with a transformation this
// client does not have, so it ends the login with a clear error instead.
class TZolProto2010002 : public TZolProtoCustom {
 public:
  TZolProto2010002(TZolProtoLink link, int32_t serverVersion)
      : TZolProtoCustom(std::move(link)), serverVersion_(serverVersion) {}
  void LoginPhase1(bool utf8, TAnsiUnicodeConverter& conv, const TTagItemList& answer) override;
  void LoginPhase2() override;
  const std::string& ControlValue() const noexcept { return control_; }

 private:
  int32_t serverVersion_;
  std::string control_;
};

// True when the server version asks for the older login.
bool NeedsOlderLogin(int32_t serverVersion, int32_t ownVersion) noexcept;
std::unique_ptr<TZolProtoCustom> ChooseLoginStrategy(int32_t serverVersion, int32_t ownVersion,
                                                     TZolProtoLink link);

// The first reply line: the client's last version, 9999999 when not a number.
int32_t ParseClientLastVersion(std::string_view line) noexcept;

// Reads the payload of the networks marker into list (replaced only when the
// whole list was read). A count that is not a number, below 1 or above 65535
// throws EZOLErrorInvalidServerResponse.
void ReadNetworksList(TZOLConnection& conn, bool utf8, TAnsiUnicodeConverter& conv,
                      TZOLNetworksArray& list);
