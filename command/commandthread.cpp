/*
 * Runs an event loop on one thread that takes accepted sockets and answers from a queue, reads
 * request lines, answers some of them itself and passes the rest to a manager. Execute repeats
 * Pass, which serves the queue, works out how long it may sleep and then waits for socket events.
 * The sending and request code marks a finished or failed connection with CloseFlag and leaves the
 * closing to Pass, so the callers above it can still look at the connection. A command connection
 * goes from TStage::Read to TStage::Wait when its request is handed to the manager, and the answer
 * is matched by request id. Publish copies the state into atomics for other threads.
 */
#include "command/commandthread.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <typeinfo>

#include "base/datetime.h"
#include "base/numbers.h"
#include "base/utf8.h"
#include "command/peerowner.h"
#include "net/resolver.h"
#include "net/sockaddr.h"
#include "net/tick.h"

namespace {

constexpr uint32_t kIdleWaitMs = 43200000;  // 12 hours
constexpr int32_t kQueueBatch = 32;

// typeid on a reference to a polymorphic type gives the class that was really thrown, not
// std::exception. The demangled name comes from malloc, so it goes back through free, which
// accepts the null of a failed call; the mangled name then stands in.
std::string ClassName(const std::exception& e) {
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string s = status == 0 && name ? name : typeid(e).name();
  std::free(name);
  return s;
}

// The present flags are read first so that setting O_NONBLOCK keeps the others. If they cannot be
// read the socket stays as it is; the sends and the peek here pass MSG_DONTWAIT as well.
void SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags != -1) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

std::unique_ptr<TZOLCLIManagerQueueRecord> AcceptedConnectionRecord(uint8_t code, int socket) {
  auto rec = std::make_unique<TZOLCLIManagerQueueRecord>();
  rec->Code = code;
  rec->SocketHandle = socket;
  uid_t owner = 0;
  // Flag is set only when the owner was found, and PeerMayConnect relies on that to tell a known
  // uid 0 from no answer at all.
  if (socket >= 0 && FindPeerSocketOwner(socket, owner)) {
    rec->Flag = 1;
    // The uid travels as a bit pattern: 4294967294 is stored as -2, and PeerMayConnect casts it
    // back through uint32_t to 4294967294.
    rec->Param = static_cast<int32_t>(static_cast<uint32_t>(owner));
  }
  return rec;
}

// The clamped settings are in seconds and are kept in milliseconds, so 30 becomes 30000. Time-out
// 1 covers the first request line of a connection, time-out 2 what follows it.
TZOLCLICommandThread::TZOLCLICommandThread(TZOLCommandManagerLink link, const TZOLCommandSettings& settings)
    : TWorkerThread("command"),
      link_(std::move(link)),
      timeout1Ms_(ClampCommandTimeout(settings.Timeout1, 1) * 1000),
      timeout2Ms_(ClampCommandTimeout(settings.Timeout2, 2) * 1000) {
  reader_.LongLinePolicy = kLongLineFail;
  cmd_.OutLimit = kChannelCommandOutLimit;
  amp_.OutLimit = kChannelAmplitudeOutLimit;
}

// The thread has to be finished before the sockets are closed here, because it uses them without a
// lock. Waiting in this destructor also keeps the members alive until the thread has stopped using
// them.
TZOLCLICommandThread::~TZOLCLICommandThread() {
  Terminate();
  WaitFor();
  CloseNext();
  Close(cmd_);
  Close(amp_);
}

void TZOLCLICommandThread::PostRecord(std::unique_ptr<TZOLCLIManagerQueueRecord> rec) {
  // Push comes before Signal: a thread woken first could find the queue empty and go back to sleep
  // with the record still to come.
  queue_.Push(std::move(rec));
  waiter_.Signal();
}

void TZOLCLICommandThread::PostAnswerCode(uint8_t answer, uint32_t requestId) {
  auto rec = std::make_unique<TZOLCLIManagerQueueRecord>();
  rec->Code = kCqAnswerCode;
  rec->Param = answer;
  rec->RequestId = requestId;
  PostRecord(std::move(rec));
}

