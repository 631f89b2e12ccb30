#pragma once
// TZOLDynamicPassword: the client of the network's System Manager, a worker
// thread that asks for dynamic passwords ("DP:" line) and registers accounts
// ("IG:" line). Each request is one short exchange on the thread's own
// connection: connect, send one line, read one line, close. One request runs
// at a time; a second is refused with "busy".
//
// Threads: the owner (the client manager) sets the events, the request texts
// and the addresses, then calls RequestPassword or RequestRegistration; those
// copy the texts into a snapshot the worker reads, so the owner may change
// the fields again at once. Every network step and every event runs on the
// worker thread; the worker blocks only on its connection (connect, the
// read and write time-outs, the delivery delay), and StopThread ends any of
// those waits.
//
// Secrets: the static password and the dynamic password reach only the
// events made for them (OnAuthFailed, OnPassword); no other event text, no
// exception text and no request-line report carries either.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/charset.h"
#include "base/error.h"
#include "base/thread.h"

class TZOLConnection;
class TZOLConnectionMaker;
class TZOLSysManagerEvents;

// Codes of OnResult.
constexpr int32_t kSmResultNoAnswer = 11;       // password request: empty or "-"
constexpr int32_t kSmResultUnknownAnswer = 12;  // registration: not OK, NU or NOK
constexpr int32_t kSmResultNameInUse = 13;      // registration: NU
constexpr int32_t kSmResultWrongAuth = 14;      // registration: NOK
constexpr int32_t kSmResultInvalidAnswer = 15;  // either: too long or holding control bytes

// Longest answer line taken from the System Manager, in bytes.
constexpr int32_t kSmMaxAnswerBytes = 4096;

// Raised by RequestPassword and RequestRegistration while a request runs.
class ESysManagerBusy : public Exception {
 public:
  ESysManagerBusy() : Exception(std::string("busy")) {}
};

// The request texts a request is made from.
struct TSysManagerRequest {
  std::u16string EMail;
  std::u16string OperatorText;  // callsign and operator name as the login line writes them
  std::u16string BandChannel;
  std::u16string Description;
  std::u16string Country;
  std::u16string City;
  std::u16string Password;  // the account's static password
  std::u16string ServerHost;  // the server a dynamic password is asked for
  std::u16string ManagerHost;
  int32_t ManagerPort = 0;
  uint8_t ProxyMode = 0;
  int32_t DeliveryDelayMs = 0;
  std::u16string CharsetName;
};

// How the System Manager answered a password request (answer already trimmed).
enum class TPasswordAnswer { NoAnswer, Invalid, AuthFailed, Password };
TPasswordAnswer ClassifyPasswordAnswer(std::string_view answer) noexcept;

// How it answered a registration request (answer already trimmed).
enum class TRegistrationAnswer { Registered, NameInUse, WrongAuth, Invalid, Unknown };
TRegistrationAnswer ClassifyRegistrationAnswer(std::string_view answer) noexcept;

// True when a byte below 32 or the byte 127 occurs.
bool HasAnswerControlBytes(std::string_view answer) noexcept;

// "DP:" with the items EA, PW and Sr (no line end). E-mail and password go
// to 8 bits unit by unit (low byte), the server host in its ASCII form.
// Throws Exception (naming the tag, never the value) when a value would
// break the line. With withPassword false the PW item is left empty: the form
// that may be shown.
std::string BuildPasswordRequestLine(const TSysManagerRequest& r, bool withPassword);

// "IG:" with the items ON, EA, BC, DS, NN and CT, each converted and capped
// at 37, 50, 22, 50, 64 and 43 bytes (no line end).
std::string BuildRegistrationRequestLine(const TSysManagerRequest& r, TAnsiUnicodeConverter& converter);

class TZOLDynamicPassword : public TWorkerThread {
 public:
  // The maker is not owned and must outlive this object.
  explicit TZOLDynamicPassword(TZOLConnectionMaker& maker);
  ~TZOLDynamicPassword() override;

