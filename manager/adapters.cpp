/*
 * Translates worker callbacks into what the manager takes in: command-queue records, log lines and
 * bare voice notices. Reports of numbers alone go through Code, the course of a connection through
 * LinkReport, which adds the current link number, and command results through Answer. Handlers
 * that also carry a host or a line call Post directly, and the two that hand over an object build
 * their record by hand. The state kept between calls is the link number, set by OnLinkStarting,
 * and the source of transmit statistics.
 */
#include "manager/adapters.h"

#include "base/bytebuf.h"
#include "base/numbers.h"
#include "base/utf8.h"
#include "client/normalise.h"
#include "manager/manager.h"
#include "manager/ports.h"
#include "protocol/message.h"

// For reports of at most two numbers. These records get no link number here, so anything that must
// be tied to one connection goes through LinkReport instead.
void TZOLManagerEventAdapter::Code(uint8_t code, int32_t param, int32_t param2) { m_.Post(code, param, param2); }

// The link number is taken when the record is built, not when it is read. A report still queued
// when the next link starts therefore keeps its old number, and the reader can tell it is stale.
// The texts come by value and are moved on, so the record owns them.
void TZOLManagerEventAdapter::LinkReport(uint8_t code, int32_t param, std::u16string text1, std::u16string text2) {
  auto rec = std::make_unique<TZOLCLIManagerQueueRecord>();
  rec->Code = code;
  rec->Param = param;
  rec->WText1 = std::move(text1);
  rec->WText2 = std::move(text2);
  // Relaxed order is enough because the atomic carries nothing but the number; the rest of the
  // record is passed on through the queue.
  rec->Link = link_.load(std::memory_order_relaxed);
  m_.PostRecord(std::move(rec));
}

// ---- command answers ----

void TZOLManagerEventAdapter::Answer(uint8_t code, uint32_t source, uint32_t requestId, int32_t result,
                                     const std::string& text) {
  // Source and request id go back as they came, so that the answer can be matched to its command.
  // The result takes the place of the first parameter.
  auto rec = std::make_unique<TZOLCLIManagerQueueRecord>();
  rec->Code = code;
  rec->Param = result;
  rec->AText = text;
  rec->Source = source;
  rec->RequestId = requestId;
  m_.PostRecord(std::move(rec));
}

// The result code widens into Param and the text stays empty: a result of 5 arrives as Param 5.
void TZOLManagerEventAdapter::AnswerCommandCode(uint8_t result, uint32_t source, uint32_t requestId) {
  Answer(MCMD_ANSWER_CODE, source, requestId, result, {});
}

// A text answer has no result of its own, so Param is a fixed 0 and the message code tells the
// reader to look at the text.
void TZOLManagerEventAdapter::AnswerCommandText(uint32_t source, uint32_t requestId, const std::string& answer) {
  Answer(MCMD_ANSWER_TEXT, source, requestId, 0, answer);
}

// ---- protocol ----