void TZOLCLICommandThread::PostAmplitude(char letter, uint32_t level) {
  auto rec = std::make_unique<TZOLCLIManagerQueueRecord>();
  rec->Code = kCqAmplitude;
  // The cast through uint8_t keeps a letter above 127 from turning negative where char is signed.
  rec->Param = static_cast<uint8_t>(letter);
  rec->RequestId = level;
  PostRecord(std::move(rec));
}

bool TZOLCLICommandThread::WaitsFor(uint32_t requestId) const noexcept {
  return waitingShown_.load(std::memory_order_acquire) &&
         requestIdShown_.load(std::memory_order_acquire) == requestId;
}

// Has to follow each change of the sockets, the stage or the request id that other threads should
// see. The id is stored before the waiting flag, so a reader in WaitsFor that sees the flag set by
// this call also sees this id or a newer one.
void TZOLCLICommandThread::Publish() noexcept {
  cmdFdShown_.store(cmd_.Fd, std::memory_order_release);
  ampFdShown_.store(amp_.Fd, std::memory_order_release);
  requestIdShown_.store(requestId_, std::memory_order_release);
  waitingShown_.store(cmd_.Fd >= 0 && stage_ == TStage::Wait, std::memory_order_release);
  nextShown_.store(next_.Fd >= 0, std::memory_order_release);
}

void TZOLCLICommandThread::Execute() {
  while (!Terminated() && !waitFailed_) {
    try {
      // An exception costs the open connections but not the thread: they are closed, the manager
      // gets an error record and the loop goes on. A failure to post that record is swallowed,
      // since nothing further out could report it.
      Pass();
    } catch (const std::exception& e) {
      CloseNext();
      Close(cmd_);
      Close(amp_);
      auto rec = NewRecord(kMqCommandThreadError);
      rec->WText1 = Utf8ToWide(ClassName(e) + ": " + e.what());
      try {
        PostToManager(std::move(rec));
      } catch (...) {
      }
    }
  }
  // The sockets are closed before the done record is posted, so a manager that reacts to it finds
  // none of them still held by this thread.
  CloseNext();
  Close(cmd_);
  Close(amp_);
  try {
    PostToManager(NewRecord(kMqCommandThreadDone));
  } catch (...) {
  }
}

uint32_t TZOLCLICommandThread::Now() const { return link_.Clock ? link_.Clock() : GetTickMs(); }

void TZOLCLICommandThread::Pass() {
  tick_ = Now();
  ServeQueue();
  // Serving the queue can mark a connection, for example when a send fails. It is closed before
  // the wait, which could otherwise sleep for a long time with the dead connection still in place.
  CloseFlagged();
  uint32_t timeout = CommandWaitMs();
  // The held connection may have gone by its time-out just now.
  if (SettleNext()) timeout = CommandWaitMs();
  // A waiting connection shortens the sleep to the rest of its grace time: with a grace of 250 ms
  // and 100 ms already waited, the thread sleeps at most 150 ms.
  if (next_.Fd >= 0) {
    const uint32_t waited = TickDiff(next_.Since, tick_);
    const uint32_t left = waited >= link_.BusyGraceMs ? 0 : link_.BusyGraceMs - waited;
    if (left < timeout) timeout = left;
  }
  UpdateEvents();
  TWaiter2WaitParams params;
  params.OnEvent = &TZOLCLICommandThread::OnEvent;
  params.Data = this;
  params.TimeoutMs = timeout;
  const uint8_t r = waiter_.Wait(params);
  tick_ = Now();
  // Ends the loop in Execute, because a waiter that keeps failing would return at once each time
  // and spin the thread.
  if (r == kWaitError) waitFailed_ = true;
  // Marked connections go first, so that SettleNext can give a freed command slot to the waiting
  // connection in this same pass. It uses the tick read after the wait, and so counts the time
  // slept.
  CloseFlagged();
  SettleNext();
}

