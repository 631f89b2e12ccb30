#pragma once
// The lowest layer of the socket classes: the socket address record, building
// one from a host text and a port text, the text forms of addresses, and thin
// wrappers over the POSIX socket calls. Every wrapper returns the call's
// result, or -1 with the reason left in errno; nothing here throws or keeps
// state. Host lookups (getaddrinfo) block the calling thread.
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>

// One IPv4 or IPv6 socket address in the system's own layout; zeroed on
// construction so that unused bytes are always zero.
struct TSockAddr {
  union {
    sockaddr Sa;
    sockaddr_in In4;
    sockaddr_in6 In6;
  };
  TSockAddr() noexcept { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }
  int Family() const noexcept { return Sa.sa_family; }
};
static_assert(sizeof(TSockAddr) == 28, "the address record holds an IPv6 socket address");

// The any-address and the loop-back address of IPv6.
extern const uint8_t kIPv6AnyAddress[16];
extern const uint8_t kIPv6LoopbackAddress[16];

// Length handed to the system: 16 for IPv4, 28 for IPv6, 0 for anything else.
socklen_t SockAddrSize(const TSockAddr& addr) noexcept;

// Thin wrappers; descriptors are always created close-on-exec.
int SockLastError() noexcept;
int SockCreate(int family, int type, int protocol) noexcept;
int SockBind(int fd, const TSockAddr& addr) noexcept;
int SockConnect(int fd, const TSockAddr& addr) noexcept;
int SockListen(int fd, int backlog) noexcept;
int SockAccept(int fd, TSockAddr& addr) noexcept;
ssize_t SockSend(int fd, const void* buf, size_t length, int flags) noexcept;
ssize_t SockRecv(int fd, void* buf, size_t length, int flags) noexcept;
int SockShutdown(int fd, int how) noexcept;
int SockSetOpt(int fd, int level, int option, const void* value, socklen_t length) noexcept;
int SockGetOpt(int fd, int level, int option, void* value, socklen_t& length) noexcept;
int SockIoctl(int fd, unsigned long request, int& argument) noexcept;
int SockSelect(int count, fd_set* readSet, fd_set* writeSet, fd_set* errorSet,
               timeval* time) noexcept;
int SockClose(int fd) noexcept;
// getsockname / getpeername into a zeroed record.
int SockLocalAddr(int fd, TSockAddr& addr) noexcept;
int SockPeerAddr(int fd, TSockAddr& addr) noexcept;

// Fills addr from a host and a port text (8-bit). family 0 tries both families,
// IPv4 first when preferIPv4. Returns 0, -7 (host not found) or 93 (family not
// supported). Host names are looked up with getaddrinfo.
int MakeSockAddr(TSockAddr& addr, const std::string& host, const std::string& port, int family,
                 int protocol, int type, bool preferIPv4);
// The port of a decimal text, else of a service name of the protocol's
// service table; 0 when neither.
uint16_t ResolvePortText(const std::string& port, int family, int protocol, int type);
// Dotted IPv4, an IPv4-mapped IPv6 address as dotted IPv4, other IPv6 in
// upper-case compressed form; empty for any other family.
std::string SockAddrToText(const TSockAddr& addr);
// 0 IPv4, 1 IPv4-mapped IPv6, 3 any other IPv6.
int SockAddrKind(const TSockAddr& addr) noexcept;
// The port in host order.
uint16_t SockAddrPort(const TSockAddr& addr) noexcept;
bool IsIPv6Unspecified(const uint8_t* address16) noexcept;
// Removes leading zeros of each ':'-separated group, keeping one digit.
std::string StripIPv6GroupZeros(const std::string& text);
// 2 for an IPv4 literal, 10 for an IPv6 literal, 0 for a name.
int SockFamilyOfText(const std::string& host);
