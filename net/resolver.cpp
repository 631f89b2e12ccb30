/*
 * Turns raw socket calls into functions that hand back an error number directly, so callers need
 * not read errno themselves. Receiving and sending treat a would-block condition as success with a
 * count of zero, which leaves the caller to wait and try again. The host lookups copy the C
 * library's structures into an owned TZXHostEntry, so nothing in the result points into library
 * memory.
 */
#include "net/resolver.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fileops.h"
#include "base/hostname.h"
#include "base/numbers.h"

std::u16string SocketErrorText(int code, std::u16string_view detail) {
  if (code == kSockErrHostNotFound) return u"Socket error: Host not found";
  std::u16string r = u"Socket error (" + IntToStrW(code) + u"): ";
  r += detail;
  return r;
}

std::string SocketErrorTextA(int code, std::string_view detail) {
  if (code == kSockErrHostNotFound) return "Socket error: Host not found";
  std::string r = "Socket error (" + std::to_string(code) + "): ";
  r += detail;
  return r;
}

std::string SysSocketErrorText(int code) { return SocketErrorTextA(code, SysErrorTextA(code)); }

int SockRecvNB(int fd, void* buf, size_t length, int flags, size_t& received) noexcept {
  const ssize_t n = recv(fd, buf, length, flags);
  if (n < 0) {
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS) {
      received = 0;
      return 0;
    }
    return e;
  }
  received = static_cast<size_t>(n);
  // A zero-length read request returning 0 says nothing about the peer.
  if (n == 0 && length > 0) return kSockErrPeerClosed;
  return 0;
}

int SockSendNB(int fd, const void* buf, size_t length, int flags, size_t& sent) noexcept {
  const ssize_t n = send(fd, buf, length, flags | MSG_NOSIGNAL);
  if (n < 0) {
    const int e = errno;
    sent = 0;
    return (e == EAGAIN || e == EWOULDBLOCK) ? 0 : e;
  }
  sent = static_cast<size_t>(n);
  return 0;
}

int SockGetError(int fd, int& error) noexcept {
  int value = 0;
  socklen_t len = sizeof value;
  // Reading SO_ERROR also clears it, so the caller has to act on the value it gets from this call.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &len) != 0) return errno;
  error = value;
  return 0;
}

int CloseSocketFd(int fd) noexcept {
  const int one = 1;
  // The result is ignored; only the close decides what is returned.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  return close(fd) == 0 ? 0 : errno;
}

int CloseSocketVar(int& fd) noexcept {
  if (fd == -1) return 0;
  const int rc = CloseSocketFd(fd);
  // Reset even when the close reports an error: the number may soon belong to another descriptor,
  // and a second close would hit that one.
  fd = -1;
  return rc;
}

std::unique_ptr<TZXHostEntry> ResolveHostByName(std::string_view host) {
  // getaddrinfo needs a terminated string, which a string_view does not promise.
  const std::string name(host);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a fixed socket type the list would repeat each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* list = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) {
    if (list) freeaddrinfo(list);
    return nullptr;
  }
  auto entry = std::make_unique<TZXHostEntry>();
  // The conversions and the vector may throw, and the list is C memory that no destructor frees.
  try {
    entry->Name = HostToUnicode(list->ai_canonname ? list->ai_canonname : name.c_str());
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
      if (a->ai_family != AF_INET || a->ai_addr == nullptr) continue;
      std::array<uint8_t, 4> bytes;
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, 4);
      bool seen = false;
      // Repeated addresses are dropped while the resolver's order is kept, so the first entry
      // stays its first choice.
      for (const auto& b : entry->Addresses) seen = seen || b == bytes;
      if (!seen) entry->Addresses.push_back(bytes);
    }
  } catch (...) {
    freeaddrinfo(list);
    throw;
  }
  freeaddrinfo(list);
  return entry;
}

std::unique_ptr<TZXHostEntry> HostEntryFromHostent(const hostent* entry) {
  if (entry == nullptr) return nullptr;
  auto r = std::make_unique<TZXHostEntry>();
  r->Name = HostToUnicode(entry->h_name ? entry->h_name : "");
  if (entry->h_aliases)
    for (char** a = entry->h_aliases; *a != nullptr; ++a) r->Aliases.push_back(HostToUnicode(*a));
  if (entry->h_addr_list)
    for (char** a = entry->h_addr_list; *a != nullptr; ++a) {
      std::array<uint8_t, 4> bytes;
      std::memcpy(bytes.data(), *a, 4);
      r->Addresses.push_back(bytes);
    }
  return r;
}

std::u16string FormatSockAddrPort(std::u16string_view host, int port) {
  std::u16string r;
  // The brackets keep the port apart from the address's own colons: "::1" with 443 gives
  // "[::1]:443", "localhost" gives "localhost:443".
  const bool v6 = host.find(u':') != std::u16string_view::npos;
  if (v6) r += u'[';
  r += host;
  r += v6 ? u"]:" : u":";
  r += IntToStrW(port);
  return r;
}