uint32_t TZOLCLICommandThread::CommandWaitMs() {
  uint32_t timeout = kIdleWaitMs;
  if (cmd_.Fd >= 0) {
    // A negative value sets no limit here, and zero means the time has run out.
    int32_t left = reader_.RemainingMsAt(tick_);
    if (cmd_.OutPos < cmd_.Out.size() && left >= 0) {
      // A reader that keeps taking a long answer keeps its connection; one
      // that takes nothing for time-out 2 loses it. The socket's own queue
      // shows a reader's progress before the socket asks for more bytes.
      int queued = 0;
      if (ioctl(cmd_.Fd, SIOCOUTQ, &queued) == 0 && queued != lastOutQueue_) {
        lastOutQueue_ = queued;
        lastProgress_ = tick_;
      }
      const uint32_t idle = TickDiff(lastProgress_, tick_);
      const int32_t outLeft = idle >= static_cast<uint32_t>(timeout2Ms_) ? 0 : timeout2Ms_ - static_cast<int32_t>(idle);
      // The larger of the two limits counts. With a time-out 2 of 10000 ms, 2000 ms left for the
      // line and the last progress 3000 ms ago, the connection keeps 7000 ms.
      if (outLeft > left) left = outLeft;
    }
    if (left == 0) {
      Close(cmd_);
    } else if (left > 0 && static_cast<uint32_t>(left) < timeout) {
      timeout = static_cast<uint32_t>(left);
    }
  }
  return timeout;
}

void TZOLCLICommandThread::UpdateEvents() {
  if (cmd_.Res) {
    const bool pending = cmd_.OutPos < cmd_.Out.size();
    // While answers wait to be sent, further requests wait in the socket.
    uint8_t mask = (!pending || stage_ == TStage::Wait) ? kWaitRead : 0;
    // Writability is asked for only while bytes wait, since a socket with free space counts as
    // writable and would keep waking the thread for nothing.
    if (pending) mask |= kWaitWrite;
    waiter_.SetEvents(cmd_.Res, mask);
  }
  if (amp_.Res) {
    uint8_t mask = kWaitRead;
    if (amp_.OutPos < amp_.Out.size()) mask |= kWaitWrite;
    waiter_.SetEvents(amp_.Res, mask);
  }
}

void TZOLCLICommandThread::OnEvent(TWaiter2EventInfo* info) {
  auto* self = static_cast<TZOLCLICommandThread*>(info->Data);
  TConn& cmd = self->cmd_;
  // Flush and ProcessCommandInput can set CloseFlag, so it is tested again before each further
  // step on the same connection.
  if (info->Resource == cmd.Res && cmd.Fd >= 0 && !cmd.CloseFlag) {
    if (info->Events & kWaitWrite) {
      self->Flush(cmd);
      // Requests that came while the answers were on their way.
      if (!cmd.CloseFlag && cmd.Out.empty() && self->stage_ == TStage::Read) self->ProcessCommandInput();
    }
    if ((info->Events & kWaitRead) && !cmd.CloseFlag) self->ProcessCommandInput();
  } else if (info->Resource == self->amp_.Res && self->amp_.Fd >= 0) {
    if (info->Events & kWaitWrite) self->Flush(self->amp_);
    // The amplitude port carries no input: anything read, or its end, ends it.
    if (info->Events & kWaitRead) self->amp_.CloseFlag = true;
  }
}

void TZOLCLICommandThread::ServeQueue() {
  void* items[kQueueBatch];
  const int32_t n = queue_.PopItems(items, kQueueBatch);
  std::unique_ptr<TZOLCLIManagerQueueRecord> batch[kQueueBatch];
  // Every popped pointer gets an owner before the first record is handled; if HandleRecord throws,
  // the remaining records of the batch are freed and not leaked.
  for (int32_t i = 0; i < n; ++i) batch[i].reset(static_cast<TZOLCLIManagerQueueRecord*>(items[i]));
  for (int32_t i = 0; i < n; ++i) HandleRecord(*batch[i]);
}

