// The lines the user reads while the client runs: one handler per manager
// event. Passwords never reach a line.
#include "app/run.h"

#include "base/bytebuf.h"
#include "base/console.h"
#include "base/fileops.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "client/cachefiles.h"
#include "client/logtexts.h"
#include "client/normalise.h"
#include "client/records.h"
#include "manager/manager.h"
#include "net/hookrunner.h"
#include "net/runner.h"
#include "net/tick.h"
#include "protocol/logininfo.h"
#include "protocol/message.h"

namespace {

// The index is the level number, so the order is fixed: 0 gives USER, 4 gives CROSSLINK.
// AccessLevelWord takes its bound from the array's size, so a word appended here needs no second
// change.
constexpr std::u16string_view kAccessLevels[] = {u"USER", u"ADMIN", u"NETOWNER", u"SERVOWNER", u"CROSSLINK"};

// A level past the table still gets a readable word: 4 gives "CROSSLINK", 5 gives "LEVEL 5".
std::u16string AccessLevelWord(uint8_t level) {
  if (level < std::size(kAccessLevels)) return std::u16string(kAccessLevels[level]);
  return u"LEVEL " + IntToStrW(level);
}

// Texts that came from the server or from other clients are written with
// their control characters as visible escapes, so that a line of the log
// cannot drive the terminal that shows it; the client's own texts and the
// separators between fields stay as they are.
std::u16string ShownClientFields(const TZOLClientRec& rec, char16_t separator, std::string_view format) {
  // The escaping works on a copy, since the caller's record must keep its raw texts. It also has
  // to come before FormatClientLine: escaping the finished line would alter a separator that is
  // itself a control character, such as a tab.
  TZOLClientRec shown = rec;
  for (std::u16string* field :
       {&shown.Id, &shown.Operator, &shown.Country, &shown.City, &shown.BandChannel, &shown.Description})
    *field = EscapeControlChars(*field);
  TStringBldU b;
  StrBldInit(b, 200);
  FormatClientLine(b, shown, separator, format);
  return StrBldResult(b);
}

// Taking the facts by value leaves the caller's set untouched; numbers and flags pass through
// unchanged.
TZOLLinkFacts ShownFacts(TZOLLinkFacts f) {
  for (std::u16string* text : {&f.Host, &f.Network, &f.OwnClientId, &f.Version}) *text = EscapeControlChars(*text);
  return f;
}

// The head of the search's line: the key only with the debug marker.
std::u16string SearchLine(bool debugMarker, const std::u16string& email, const std::u16string& host) {
  // The found, not found and failure lines share this head, so a search reads the same whatever
  // its outcome.
  std::u16string line = u"Search for dynamic password";
  if (debugMarker) line += u": " + DynPassKeyText(email, host);
  return line;
}

}  // namespace

// Outside a one-shot run, or before SetOneShotStop gave a callback, this does nothing, so the
// handlers can call it without checking the mode. They pass an empty reason when the request
// succeeded and a text when it failed.
void TZOLRun::OneShotStop(const std::u16string& reason) {
  if (oneShot_ && oneShotStop_) oneShotStop_(reason);
}

// The lines for received and sent messages use this too, so LogRxDelimiter sets their separator as
// well as that of the reception lines.
std::u16string TZOLRun::ClientFields(const TZOLClientRec& rec, bool longForm) {
  return ShownClientFields(rec, setup_->System.LogRxDelimiter, longForm ? "O C B D N I" : "O C");
}

void TZOLRun::OnConnectEnabled(bool enabled) { LogLine(enabled ? u"Started" : u"Stopped"); }

void TZOLRun::OnServerConnecting(const std::u16string& host, int32_t port) {
  LogLine(ConnectingToServerText(host, port));
}

void TZOLRun::OnServerConnected() { LogLine(u"Connected to ZOL Server: OK"); }

void TZOLRun::OnServerConnectError(const std::u16string& text) {
  LogLine(u"Error of connecting to ZOL Server: " + text);
}

void TZOLRun::OnProxyConnecting(uint8_t kind, const std::u16string& host, int32_t port) {
  LogLine(ConnectingToProxyText(kind, host, port));
}

