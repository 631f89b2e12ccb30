#pragma once
// TZOLManagerEventAdapter: the manager's handlers as the network workers see
// them (protocol thread, main-server checker, System Manager client). Each
// handler runs on the worker's thread and only builds a record of the
// manager's command queue (or a log line followed by code 123), pushes it
// and wakes the manager; none touches manager state or blocks. Passwords
// travel in records for the manager's own use and are never logged.
#include <atomic>

#include "net/queuerecord.h"
#include "protocol/managerevents.h"
#include "protocol/voicequeue.h"

class TZOLManager;
class TZOLProtocolPort;

// The statistics of an own transmission the server aborted, as the protocol
// published them when it reported the abort (carried by that record).
struct TZOLAbortedTxStats : TZOLQueueObject {
  explicit TZOLAbortedTxStats(const TZOLVoiceStats& stats) : Stats(stats) {}
  TZOLVoiceStats Stats;
};

class TZOLManagerEventAdapter : public TZOLManagerEvents {
 public:
  explicit TZOLManagerEventAdapter(TZOLManager& manager) : m_(manager) {}
  TZOLManagerEventAdapter(const TZOLManagerEventAdapter&) = delete;
  TZOLManagerEventAdapter& operator=(const TZOLManagerEventAdapter&) = delete;
  // The protocol whose transmit statistics an abort's record carries (set
  // once, before the protocol thread starts; it outlives that thread).
  void SetTransmitStatsSource(const TZOLProtocolPort* protocol) noexcept { statsSource_ = protocol; }

  // TZOLCommandAnswers
  void AnswerCommandCode(uint8_t result, uint32_t source, uint32_t requestId) override;
  void AnswerCommandText(uint32_t source, uint32_t requestId, const std::string& answer) override;

  // TZOLProtocolEvents
  void OnProtoError(const std::u16string& text) override;
  void OnProtoWarning(const std::u16string& text) override;
  void OnProtoTally(const std::u16string& text) override;
  void OnProtoInfo(const std::u16string& text) override;
  void OnLinkStarting(uint32_t link) override;
  void OnProxyConnecting(uint8_t kind, const std::u16string& host, int32_t port) override;
  void OnProxyConnected() override;
  void OnProxyError(uint8_t kind, const std::u16string& text) override;
  void OnResolving(const std::u16string& host, int32_t port) override;
  void OnConnected() override;
  void OnConnectError(const std::u16string& text) override;
  void OnLoginFailed(int32_t code, const std::u16string& message, const std::u16string& answer) override;
  void OnLoginWrong(const std::u16string& password, const std::string& answer) override;
  void OnLoginBlocked(const std::u16string& answer) override;
  void OnLoginError(const std::u16string& answer) override;
  void OnLoginDuplicate(const std::u16string& answer) override;
  void OnPeerDisconnected() override;
  void OnDisconnecting() override;
  void OnDisconnected() override;
  void OnHandshakeRequest(int32_t ownVersion, const std::u16string& lineWithoutPassword) override;
  void OnHandshakeAnswer(int32_t clientLastVersion, int32_t serverVersion, const std::u16string& answer) override;
  void OnNetworkChanged() override;
  void OnLoginPhase1() override;
  void OnLoginPhase1Done(uint8_t accessLevel) override;
  void OnLoginPhase2() override;
  void OnLoginPhase2Done() override;
  void OnLoginSequence() override;
  void OnNetworksReady() override;
  void OnLoggedIn() override;
  void OnUnknownMarker(uint8_t marker) override;
  void OnClientList() override;
  void OnBlockList(uint32_t tick) override;
  void OnMuteList(uint32_t tick) override;
  void OnAdminList(uint32_t tick) override;
  void OnAccessList(uint32_t tick) override;
  void OnAccessMode(uint32_t tick) override;
  void OnNotices(uint32_t tick) override;
  void OnServerKeepAlive() override;
  void OnPlayData() override;
  void OnLineSent() override;
  void OnKeepAliveWaiting() override;
  void OnPlayStart() override;
  void OnPlayStop() override;
  void OnIncomingMessage() override;
  void OnActivityTimeout() override;
  void OnNetworksList(uint32_t tick) override;
  void OnTxRejected() override;
  void OnTxApproved() override;
  void OnChannelMessageSent(std::unique_ptr<TZOLMessage> message) override;
  void OnTxAborted() override;
  void OnReceiveLag(int32_t milliseconds) override;
  void OnPoolExhausted() override;
  void OnTxSourceDone() override;
  void OnCacheElement(int32_t index, const TZOLClientRec& client, TStringBldU& scratch) override;
  void OnSpeakerIsCacheElement(int32_t index, const TZOLClientRec& client) override;
  void OnMessengerIsCacheElement(int32_t index, const TZOLClientRec& client) override;
  void OnSpeakerRecord(const TZOLClientRec& client) override;
  void OnMessengerRecord(const TZOLClientRec& client) override;

  // TZOLCheckerEvents
  void OnCheckerMainAvailable(bool alt) override;
  void OnCheckerProbeResult(bool alt, const std::u16string& host, int32_t port, bool ok,
                            const std::u16string& text) override;
  void OnCheckerError(const std::u16string& text) override;
  void OnCheckerInfo(const std::u16string& text) override;

  // TZOLSysManagerEvents
  void OnSysProxyError(uint8_t kind, const std::u16string& text) override;
  void OnSysResolving(const std::u16string& host, int32_t port) override;
  void OnSysConnected() override;
  void OnSysSocketError(const std::u16string& text) override;
  void OnSysResult(int32_t code, const std::u16string& text, const std::string& answer) override;
  void OnSysPasswordRequestLine(const std::u16string& line) override;
  void OnSysRegistrationRequestLine(const std::u16string& line) override;
  void OnSysRegistered() override;
  void OnSysPassword(const std::u16string& password) override;
  void OnSysAuthFailed(const std::u16string& password) override;
  void OnSysProxyConnecting(uint8_t kind, const std::u16string& host, int32_t port) override;
  void OnSysProxyConnected() override;

 private:
  void Code(uint8_t code, int32_t param = 0, int32_t param2 = 0);
  // A report of the link's course (connected, logged in, refused, ended...),
  // stamped with the link it belongs to.
  void LinkReport(uint8_t code, int32_t param = 0, std::u16string text1 = {}, std::u16string text2 = {});
  void Answer(uint8_t code, uint32_t source, uint32_t requestId, int32_t result, const std::string& text);
  // "PROTO: " + what + the client's line ("OCBDNI").
  void ClientLine(const char16_t* what, int32_t index, const TZOLClientRec& client);
  TZOLManager& m_;
  std::atomic<uint32_t> link_{0};  // the protocol's current link
  const TZOLProtocolPort* statsSource_ = nullptr;
};
