#pragma once
// The client manager's handlers as the network workers see them: the
// protocol thread, the main-server checker and the System Manager client
// report through these interfaces, and the manager implements them.
//
// Every handler runs on the worker's thread that fires it. The manager's
// implementation copies the arguments into a TZOLCLIManagerQueueRecord,
// pushes it into its own command queue, wakes the manager and returns: no
// handler blocks and none calls back into the firing object. Handlers that
// receive a password never write it to any log. Handlers marked optional
// have an empty default; the others must be implemented.
#include <cstdint>
#include <memory>
#include <string>

#include "base/bytebuf.h"
#include "client/records.h"

class TZOLMessage;

// Answers to requests of the local command channel (Source and RequestId
// identify the request and come back unchanged).
class TZOLCommandAnswers {
 public:
  virtual ~TZOLCommandAnswers() = default;
  // Queue code 23 with the result code in Param.
  virtual void AnswerCommandCode(uint8_t result, uint32_t source, uint32_t requestId) = 0;
  // Queue code 24 with the whole answer text.
  virtual void AnswerCommandText(uint32_t source, uint32_t requestId, const std::string& answer) = 0;
};

// The protocol thread's events.
class TZOLProtocolEvents {
 public:
  virtual ~TZOLProtocolEvents() = default;

  // Writes "ERROR: PROTO: " and the text to the log (queue code 123).
  virtual void OnProtoError(const std::u16string& text) = 0;
  virtual void OnProtoWarning(const std::u16string& text) {}  // optional
  // A warning that counts what the protocol dropped: logged as a warning that
  // no flood limit of the log may leave out. Optional.
  virtual void OnProtoTally(const std::u16string& text) {}
  // Writes "PROTO: " and the text to the log (queue code 123); optional.
  virtual void OnProtoInfo(const std::u16string& text) {}
  // The connect of the link numbered link begins: the reports that follow,
  // up to the next call, are of that link. Optional.
  virtual void OnLinkStarting(uint32_t link) {}
  virtual void OnProxyConnecting(uint8_t kind, const std::u16string& host, int32_t port) = 0;
  virtual void OnProxyConnected() = 0;
  virtual void OnProxyError(uint8_t kind, const std::u16string& text) = 0;
  virtual void OnResolving(const std::u16string& host, int32_t port) = 0;
  virtual void OnConnected() = 0;
  virtual void OnConnectError(const std::u16string& text) = 0;
  virtual void OnLoginFailed(int32_t code, const std::u16string& message, const std::u16string& answer) = 0;
  // The password that the refused login sent: never logged.
  virtual void OnLoginWrong(const std::u16string& password, const std::string& answer) = 0;
  virtual void OnLoginBlocked(const std::u16string& answer) {}  // optional
  virtual void OnLoginError(const std::u16string& answer) {}    // optional
  // The server still holds a login of this account; the disconnect report follows.
  virtual void OnLoginDuplicate(const std::u16string& answer) {}  // optional
  virtual void OnPeerDisconnected() = 0;
  virtual void OnDisconnecting() = 0;
  virtual void OnDisconnected() = 0;
  // The login line without its password.
  virtual void OnHandshakeRequest(int32_t ownVersion, const std::u16string& lineWithoutPassword) = 0;
  virtual void OnHandshakeAnswer(int32_t clientLastVersion, int32_t serverVersion, const std::u16string& answer) = 0;
  virtual void OnNetworkChanged() = 0;
  virtual void OnLoginPhase1() = 0;
  virtual void OnLoginPhase1Done(uint8_t accessLevel) = 0;
  virtual void OnLoginPhase2() = 0;
  virtual void OnLoginPhase2Done() = 0;
  virtual void OnLoginSequence() = 0;
  virtual void OnNetworksReady() = 0;
  virtual void OnLoggedIn() = 0;
  virtual void OnUnknownMarker(uint8_t marker) = 0;
  virtual void OnClientList() = 0;
  virtual void OnBlockList(uint32_t tick) = 0;
  virtual void OnMuteList(uint32_t tick) = 0;
  virtual void OnAdminList(uint32_t tick) = 0;
  virtual void OnAccessList(uint32_t tick) = 0;
  virtual void OnAccessMode(uint32_t tick) = 0;
  virtual void OnNotices(uint32_t tick) = 0;
  virtual void OnServerKeepAlive() = 0;
  virtual void OnPlayData() = 0;
  // Queue code 113: the time of the last line sent.
  virtual void OnLineSent() = 0;
  virtual void OnKeepAliveWaiting() = 0;
  virtual void OnPlayStart() = 0;
  virtual void OnPlayStop() = 0;
  virtual void OnIncomingMessage() = 0;
  virtual void OnActivityTimeout() = 0;
  virtual void OnNetworksList(uint32_t tick) = 0;
  virtual void OnTxRejected() = 0;
  virtual void OnTxApproved() = 0;
  // Optional; the manager takes the message over.
  virtual void OnChannelMessageSent(std::unique_ptr<TZOLMessage> message) {}
  virtual void OnTxAborted() = 0;
  virtual void OnReceiveLag(int32_t milliseconds) = 0;
  virtual void OnPoolExhausted() {}  // optional
  virtual void OnTxSourceDone() = 0;
  // The client-cache reports, fired only while the protocol's CacheReports
  // is set; each writes one log line (queue code 123). Optional.
  virtual void OnCacheElement(int32_t index, const TZOLClientRec& client, TStringBldU& scratch) {}
  virtual void OnSpeakerIsCacheElement(int32_t index, const TZOLClientRec& client) {}
  virtual void OnMessengerIsCacheElement(int32_t index, const TZOLClientRec& client) {}
  virtual void OnSpeakerRecord(const TZOLClientRec& client) {}
  virtual void OnMessengerRecord(const TZOLClientRec& client) {}
};