void TZOLRun::OnProxyConnected() { LogLine(u"Connected to proxy-server: OK"); }

// A failed proxy connection ends a one-shot run, while a failed server connection is only logged.
// The error code is not used, and exitCode_ keeps the value it had.
void TZOLRun::OnProxyConnectError(int32_t, const std::u16string& text) {
  LogLine(u"Error of connecting to proxy-server: " + EscapeControlChars(text));
  OneShotStop(u"Proxy connect error");
}

void TZOLRun::OnHandshakeRequest(int32_t version, const std::u16string& text) {
  std::u16string line = u"Handshake request as " + IntToStrW(version) + u" client version";
  if (debugMarker_ && !text.empty()) line += u": " + EscapeControlChars(text);
  LogLine(line);
}

void TZOLRun::OnHandshaked(int32_t lastVersion, int32_t serverVersion, const std::u16string& text) {
  std::u16string line = u"Handshaked: client last version " + IntToStrW(lastVersion) + u"; server version " +
                        IntToStrW(serverVersion);
  if (debugMarker_) line += u"; " + text;
  LogLine(line);
}

void TZOLRun::OnLoginPhase(int phase) { LogLine(u"Login phase " + IntToStrW(phase) + u" ..."); }

void TZOLRun::OnLoggedInPhase1(uint8_t accessLevel) {
  LogLine(u"Logged in at phase 1 as " + AccessLevelWord(accessLevel));
}

void TZOLRun::OnLoggedInPhase(int phase) { LogLine(u"Logged in at phase " + IntToStrW(phase)); }

void TZOLRun::OnLoginFailed(int32_t, const std::u16string& first, const std::u16string& second) {
  std::u16string line = u"ZOL server protocol error";
  if (!first.empty()) line += u": " + first;
  if (debugMarker_ && !second.empty()) line += u": " + second;
  LogLine(line);
}

// Both texts stay unnamed, so the body cannot write them by accident. The step picks a word from
// PasswordKindNames; a value past its end gives "?" instead of a read beyond the array.
void TZOLRun::OnLoginWrong(uint8_t step, const std::u16string&, const std::u16string&) {
  const std::u16string word(step < std::size(PasswordKindNames) ? PasswordKindNames[step] : u"?");
  LogLine(u"ZOL server answer: WRONG AUTH DATA OR PASSWORD: " + word);
}

void TZOLRun::OnServerAnswer(const std::u16string& text) {
  LogLine(u"ZOL server answer: " + EscapeControlChars(text));
}

void TZOLRun::OnUnknownMarker(int32_t marker) {
  // The guard sets lineKind_ to Server and its destructor restores the old kind, so it must be a
  // named object that lives until the last line is written. A temporary would end at once and the
  // line would count as the client's own.
  TServerLines server(*this);
  WriteLogLine(u"Unknown marker " + IntToStrW(marker));
  FlushOutput();
}

void TZOLRun::OnBackupServerMode(bool inUse) {
  if (setup_->System.LogBackupServerMode) LogLine(BackupServerModeText(inUse));
}

void TZOLRun::OnCheckServer(uint8_t kind, const std::u16string& host, int32_t port, bool online,
                            const std::u16string& counter) {
  if (setup_->System.LogCheckServer) LogLine(FormatServerCheckLine(kind, host, port, online, counter));
}

void TZOLRun::OnManagerError(int32_t code, const std::u16string& text, const std::u16string& address) {
  std::u16string line = u"ZOL System Manager error: " + EscapeControlChars(text);
  if (debugMarker_) line += u": " + address;
  LogLine(line);
  if (oneShot_) {
    // A code of 0 or more becomes the exit code (7 gives 7); a negative one leaves exitCode_ as it
    // was. The value is stored before OneShotStop, so it is already in place when the stop
    // callback runs.
    if (code >= 0) exitCode_ = code;
    OneShotStop(u"Internal error");
  }
}

