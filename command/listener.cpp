/*
 * Opens TCP listening sockets and passes each accepted connection, as a descriptor with the
 * addresses of both ends, to the handler of its binding. TListeningSockets can open loopback
 * sockets ahead of the thread, and AdoptListening moves the matching ones into the bindings. The
 * thread sleeps until StartListening, then OpenBindings binds and registers the sockets,
 * AcceptLoop serves them and CloseAll takes them down. enabled_ holds what is wanted, listening_
 * what has been reached, and restart_ marks a failure after which the thread opens everything
 * again.
 */
#include "command/listener.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/charset.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/utf8.h"
#include "command/peerowner.h"
#include "net/resolver.h"
#include "net/sockaddr.h"
#include "net/tcpsocket.h"

namespace {

std::u16string ErrnoText(int code) { return SysToWide(SysSocketErrorText(code)); }

// Throws "<step>: <socket error text>" when the socket's last operation failed.
void Check(const TTCPBlockSocket& s, const char* step) {
  if (s.LastError != 0) throw Exception(std::string(step) + ": " + SysSocketErrorText(s.LastError));
}

// A socket bound to address and port and listening, set up as every
// binding of the listener is; throws "<step>: <socket error text>".
std::unique_ptr<TTCPBlockSocket> OpenListening(const std::u16string& address, const std::u16string& port,
                                               bool ipv6Only, int32_t backlog) {
  auto s = std::make_unique<TTCPBlockSocket>();
  // Errors are left in LastError for Check, which puts the name of the step in front of the error
  // text.
  s->RaiseOnError = false;
  // The system takes this option only before the socket is bound.
  if (ipv6Only) s->SetIPv6Only(true);
  // AcceptAll accepts until nothing is waiting; on a blocking socket the last accept would hold
  // the thread.
  s->SetNonBlocking(true);
  Check(*s, "Setting nonblocking mode");
  s->SetReuseAddr(true);
  Check(*s, "Reuse");
  s->Bind(address, port);
  Check(*s, "Bind");
  s->SetLinger(false, 0);
  Check(*s, "Linger");
  s->SetReuseAddr(true);
  Check(*s, "Reuse");
  // SockListen works on the bare descriptor, so its result passes through CheckResult for Check to
  // find it.
  s->CheckResult(SockListen(s->Descriptor, backlog));
  Check(*s, "Listen");
  return s;
}

// The loopback bindings of AddLocalhost's mode: address and IPv6 flag.
std::vector<std::pair<std::u16string, bool>> LocalhostAddresses(uint8_t mode) {
  std::vector<std::pair<std::u16string, bool>> all;
  // Mode 0 gives both addresses with IPv6 first, 1 gives IPv4 only and 2 gives IPv6 only.
  if (mode == 0 || mode == 2) all.emplace_back(u"::1", true);
  if (mode == 0 || mode == 1) all.emplace_back(u"127.0.0.1", false);
  return all;
}

}  // namespace

TListeningSockets::TListeningSockets() = default;

TListeningSockets::~TListeningSockets() { Close(); }

// One opened address is enough for success, and the failure of the other is then not reported. The
// text comes back only when none could be opened.
std::u16string TListeningSockets::OpenLocalhost(const std::u16string& port, uint8_t mode) {
  std::u16string failures;
  bool opened = false;
  for (const auto& [address, ipv6] : LocalhostAddresses(mode)) {
    try {
      // The backlog is the listener's to set when it takes the socket over.
      kept_.push_back({address, port, OpenListening(address, port, ipv6, 1)});
      opened = true;
    } catch (const std::exception& e) {
      if (!failures.empty()) failures += u"; ";
      // IPv6 addresses are bracketed to keep their colons apart from the port, as in "[::1]:4000:
      // Bind: " and the error text.
      failures += (ipv6 ? u"[" + address + u"]" : address) + u":" + port + u": " + Utf8ToWide(e.what());
      int32_t number = 0;
      uid_t uid = 0;
      // The range is checked before the cast to 16 bits, where 65537 would turn into port 1 and
      // name the wrong owner.
      if (TryStrToInt32W(port, number) && number > 0 && number <= 65535 &&
          FindPortListenerOwner(EncodeUtf8(address), static_cast<uint16_t>(number), uid))
        failures += u" (held by a process of " + AccountText(uid) + u")";
    }
  }
  return opened ? std::u16string() : failures;
}