  // Points every event at the manager's handlers (OnError stays unset: the
  // failures it would carry reach OnSocketError). The handler must outlive
  // the thread.
  void SetEvents(TZOLSysManagerEvents& handler);
  // Checks and keeps the charset of the registration texts; throws
  // EAnsiUnicodeConverterInvalidCharsetName for a name the system lacks.
  void SetCharset(std::u16string_view name);
  // Starts a request with the current fields; throws ESysManagerBusy while a
  // request is pending or runs.
  void RequestPassword();
  void RequestRegistration();
  // Drops a request not yet started; one already sending or reading runs on.
  void Cancel() noexcept;
  // Ends the thread: stops the connection and wakes the worker. Never blocks.
  void StopThread() noexcept;

  // 0 idle, 1 registration, 2 password request.
  uint8_t Busy() const noexcept { return busy_.load(std::memory_order_acquire); }
  // The dynamic password of the last successful request; worker thread only
  // (or after OnPassword fired).
  const std::u16string& ReceivedPassword() const noexcept { return receivedPassword_; }

  // Request fields, written by the owner before each request.
  std::u16string EMail, OperatorText, BandChannel, Description, Country, City, Password;
  std::u16string ServerHost;
  std::u16string ManagerHost;
  int32_t ManagerPort = 10025;
  uint8_t ProxyMode = 0;
  int32_t DeliveryDelayMs = 0;

  // Events, set before Start(); all run on the worker thread. OnProxyError,
  // OnSocketError, OnResult and OnAuthFailed are the ones every request may
  // end with. A transport failure after connecting ends with OnSocketError.
  std::function<void(uint8_t kind, const std::u16string& host, int32_t port)> OnProxyConnecting;
  std::function<void(uint8_t kind, const std::u16string& text)> OnProxyError;
  std::function<void()> OnProxyConnected;
  std::function<void(const std::u16string& host, int32_t port)> OnResolving;
  std::function<void()> OnConnected;
  std::function<void(const std::u16string& text)> OnSocketError;
  std::function<void(int32_t code, const std::u16string& text, const std::u16string& answer)> OnResult;
  std::function<void(const std::u16string& text)> OnError;
  std::function<void(const std::u16string& line)> OnPasswordRequestLine;
  std::function<void(const std::u16string& line)> OnRegistrationRequestLine;
  std::function<void()> OnRegistered;
  std::function<void(const std::u16string& password)> OnPassword;
  std::function<void(const std::u16string& password)> OnAuthFailed;
  // Test seam: runs on the worker thread as a password's delivery delay
  // begins (set before Start()).
  std::function<void()> OnDeliveryDelay;

 protected:
  void Execute() override;
  void WakeUp() noexcept override;

 private:
  void Request(uint8_t kind);
  void Pass();
  bool ConnectFor(const TSysManagerRequest& r, bool passwordRequest);
  void PasswordRequest(const TSysManagerRequest& r);
  void RegistrationRequest(const TSysManagerRequest& r);
  using TLineEvent = std::function<void(const std::u16string& line)>;
  // Reports the shown form of the line, sends line + CR LF, reads the
  // trimmed answer and closes; false when the request ended there (stopped,
  // a transport failure reported through OnSocketError, or an answer over
  // the cap reported through OnResult).
  bool Exchange(const std::string& line, const TLineEvent& onLine, const std::u16string& shown,
                std::string& answer);
  void ReportFailure(const std::u16string& text);
  // Marks the request ended (Busy 0); called right before its last event.
  void EndRequest() noexcept;

  TZOLConnectionMaker& maker_;
  std::unique_ptr<TZOLConnection> connection_;
  TAnsiUnicodeConverter converter_;

  std::mutex lock_;               // guards pending_ and charset_
  TSysManagerRequest pending_;
  std::u16string charset_;

  std::atomic<uint8_t> busy_{0};
  std::atomic<bool> cancelRequested_{false};
  std::atomic<bool> passwordRequested_{false};
  std::atomic<bool> registrationRequested_{false};
  std::u16string receivedPassword_;
  bool ended_ = false;  // worker thread only
};