void TZOLRun::OnDynamicPasswordSave(const std::u16string& email, const std::u16string& host,
                                    const std::u16string& password, bool isNew) {
  try {
    // This is the member function, which adds setup_->System and forwards to the global one. The
    // success line stands after the try block, so it is reached only when the save did not throw.
    SaveDynamicPassword(email, host, password);
  } catch (const Exception& e) {
    LogLine(u"saving dynamic password: " + DecodeUtf8(e.Message()));
    // A one-shot request whose password cannot be kept has failed: end it
    // rather than leave it waiting for a signal.
    if (oneShot_) {
      exitCode_ = 2;
      OneShotStop(u"Internal error");
    }
    // Without this return a failed save would go on to log success and, for a new password,
    // request a second stop with an empty reason.
    return;
  }
  LogLine(u"New dynamic password is saved");
  // A save with isNew false leaves a one-shot run going.
  if (isNew) OneShotStop(u"");
}

void TZOLRun::OnStaticPasswordRequested(const std::u16string& email) {
  LogLine(StaticPasswordRequestedText(debugMarker_, email));
}

void TZOLRun::OnStaticPasswordSent(const std::u16string& email) {
  LogLine(u"A new static password was sent to the email: " + email);
  // In the engine form exitCode_ starts at -1, so success has to be stored explicitly, and before
  // the stop callback runs.
  exitCode_ = 0;
  OneShotStop(u"");
}

bool TZOLRun::FindCachedPasswords(const std::u16string& email, const std::u16string& host, std::u16string& newest,
                                  std::u16string& exact) {
  try {
    FindDynamicPassword(setup_->System, email, host, newest, exact);
    return true;
  } catch (const Exception& e) {
    // The search writes straight into the caller's strings, so an exception midway could leave one
    // of them filled. Clearing both makes a false result mean two empty strings.
    newest.clear();
    exact.clear();
    LogLine(SearchLine(debugMarker_, email, host) + u": " + DecodeUtf8(e.Message()));
    return false;
  }
}

void TZOLRun::OnSearchDynamicPassword(const std::u16string& email, const std::u16string& host, TZOLLoginInfo& info) {
  std::u16string newest, exact;
  // A cache that cannot be read leaves the login info as it was: the
  // password cycle goes on without the cache.
  if (!FindCachedPasswords(email, host, newest, exact)) return;
  // Once the cache was read, both setters run even with empty strings; only a failed read skips
  // them. The newest password goes in first place, the exact match in second, and the log line
  // below judges by the newest alone.
  info.SetDynamicPassword(newest);
  info.SetSecondDynamicPassword(exact);
  LogLine(SearchLine(debugMarker_, email, host) + (newest.empty() ? u": not found" : u": found"));
}

void TZOLRun::OnGotDynamicPassword(bool alreadyKnown) {
  LogLine(u"Got dynamic password");
  // When the password is not known yet, the one-shot run is not ended here: that stop comes from
  // OnDynamicPasswordSave, after the save.
  if (alreadyKnown) OneShotStop(u"");
}

// No [System] switch gates this line, unlike the TX and RX lines below. Like them it goes through
// LogState, so that after a flood of key changes the log still ends with the last one.
void TZOLRun::OnPtt(bool keyed) { LogState(TLogState::Ptt, keyed ? u"PTT: ON" : u"PTT: OFF"); }

void TZOLRun::OnTxStopped(bool byServer, uint32_t elapsedMs, int32_t voiceMs, int32_t first, int32_t second) {
  if (!setup_->System.LogTx) return;
  std::u16string line = byServer ? u"TX have been aborted by server" : u"TX is stopped";
  if (setup_->System.LogTiming) line += u": " + FormatRateLine(elapsedMs, voiceMs, first, second);
  LogState(TLogState::Tx, line);
}

// Start and stop both use TLogState::Rx, so for the flood filter they are two values of one state,
// and the later one is what the log must end with.
void TZOLRun::OnRxStarted(const TZOLClientRec& talker) {
  if (!setup_->System.LogRx) return;
  LogState(TLogState::Rx, u"RX is started: " + ClientFields(talker, setup_->System.LogRxLong));
}

void TZOLRun::OnRxStopped(uint32_t elapsedMs, int32_t voiceMs, int32_t first, int32_t second) {
  if (!setup_->System.LogRx) return;
  std::u16string line = u"RX is stopped";
  if (setup_->System.LogTiming) line += u": " + FormatRateLine(elapsedMs, voiceMs, first, second);
  LogState(TLogState::Rx, line);
}

