/*
 * Supplies the program's fixed wordings, one function for each. Every call builds a new string
 * that belongs to the caller, who can append to it or move it without changing what the next call
 * returns. The functions share no state and can be called in any order; only the text about a new
 * password takes an argument. Some texts are just the start of a line that the caller completes,
 * so changing a final colon or blank also changes the finished messages.
 */
#include "client/messages.h"

// Login answers and server errors
std::u16string TextWrongAuthData() { return u"WRONG AUTH DATA OR PASSWORD"; }
std::u16string TextStatic() { return u"Static"; }
std::u16string TextDynamic() { return u"Dynamic"; }
std::u16string TextAccountBlocked() { return u"ACCOUNT IS BLOCKED"; }
std::u16string TextAccountAlreadyConnected() { return u"ACCOUNT IS ALREADY CONNECTED"; }
// Names both causes in one text, where TextAccountBlocked states only the first.
std::u16string TextAccountBlockedOrInvalidPassword() { return u"ACCOUNT IS BLOCKED or INVALID PASSWORD"; }
std::u16string TextUnknownServerError() { return u"UNKNOWN SERVER ERROR"; }
// The server version and the control value each have one text for a missing tag and one for a bad
// value, while the access level has a text only for the missing tag. Keep the two cases apart, so
// the log tells an absent field from a wrong one.
std::u16string TextNoServerVersionTag() { return u"No server version tag"; }
std::u16string TextInvalidServerVersion() { return u"Invalid server version"; }
std::u16string TextNoAccessLevelTag() { return u"No access level tag"; }
std::u16string TextNoControlValueTag() { return u"No control value tag"; }
std::u16string TextInvalidControlValue() { return u"Invalid control value"; }
std::u16string TextInvalidServerResponse() { return u"Invalid server response"; }
std::u16string TextServerProtocolError() { return u"ZOL server protocol error"; }
// Has no colon or blank at its end, so a caller that adds the answer must supply the separator.
std::u16string TextServerAnswer() { return u"ZOL server answer"; }
std::u16string TextNewStaticPasswordSent(std::u16string_view email) {
  std::u16string s = u"A new static password was sent to the email: ";
  // Appended in place because std::u16string has no operator+ for a string view before C++26. An
  // empty email leaves the text ending in its colon and blank.
  s.append(email);
  return s;
}
// Connections
std::u16string TextConnectingToProxy() { return u"Connecting to proxy-server"; }
std::u16string TextConnectedToProxy() { return u"Connected to proxy-server"; }
std::u16string TextProxyConnectError() { return u"Error of connecting to proxy-server"; }
std::u16string TextInvalidDefaultProxy() { return u"Invalid default proxy"; }
std::u16string TextInvalidProxyType() { return u"Invalid proxy type"; }
// ConnectingToServerText adds the colon, the address and the dots, so this text must stay without
// punctuation; a colon here would appear twice. The same holds for TextConnectingToProxy and
// ConnectingToProxyText.
std::u16string TextConnectingToServer() { return u"Connecting to ZOL Server"; }
std::u16string TextConnectedToServer() { return u"Connected to ZOL Server"; }
std::u16string TextServerConnectError() { return u"Error of connecting to ZOL Server"; }
std::u16string TextConnectingToManager() { return u"Connecting to ZOL System Manager"; }
std::u16string TextConnectedToManager() { return u"Connected to ZOL System Manager"; }
std::u16string TextManagerError() { return u"ZOL System Manager error"; }
std::u16string TextZolProtocolInitiated() { return u"ZOL protocol is initiated"; }
std::u16string TextZolProtocolExtensions() { return u"ZOL protocol extensions"; }
// Carries its own dots, unlike the server and proxy connecting texts, which get theirs in
// logtexts.
std::u16string TextDisconnecting() { return u"Disconnecting ..."; }
std::u16string TextDisconnectedOk() { return u"Disconnected OK"; }
std::u16string TextPeerDisconnected() { return u"Peer disconnected"; }
std::u16string TextReadTimedOut() { return u"Read timed out"; }
std::u16string TextWriteTimedOut() { return u"Write timed out"; }
std::u16string TextServerTimedOut() { return u"Server timed out"; }
// Worded apart from "Server timed out", so the two conditions can be told apart in the log.
std::u16string TextServerTimeoutHard() { return u"Server timeout HARD"; }
std::u16string TextSessionExpired() { return u"Session expired"; }
// Radio interfaces
std::u16string TextInvalidRadioIfcConfig() { return u"Invalid radio interface configuration"; }
std::u16string TextInvalidRadioIfcType() { return u"Invalid radio interface type"; }
std::u16string TextInvalidWireMode() { return u"Invalid wire mode"; }
// Receive, transmit and carrier
std::u16string TextRxStarted() { return u"RX is started: "; }
// Complete as it stands, unlike TextRxStarted, which ends in a colon and a blank and expects a
// value.
std::u16string TextRxStopped() { return u"RX is stopped"; }
std::u16string TextRxAborted() { return u"RX is aborted"; }
std::u16string TextRxWaitsPlayStop() { return u"RX is waiting play stop"; }
std::u16string TextTxRequested() { return u"TX is requested"; }
std::u16string TextTxRequestDiscarded() { return u"TX request is discarded"; }
std::u16string TextTxRejected() { return u"TX is rejected"; }
std::u16string TextTxApprovedAndStarted() { return u"TX is approved and started"; }
std::u16string TextTxStopped() { return u"TX is stopped"; }
std::u16string TextTxAbortedByServer() { return u"TX have been aborted by server"; }
// Marks the beginning of the wait; TextTxDataEnded reports the end of the data.
std::u16string TextTxWaitsDataEnd() { return u"TX started wait end of TX data"; }
std::u16string TextTxDataEnded() { return u"TX data ended"; }
std::u16string TextCarrierOn() { return u"Carrier ON"; }
std::u16string TextCarrierOff() { return u"Carrier OFF"; }
// Sounds and recording
std::u16string TextServiceSoundStarted() { return u"Service sound is started"; }
std::u16string TextServiceSoundStopped() { return u"Service sound is stopped"; }
std::u16string TextExternalSoundStarted() { return u"External sound is started"; }
std::u16string TextExternalSoundStopped() { return u"External sound is stopped"; }
std::u16string TextExternalSoundAborted() { return u"External sound is aborted"; }
std::u16string TextInternal() { return u"INTERNAL"; }
// This text and the next name no subject, so the caller has to say what started or stopped.
std::u16string TextStarted() { return u"Started"; }
std::u16string TextStopped() { return u"Stopped"; }
// The prefix is part of the text, so a caller that adds its own would show it twice.
std::u16string TextRecorderFileWritten() { return u"RECORDER: file is written"; }
// Audio engine
std::u16string TextAudioEngineReinitialized() { return u"Audio engine was reinitialized"; }
// Only the prefix separates this text from the audio one below; without it the two pools could not
// be told apart.
std::u16string TextRxBufferPoolUnderflow() { return u"RX: Buffer pool underflow"; }
std::u16string TextAudioBufferPoolUnderflow() { return u"Audio: Buffer pool underflow"; }
std::u16string TextAudioNotResponding() { return u"FATAL: Audio is not responding: check your sound card or power supply"; }
std::u16string TextPlayBufferEmpty() { return u"Play buffer is empty"; }
std::u16string TextSilentBlockInserted() { return u"Silent block is inserted"; }
// Lists and messages
std::u16string TextNetworks() { return u"Networks"; }
std::u16string TextBlockedClients() { return u"Blocked clients"; }
std::u16string TextMutedClients() { return u"Muted clients"; }
std::u16string TextAdministrators() { return u"Administrators"; }
std::u16string TextModes() { return u"Modes"; }
// The only text in this group with its own colon and blank. Headings such as Networks leave the
// separator to the caller.
std::u16string TextNotices() { return u"Notices: "; }
std::u16string TextAccessList() { return u"Access list"; }
std::u16string TextPublic() { return u"Public"; }
std::u16string TextPrivate() { return u"Private"; }
// Begins in lower case, so it reads as the continuation of a line, and needs a blank before the
// sender.
std::u16string TextMessageFrom() { return u"message from"; }
// Ends in "to" without a blank, so the caller adds one and the recipient; the public text below
// needs no addition.
std::u16string TextSentPrivateMessage() { return u"Sent private message to"; }
std::u16string TextSentPublicMessage() { return u"Sent public message"; }
std::u16string TextAutoPrivateReplySent() { return u"Automatic private reply is sent"; }
