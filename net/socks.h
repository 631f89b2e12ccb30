#pragma once
// TSocksBlockSocket: the client side of a SOCKS proxy on top of TBlockSocket:
// SOCKS5 (RFC 1928) with the user name and password method (RFC 1929), and
// SOCKS4 with its 4a extension for host names. These are the building blocks
// of an exchange; TTCPBlockSocket strings them together into a connect.
// Same threading as TBlockSocket; every receive waits at most SocksTimeout.
#include <cstdint>
#include <functional>
#include <string>

#include "net/blocksocket.h"

// SOCKS versions of SocksVersion.
constexpr uint8_t kSocksVersion5 = 0;
constexpr uint8_t kSocksVersion4 = 1;

class TSocksBlockSocket : public TBlockSocket {
 public:
  TSocksBlockSocket() = default;

  // Proxy host; empty means no SOCKS proxy.
  std::u16string SocksHost;
  std::u16string SocksPort = u"1080";
  int32_t SocksTimeout = 60000;
  // Empty means no authentication is offered.
  std::u16string SocksUser;
  std::u16string SocksPassword;
  // Set by a successful negotiation.
  bool UsingSocks = false;
  // The proxy resolves host names (always on: the host goes out as given).
  bool SocksRemoteResolve = true;
  int32_t SocksReplyCode = 0;
  std::u16string SocksReplyHost;
  std::u16string SocksReplyPort;
  std::u16string SocksLocalHost;
  std::u16string SocksLocalPort;
  std::u16string SocksRemoteHost;
  std::u16string SocksRemotePort;
  uint8_t SocksVersion = kSocksVersion5;

  // Method offer (and credentials for SOCKS5); true when the proxy accepted.
  bool SocksNegotiate();
  // Sends the request (command 1 CONNECT, 2 BIND); true when sent without error.
  bool SocksSendRequest(uint8_t command, const std::u16string& host, const std::u16string& port);
  // True when a well-formed reply with the success code of the version arrived.
  bool SocksReadReply();
  // The destination part of a request. Fails (false) with LastError 90 when
  // a host name does not fit its SOCKS5 length byte, -7 when it holds blanks
  // or control bytes.
  bool SocksEncodeAddress(const std::u16string& host, const std::u16string& port,
                          std::string& encoded);
  // Fills SocksReplyHost and SocksReplyPort from a whole reply.
  void SocksDecodeAddress(const std::string& reply);

 protected:
  // The SOCKS5 method offer: 05 01 00, or 05 02 02 00 with a user name.
  std::string SocksMethodOffer() const;
  // The RFC 1929 message; false (LastError 90) when a field exceeds 255 bytes.
  bool SocksCredentials(std::string& message);
  // The whole request for command, host and port.
  bool SocksRequest(uint8_t command, const std::u16string& host, const std::u16string& port,
                    std::string& request);
  // The 8-bit wire form of a host text (international names in ASCII form).
  static std::string SocksHostBytes(const std::u16string& host);
  // False for a host whose bytes could end or extend a proxy request (blanks,
  // control bytes such as CR, LF and NUL); host names may come from a server.
  static bool IsWireSafeHost(const std::string& asciiHost) noexcept;
  // Fails the operation with "Host not found" (-7) when the host is not wire-safe.
  bool CheckWireHost(const std::string& asciiHost);

  // Outcomes of SocksReadReplyTimed.
  static constexpr int kReplyAccepted = 0;
  static constexpr int kReplyReadError = 1;  // LastError holds the reason
  static constexpr int kReplyRefused = 2;    // malformed or refusing reply
  // Reads a reply; timeLeft gives the ms allowed for each read, negative when
  // the time is up (the read then fails with 110).
  int SocksReadReplyTimed(const std::function<int32_t()>& timeLeft);
};