// The main-server checker's events.
class TZOLCheckerEvents {
 public:
  virtual ~TZOLCheckerEvents() = default;
  // Queue code 54: the main server answers again.
  virtual void OnCheckerMainAvailable(bool alt) = 0;
  // Queue code 55: one probe's result.
  virtual void OnCheckerProbeResult(bool alt, const std::u16string& host, int32_t port, bool ok,
                                    const std::u16string& text) = 0;
  // Logs the text behind an error prefix (queue code 123).
  virtual void OnCheckerError(const std::u16string& text) = 0;
  // Logs the text behind "CHECKER: " (queue code 123); optional.
  virtual void OnCheckerInfo(const std::u16string& text) {}
};

// The System Manager client's events.
class TZOLSysManagerEvents {
 public:
  virtual ~TZOLSysManagerEvents() = default;
  virtual void OnSysProxyError(uint8_t kind, const std::u16string& text) = 0;              // code 56
  virtual void OnSysResolving(const std::u16string& host, int32_t port) = 0;              // code 57
  virtual void OnSysConnected() = 0;                                                      // code 58
  virtual void OnSysSocketError(const std::u16string& text) = 0;                          // code 59
  virtual void OnSysResult(int32_t code, const std::u16string& text, const std::string& answer) = 0;  // code 59
  // The request lines never hold the static password (code 60).
  virtual void OnSysPasswordRequestLine(const std::u16string& line) = 0;
  virtual void OnSysRegistrationRequestLine(const std::u16string& line) = 0;
  virtual void OnSysRegistered() = 0;                                                     // code 61
  // The dynamic password for the next login: never logged (code 62).
  virtual void OnSysPassword(const std::u16string& password) = 0;
  // Never logged either (code 63).
  virtual void OnSysAuthFailed(const std::u16string& password) = 0;
  // Shared with the protocol thread's proxy events (codes 73 and 75).
  virtual void OnSysProxyConnecting(uint8_t kind, const std::u16string& host, int32_t port) = 0;
  virtual void OnSysProxyConnected() = 0;
};

// Everything the manager offers the network workers.
class TZOLManagerEvents : public TZOLCommandAnswers,
                          public TZOLProtocolEvents,
                          public TZOLCheckerEvents,
                          public TZOLSysManagerEvents {};
