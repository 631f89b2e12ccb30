#pragma once
// Thin, non-throwing wrappers around the socket system calls, the texts of
// socket errors and host-and-port pairs, and the IPv4 host lookup. No state:
// every function may be called from any thread. The wrappers return 0 or an
// errno value; 104 (ECONNRESET) from SockRecvNB means the peer closed the
// stream, and kSockErrHostNotFound is the socket layer's code for a host
// name that cannot be resolved.
#include <netdb.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

constexpr int kSockErrHostNotFound = -7;
constexpr int kSockErrPeerClosed = 104;

// A resolved host with its names already in their Unicode form.
struct TZXHostEntry {
  std::u16string Name;
  std::vector<std::u16string> Aliases;
  std::vector<std::array<uint8_t, 4>> Addresses;  // IPv4, network byte order
};

// "Socket error: Host not found" for kSockErrHostNotFound, otherwise
// "Socket error (<code>): <detail>".
std::u16string SocketErrorText(int code, std::u16string_view detail);
std::string SocketErrorTextA(int code, std::string_view detail);
// SocketErrorTextA with the system's text for the code as the detail.
std::string SysSocketErrorText(int code);

// One non-blocking receive. 0 with received = 0 when nothing is there yet,
// 0 with the count, kSockErrPeerClosed (received = 0) when the peer closed
// the stream, else the errno (received untouched).
int SockRecvNB(int fd, void* buf, size_t length, int flags, size_t& received) noexcept;
// One send with MSG_NOSIGNAL added. 0 with sent (possibly short, 0 when the
// buffer is full), else the errno with sent = 0.
int SockSendNB(int fd, const void* buf, size_t length, int flags, size_t& sent) noexcept;
// The pending SO_ERROR in `error` and 0, or the errno of the query.
int SockGetError(int fd, int& error) noexcept;
// Sets SO_REUSEADDR, then closes; 0 or the errno of the close.
int CloseSocketFd(int fd) noexcept;
// As CloseSocketFd for a variable that is then set to -1; -1 does nothing.
int CloseSocketVar(int& fd) noexcept;

// IPv4 lookup through getaddrinfo; nullptr when the name is not found.
// Thread-safe.
std::unique_ptr<TZXHostEntry> ResolveHostByName(std::string_view host);
// Copies a C host entry (names through HostToUnicode); nullptr for nullptr.
std::unique_ptr<TZXHostEntry> HostEntryFromHostent(const hostent* entry);

// "[host]:port" when the host contains ':', otherwise "host:port".
std::u16string FormatSockAddrPort(std::u16string_view host, int port);
