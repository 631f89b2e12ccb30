#include "command/listener.h"

#include <cerrno>

#include "base/charset.h"
#include "base/error.h"
#include "base/utf8.h"
#include "net/resolver.h"
#include "net/sockaddr.h"
#include "net/tcpsocket.h"

namespace {

std::u16string ErrnoText(int code) { return SysToWide(SysSocketErrorText(code)); }

// Throws "<step>: <socket error text>" when the socket's last operation failed.
void Check(const TTCPBlockSocket& s, const char* step) {
  if (s.LastError != 0) throw Exception(std::string(step) + ": " + SysSocketErrorText(s.LastError));
}

}  // namespace

TSynapseBinding::~TSynapseBinding() {
  if (Socket) Socket->AbortSocket();
}

TSynapseListenerThread::TSynapseListenerThread(uint32_t logMask)
    : TWorkerThread("listener"), logMask_(logMask) {}

TSynapseListenerThread::~TSynapseListenerThread() {
  Terminate();
  WaitFor();
  CloseAll();
}

void TSynapseListenerThread::AddBinding(const std::u16string& name, const std::u16string& address,
                                        const std::u16string& port, bool ipv6, bool ipv6Only,
                                        TSynapseAcceptHandler handler) {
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
  if (mode == 0 || mode == 2) AddBinding(name, u"::1", port, true, true, handler);
  if (mode == 0 || mode == 1) AddBinding(name, u"127.0.0.1", port, false, false, handler);
}

void TSynapseListenerThread::StartListening() {
  enabled_.store(true, std::memory_order_release);
  waiter_.Signal();
}

void TSynapseListenerThread::StopListening() {
  restart_.store(false, std::memory_order_release);
  enabled_.store(false, std::memory_order_release);
  waiter_.Signal();
}

uint16_t TSynapseListenerThread::BoundPort(size_t index) const {
  std::lock_guard<std::mutex> lock(bindingsLock_);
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
    for (auto& b : bindings_) all.push_back(b.get());
  }
  for (TSynapseBinding* b : all) {
    try {
      auto s = std::make_unique<TTCPBlockSocket>();
      s->RaiseOnError = false;
      if (b->IPv6 && b->IPv6Only) s->SetIPv6Only(true);
      s->SetNonBlocking(true);
      Check(*s, "Setting nonblocking mode");
      s->SetReuseAddr(true);
      Check(*s, "Reuse");
      s->Bind(b->Address, b->Port);
      Check(*s, "Bind");
      s->SetLinger(false, 0);
      Check(*s, "Linger");
      s->SetReuseAddr(true);
      Check(*s, "Reuse");
      s->CheckResult(SockListen(s->Descriptor, backlog_));
      Check(*s, "Listen");
      TSockAddr local;
      if (SockLocalAddr(s->Descriptor, local) == 0) b->BoundPort.store(SockAddrPort(local));
      b->Socket = std::move(s);
      open_.push_back(b);
      if (ReportsOpenClose() && OnStartListening) OnStartListening(*b);
    } catch (const std::exception& e) {
      if (OnBindingError) OnBindingError(*b, e);
    }
  }
  if (open_.empty()) {
    enabled_.store(false);
    return;
  }
  for (TSynapseBinding* b : open_) {
    b->Res = waiter_.Register(b, b->Socket->Descriptor);
    waiter_.SetEvents(b->Res, kWaitRead);
  }
  listening_.store(true, std::memory_order_release);
  if (OnListenerStarted) OnListenerStarted();
}

void TSynapseListenerThread::OnEvent(TWaiter2EventInfo* info) {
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
    if (r != kWaitEvents) continue;
    for (TSynapseBinding* b : open_) {
      if (!b->Ready) continue;
      b->Ready = false;
      AcceptAll(*b);
      if (!enabled_.load()) return;
    }
  }
}

void TSynapseListenerThread::AcceptAll(TSynapseBinding& b) {
  for (;;) {
    TSockAddr from;
    int fd = SockAccept(b.Socket->Descriptor, from);
    if (fd < 0) {
      const int e = errno;
      if (e == 0 || e == EAGAIN || e == EWOULDBLOCK) return;
      if (e == EINTR) continue;
      if (e == ECONNABORTED) {
        ListenerError(u"accept: got already closed connection: " + ErrnoText(e));
        continue;
      }
      ListenerError(u"accept: " + ErrnoText(e));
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
  listening_.store(false, std::memory_order_release);
}
