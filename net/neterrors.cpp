/*
 * Turns each kind of network failure into a typed exception. The functions do nothing but form the
 * message, attach any data for the catcher and throw, so none of them returns. What a handler
 * catches depends on the class tree in the header, so handlers for derived classes must stand
 * before those for their bases.
 */
#include "net/neterrors.h"

#include "base/hostname.h"
#include "client/messages.h"

void RaiseConnectError(std::u16string_view text) { throw EZOLErrorConnectError(text); }

// A handler for EZOLErrorConnectError catches this one too, as its class derives from that.
void RaiseConnectInterrupted() { throw EZOLErrorConnectInterrupted(std::u16string_view(u"connect interrupted")); }

void RaisePeerDisconnected() { throw EZOLErrorPeerDisconnected(TextPeerDisconnected()); }

void RaisePeerDisconnectedMsg(std::u16string_view text) { throw EZOLErrorPeerDisconnected(text); }

void RaiseReadTimedOut() { throw EZOLErrorReadTimedout(TextReadTimedOut()); }

void RaiseIoCut() { throw EZOLErrorIoCut(std::u16string_view(u"connection cut by the client")); }

void RaiseWriteTimedOut() { throw EZOLErrorWriteTimedout(TextWriteTimedOut()); }

void RaiseReadError(std::u16string_view text) {
  // The view is copied into a string because a literal and a string_view cannot be joined with +.
  throw EZOLErrorRead(u"Read error: " + std::u16string(text));
}

void RaiseWriteError(std::u16string_view text) {
  throw EZOLErrorWrite(u"Write error: " + std::u16string(text));
}

// Not caught as EZOLErrorConnectError: the proxy classes form a separate branch under
// EZOLErrorConnection.
void RaiseProxyConnectError(uint8_t kind, std::u16string_view text) {
  throw EZOLErrorProxyConnectError(kind, text);
}

// The message is passed on as given, so the caller must keep the password out of it.
void RaiseAnswerWrong(std::u16string_view message, std::u16string password, std::string answer) {
  throw EZOLErrorProtocolAnswerWrong(message, std::move(password), std::move(answer));
}

void RaiseAnswerBlocked(std::u16string_view message, std::u16string answer) {
  throw EZOLErrorProtocolAnswerBlocked(message, std::move(answer));
}

void RaiseAnswerDupl(std::u16string_view message, std::u16string answer) {
  throw EZOLErrorProtocolAnswerDupl(message, std::move(answer));
}

void RaiseAnswerError(std::u16string_view message, std::u16string answer) {
  throw EZOLErrorProtocolAnswerError(message, std::move(answer));
}

void RaiseInvalidServerVersion(std::string_view version) {
  throw EZOLErrorInvalidServerVersion(TextInvalidServerVersion() + u": \"" +
                                      AnsiToUnicodeRaw(version) + u"\"");
}

void RaiseInvalidServerResponse(std::u16string_view what, std::string_view answer) {
  std::u16string message = TextInvalidServerResponse() + u": " + std::u16string(what);
  // For what "login" and answer "BAD" the message ends in: login: "BAD". An empty answer adds no
  // quotes.
  if (!answer.empty()) message += u": \"" + AnsiToUnicodeRaw(answer) + u"\"";
  throw EZOLErrorInvalidServerResponse(message);
}

// This class and the next derive directly from EZOLError, so a handler for EZOLErrorConnection
// misses them.
void RaiseInvalidDefaultProxy() { throw EZOLErrorInvalidDefaultProxy(TextInvalidDefaultProxy()); }

void RaiseInvalidProxyType() { throw EZOLErrorInvalidProxyType(TextInvalidProxyType()); }
