/*
 * Builds socket addresses from host and port text, turns them back into text, and wraps the socket
 * calls that use them. MakeSockAddr resolves the port, then tries one or both address families;
 * each try accepts a literal address or falls back to a name lookup. The call wrappers keep the
 * system's convention of -1 with the reason in errno, while MakeSockAddr returns the error code
 * itself. SockAddrSize gives bind and connect the length that fits the stored family.
 */
#include "net/sockaddr.h"

#include <netdb.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/hostname.h"
#include "net/resolver.h"

const uint8_t kIPv6AnyAddress[16] = {};
const uint8_t kIPv6LoopbackAddress[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

namespace {

// Recognises an IPv4 address carried in IPv6 form: ten zero bytes, two of 0xFF, then the four IPv4
// bytes.
bool IsMapped(const uint8_t* a) noexcept {
  for (int i = 0; i < 10; ++i)
    if (a[i] != 0) return false;
  return a[10] == 0xFF && a[11] == 0xFF;
}

std::string Dotted(const uint8_t* a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  return buf;
}

// The IPv6 addresses of a name through the system resolver (hosts file, AAAA).
bool LookupIPv6(const std::string& host, int protocol, int type, uint8_t* out) {
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = type;
  hints.ai_protocol = protocol;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return false;
  bool found = false;
  for (addrinfo* p = list; p != nullptr && !found; p = p->ai_next) {
    if (p->ai_family != AF_INET6 || p->ai_addrlen < sizeof(sockaddr_in6)) continue;
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
    std::memcpy(out, &in6->sin6_addr, 16);
    // An all-zero address does not count as a hit, so the search goes on to the next entry.
    found = !IsIPv6Unspecified(out);
  }
  freeaddrinfo(list);
  return found;
}

int TryIPv4(TSockAddr& addr, const std::string& host) {
  uint8_t a[4] = {0, 0, 0, 0};
  // All zeros means "not found" further down, so the wildcard address must be recognised by its
  // text first. Setting the family is enough, as MakeSockAddr has just reset the rest.
  if (host == "0.0.0.0") {
    addr.In4.sin_family = AF_INET;
    return 0;
  }
  if (AsciiUpperCaseA(host) == "LOCALHOST") {
    a[0] = 127;
    a[3] = 1;
  } else {
    // Text that does not parse, or parses to all zeros, is looked up as a name; only the first
    // address found is used.
    if (!ParseIPv4A(host, a) || (a[0] | a[1] | a[2] | a[3]) == 0) {
      a[0] = a[1] = a[2] = a[3] = 0;
      auto entry = ResolveHostByName(host);
      if (entry && !entry->Addresses.empty()) std::memcpy(a, entry->Addresses[0].data(), 4);
    }
  }
  if ((a[0] | a[1] | a[2] | a[3]) == 0) return -7;
  addr.In4.sin_family = AF_INET;
  std::memcpy(&addr.In4.sin_addr, a, 4);
  return 0;
}

int TryIPv6(TSockAddr& addr, const std::string& host, int protocol, int type) {
  uint8_t a[16] = {};
  if (host == "::0") {
    addr.In6.sin6_family = AF_INET6;
    return 0;
  }
  if (AsciiUpperCaseA(host) == "LOCALHOST") {
    std::memcpy(a, kIPv6LoopbackAddress, 16);
  } else {
    ParseIPv6A(a, host);
    // The parsed bytes, not the parser's result, decide whether a lookup is needed.
    if (IsIPv6Unspecified(a) && !LookupIPv6(host, protocol, type, a)) std::memset(a, 0, 16);
  }
  if (IsIPv6Unspecified(a)) return -7;
  addr.In6.sin6_family = AF_INET6;
  std::memcpy(&addr.In6.sin6_addr, a, 16);
  return 0;
}

int TryFamily(TSockAddr& addr, const std::string& host, int family, int protocol, int type) {
  if (family == AF_INET) return TryIPv4(addr, host);
  if (family == AF_INET6) return TryIPv6(addr, host, protocol, type);
  return EPROTONOSUPPORT;
}

}  // namespace

socklen_t SockAddrSize(const TSockAddr& addr) noexcept {
  switch (addr.Family()) {
    case AF_INET: return sizeof(sockaddr_in);
    case AF_INET6: return sizeof(sockaddr_in6);
    default: return 0;
  }
}

// Read this straight after the failing wrapper, before another call can change errno.
int SockLastError() noexcept { return errno; }

int SockCreate(int family, int type, int protocol) noexcept {
  // Setting close-on-exec in the same call leaves no moment in which a program started by another
  // thread could inherit the socket.
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

int SockBind(int fd, const TSockAddr& addr) noexcept {
  return ::bind(fd, &addr.Sa, SockAddrSize(addr));
}

int SockConnect(int fd, const TSockAddr& addr) noexcept {
  return ::connect(fd, &addr.Sa, SockAddrSize(addr));
}

int SockListen(int fd, int backlog) noexcept { return ::listen(fd, backlog); }

int SockAccept(int fd, TSockAddr& addr) noexcept {
  addr = TSockAddr();
  // The length goes in as the room available for either family and comes back as the size used.
  socklen_t len = sizeof(TSockAddr);
  return ::accept4(fd, &addr.Sa, &len, SOCK_CLOEXEC);
}

ssize_t SockSend(int fd, const void* buf, size_t length, int flags) noexcept {
  // The flags pass unchanged: unlike SockSendNB, this adds no MSG_NOSIGNAL, so a caller that wants
  // no SIGPIPE passes it.
  return ::send(fd, buf, length, flags);
}

ssize_t SockRecv(int fd, void* buf, size_t length, int flags) noexcept {
  return ::recv(fd, buf, length, flags);
}

int SockShutdown(int fd, int how) noexcept { return ::shutdown(fd, how); }

int SockSetOpt(int fd, int level, int option, const void* value, socklen_t length) noexcept {
  return ::setsockopt(fd, level, option, value, length);
}

int SockGetOpt(int fd, int level, int option, void* value, socklen_t& length) noexcept {
  return ::getsockopt(fd, level, option, value, &length);
}

int SockIoctl(int fd, unsigned long request, int& argument) noexcept {
  return ::ioctl(fd, request, &argument);
}

int SockSelect(int count, fd_set* readSet, fd_set* writeSet, fd_set* errorSet,
               timeval* time) noexcept {
  // select overwrites the sets and, on Linux, the time as well, so callers fill them again before
  // each call.
  return ::select(count, readSet, writeSet, errorSet, time);
}

int SockClose(int fd) noexcept { return ::close(fd); }

int SockLocalAddr(int fd, TSockAddr& addr) noexcept {
  addr = TSockAddr();
  socklen_t len = sizeof(TSockAddr);
  return ::getsockname(fd, &addr.Sa, &len);
}

int SockPeerAddr(int fd, TSockAddr& addr) noexcept {
  addr = TSockAddr();
  socklen_t len = sizeof(TSockAddr);
  return ::getpeername(fd, &addr.Sa, &len);
}

int MakeSockAddr(TSockAddr& addr, const std::string& host, const std::string& port, int family,
                 int protocol, int type, bool preferIPv4) {
  addr = TSockAddr();
  const uint16_t portNet = htons(ResolvePortText(port, family, protocol, type));
  // A second value of -1 means no fallback: a caller that names a family gets that family or an
  // error.
  int first = family, second = -1;
  if (family == 0) {
    first = preferIPv4 ? AF_INET : AF_INET6;
    second = preferIPv4 ? AF_INET6 : AF_INET;
  }
  int result = TryFamily(addr, host, first, protocol, type);
  // When both tries fail, the caller sees the second one's error.
  if (result != 0 && second != -1) result = TryFamily(addr, host, second, protocol, type);
  // Both families keep the port at the same offset.
  addr.In4.sin_port = portNet;
  return result;
}

uint16_t ResolvePortText(const std::string& port, int family, int protocol, int type) {
  uint32_t value = 0;
  bool digits = !port.empty();
  for (char c : port) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Stopping here also keeps the value from overflowing on long digit strings. "70000" passes
    // 65535 at its last digit and is then treated as a service name.
    if (value > 0xFFFF) {
      digits = false;
      break;
    }
  }
  if (digits && value != 0) return static_cast<uint16_t>(value);
  if (port.empty()) return 0;
  // Not a number: a service name of the protocol's service table.
  char buf[1024];
  protoent proto{};
  protoent* pp = nullptr;
  if (getprotobynumber_r(protocol, &proto, buf, sizeof buf, &pp) != 0 || pp == nullptr) return 0;
  // Copied because the next lookup reuses buf, where the protocol's name may be stored.
  const std::string protoName = pp->p_name;
  servent serv{};
  servent* sp = nullptr;
  if (getservbyname_r(port.c_str(), protoName.c_str(), &serv, buf, sizeof buf, &sp) != 0 ||
      sp == nullptr)
    return 0;
  // The table holds network order; the result is in host order, and MakeSockAddr converts it back.
  return ntohs(static_cast<uint16_t>(sp->s_port));
}

std::string SockAddrToText(const TSockAddr& addr) {
  if (addr.Family() == AF_INET)
    return Dotted(reinterpret_cast<const uint8_t*>(&addr.In4.sin_addr));
  if (addr.Family() != AF_INET6) return std::string();
  const auto* a = reinterpret_cast<const uint8_t*>(&addr.In6.sin6_addr);
  if (IsMapped(a)) return Dotted(a + 12);
  uint16_t g[8];
  // Groups are stored high byte first: 0x20 and 0x01 give 0x2001.
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  // The longest run of zero groups (the first of equal runs) becomes "::".
  int bestStart = -1, bestLen = 0;
  // For 2001:DB8:0:0:1:0:0:1 the runs start at groups 2 and 5, both two long. The strict
  // comparison keeps the first, giving "2001:DB8::1:0:0:1".
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own increment supplies the last step: from group 2 with a run of two, i becomes
      // 3 here and 4 next.
      i += bestLen - 1;
      continue;
    }
    // The "::" already separates the group that follows it.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%X", g[i]);
    out += buf;
  }
  return StripIPv6GroupZeros(out);
}

