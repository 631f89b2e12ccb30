#pragma once
// TZOLLoginInfo: the account identity that every login line carries, and
// BuildLoginLine, the one writer of that line.
//
// The object holds a copy of the configured account and the passwords of
// the password cycle: the client manager writes the password of the next
// login and the dynamic passwords a server accepted, the protocol thread
// (and the checker, on a private copy) reads them to build the line. The
// password fields are read and written under the object's lock, so the two
// threads may overlap; the account copy never changes after construction
// (SetAnonymous is for a private copy before anyone shares it).
// Passwords are never logged: OnHandshakeRequest gets the line without it
// (LoginLineForLog).
#include <cstdint>
#include <mutex>
#include <string>

#include "client/config.h"

class TAnsiUnicodeConverter;

// Client types of an account.
constexpr uint8_t kClientTypeCrosslink = 0;
constexpr uint8_t kClientTypeGateway = 1;
constexpr uint8_t kClientTypePC = 2;

class TZOLLoginInfo {
 public:
  explicit TZOLLoginInfo(const TZOLAccount& account);
  TZOLLoginInfo(const TZOLLoginInfo&) = delete;
  TZOLLoginInfo& operator=(const TZOLLoginInfo&) = delete;

  // The anonymous identity of the checker's probes: empty account of type
  // PC, e-mail "@", charset "ASCII", no password.
  void SetAnonymous();

  const TZOLAccount& Account() const noexcept { return account_; }

  // The account's login values: login tags removed, cut and trimmed.
  std::u16string GetEMail() const;
  std::u16string GetStaticPassword() const;
  // The kept dynamic password, else the configured one.
  std::u16string GetDynamicPassword() const;
  std::u16string GetSecondDynamicPassword() const;
  std::u16string GetOperatorText() const;
  // "Crosslink", "PC Only" or the band text; throws "Unknown Account.ClientType".
  std::u16string GetBandChannel() const;
  std::u16string GetDescription() const;
  std::u16string GetCountry() const;
  std::u16string GetCityText() const;

  // The fields of the password cycle (any thread).
  void SetLoginPassword(const std::u16string& password);
  std::u16string LoginPassword() const;
  void SetDynamicPassword(const std::u16string& password);
  std::u16string DynamicPassword() const;
  void SetSecondDynamicPassword(const std::u16string& password);
  std::u16string SecondDynamicPassword() const;
  void SetPasswordServer(const std::u16string& host, int32_t port);
  std::u16string PasswordServerHost() const;
  int32_t PasswordServerPort() const;

 private:
  TZOLAccount account_;
  mutable std::mutex lock_;
  std::u16string secondDynamicPassword_;
  std::u16string dynamicPassword_;
  std::u16string loginPassword_;
  std::u16string passwordServerHost_;
  int32_t passwordServerPort_ = 0;
};

// The whole login line, CR LF included: "CT:" and the items VX, EA, PW, ON,
// CL, BC, DS, NN, CT, NT; with a non-zero option word the item CEF, and with
// its UTF-8 bit (8) the item U8TF. Texts go through the converter (the
// account's charset) under their byte caps without splitting a character.
// Throws "Unknown Account.ClientType" for a client type other than 0..2.
std::string BuildLoginLine(int32_t version, const TZOLLoginInfo& info, const std::u16string& network,
                           uint32_t options, TAnsiUnicodeConverter& converter);
// The line as a log may show it: the PW item's value and the password field
// of the U8TF record are left out.
std::string LoginLineForLog(int32_t version, const TZOLLoginInfo& info, const std::u16string& network,
                            uint32_t options, TAnsiUnicodeConverter& converter);