void TZOLCLICommandThread::HandleRecord(TZOLCLIManagerQueueRecord& rec) {
  switch (rec.Code) {
    case kCqAnswerCode:
    case kCqAnswerText: {
      // An answer for another request, or one that comes while nothing is
      // awaited (the tool gave up and the connection moved on), is stale.
      if (cmd_.Fd < 0 || stage_ != TStage::Wait || rec.RequestId != requestId_) return;
      if (rec.Code == kCqAnswerText) {
        Send(cmd_, std::move(rec.AText));
      } else {
        std::string_view word = ChannelAnswerWord(static_cast<uint8_t>(rec.Param));
        // Codes without a wire word never travel; the tool still gets an error.
        if (word.empty()) word = ChannelAnswerWord(kAnswerError);
        std::string line(word);
        line += "\r\n";
        Send(cmd_, std::move(line));
      }
      return;
    }
    case kCqAmplitude: {
      if (amp_.Fd < 0 || amp_.CloseFlag) return;
      std::string line(1, static_cast<char>(rec.Param));
      line += std::to_string(rec.RequestId);
      line += "\r\n";
      Send(amp_, std::move(line));
      return;
    }
    case kCqAmplitudeConn:
      if (!PeerMayConnect(rec, amp_, u"Amplitude port")) return;
      // Anything read on the amplitude port ends its connection anyway.
      if (amp_.Fd >= 0 && (amp_.CloseFlag || PeekPeer(amp_.Fd) != TPeek::Nothing)) Close(amp_);
      if (amp_.Fd >= 0) {
        RejectBusyConnection(rec.SocketHandle);
        rec.SocketHandle = -1;
        return;
      }
      TakeConnection(amp_, rec.SocketHandle);
      return;
    case kCqCommandConn:
      if (!PeerMayConnect(rec, cmd_, u"Command channel")) return;
      NewCommandConnection(rec);
      return;
    default:
      throw Exception("Unknown command thread queue command");
  }
}

bool TZOLCLICommandThread::PeerMayConnect(TZOLCLIManagerQueueRecord& rec, TConn& port, const char16_t* portName) {
  if (rec.SocketHandle < 0) return false;
  const bool known = rec.Flag != 0;
  const uid_t owner = static_cast<uid_t>(static_cast<uint32_t>(rec.Param));
  // The test for a known owner must come with the uid test: an unknown owner whose Param is 0
  // would otherwise pass as root.
  if (known && (owner == 0 || owner == ::geteuid())) return true;
  // One line a minute at most per port, however often another account tries.
  if (!port.RefusalLogged || TickDiff(port.LastRefusalLog, tick_) >= kRefusalLogIntervalMs) {
    port.RefusalLogged = true;
    port.LastRefusalLog = tick_;
    TSockAddr peer;
    std::u16string from = u"?";
    if (SockPeerAddr(rec.SocketHandle, peer) == 0)
      from = Utf8ToWide(SockAddrToText(peer)) + u":" + Utf8ToWide(std::to_string(SockAddrPort(peer)));
    const std::u16string why = known ? u"it belongs to user " + Utf8ToWide(std::to_string(owner)) +
                                           u", not to the client's user or root"
                                     : u"its owner cannot be found (it is not an open connection)";
    if (link_.Log) link_.Log(portName + (u": connection from " + from + u" refused: " + why));
  }
  CloseSocketVar(rec.SocketHandle);
  return false;
}

void TZOLCLICommandThread::NewCommandConnection(TZOLCLIManagerQueueRecord& rec) {
  // A tool run in a loop connects again as soon as it has closed: a held
  // connection that has ended is let go even when its end is not read yet,
  // and an idle one gets the grace time to end. One that came before this
  // one and still waits settles first.
  SettleNext();
  const THeld held = HeldConnection();
  if (held == THeld::Gone) Close(cmd_);
  if (cmd_.Fd < 0) {
    TakeCommandConnection(rec.SocketHandle, rec.RequestId);
    return;
  }
  // Only one connection can wait. A second one, or one that meets a held connection in use, gets
  // the busy answer at once.
  if (held == THeld::Idle && next_.Fd < 0 && link_.BusyGraceMs > 0) {
    next_.Fd = rec.SocketHandle;
    rec.SocketHandle = -1;
    next_.RequestId = rec.RequestId;
    next_.Since = tick_;
    // Remembers how much the held connection had sent, so that a request read and answered during
    // the grace time shows it is in use even if it looks idle again afterwards.
    next_.HeldRead = reader_.TotalRead();
    Publish();
    return;
  }
  RejectBusyConnection(rec.SocketHandle);
  rec.SocketHandle = -1;
}