// Returns 0 for anything but IPv6, 1 for an IPv4 address in IPv6 form and 3 for other IPv6
// addresses.
int SockAddrKind(const TSockAddr& addr) noexcept {
  if (addr.Family() != AF_INET6) return 0;
  return IsMapped(reinterpret_cast<const uint8_t*>(&addr.In6.sin6_addr)) ? 1 : 3;
}

uint16_t SockAddrPort(const TSockAddr& addr) noexcept { return ntohs(addr.In4.sin_port); }

bool IsIPv6Unspecified(const uint8_t* address16) noexcept {
  for (int i = 0; i < 16; ++i)
    if (address16[i] != 0) return false;
  return true;
}

std::string StripIPv6GroupZeros(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  // Each pass handles one group up to the next colon, keeping at least its last character:
  // "2001:0DB8::0000" becomes "2001:DB8::0". The empty group inside "::" adds nothing but its
  // colon. After the final group i is one past the size, which ends the loop.
  while (i <= text.size()) {
    size_t end = text.find(':', i);
    if (end == std::string::npos) end = text.size();
    size_t start = i;
    while (start + 1 < end && text[start] == '0') ++start;
    out.append(text, start, end - start);
    if (end < text.size()) out += ':';
    i = end + 1;
  }
  return out;
}

// 0 means the text is no literal address; passed to MakeSockAddr as the family, it makes both
// families be tried.
int SockFamilyOfText(const std::string& host) {
  if (IsIPv4TextA(host)) return AF_INET;
  if (IsIPv6TextA(host)) return AF_INET6;
  return 0;
}