// Address and port are compared as text, so both must be spelled as they were when opened.
// Ownership passes to the caller, and null means that no such socket is kept.
std::unique_ptr<TTCPBlockSocket> TListeningSockets::Take(const std::u16string& address,
                                                         const std::u16string& port) {
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->Address != address || it->Port != port) continue;
    std::unique_ptr<TTCPBlockSocket> s = std::move(it->Socket);
    kept_.erase(it);
    return s;
  }
  return nullptr;
}

std::vector<int> TListeningSockets::Descriptors() const {
  std::vector<int> fds;
  // The descriptors are only lent; the sockets behind them still belong to this object.
  for (const TKept& k : kept_) fds.push_back(k.Socket->Descriptor);
  return fds;
}

void TListeningSockets::Close() noexcept { kept_.clear(); }

std::u16string CommandPortUnboundText(int32_t port) {
  return u"Command channel: command port " + Utf8ToWide(std::to_string(port)) +
         u" cannot be opened on any of its addresses";
}

TSynapseBinding::~TSynapseBinding() {
  if (Socket) Socket->AbortSocket();
  // Still set when a socket was adopted but the binding was never opened.
  if (Adopted) Adopted->AbortSocket();
}

TSynapseListenerThread::TSynapseListenerThread(uint32_t logMask)
    : TWorkerThread("listener"), logMask_(logMask) {}

TSynapseListenerThread::~TSynapseListenerThread() {
  // The thread has to be finished before CloseAll runs here, because open_ is used without a lock.
  Terminate();
  WaitFor();
  CloseAll();
}

void TSynapseListenerThread::AddBinding(const std::u16string& name, const std::u16string& address,
                                        const std::u16string& port, bool ipv6, bool ipv6Only,
                                        TSynapseAcceptHandler handler) {
  // OpenBindings collects the bindings once per opening, so one added while listening would get no
  // socket.
  if (Listening()) throw Exception("Already listening");
  auto b = std::make_unique<TSynapseBinding>();
  b->Name = name;
  b->Address = address;
  b->Port = port;
  b->IPv6 = ipv6;
  b->IPv6Only = ipv6Only;
  b->OnAccept = std::move(handler);
  std::lock_guard<std::mutex> lock(bindingsLock_);
  bindings_.push_back(std::move(b));
}

void TSynapseListenerThread::AddLocalhost(const std::u16string& name, const std::u16string& port, uint8_t mode,
                                          TSynapseAcceptHandler handler) {
  // Uses the same address list as TListeningSockets::OpenLocalhost, which is what lets
  // AdoptListening find its sockets by address and port.
  for (const auto& [address, ipv6] : LocalhostAddresses(mode)) AddBinding(name, address, port, ipv6, ipv6, handler);
}

void TSynapseListenerThread::AdoptListening(TListeningSockets& sockets) {
  std::lock_guard<std::mutex> lock(bindingsLock_);
  // A binding without a match keeps a null Adopted, and OpenBindings then opens a socket for it.
  for (auto& b : bindings_)
    if (!b->Adopted) b->Adopted = sockets.Take(b->Address, b->Port);
}

void TSynapseListenerThread::StartListening() {
  // The flag is set before the signal, so the woken thread finds it.
  enabled_.store(true, std::memory_order_release);
  waiter_.Signal();
}

void TSynapseListenerThread::StopListening() {
  // restart_ is cleared first. If enabled_ fell while a restart was still marked, the thread could
  // leave AcceptLoop and switch listening on again.
  restart_.store(false, std::memory_order_release);
  enabled_.store(false, std::memory_order_release);
  waiter_.Signal();
}

