#pragma once
// The network client's errors. The connection layer, the protocol thread, the
// main-server checker and the System Manager client report every network
// failure as one class of the EZOLError tree; the class tells the catcher
// what failed (the transport, a proxy, the server's protocol, the login
// answer, the proxy settings) and some classes carry data for the catcher.
// Each case has one raising function, so that each message is formed in one
// place. Messages never hold a password: EZOLErrorProtocolAnswerWrong keeps
// the refused password in a field of its own for the client manager.
//
// Plain types and functions; safe on any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

// Proxy kinds carried by EZOLErrorConnectionProxy (those of the connection
// parameters; 0 when the socket reported no proxy).
constexpr uint8_t kProxyKindNone = 0;
constexpr uint8_t kProxyKindHttp = 2;
constexpr uint8_t kProxyKindSocks4 = 3;
constexpr uint8_t kProxyKindSocks5 = 4;

// Root of the family; never raised itself.
class EZOLError : public Exception {
 public:
  using Exception::Exception;
};

// Any failure of the transport.
class EZOLErrorConnection : public EZOLError {
 public:
  using EZOLError::EZOLError;
};

// A failure of the connection through a proxy.
class EZOLErrorConnectionProxy : public EZOLErrorConnection {
 public:
  EZOLErrorConnectionProxy(uint8_t kind, std::u16string_view message)
      : EZOLErrorConnection(message), ProxyKind(kind) {}
  uint8_t ProxyKind;
};

// The proxy refused or failed the connection.
class EZOLErrorProxyConnectError : public EZOLErrorConnectionProxy {
 public:
  using EZOLErrorConnectionProxy::EZOLErrorConnectionProxy;
};

// The connection to the server failed.
class EZOLErrorConnectError : public EZOLErrorConnection {
 public:
  using EZOLErrorConnection::EZOLErrorConnection;
};

// A blocking connect was cut short by a wake-up from another thread.
class EZOLErrorConnectInterrupted : public EZOLErrorConnectError {
 public:
  using EZOLErrorConnectError::EZOLErrorConnectError;
};

class EZOLErrorReadTimedout : public EZOLErrorConnection {
 public:
  using EZOLErrorConnection::EZOLErrorConnection;
};
class EZOLErrorWriteTimedout : public EZOLErrorConnection {
 public:
  using EZOLErrorConnection::EZOLErrorConnection;
};
class EZOLErrorRead : public EZOLErrorConnection {
 public:
  using EZOLErrorConnection::EZOLErrorConnection;
};
class EZOLErrorWrite : public EZOLErrorConnection {
 public:
  using EZOLErrorConnection::EZOLErrorConnection;
};
class EZOLErrorPeerDisconnected : public EZOLErrorConnection {
 public:
  using EZOLErrorConnection::EZOLErrorConnection;
};

// The owner's thread was asked (CutIo) to give up the read or write in progress.
class EZOLErrorIoCut : public EZOLErrorConnection {
 public:
  using EZOLErrorConnection::EZOLErrorConnection;
};

// The server broke the ZOL protocol or refused the login.
class EZOLErrorZOLProtocol : public EZOLError {
 public:
  using EZOLError::EZOLError;
};
class EZOLErrorInvalidServerVersion : public EZOLErrorZOLProtocol {
 public:
  using EZOLErrorZOLProtocol::EZOLErrorZOLProtocol;
};
class EZOLErrorInvalidServerResponse : public EZOLErrorZOLProtocol {
 public:
  using EZOLErrorZOLProtocol::EZOLErrorZOLProtocol;
};

// Login refused: wrong authentication data or password. Password is the one
// the refused login sent; it is never part of the message.
class EZOLErrorProtocolAnswerWrong : public EZOLErrorZOLProtocol {
 public:
  EZOLErrorProtocolAnswerWrong(std::u16string_view message, std::u16string password,
                               std::string answer)
      : EZOLErrorZOLProtocol(message), Password(std::move(password)), Answer(std::move(answer)) {}
  std::u16string Password;
  std::string Answer;  // the server's answer text, system charset
};

// Login refusals that carry the server's answer text.
class EZOLErrorProtocolAnswerBlocked : public EZOLErrorZOLProtocol {
 public:
  EZOLErrorProtocolAnswerBlocked(std::u16string_view message, std::u16string answer)
      : EZOLErrorZOLProtocol(message), Answer(std::move(answer)) {}
  std::u16string Answer;
};
class EZOLErrorProtocolAnswerError : public EZOLErrorZOLProtocol {
 public:
  EZOLErrorProtocolAnswerError(std::u16string_view message, std::u16string answer)
      : EZOLErrorZOLProtocol(message), Answer(std::move(answer)) {}
  std::u16string Answer;
};
class EZOLErrorProtocolAnswerDupl : public EZOLErrorZOLProtocol {
 public:
  EZOLErrorProtocolAnswerDupl(std::u16string_view message, std::u16string answer)
      : EZOLErrorZOLProtocol(message), Answer(std::move(answer)) {}
  std::u16string Answer;
};

// The proxy settings cannot be used.
class EZOLErrorInvalidDefaultProxy : public EZOLError {
 public:
  using EZOLError::EZOLError;
};
class EZOLErrorInvalidProxyType : public EZOLError {
 public:
  using EZOLError::EZOLError;
};

[[noreturn]] void RaiseConnectError(std::u16string_view text);
// "connect interrupted".
[[noreturn]] void RaiseConnectInterrupted();
// "Peer disconnected".
[[noreturn]] void RaisePeerDisconnected();
[[noreturn]] void RaisePeerDisconnectedMsg(std::u16string_view text);
// "Read timed out" / "Write timed out".
[[noreturn]] void RaiseReadTimedOut();
[[noreturn]] void RaiseWriteTimedOut();
[[noreturn]] void RaiseIoCut();
// "Read error: " / "Write error: " followed by the text.
[[noreturn]] void RaiseReadError(std::u16string_view text);
[[noreturn]] void RaiseWriteError(std::u16string_view text);
[[noreturn]] void RaiseProxyConnectError(uint8_t kind, std::u16string_view text);
[[noreturn]] void RaiseAnswerWrong(std::u16string_view message, std::u16string password,
                                   std::string answer);
[[noreturn]] void RaiseAnswerBlocked(std::u16string_view message, std::u16string answer);
[[noreturn]] void RaiseAnswerDupl(std::u16string_view message, std::u16string answer);
[[noreturn]] void RaiseAnswerError(std::u16string_view message, std::u16string answer);
// "Invalid server version: \"<version>\"" (the bytes widened one by one).
[[noreturn]] void RaiseInvalidServerVersion(std::string_view version);
// "Invalid server response: <what>", then ": \"<answer>\"" when the answer is
// not empty (the bytes widened one by one).
[[noreturn]] void RaiseInvalidServerResponse(std::u16string_view what, std::string_view answer);
// "Invalid default proxy" / "Invalid proxy type".
[[noreturn]] void RaiseInvalidDefaultProxy();
[[noreturn]] void RaiseInvalidProxyType();