void TZOLRun::OnServiceSoundStarted(uint8_t kind, const std::u16string& fileName) {
  if (!setup_->System.LogControlSound) return;
  // A kind past the table is shown as "?", and an empty file name as [INTERNAL].
  const std::u16string word(kind < std::size(ServiceSoundNames) ? ServiceSoundNames[kind] : u"?");
  LogLine(u"Service sound is started: " + word + u" [" + (fileName.empty() ? u"INTERNAL" : fileName) + u"]");
}

// The FATAL line comes first and does not depend on the script, which is optional. Each way the
// script can fail ends in a log line of its own, and nothing is thrown on from here for a missing
// file.
void TZOLRun::OnAudioNotResponding() {
  LogLine(u"FATAL: Audio is not responding: check your sound card or power supply");
  const std::u16string& script = setup_->Audio.AudioDeadScript;
  if (script.empty()) return;
  const std::u16string path = ResolvePath(script, setup_->System.ProgramDir);
  uint32_t attributes = 0;
  // Only the result matters, the attributes are not used. The check before the start lets the log
  // tell a script that is not there from one that could not be run.
  if (TryFileGetAttr(WideToSys(path), attributes) != 0) {
    LogLine(u"ERROR: EXEC: " + QuoteForLog(path) + u" not found");
    return;
  }
  // The order is the script's interface: process id, program file, command name, configuration
  // file. The EXEC line below prints the same four in the same order, with all but the number
  // quoted.
  const std::u16string args[] = {IntToStrW(processId_), programFileName_, commandName_, configFileName_};
  std::u16string error;
  if (RunProgramNoWait(error, path, args) != 0) {
    LogLine(u"ERROR: EXEC: " + ExecErrorText(path, error));
  } else if (setup_->System.LogExec) {
    LogLine(u"EXEC: " + QuoteForLog(path) + u" " + args[0] + u" " + QuoteForLog(args[1]) + u" " +
            QuoteForLog(args[2]) + u" " + QuoteForLog(args[3]));
  }
}

void TZOLRun::OnClientList(const std::vector<TZOLClientRec>& list) {
  // Mode 0 writes nothing, 1 the count alone, 3 the count and each client with the extra field I;
  // 2 and any higher value list the clients without it.
  const uint8_t mode = setup_->System.LogClientList;
  if (mode == 0) return;
  TServerLines server(*this);
  const std::u16string count = u"Clients: " + IntToStrW(static_cast<int32_t>(list.size()));
  if (mode == 1) {
    LogLine(count);
    return;
  }
  // One refresh serves the whole list: the count and the clients share a stamp and form one group
  // for the flood filter. Calling LogLine for each client would start a new group and flush every
  // time.
  RefreshTimePrefix();
  WritePrefixedLine(count);
  for (const TZOLClientRec& rec : list)
    WritePrefixedLine(u"Client: " + ShownClientFields(rec, setup_->System.LogClientListDelimiter,
                                                      mode == 3 ? "VMLBDOCNI" : "VMLBDOCN"));
  FlushOutput();
}