uint16_t TSynapseListenerThread::BoundPort(size_t index) const {
  std::lock_guard<std::mutex> lock(bindingsLock_);
  // Gives 0 for an index out of range and for a binding that is not open.
  return index < bindings_.size() ? bindings_[index]->BoundPort.load() : 0;
}

void TSynapseListenerThread::ListenerError(const std::u16string& text) {
  if (OnListenerError) OnListenerError(text);
}

void TSynapseListenerThread::Execute() {
  waiter_.Sleep(kWaitInfinite);
  while (!Terminated()) {
    try {
      if (Listening()) {
        AcceptLoop();
        CloseAll();
        // The exchange consumes the mark, so one failure causes one reopening. OnListenerStopped
        // is called only when no restart follows.
        if (restart_.exchange(false)) {
          if (!Terminated()) waiter_.Sleep(RestartPauseMs);
          enabled_.store(true);
        } else if (OnListenerStopped) {
          OnListenerStopped();
        }
      } else if (enabled_.load()) {
        OpenBindings();
      } else {
        waiter_.Sleep(kWaitInfinite);
      }
    } catch (const std::exception& e) {
      ListenerError(Utf8ToWide(e.what()));
      // If this happens while listening, the next pass finds enabled_ false, AcceptLoop returns at
      // once, and the sockets are closed and opened again after the pause.
      enabled_.store(false);
      restart_.store(true);
    }
  }
  CloseAll();
  if (OnListenerEnd) OnListenerEnd();
}

void TSynapseListenerThread::OpenBindings() {
  std::vector<TSynapseBinding*> all;
  {
    std::lock_guard<std::mutex> lock(bindingsLock_);
    // The lock covers only this copy, so a callback below can call BoundPort without a deadlock.
    // The pointers stay valid when bindings_ grows, since it holds each binding by unique_ptr.
    for (auto& b : bindings_) all.push_back(b.get());
  }
  for (TSynapseBinding* b : all) {
    try {
      // The move empties Adopted, so an adopted socket serves one opening and a restart binds a
      // fresh one.
      std::unique_ptr<TTCPBlockSocket> s = std::move(b->Adopted);
      if (s) {
        // Listening again sets this listener's backlog on the socket.
        s->CheckResult(SockListen(s->Descriptor, backlog_));
        Check(*s, "Listen");
      } else {
        s = OpenListening(b->Address, b->Port, b->IPv6 && b->IPv6Only, backlog_);
      }
      TSockAddr local;
      // Asks the socket itself, because for port 0 the system picks the number.
      if (SockLocalAddr(s->Descriptor, local) == 0) b->BoundPort.store(SockAddrPort(local));
      b->Socket = std::move(s);
      open_.push_back(b);
      if (ReportsOpenClose() && OnStartListening) OnStartListening(*b);
    } catch (const std::exception& e) {
      // A failed binding is reported and the others are still tried.
      if (OnBindingError) OnBindingError(*b, e);
    }
  }
  const bool atStart = !openedBefore_;
  openedBefore_ = true;
  if (OnNothingBound) {
    std::vector<std::u16string> names;
    // Bindings can share a name, as the two of AddLocalhost do. Each name is handled once and
    // reported only if none of its bindings opened.
    for (const TSynapseBinding* b : all)
      if (std::find(names.begin(), names.end(), b->Name) == names.end()) names.push_back(b->Name);
    for (const std::u16string& name : names) {
      const bool bound =
          std::any_of(open_.begin(), open_.end(), [&](const TSynapseBinding* b) { return b->Name == name; });
      if (!bound) OnNothingBound(name, atStart);
    }
  }
  if (open_.empty()) {
    // Without this, Execute would call OpenBindings again at once in an endless loop; now it
    // sleeps until signalled.
    enabled_.store(false);
    return;
  }
  for (TSynapseBinding* b : open_) {
    b->Res = waiter_.Register(b, b->Socket->Descriptor);
    waiter_.SetEvents(b->Res, kWaitRead);
  }
  // Set after all sockets are registered, so the state shows only a listener that can receive
  // events.
  listening_.store(true, std::memory_order_release);
  if (OnListenerStarted) OnListenerStarted();
}

