#pragma once
// TZOLShellEvents: what the manager reports to the application shell. Each
// member is empty by default; the shell fills them before the manager's
// thread starts and never changes them while it runs. The manager fires
// them on its own thread through its main-thread call queue, so every
// handler runs on the main thread while the manager waits for it, but only
// so long: a handler that has not ended in time ends later on its own, with
// arguments that are the call's own copies, while the manager goes on. So a
// handler takes what it needs from its arguments; it may read the manager's
// getters marked for any thread or as published copies, and must not wait
// for the manager thread.
#include <cstdint>
#include <functional>
#include <string>

#include "client/records.h"
#include "manager/ports.h"

class TZOLLoginInfo;

using TZOLEvent = std::function<void()>;
using TZOLEventInt = std::function<void(int32_t)>;
using TZOLEventText = std::function<void(const std::u16string&)>;
using TZOLEventStats = std::function<void(const TZOLVoiceStats&)>;
using TZOLEventKind = std::function<void(uint8_t)>;

struct TZOLShellEvents {
  // Log and life cycle. OnLog drains the log queue through PopLogLine.
  TZOLEvent OnLog;
  TZOLEvent OnReopenLog;
  TZOLEvent OnTerminated;
  std::function<void(bool)> OnConnectEnabled;

  // Connection and login (texts as the workers give them).
  std::function<void(uint8_t kind, const std::u16string& host, int32_t port)> OnProxyConnecting;
  TZOLEvent OnProxyConnected;
  std::function<void(const std::u16string& host, int32_t port)> OnServerConnecting;
  TZOLEvent OnServerConnected;
  std::function<void(int32_t version, const std::u16string& text)> OnHandshakeRequest;
  std::function<void(int32_t lastVersion, int32_t serverVersion, const std::u16string& text)> OnHandshaked;
  TZOLEvent OnLoginPhase1, OnLoginPhase2, OnLoginPhase3;
  TZOLEvent OnLoggedInPhase2, OnLoggedInPhase3;
  TZOLEvent OnLoggedIn;
  TZOLEvent OnDisconnected;
  TZOLEvent OnServerTimeoutHard;
  TZOLEvent OnKeepAlive;
  TZOLEventKind OnUnknownMarker;
  TZOLEvent OnMessage;
  // A message went out; the handler owns it (without a handler the manager frees it).
  std::function<void(std::unique_ptr<TZOLMessage>)> OnMessageSent;
  // The server moved the client to another network; the handler reads the getters.
  TZOLEvent OnNetworkChanged;
  // After a login or a network change, when the server sent an access text.
  TZOLEvent OnAccessInfo;
  // Lists 94..99 (code - 94 = blocked, muted, admins, access, modes, notices) and 107.
  std::function<void(uint8_t code, int32_t count)> OnServerList;
  std::function<void(uint8_t kind, const std::u16string& host, int32_t port, bool online,
                     const std::u16string& counter)>
      OnCheckServer;

  // Connecting, refusals and the server choice. No text of these events
  // holds a password (OnLoginWrong's first text is always empty).
  std::function<void(int32_t code, const std::u16string& text1, const std::u16string& text2)> OnLoginFailed;
  std::function<void(uint8_t step, const std::u16string& text1, const std::u16string& text2)> OnLoginWrong;
  TZOLEventText OnLoginBlocked, OnLoginError, OnLoginDuplicate;
  std::function<void(uint8_t level)> OnLoggedInPhase1;
  std::function<void(int32_t code, const std::u16string& text)> OnProxyConnectError;
  TZOLEventText OnServerConnectError;
  TZOLEvent OnServerTimedOut, OnSessionExpired;
  TZOLEvent OnDisconnecting, OnPeerDisconnected;
  TZOLEvent OnConnectLine;
  std::function<void(bool inUse)> OnBackupServerMode;
  std::function<void(const std::u16string& host, int32_t port, const std::u16string& network)> OnServerSwitch;

  // System Manager. OnGotDynamicPassword and OnDynamicPasswordSave carry the
  // password for the shell's cache only; it is never written out.
  TZOLEvent OnDynPassRequestStarted;
  std::function<void(const std::u16string& host, int32_t port)> OnManagerConnecting;
  TZOLEvent OnManagerConnected;
  std::function<void(int32_t code, const std::u16string& text, const std::u16string& address)> OnManagerError;
  TZOLEventText OnDynPasswordRequested;
  // A registration was sent (the e-mail address it is for); the System
  // Manager then mailed a new static password to that address.
  TZOLEventText OnStaticPasswordRequested;
  TZOLEventText OnStaticPasswordSent;
  TZOLEventText OnInvalidStaticPassword;
  std::function<void(const std::u16string& password, bool alreadyKnown)> OnGotDynamicPassword;
  std::function<void(const std::u16string& email, const std::u16string& host, const std::u16string& password,
                     bool isNew)>
      OnDynamicPasswordSave;
  // The handler fills the dynamic passwords of a login info of the call's
  // own; the manager takes them over when the handler ends in time.
  std::function<void(const std::u16string& email, const std::u16string& host, TZOLLoginInfo& info)>
      OnSearchDynamicPassword;

  // Transmission.
  TZOLEvent OnCarrierOn, OnCarrierOff;
  TZOLEvent OnTxRequested, OnTxRequestDiscarded, OnTxRejected, OnTxStarted;
  TZOLEvent OnTxDataEnded;
  TZOLEventStats OnTxStopped, OnTxAbortedByServer;
  TZOLEvent OnPtt;
  TZOLEvent OnLightLine;
  TZOLEventInt OnCaptureMeter;

  // Reception, sounds and audio.
  std::function<void(const TZOLClientRec&)> OnRxStarted;
  TZOLEventStats OnRxStopped;
  TZOLEvent OnRxAborted;
  TZOLEventInt OnRxTimeAlign;
  TZOLEvent OnRxBufferPoolUnderflow, OnAudioBufferPoolUnderflow;
  TZOLEvent OnPlayBufferEmpty;
  TZOLEventKind OnServiceSoundStarted, OnServiceSoundStopped;
  TZOLEvent OnExternalSoundStarted, OnExternalSoundStopped, OnExternalSoundAborted;
  TZOLEvent OnAudioEngineReinitialized;
  TZOLEvent OnAudioNotResponding;
  TZOLEventInt OnPlayMeter;
  // Called directly on the thread that destroys a stuck audio engine.
  TZOLEvent OnAudioEngineNotResponding;

  // Lists: the handler takes the newest list through GetLastClientList.
  TZOLEvent OnClientList;
};