void TZOLManagerEventAdapter::OnProtoError(const std::u16string& text) { m_.PostLog(u"ERROR: PROTO: " + text); }
void TZOLManagerEventAdapter::OnProtoWarning(const std::u16string& text) { m_.PostLog(u"WARNING: PROTO: " + text); }
// The line reads exactly like a warning's; the Tally kind passed along is what sets it apart.
void TZOLManagerEventAdapter::OnProtoTally(const std::u16string& text) {
  m_.PostLog(u"WARNING: PROTO: " + text, TZOLLogKind::Tally);
}
void TZOLManagerEventAdapter::OnProtoInfo(const std::u16string& text) { m_.PostLog(u"PROTO: " + text); }
// Has to come before the first report of a new link, or LinkReport stamps that report with the
// previous number. Until the first call the stamp is 0.
void TZOLManagerEventAdapter::OnLinkStarting(uint32_t link) { link_.store(link, std::memory_order_relaxed); }
void TZOLManagerEventAdapter::OnProxyConnecting(uint8_t kind, const std::u16string& host, int32_t port) {
  m_.Post(MCMD_PROTO_PROXY_CONNECTING, kind, port, 0, host);
}
void TZOLManagerEventAdapter::OnProxyConnected() { Code(MCMD_PROTO_PROXY_CONNECTED); }
void TZOLManagerEventAdapter::OnProxyError(uint8_t kind, const std::u16string& text) {
  LinkReport(MCMD_PROTO_PROXY_ERROR, kind, text);
}
// With no proxy kind to send, the port moves to the first parameter; in OnProxyConnecting it is
// the second.
void TZOLManagerEventAdapter::OnResolving(const std::u16string& host, int32_t port) {
  m_.Post(MCMD_PROTO_SERVER_CONNECTING, port, 0, 0, host);
}
void TZOLManagerEventAdapter::OnConnected() { LinkReport(MCMD_PROTO_SERVER_CONNECTED); }
void TZOLManagerEventAdapter::OnConnectError(const std::u16string& text) {
  LinkReport(MCMD_PROTO_CONNECT_ERROR, 0, text);
}
// Sets the layout of the refusals: the first text is the message, the second the server's answer.
void TZOLManagerEventAdapter::OnLoginFailed(int32_t code, const std::u16string& message, const std::u16string& answer) {
  LinkReport(MCMD_PROTO_ERROR, code, message, answer);
}
// Here the first text is the password that was tried. The answer comes as UTF-8 bytes and is
// decoded, since the record's text fields used here are wide.
void TZOLManagerEventAdapter::OnLoginWrong(const std::u16string& password, const std::string& answer) {
  LinkReport(MCMD_PROTO_LOGIN_WRONG, 0, password, DecodeUtf8(answer));
}
// The empty first text keeps the answer in the second field, where OnLoginFailed puts it too. The
// next two handlers do the same.
void TZOLManagerEventAdapter::OnLoginBlocked(const std::u16string& answer) {
  LinkReport(MCMD_PROTO_LOGIN_BLOCKED, 0, {}, answer);
}
void TZOLManagerEventAdapter::OnLoginError(const std::u16string& answer) {
  LinkReport(MCMD_PROTO_LOGIN_ERROR, 0, {}, answer);
}
void TZOLManagerEventAdapter::OnLoginDuplicate(const std::u16string& answer) {
  LinkReport(MCMD_PROTO_LOGIN_DUPLICATE, 0, {}, answer);
}
void TZOLManagerEventAdapter::OnPeerDisconnected() { LinkReport(MCMD_PROTO_PEER_DISCONNECTED); }
void TZOLManagerEventAdapter::OnDisconnecting() { LinkReport(MCMD_PROTO_DISCONNECTING); }
void TZOLManagerEventAdapter::OnDisconnected() { LinkReport(MCMD_PROTO_DISCONNECTED); }
// Nothing is stripped from the line here: the caller must already have taken the password out, as
// the parameter's name in the header says.
void TZOLManagerEventAdapter::OnHandshakeRequest(int32_t ownVersion, const std::u16string& line) {
  m_.Post(MCMD_PROTO_HANDSHAKE_REQUEST, ownVersion, 0, 0, line);
}
void TZOLManagerEventAdapter::OnHandshakeAnswer(int32_t last, int32_t server, const std::u16string& answer) {
  m_.Post(MCMD_PROTO_HANDSHAKED, last, server, 0, answer);
}
void TZOLManagerEventAdapter::OnNetworkChanged() { Code(MCMD_PROTO_NETWORK_CHANGED); }
void TZOLManagerEventAdapter::OnLoginPhase1() { Code(MCMD_PROTO_LOGIN_PHASE1); }
void TZOLManagerEventAdapter::OnLoginPhase1Done(uint8_t accessLevel) {
  LinkReport(MCMD_PROTO_LOGIN_PHASE1_DONE, accessLevel);
}
void TZOLManagerEventAdapter::OnLoginPhase2() { Code(MCMD_PROTO_LOGIN_PHASE2); }
void TZOLManagerEventAdapter::OnLoginPhase2Done() { Code(MCMD_PROTO_LOGIN_PHASE2_DONE); }
void TZOLManagerEventAdapter::OnLoginSequence() { Code(MCMD_PROTO_LOGIN_PHASE3); }
void TZOLManagerEventAdapter::OnNetworksReady() { Code(MCMD_PROTO_LOGIN_PHASE3_DONE); }
void TZOLManagerEventAdapter::OnLoggedIn() { LinkReport(MCMD_PROTO_LOGGED_IN); }
void TZOLManagerEventAdapter::OnUnknownMarker(uint8_t marker) { Code(MCMD_PROTO_UNKNOWN_MARKER, marker); }
// Client lists travel in the voice queue.
void TZOLManagerEventAdapter::OnClientList() { m_.PostVoiceNotice(); }
// The lists' contents are read through the getters; the tick goes along.
void TZOLManagerEventAdapter::OnBlockList(uint32_t tick) { Code(94, 0, static_cast<int32_t>(tick)); }
// The record's parameters are signed, so the tick is cast, and the reader has to cast it back
// before comparing: tick 4294967295 travels as -1. The first parameter stays 0 in all these list
// reports.
void TZOLManagerEventAdapter::OnMuteList(uint32_t tick) { Code(95, 0, static_cast<int32_t>(tick)); }
void TZOLManagerEventAdapter::OnAdminList(uint32_t tick) { Code(96, 0, static_cast<int32_t>(tick)); }
void TZOLManagerEventAdapter::OnAccessList(uint32_t tick) { Code(97, 0, static_cast<int32_t>(tick)); }
void TZOLManagerEventAdapter::OnAccessMode(uint32_t tick) { Code(98, 0, static_cast<int32_t>(tick)); }
void TZOLManagerEventAdapter::OnNotices(uint32_t tick) { Code(MCMD_PROTO_NOTICES, 0, static_cast<int32_t>(tick)); }
void TZOLManagerEventAdapter::OnServerKeepAlive() { Code(MCMD_PROTO_KEEPALIVE); }
// The notice has no arguments. Data, start, stop and client lists look alike at this point, and
// the receiver learns which it was from the voice queue.
void TZOLManagerEventAdapter::OnPlayData() { m_.PostVoiceNotice(); }
void TZOLManagerEventAdapter::OnLineSent() { Code(MCMD_PROTO_ACTIVITY); }
void TZOLManagerEventAdapter::OnKeepAliveWaiting() { Code(MCMD_PROTO_TX_KEEPALIVE); }
void TZOLManagerEventAdapter::OnPlayStart() { m_.PostVoiceNotice(); }
void TZOLManagerEventAdapter::OnPlayStop() { m_.PostVoiceNotice(); }
void TZOLManagerEventAdapter::OnIncomingMessage() { Code(MCMD_PROTO_MESSAGE); }
void TZOLManagerEventAdapter::OnActivityTimeout() { LinkReport(MCMD_PROTO_ACTIVITY_TIMEOUT); }
void TZOLManagerEventAdapter::OnNetworksList(uint32_t tick) {
  Code(MCMD_PROTO_NETWORKS_LIST, 0, static_cast<int32_t>(tick));
}
void TZOLManagerEventAdapter::OnTxRejected() { Code(MCMD_PROTO_TX_REJECTED); }
void TZOLManagerEventAdapter::OnTxApproved() { Code(MCMD_PROTO_TX_APPROVED); }
// Ownership of the message passes to the record, so the caller must not use it afterwards. The
// record is built by hand because Code and LinkReport have no place for an object.
void TZOLManagerEventAdapter::OnChannelMessageSent(std::unique_ptr<TZOLMessage> message) {
  auto rec = std::make_unique<TZOLCLIManagerQueueRecord>();
  rec->Code = MCMD_MESSAGE_SENT;
  rec->Obj = std::move(message);
  m_.PostRecord(std::move(rec));
}
void TZOLManagerEventAdapter::OnTxAborted() {
  auto rec = std::make_unique<TZOLCLIManagerQueueRecord>();
  rec->Code = MCMD_PROTO_TX_ABORTED;
  // The protocol has just published the aborted transmission's figures; a
  // reception that the same packet starts publishes its own over them
  // before the manager gets to the record.
  if (statsSource_ != nullptr) rec->Obj = std::make_unique<TZOLAbortedTxStats>(statsSource_->GetTransmitStats());
  // Without a statistics source the record still goes out, with no object in it, so its reader
  // must check before using the figures.
  m_.PostRecord(std::move(rec));
}
void TZOLManagerEventAdapter::OnReceiveLag(int32_t ms) { Code(MCMD_PROTO_RX_TIME_ALIGN, ms); }
void TZOLManagerEventAdapter::OnPoolExhausted() { m_.PostPoolUnderflow(); }
void TZOLManagerEventAdapter::OnTxSourceDone() { Code(MCMD_PROTO_TX_SOURCE_DONE); }