// The order of the tests matters: the peer's end or unread input decides first, and only a silent
// socket is judged by the reader, the stage and the unsent output.
TZOLCLICommandThread::THeld TZOLCLICommandThread::HeldConnection() noexcept {
  if (cmd_.Fd < 0) return THeld::None;
  if (cmd_.CloseFlag) return THeld::Gone;
  switch (PeekPeer(cmd_.Fd)) {
    case TPeek::Closed: return THeld::Gone;
    case TPeek::Data: return THeld::InUse;
    case TPeek::Nothing: break;
  }
  // Idle: between requests, nothing on its way in either direction, and
  // nothing sent since a new connection began to wait for it.
  const bool partial = reader_.Pending() > 0 || (reader_.Mode() == kCollectorLine && !reader_.Line().empty());
  const bool idle = stage_ == TStage::Read && cmd_.OutPos >= cmd_.Out.size() && !partial &&
                    (next_.Fd < 0 || reader_.TotalRead() == next_.HeldRead);
  return idle ? THeld::Idle : THeld::InUse;
}

// Called both before and after the wait and when another connection arrives. With Since at 1000
// and a grace of 250 ms, an idle held connection is still given time at tick 1249, and the waiting
// one is turned away at 1250.
bool TZOLCLICommandThread::SettleNext() {
  if (next_.Fd < 0) return false;
  const THeld held = HeldConnection();
  if (held == THeld::Gone) Close(cmd_);
  if (cmd_.Fd < 0) {
    int fd = next_.Fd;
    // Cleared before the hand-over, so that the socket has one owner and Publish no longer reports
    // a waiting connection.
    next_.Fd = -1;
    TakeCommandConnection(fd, next_.RequestId);
    return true;
  }
  if (held == THeld::InUse || TickDiff(next_.Since, tick_) >= link_.BusyGraceMs) CloseNext();
  return false;
}

void TZOLCLICommandThread::CloseNext() noexcept {
  if (next_.Fd < 0) return;
  RejectBusyConnection(next_.Fd);
  next_.Fd = -1;
  Publish();
}

