// The local command channel inside the manager. The listener and the command
// thread exist only when a port of the channel is enabled. Accepted sockets,
// requests and answers all pass through the manager's queue: the manager
// hands each accepted connection to the command thread under a new request
// id, routes requests to the protocol or answers them itself, and relays an
// answer only while the command thread still waits for that very request, so
// a late answer never reaches a later request.
#include <chrono>
#include <thread>

#include "base/charset.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/utf8.h"
#include "command/commandthread.h"
#include "command/listener.h"
#include "command/requests.h"
#include "command/settings.h"
#include "manager/manager.h"
#include "protocol/message.h"

namespace {

// The command thread's identity in the records it posts and gets answered.
constexpr uint32_t kCommandThreadSource = 1;

// "127.0.0.1:10022" or "[::1]:10022"; the port actually bound when known.
std::u16string HostPort(const TSynapseBinding& b) {
  const uint16_t bound = b.BoundPort.load();
  const std::u16string port = bound != 0 ? Int64ToStrW(bound) : b.Port;
  return b.IPv6 ? u"[" + b.Address + u"]:" + port : b.Address + u":" + port;
}

std::u16string NamePrefix(const TSynapseBinding& b) { return b.Name.empty() ? std::u16string() : b.Name + u": "; }

}  // namespace

void TZOLManager::CreateChannel() {
  const TZOLCommandSettings* cs = settings_.Command;
  if (cs == nullptr || (!cs->CommandEnabled && !cs->AmplitudeEnabled)) return;

  const bool logListener = settings_.System == nullptr || settings_.System->LogListener;
  listener_ = std::make_unique<TZOLCLIListenerSNPS>(logListener ? 1u : 0u);
  listener_->SuppressStartStop = (options_ & MNGR_OPT_LISTENER_SUPPRESS) != 0;
  listener_->OnListenerError = [this](const std::u16string& text) { PostLog(u"ERROR: Listener: " + text); };
  listener_->OnBindingError = [this](const TSynapseBinding& b, const std::exception& e) {
    PostLog(u"ERROR: Listen binding: " + NamePrefix(b) + HostPort(b) + u": " + DecodeUtf8(e.what()));
  };
  listener_->OnStartListening = [this](const TSynapseBinding& b) {
    PostLog(u"Start listening: " + NamePrefix(b) + HostPort(b));
  };
  listener_->OnStopListening = [this](const TSynapseBinding& b) {
    PostLog(u"Stop listening: " + NamePrefix(b) + HostPort(b));
  };
  if (cs->CommandEnabled) {
    listener_->OnNothingBound = [this, port = cs->CommandPort](const std::u16string& name, bool atStart) {
      if (name != u"Command" || !atStart) return;
      PostLog(u"ERROR: " + CommandPortUnboundText(port) + u": client stopped");
      channelUnbound_.store(true);
      RequestStop(u"Command channel not available");
    };
  }
  auto accepted = [this](uint8_t code) {
    return [this, code](int socket, const std::u16string&, uint16_t, const std::u16string&, uint16_t, int,
                        const std::u16string&) {
      // The record owns the socket: a manager that stops closes it unseen.
      // Its peer's owner is looked up here, while the peer cannot yet have
      // closed its end in the time the record waits in the queue.
      auto rec = AcceptedConnectionRecord(code, socket);
      if (Terminated()) return;
      PostRecord(std::move(rec));
    };
  };
  // Bindings and handlers are set before the listener's thread runs; the
  // loop only switches listening on.
  if (cs->CommandEnabled)
    listener_->AddLocalhost(u"Command", Int64ToStrW(cs->CommandPort), cs->IPVersion, accepted(MCMD_COMMAND_ACCEPTED));
  if (cs->AmplitudeEnabled)
    listener_->AddLocalhost(u"Amplitude", Int64ToStrW(cs->AmplitudePort), cs->IPVersion,
                            accepted(MCMD_AMPLITUDE_ACCEPTED));
  if (settings_.ChannelSockets != nullptr) listener_->AdoptListening(*settings_.ChannelSockets);

  TZOLCommandManagerLink link;
  link.Queue = &queue_;
  link.Wake = [this] { WakeUp(); };
  link.UptimeSeconds = [this] { return Uptime(); };
  link.RequestStop = [this](std::u16string_view reason) { RequestStop(std::u16string(reason)); };
  link.Log = [this](const std::u16string& text) { PostLog(text); };
  link.MakeTextMessage = [](const std::u16string& receiverId,
                            const std::u16string& text) -> std::unique_ptr<TZOLQueueObject> {
    return CreateTextMessage(kMessageFromChannel, receiverId, text);
  };
  link.LogChannelCommands = settings_.System != nullptr && settings_.System->LogChannelCommands;
  link.ConfigIdentity = ChannelConfigIdentity(WideToSys(configFileName_));
  link.SourceId = kCommandThreadSource;
  commandThread_ = std::make_unique<TZOLCLICommandThread>(std::move(link), *cs);
}

void TZOLManager::StartChannel() {
  if (commandThread_) commandThread_->Start();
  if (listener_) listener_->Start();
}

uint16_t TZOLManager::ChannelListenerPort(size_t index) const { return listener_ ? listener_->BoundPort(index) : 0; }

void TZOLManager::StopChannelListener() {
  TZOLCLIListenerSNPS* l = listener_.get();
  if (l == nullptr) return;
  try {
    l->StopListening();
    WaitServing([l] { return !l->Listening(); }, kStopWaitMs);
    l->TerminateAndWake();
    EndWorker(l, "command listener", kStopWaitMs);
    Serve();
  } catch (...) {
  }
}