// An index from 0 up is put in brackets, a negative one is left out. With "got cache element " and
// index 3 the line starts "PROTO: got cache element [3]: ", followed by the formatted client.
void TZOLManagerEventAdapter::ClientLine(const char16_t* what, int32_t index, const TZOLClientRec& client) {
  TStringBldU line;
  StrBldInit(line, 128);
  FormatClientLine(line, client, u' ', "OCBDNI");
  std::u16string text = u"PROTO: ";
  text += what;
  if (index >= 0) text += u"[" + IntToStrW(index) + u"]: ";
  text += line.View();
  m_.PostLog(std::move(text));
}

// The scratch builder the caller offers is not used; ClientLine formats into a local one.
void TZOLManagerEventAdapter::OnCacheElement(int32_t index, const TZOLClientRec& client, TStringBldU&) {
  ClientLine(u"got cache element ", index, client);
}
void TZOLManagerEventAdapter::OnSpeakerIsCacheElement(int32_t index, const TZOLClientRec& client) {
  ClientLine(u"speaker is cache element ", index, client);
}
void TZOLManagerEventAdapter::OnMessengerIsCacheElement(int32_t index, const TZOLClientRec& client) {
  ClientLine(u"messenger is cache element ", index, client);
}
// Index -1 suppresses the brackets and their colon, so the text passed here has to bring its own.
void TZOLManagerEventAdapter::OnSpeakerRecord(const TZOLClientRec& client) { ClientLine(u"speaker: ", -1, client); }
void TZOLManagerEventAdapter::OnMessengerRecord(const TZOLClientRec& client) {
  ClientLine(u"messenger: ", -1, client);
}