void TSynapseListenerThread::OnEvent(TWaiter2EventInfo* info) {
  // Only marks the binding that was given as owner to Register; the accepting is left to
  // AcceptLoop once Wait has returned.
  static_cast<TSynapseBinding*>(info->Resource->Owner)->Ready = true;
}

void TSynapseListenerThread::AcceptLoop() {
  while (enabled_.load() && !Terminated()) {
    TWaiter2WaitParams p;
    p.OnEvent = &TSynapseListenerThread::OnEvent;
    p.Data = this;
    p.TimeoutMs = kWaitMaxTimeoutMs;
    const uint8_t r = waiter_.Wait(p);
    if (r == kWaitError) {
      enabled_.store(false);
      restart_.store(true);
      return;
    }
    // Any other outcome, such as a time-out, just leads back to the test of enabled_ and
    // Terminated.
    if (r != kWaitEvents) continue;
    for (TSynapseBinding* b : open_) {
      if (!b->Ready) continue;
      b->Ready = false;
      AcceptAll(*b);
      // A handler may have stopped the listener, or accept may have failed, so the remaining
      // bindings are left alone.
      if (!enabled_.load()) return;
    }
  }
}

void TSynapseListenerThread::AcceptAll(TSynapseBinding& b) {
  for (;;) {
    TSockAddr from;
    int fd = SockAccept(b.Socket->Descriptor, from);
    if (fd < 0) {
      // errno is copied at once, since later calls can overwrite it.
      const int e = errno;
      if (e == 0 || e == EAGAIN || e == EWOULDBLOCK) return;
      if (e == EINTR) continue;
      // Only that one connection is lost; the listening socket still works, so the loop goes on.
      if (e == ECONNABORTED) {
        ListenerError(u"accept: got already closed connection: " + ErrnoText(e));
        continue;
      }
      ListenerError(u"accept: " + ErrnoText(e));
      // Retrying at once could repeat the same error without end, so the listener is closed and
      // reopened after the pause in Execute.
      enabled_.store(false);
      restart_.store(true);
      return;
    }
    TSockAddr peer;
    if (SockPeerAddr(fd, peer) != 0) {
      const int e = errno;
      CloseSocketVar(fd);
      ListenerError(u"getpeername: " + ErrnoText(e));
      continue;
    }
    const std::string peerText = SockAddrToText(peer);
    const uint16_t peerPort = SockAddrPort(peer);
    if (peerPort == 0 || peerText.empty()) {
      CloseSocketVar(fd);
      if (OnBadPeerAddress) OnBadPeerAddress();
      continue;
    }
    TSockAddr local;
    if (SockLocalAddr(fd, local) != 0) {
      const int e = errno;
      CloseSocketVar(fd);
      ListenerError(u"getsockname: " + ErrnoText(e));
      continue;
    }
    if (!b.OnAccept) {
      CloseSocketVar(fd);
      continue;
    }
    // From here on the descriptor is the handler's to close; the earlier exits close it
    // themselves.
    b.OnAccept(fd, Utf8ToWide(peerText), peerPort, Utf8ToWide(SockAddrToText(local)), SockAddrPort(local),
               SockAddrKind(peer), b.Name);
  }
}

void TSynapseListenerThread::CloseAll() noexcept {
  while (!open_.empty()) {
    TSynapseBinding* b = open_.front();
    open_.erase(open_.begin());
    if (b->Res) {
      try {
        // Comes before the socket is closed, because the system may give the freed descriptor
        // number to another file. Exceptions are swallowed so that the remaining bindings are
        // closed too.
        waiter_.Unregister(b->Res);
      } catch (...) {
      }
      b->Res = nullptr;
    }
    if (b->Socket) {
      b->Socket->AbortSocket();
      b->Socket.reset();
    }
    b->BoundPort.store(0);
    if (ReportsOpenClose() && OnStopListening) {
      try {
        OnStopListening(*b);
      } catch (...) {
      }
    }
  }
  // Cleared last, so AddBinding keeps refusing until the sockets are down.
  listening_.store(false, std::memory_order_release);
}