void TZOLRun::OnMessage(const TZOLMessage& message,
                        const std::function<void(std::unique_ptr<TZOLMessage>)>& sendReply) {
  // A flood of messages is bounded by the log's budget, the hook runs included.
  TServerLines server(*this);
  // The sender, the text lines and the note about the automatic reply are written under this one
  // stamp, as one group.
  RefreshTimePrefix();
  WritePrefixedLine(std::u16string(message.Private ? u"Private" : u"Public") + u" message from: " +
                    ClientFields(message.Sender, setup_->System.LogRxLong));
  for (const std::u16string& line : message.Lines) WritePrefixedLine(u"> " + EscapeControlChars(line));
  const std::u16string& reply = setup_->Message.PrivateAutoResponse;
  // A reply needs all three: a message that allows an answer, a configured text and a callback to
  // send it. The empty text is thus the off switch.
  if (message.AnswerAllowed && !reply.empty() && sendReply) {
    sendReply(CreateTextMessage(3, message.Sender.Id, reply));
    WritePrefixedLine(u"Automatic private reply is sent");
  }
  // The message reaches the log writer before the hook part starts, so it stands ahead of the EXEC
  // and warning lines, and the early returns below lose nothing.
  FlushOutput();

  const std::u16string& script = setup_->Message.MessageHookScript;
  if (script.empty()) return;
  const std::u16string path = ResolvePath(script, setup_->System.ProgramDir);
  const TZOLClientRec& s = message.Sender;
  // The positions are the script's interface. A message without lines still passes an empty first
  // argument, so the other nine keep their places; of a longer message only the first line is
  // passed.
  const std::u16string args[] = {message.Lines.empty() ? std::u16string() : message.Lines[0],
                                 message.Private ? u"P" : u"A",
                                 s.Operator,
                                 s.City,
                                 s.BandChannel,
                                 s.Description,
                                 s.Country,
                                 s.Id,
                                 configFileName_,
                                 IntToStrW(processId_)};
  // A flood of messages must not start a process for each: the runs wait in
  // a bounded queue, only a few run at once, and each has a time limit.
  if (!messageHooks_) {
    // StopMessageHooks resets the pointer, so a null runner alone could mean "not made yet". This
    // flag keeps a message that arrives during shutdown from making a new one.
    if (messageHooksClosed_) return;
    messageHooks_ = std::make_unique<TZOLHookRunner>();
    // The runner's lines are written by the main thread: it is woken for them.
    if (manager_) messageHooks_->OnReport = [calls = &manager_->MainCalls()] { calls->Wake(); };
    messageHooks_->Start();
  }
  // Reports of earlier runs are logged before this run is queued. The call can also write a due
  // count of dropped runs, which clears messageHooksFull_ and lets the warning below appear again.
  DrainHookReports();
  // The program line is logged when the hook really starts.
  std::u16string startLine;
  if (setup_->System.LogExec) {
    startLine = u"EXEC: " + QuoteForLog(path) + u" " + QuoteForLog(args[0]) + u" " + args[1];
    // The loop covers the arguments that come from texts. The letter P or A (1) and the process id
    // (9) contain nothing to quote and are added bare.
    for (int i = 2; i <= 8; ++i) startLine += u" " + QuoteForLog(args[i]);
    startLine += u" " + args[9];
  }
  // Push must stand first in the condition: with the flag tested first, no run would be queued
  // while messageHooksFull_ is set. The flag only limits the warning to one until the count has
  // been written.
  if (!messageHooks_->Push(path, std::vector<std::u16string>(std::begin(args), std::end(args)), std::move(startLine)) &&
      !messageHooksFull_) {
    LogLine(u"WARNING: Message hook queue is full: hook runs are dropped");
    messageHooksFull_ = true;
    // The wait for the count starts here: with the warning at tick 10000,
    // ReportDroppedHookRuns(false) writes nothing before tick 15000.
    messageHooksFullTick_ = LogNow();
  }
}

// The runner's thread only queues its texts; they become log lines here, on the main thread, until
// the queue is empty.
void TZOLRun::DrainHookReports() {
  if (!messageHooks_) return;
  std::u16string text;
  while (messageHooks_->PopReport(text)) LogLine(text);
  ReportDroppedHookRuns(false);
}

void TZOLRun::ReportDroppedHookRuns(bool now) {
  // While a flood goes on, a count at most every kHookDropCountMs; the last
  // one once it is over (the main thread polls while one is owed), or at the stop.
  if (!messageHooks_ || (!now && (!messageHooksFull_ || TickDiff(messageHooksFullTick_, LogNow()) < kHookDropCountMs)))
    return;
  // The flag is cleared even if the count turns out to be 0, so LogOwing stops asking for polls
  // and the next refused run is announced anew.
  messageHooksFull_ = false;
  const uint32_t n = messageHooks_->TakeDropped();
  // LogTally is used because the flood that caused the drops could otherwise use up the budget and
  // suppress their count.
  if (n > 0) LogTally(u"WARNING: Message hook queue: " + Int64ToStrW(n) + u" hook runs dropped");
}