// ---- main-server checker ----

void TZOLManagerEventAdapter::OnCheckerMainAvailable(bool alt) { Code(MCMD_SERVER_ONLINE, alt ? 1 : 0); }
// The flags travel as 0 or 1 around the port: a successful probe of the main server on port 5000
// posts 0, 5000, 1, then the host and the text.
void TZOLManagerEventAdapter::OnCheckerProbeResult(bool alt, const std::u16string& host, int32_t port, bool ok,
                                                   const std::u16string& text) {
  m_.Post(MCMD_CHECK_SERVER, alt ? 1 : 0, port, ok ? 1 : 0, host, text);
}
void TZOLManagerEventAdapter::OnCheckerError(const std::u16string& text) { m_.PostLog(u"ERROR: CHECKER: " + text); }
void TZOLManagerEventAdapter::OnCheckerInfo(const std::u16string& text) { m_.PostLog(u"CHECKER: " + text); }

// ---- System Manager client ----

void TZOLManagerEventAdapter::OnSysProxyError(uint8_t kind, const std::u16string& text) {
  m_.Post(56, kind, 0, 0, text);
}
void TZOLManagerEventAdapter::OnSysResolving(const std::u16string& host, int32_t port) { m_.Post(57, port, 0, 0, host); }
void TZOLManagerEventAdapter::OnSysConnected() { Code(58); }
// Shares code 59 with OnSysResult. A socket error always sends 19 as its number, and the prefix
// shows which stage failed.
void TZOLManagerEventAdapter::OnSysSocketError(const std::u16string& text) { m_.Post(59, 19, 0, 0, u"CONNECT: " + text); }
// The caller's code goes through unchanged. The raw answer, the unnamed last parameter, is
// dropped.
void TZOLManagerEventAdapter::OnSysResult(int32_t code, const std::u16string& text, const std::string&) {
  m_.Post(59, code, 0, 0, u"PROTOCOL: " + text);
}
// Both request lines use code 60; the third number tells them apart, 0 for a password and 1 for a
// registration.
void TZOLManagerEventAdapter::OnSysPasswordRequestLine(const std::u16string& line) { m_.Post(60, 0, 0, 0, line); }
void TZOLManagerEventAdapter::OnSysRegistrationRequestLine(const std::u16string& line) { m_.Post(60, 0, 0, 1, line); }
void TZOLManagerEventAdapter::OnSysRegistered() { Code(61); }
// The password goes only into the record's text. Keep it out of PostLog, here and in
// OnSysAuthFailed.
void TZOLManagerEventAdapter::OnSysPassword(const std::u16string& password) { m_.Post(62, 0, 0, 0, password); }
void TZOLManagerEventAdapter::OnSysAuthFailed(const std::u16string& password) { m_.Post(63, 0, 0, 0, password); }
// Posts the same code and fields as OnProxyConnecting, so the record itself does not show which of
// the two clients is connecting.
void TZOLManagerEventAdapter::OnSysProxyConnecting(uint8_t kind, const std::u16string& host, int32_t port) {
  m_.Post(MCMD_PROTO_PROXY_CONNECTING, kind, port, 0, host);
}
void TZOLManagerEventAdapter::OnSysProxyConnected() { Code(MCMD_PROTO_PROXY_CONNECTED); }
