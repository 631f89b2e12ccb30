#pragma once
// The catalogue of fixed status, log and error texts: each wording exists
// once, here. Constants only; safe on any thread. Texts that end in ": "
// keep their trailing blank so callers append their value directly.
#include <string>
#include <string_view>

// Login answers and server errors
std::u16string TextWrongAuthData();
std::u16string TextStatic();
std::u16string TextDynamic();
std::u16string TextAccountBlocked();
std::u16string TextAccountAlreadyConnected();
std::u16string TextAccountBlockedOrInvalidPassword();
std::u16string TextUnknownServerError();
std::u16string TextNoServerVersionTag();
std::u16string TextInvalidServerVersion();
std::u16string TextNoAccessLevelTag();
std::u16string TextNoControlValueTag();
std::u16string TextInvalidControlValue();
std::u16string TextInvalidServerResponse();
std::u16string TextServerProtocolError();
std::u16string TextServerAnswer();
// "A new static password was sent to the email: " followed by email.
std::u16string TextNewStaticPasswordSent(std::u16string_view email);
// Connections
std::u16string TextConnectingToProxy();
std::u16string TextConnectedToProxy();
std::u16string TextProxyConnectError();
std::u16string TextInvalidDefaultProxy();
std::u16string TextInvalidProxyType();
std::u16string TextConnectingToServer();
std::u16string TextConnectedToServer();
std::u16string TextServerConnectError();
std::u16string TextConnectingToManager();
std::u16string TextConnectedToManager();
std::u16string TextManagerError();
std::u16string TextZolProtocolInitiated();
std::u16string TextZolProtocolExtensions();
std::u16string TextDisconnecting();
std::u16string TextDisconnectedOk();
std::u16string TextPeerDisconnected();
std::u16string TextReadTimedOut();
std::u16string TextWriteTimedOut();
std::u16string TextServerTimedOut();
std::u16string TextServerTimeoutHard();
std::u16string TextSessionExpired();
// Radio interfaces
std::u16string TextInvalidRadioIfcConfig();
std::u16string TextInvalidRadioIfcType();
std::u16string TextInvalidWireMode();
// Receive, transmit and carrier
std::u16string TextRxStarted();
std::u16string TextRxStopped();
std::u16string TextRxAborted();
std::u16string TextRxWaitsPlayStop();
std::u16string TextTxRequested();
std::u16string TextTxRequestDiscarded();
std::u16string TextTxRejected();
std::u16string TextTxApprovedAndStarted();
std::u16string TextTxStopped();
std::u16string TextTxAbortedByServer();
std::u16string TextTxWaitsDataEnd();
std::u16string TextTxDataEnded();
std::u16string TextCarrierOn();
std::u16string TextCarrierOff();
// Sounds and recording
std::u16string TextServiceSoundStarted();
std::u16string TextServiceSoundStopped();
std::u16string TextExternalSoundStarted();
std::u16string TextExternalSoundStopped();
std::u16string TextExternalSoundAborted();
std::u16string TextInternal();
std::u16string TextStarted();
std::u16string TextStopped();
std::u16string TextRecorderFileWritten();
// Audio engine
std::u16string TextAudioEngineReinitialized();
std::u16string TextRxBufferPoolUnderflow();
std::u16string TextAudioBufferPoolUnderflow();
std::u16string TextAudioNotResponding();
std::u16string TextPlayBufferEmpty();
std::u16string TextSilentBlockInserted();
// Lists and messages
std::u16string TextNetworks();
std::u16string TextBlockedClients();
std::u16string TextMutedClients();
std::u16string TextAdministrators();
std::u16string TextModes();
std::u16string TextNotices();
std::u16string TextAccessList();
std::u16string TextPublic();
std::u16string TextPrivate();
std::u16string TextMessageFrom();
std::u16string TextSentPrivateMessage();
std::u16string TextSentPublicMessage();
std::u16string TextAutoPrivateReplySent();