// The order matters: the closed flag bars new runs, Terminate and WaitFor end the thread, and only
// then is the queue drained, so that lines reported during the stop are included. The runner goes
// last because both report calls read it. A second call finds no runner and returns.
void TZOLRun::StopMessageHooks() {
  messageHooksClosed_ = true;
  if (!messageHooks_) return;
  messageHooks_->Terminate();
  messageHooks_->WaitFor();
  DrainHookReports();
  ReportDroppedHookRuns(true);
  messageHooks_.reset();
}

void TZOLRun::OnMessageSent(const TZOLMessage& message) {
  RefreshTimePrefix();
  if (!message.ReceiverId.empty()) {
    // For a sent private message the Sender record is shown as the receiver. ReceiverId fills the
    // Id only when the record has none, in a copy, as the message is const.
    TZOLClientRec receiver = message.Sender;
    if (receiver.Id.empty()) receiver.Id = message.ReceiverId;
    WritePrefixedLine(u"Sent private message to: " + ClientFields(receiver, setup_->System.LogRxLong));
  } else {
    WritePrefixedLine(u"Sent public message: ");
  }
  if (!message.Lines.empty()) WritePrefixedLine(u">> " + message.Lines[0]);
  FlushOutput();
}

void TZOLRun::OnLoggedIn(const TZOLLinkFacts& facts) {
  const TZOLLinkFacts f = ShownFacts(facts);
  // The level is cached without a line of its own; OnNetworkChanged compares against it.
  accessLevel_ = f.Privilege;
  WriteLogLine(FormatServerInitLine(f.ServerKind, f.Host, f.PeerAddress, f.Port, f.Network));
  if (f.Flags != 0 || !f.OwnClientId.empty() || f.SpeechLimitTime > 0)
    WriteLogLine(FormatProtocolIdLine(f.Flags, f.OwnClientId, f.SpeechLimitTime));
  // ManagerMode and Uptime use -1 for "not told", so 0 is a real value and is enough to write the
  // line.
  if (f.ManagerMode >= 0 || !f.Version.empty() || f.Uptime >= 0)
    WriteLogLine(FormatServerInfoLine(f.Version, f.ManagerMode, f.Uptime));
  FlushOutput();
}

void TZOLRun::OnNetworkChanged(const TZOLLinkFacts& facts) {
  const TZOLLinkFacts f = ShownFacts(facts);
  TServerLines server(*this);
  WriteLogLine(u"Network is changed by server: " + f.Network);
  // Only a change is shown: with level 1 cached, another 1 writes nothing, while 3 writes "New
  // privilege: SERVOWNER".
  if (f.Privilege != accessLevel_) {
    accessLevel_ = f.Privilege;
    WriteLogLine(u"New privilege: " + AccessLevelWord(f.Privilege));
  }
  // Keeps the low 32 bits as a signed number: -1 stays -1, and 4294967301 becomes 5. The test
  // below asks for more than 0, so here an uptime of 0 does not bring out the line by itself,
  // unlike at login.
  const auto uptimeLow = static_cast<int32_t>(static_cast<uint32_t>(f.Uptime));
  if (f.Flags != 0 || f.SpeechLimitTime > 0 || f.ManagerMode >= 0 || uptimeLow > 0)
    WriteLogLine(FormatProtocolExtensionsLine(f.Flags, f.ManagerMode, uptimeLow, f.SpeechLimitTime));
  FlushOutput();
}

void TZOLRun::OnAccessInfo(const std::u16string& text) {
  TServerLines server(*this);
  if (!text.empty()) LogLine(FormatAccessInfoLine(EscapeControlChars(text)));
}

void TZOLRun::OnServerList(uint8_t code, int32_t count) {
  static constexpr std::u16string_view kNames[] = {u"Blocked clients: ", u"Muted clients: ", u"Administrators: ",
                                                   u"Access list: ",     u"Modes: ",         u"Notices: "};
  // The table follows the codes from 94 on: 95 gives index 1, "Muted clients: ". The range test
  // also guards the index, and any code outside it, 107 included, is shown as "Networks: ".
  const std::u16string_view name = code >= 94 && code <= 99 ? kNames[code - 94] : u"Networks: ";
  TServerLines server(*this);
  LogLine(std::u16string(name) + IntToStrW(count));
}