TZOLCLICommandThread::TPeek TZOLCLICommandThread::PeekPeer(int socket) noexcept {
  char byte = 0;
  ssize_t n;
  do {
    // MSG_PEEK leaves the byte for the line reader. A result of 0 means the peer has ended its
    // side and falls through to Closed, as do errors other than "nothing there yet".
    n = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return TPeek::Data;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return TPeek::Nothing;
  return TPeek::Closed;  // its end, or it failed
}

void TZOLCLICommandThread::TakeCommandConnection(int& socket, uint32_t requestId) {
  // The id and the stage are set before TakeConnection, which publishes: other threads must not
  // see the new socket together with the previous request's id or its Wait stage.
  requestId_ = requestId;
  stage_ = TStage::Read;
  requests_ = 0;
  TakeConnection(cmd_, socket);
  reader_.Reset();
  reader_.EofDropsPartial = true;
  reader_.Socket = cmd_.Fd;
  reader_.DefaultTimeout = timeout1Ms_;
  reader_.StartLine(tick_, kChannelMaxLineBytes);
  Publish();
}

void TZOLCLICommandThread::TakeConnection(TConn& conn, int& socket) {
  conn.Fd = socket;
  // The caller's variable gives up the socket before Register is called, so if that throws the
  // socket belongs to conn alone and Execute closes it.
  socket = -1;
  conn.CloseFlag = false;
  conn.Out.clear();
  conn.OutPos = 0;
  if (conn.Fd < 0) return;
  SetNonBlocking(conn.Fd);
  conn.Res = waiter_.Register(this, conn.Fd);
  Publish();
}

void TZOLCLICommandThread::ProcessCommandInput() {
  while (cmd_.Fd >= 0 && !cmd_.CloseFlag) {
    // Lines sent ahead stay unread until the answers are out; OnEvent calls this method again once
    // Flush has emptied the output.
    if (stage_ == TStage::Read && cmd_.OutPos < cmd_.Out.size()) return;
    const int32_t r = reader_.CollectAt(tick_);
    if (r == kCollectMore) return;
    // The peer's end, a time-out or a bad line all end the connection, and so does a further line
    // sent while it is in the Wait stage.
    if (r != kCollectLine || stage_ == TStage::Wait) {
      cmd_.CloseFlag = true;
      return;
    }
    // Counts before handling, so with a limit of 64 the 64th request is still served and the 65th
    // cuts the connection.
    if (++requests_ > kChannelMaxRequestsPerConnection) {
      cmd_.CloseFlag = true;
      return;
    }
    HandleRequest(reader_.Line());
    if (cmd_.CloseFlag) return;
    reader_.DefaultTimeout = timeout2Ms_;
    // Started after a request handed to the manager too, so time-out 2 also limits the wait for
    // its answer.
    reader_.StartLine(tick_, kChannelMaxLineBytes);
  }
}

std::unique_ptr<TZOLCLIManagerQueueRecord> TZOLCLICommandThread::NewRecord(uint8_t code) const {
  auto rec = std::make_unique<TZOLCLIManagerQueueRecord>();
  rec->Code = code;
  rec->Source = link_.SourceId;
  rec->RequestId = requestId_;
  return rec;
}

void TZOLCLICommandThread::PostToManager(std::unique_ptr<TZOLCLIManagerQueueRecord> rec) {
  if (!link_.Queue) throw Exception("Command thread has no manager queue");
  // The record is in the queue before the manager is woken, as in PostRecord. Without a queue the
  // exception reaches Execute, which closes the connections.
  link_.Queue->Push(std::move(rec));
  if (link_.Wake) link_.Wake();
}

void TZOLCLICommandThread::HandleRequest(const std::string& line) {
  TChannelRequest r;
  if (!ParseChannelRequest(line, r)) {
    cmd_.CloseFlag = true;
    return;
  }
  if (link_.LogChannelCommands && link_.Log) link_.Log(ChannelRequestLogText(r));

  if (ChannelRequestNeedsManager(r)) {
    // The stage is published before the record is posted, because the manager may act on it at
    // once and ask WaitsFor from its own thread.
    stage_ = TStage::Wait;
    Publish();
    std::unique_ptr<TZOLCLIManagerQueueRecord> rec;
    switch (r.Letter) {
      case 'C': rec = NewRecord(kMqChannelListClients); break;
      case 'D':
      case 'E':
        rec = NewRecord(r.Letter == 'D' ? kMqChannelMute : kMqChannelBlock);
        rec->Flag = r.Flag ? 1 : 0;
        rec->WText1 = r.Id;
        rec->Param = r.Time;
        break;
      case 'F':
      case 'G':
      case 'H':
        rec = NewRecord(r.Letter == 'F' ? kMqChannelAdmin : r.Letter == 'G' ? kMqChannelRight : kMqChannelRightMark);
        rec->Flag = r.Flag ? 1 : 0;
        rec->WText1 = r.Id;
        break;
      case 'I':
      case 'J':
        rec = NewRecord(kMqChannelNotice);
        rec->WText1 = r.Text;
        break;
      case 'K':
      case 'L':
        rec = NewRecord(r.Letter == 'K' ? kMqChannelConnEnable : kMqChannelTalkEnable);
        rec->Param = r.Mode;
        break;
      case 'S':
        rec = NewRecord(kMqChannelMove);
        rec->WText1 = r.Id;
        rec->WText2 = r.Text;
        rec->Param = r.Time;
        break;
      case 'U':
        rec = NewRecord(kMqChannelSendMessage);
        rec->WText1 = r.Id;
        rec->WText2 = r.Text;
        if (link_.MakeTextMessage) rec->Obj = link_.MakeTextMessage(r.Id, r.Text);
        break;
      case 'e':
        // This letter appears in both switches: ChannelRequestNeedsManager decides whether the
        // manager answers or this thread confirms with "+OK" below.
        rec = NewRecord(kMqChannelRadioControl);
        rec->Param = r.Mode;
        break;
      case 'f': rec = NewRecord(kMqChannelGetNetwork); break;
      default: rec = NewRecord(kMqChannelGetNetworks); break;
    }
    PostToManager(std::move(rec));
    return;
  }

  static constexpr std::string_view kOk = "+OK\r\n";
  switch (r.Letter) {
    case 'B': {
      // Nothing is pending here (requests are read only once answers are out),
      // so the one send takes the whole answer before the connection closes.
      size_t sent = 0;
      // Sent directly and not through Send, because closing drops what is still in Out. The answer
      // goes out before the stop is requested.
      SockSendNB(cmd_.Fd, kOk.data(), kOk.size(), MSG_DONTWAIT, sent);
      cmd_.CloseFlag = true;
      if (link_.RequestStop) link_.RequestStop(kStopCommandText);
      return;
    }
    case 'M':
      // The record is posted before "+OK" is sent, so a post that throws leaves the tool without a
      // false confirmation.
      PostToManager(NewRecord(kMqReopenLog));
      break;
    case 'T':
      PostToManager(NewRecord(kMqChannelDisconnect));
      break;
    case 'W':
      if (link_.Log) link_.Log(r.Text);
      break;
    case 'a': {
      auto rec = NewRecord(kMqChannelCarrier);
      rec->Flag = r.Flag ? 1 : 0;
      PostToManager(std::move(rec));
      break;
    }
    case 'e': {
      auto rec = NewRecord(kMqChannelRadioControl);
      rec->Param = r.Mode;
      PostToManager(std::move(rec));
      break;
    }
    case 'R': {
      const uint32_t up = link_.UptimeSeconds ? link_.UptimeSeconds() : 0;
      // The digit after the plus is the number of lines that follow: one here and for 'X', two for
      // 'Y'.
      std::u16string text = u"+1\r\nClient uptime: ";
      text += FormatDuration(up);
      text += u" / ";
      text += Int64ToStrW(up);
      text += u" seconds\r\n";
      Send(cmd_, EncodeUtf8(text));
      return;
    }
    case 'X':
      Send(cmd_, "+1\r\n" + std::to_string(getpid()) + "\r\n");
      return;
    case 'Y':
      Send(cmd_, "+2\r\n" + std::to_string(getpid()) + "\r\n" + link_.ConfigIdentity + "\r\n");
      return;
    default:
      return;
  }
  Send(cmd_, std::string(kOk));
}

void TZOLCLICommandThread::Send(TConn& conn, std::string bytes) {
  if (conn.Fd < 0 || conn.CloseFlag || bytes.empty()) return;
  if (conn.OutPos < conn.Out.size()) {
    // New bytes are appended behind the waiting ones to keep their order, and only unsent bytes
    // count. On the amplitude port, with its limit of 65536, 65530 unsent bytes and an 8-byte line
    // make 65538 and cut the connection.
    if (conn.Out.size() - conn.OutPos + bytes.size() > conn.OutLimit) {
      conn.CloseFlag = true;
      return;
    }
    conn.Out.append(bytes);
    return;
  }
  size_t sent = 0;
  if (SockSendNB(conn.Fd, bytes.data(), bytes.size(), MSG_DONTWAIT, sent) != 0) {
    conn.CloseFlag = true;
    return;
  }
  if (sent < bytes.size()) {
    if (bytes.size() - sent > conn.OutLimit) {
      conn.CloseFlag = true;
      return;
    }
    // The rest waits where it is: a list answer can be megabytes, and a copy
    // of it would hold the thread while the reader waits for its first line.
    conn.Out = std::move(bytes);
    conn.OutPos = sent;
    lastProgress_ = tick_;
  }
}

void TZOLCLICommandThread::Flush(TConn& conn) {
  while (conn.OutPos < conn.Out.size()) {
    size_t sent = 0;
    if (SockSendNB(conn.Fd, conn.Out.data() + conn.OutPos, conn.Out.size() - conn.OutPos, MSG_DONTWAIT, sent) !=
        0) {
      conn.CloseFlag = true;
      return;
    }
    // Nothing taken and no error means the socket is full; OutPos keeps the place for the next
    // write event.
    if (sent == 0) return;
    conn.OutPos += sent;
    lastProgress_ = tick_;
  }
  std::string().swap(conn.Out);  // a long answer's memory goes back at once
  conn.OutPos = 0;
}

void TZOLCLICommandThread::Close(TConn& conn) noexcept {
  if (conn.Res) {
    try {
      // The waiter lets go of the resource while the descriptor is still open: once closed, its
      // number can be reused for another socket.
      waiter_.Unregister(conn.Res);
    } catch (...) {
    }
    conn.Res = nullptr;
  }
  CloseSocketVar(conn.Fd);
  conn.CloseFlag = false;
  conn.Out.clear();
  conn.OutPos = 0;
  // stage_ is left as it was; the published waiting flag still turns false because it needs an
  // open socket.
  Publish();
}

void TZOLCLICommandThread::CloseFlagged() noexcept {
  if (cmd_.CloseFlag) Close(cmd_);
  if (amp_.CloseFlag) Close(amp_);
}