void TZOLManager::StopCommandThread() {
  TZOLCLICommandThread* t = commandThread_.get();
  if (t == nullptr) return;
  try {
    t->TerminateAndWake();
    if (EndWorker(t, "command thread", kStopWaitMs)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      commandThread_.reset();
    }
    Serve();
  } catch (...) {
  }
}

std::unique_ptr<TZOLCLIManagerQueueRecord> TZOLManager::TakeCurrent() {
  if (current_ == nullptr || !*current_) throw Exception("No queue record to pass on");
  return std::move(*current_);
}

bool TZOLManager::ChannelEvent(TZOLCLIManagerQueueRecord& rec) {
  if (IsProtocolChannelRequest(rec.Code)) {
    ChannelRequest(rec);
    return true;
  }
  switch (rec.Code) {
    case MCMD_COMMAND_THREAD_DONE:
      CommandThreadDone();
      return true;
    case MCMD_COMMAND_THREAD_ERROR:
      Log(u"ERROR: Command thread: " + rec.WText1);
      return true;
    case MCMD_ANSWER_CODE:
    case MCMD_ANSWER_TEXT:
      RelayChannelAnswer(rec);
      return true;
    case MCMD_AMPLITUDE_ACCEPTED:
    case MCMD_COMMAND_ACCEPTED:
      ChannelAccepted(rec);
      return true;
    case MCMD_GET_NETWORK:
      if (!workers_.Protocol || !workers_.Protocol->IsLoggedIn()) {
        AnswerChannelCode(kAnswerNotConnected, rec);
      } else if (ChannelWaitsFor(rec)) {
        AnswerChannelText(rec, "+1\r\n" + EncodeUtf8(workers_.Protocol->GetNetworkName()) + "\r\n");
      }
      return true;
    case MCMD_GET_NETWORKS:
      if (ChannelWaitsFor(rec)) {
        const TZOLNetworksArray nets = workers_.Protocol ? workers_.Protocol->GetNetworks() : TZOLNetworksArray();
        std::string text = "+" + std::to_string(nets.size()) + "\r\n";
        for (const TZOLNetworkRec& n : nets) text += EncodeUtf8(n.Name) + "\r\n";
        AnswerChannelText(rec, std::move(text));
      }
      return true;
    default:
      return false;
  }
}

void TZOLManager::ChannelAccepted(TZOLCLIManagerQueueRecord& rec) {
  if (!commandThread_) {
    RejectBusyConnection(rec.SocketHandle);
    rec.SocketHandle = -1;
    throw Exception("Command thread does not exist");
  }
  // The thread decides whether the slot is free: only it can see that the
  // connection it holds has been closed meanwhile.
  rec.RequestId = ++channelConnections_;
  commandThread_->PostRecord(TakeCurrent());
}

void TZOLManager::ChannelRequest(TZOLCLIManagerQueueRecord& rec) {
  if (workers_.Protocol && workers_.Protocol->IsLoggedIn()) {
    // The protocol answers later with code 23 or 24 under the same source and id.
    workers_.Protocol->PostCommand(TakeCurrent());
    return;
  }
  AnswerChannelCode(kAnswerNotConnected, rec);
}

void TZOLManager::ChannelRadioControl(TZOLCLIManagerQueueRecord& rec) {
  const int32_t sub = rec.Param;
  if (sub < 1 || sub > 3) {
    RadioControl(static_cast<uint32_t>(sub));
    return;
  }
  if (!ChannelWaitsFor(rec)) return;
  const char* ptt = pttEnabled_ ? "PTT: Enabled\r\n" : "PTT: Disabled\r\n";
  const char* cos = cosDisabled_ ? "COS: Disabled\r\n" : "COS: Enabled\r\n";
  std::string text = sub == 3 ? "+2\r\n" : "+1\r\n";
  if (sub != 1) text += cos;
  if (sub != 2) text += ptt;
  AnswerChannelText(rec, std::move(text));
}

void TZOLManager::RelayChannelAnswer(TZOLCLIManagerQueueRecord& rec) {
  // A stale answer (the thread moved on to another request, or ended) is dropped.
  if (ChannelWaitsFor(rec)) commandThread_->PostRecord(TakeCurrent());
}

bool TZOLManager::ChannelWaitsFor(const TZOLCLIManagerQueueRecord& rec) const noexcept {
  return commandThread_ && rec.Source == commandThread_->SourceId() && commandThread_->WaitsFor(rec.RequestId);
}

void TZOLManager::AnswerChannelCode(uint8_t answer, const TZOLCLIManagerQueueRecord& rec) {
  if (ChannelWaitsFor(rec)) commandThread_->PostAnswerCode(answer, rec.RequestId);
}

void TZOLManager::AnswerChannelText(TZOLCLIManagerQueueRecord& rec, std::string text) {
  rec.Code = MCMD_ANSWER_TEXT;
  rec.AText = std::move(text);
  commandThread_->PostRecord(TakeCurrent());
}

void TZOLManager::CommandThreadDone() {
  // While stopping, the stop sequence waits for the thread and frees it.
  if (!commandThread_ || Terminated()) return;
  commandThread_->WaitFor();
  commandThread_.reset();
}

void TZOLManager::ChannelAmplitude(char letter, uint32_t level) {
  if (commandThread_ && commandThread_->AmplitudeSocket() != -1) commandThread_->PostAmplitude(letter, level);
}
