/*
 * Builds and parses the byte messages of the SOCKS4, SOCKS4a and SOCKS5 handshakes and exchanges
 * them over the already connected base socket. The caller negotiates first, then sends a request,
 * then reads the reply; SOCKS4 has no negotiation, so for it that step merely sets UsingSocks. The
 * message builders send nothing themselves, which lets the blocking calls here and the
 * asynchronous connect of TTCPBlockSocket share them. SocksVersion selects the layout at each
 * stage and must therefore stay unchanged throughout an exchange. A refusal by the proxy gives a
 * failed result without setting LastError, so callers must test the result as well.
 */
#include "net/socks.h"

#include <cerrno>
#include <cstdio>

#include "base/charset.h"
#include "base/hostname.h"
#include "base/numbers.h"
#include "net/tick.h"

namespace {

// Lengths travel in a single byte, so 255 is the longest field that can be announced.
constexpr size_t kMaxFieldBytes = 255;

// The caller must make sure that four bytes exist from at onwards. The unsigned casts keep high
// bytes positive: C0 prints as 192, not -64.
std::string DottedA(const std::string& s, size_t at) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", static_cast<uint8_t>(s[at]),
                static_cast<uint8_t>(s[at + 1]), static_cast<uint8_t>(s[at + 2]),
                static_cast<uint8_t>(s[at + 3]));
  return buf;
}

}  // namespace

std::string TSocksBlockSocket::SocksHostBytes(const std::u16string& host) {
  return HostToAscii(host);
}

bool TSocksBlockSocket::IsWireSafeHost(const std::string& asciiHost) noexcept {
  for (const char c : asciiHost) {
    // Without the unsigned cast a byte such as E9 could compare as negative and be rejected like a
    // control byte. An empty host passes.
    const auto b = static_cast<uint8_t>(c);
    if (b <= 0x20 || b == 0x7F) return false;
  }
  return true;
}

bool TSocksBlockSocket::CheckWireHost(const std::string& asciiHost) {
  if (IsWireSafeHost(asciiHost)) return true;
  LastError = kSockErrHostNotFound;
  ReportError();
  return false;
}

std::string TSocksBlockSocket::SocksMethodOffer() const {
  // The explicit lengths keep the NUL bytes, at which a plain C string would end. With a user name
  // both method 2 (password) and method 0 (none) are offered, so the proxy may still skip
  // authentication.
  return SocksUser.empty() ? std::string("\x05\x01\x00", 3) : std::string("\x05\x02\x02\x00", 4);
}

bool TSocksBlockSocket::SocksCredentials(std::string& message) {
  const std::string user = WideToSys(SocksUser);
  const std::string password = WideToSys(SocksPassword);
  // The limit applies to the converted bytes, whose number can differ from the count of UTF-16
  // units.
  if (user.size() > kMaxFieldBytes || password.size() > kMaxFieldBytes) {
    // The length bytes cannot carry it; wrapping them would send garbage.
    LastError = EMSGSIZE;
    ReportError();
    return false;
  }
  // Layout: version 1, then each field behind its length. User "bob" with password "xy" gives 01
  // 03 62 6F 62 02 78 79.
  message.assign(1, '\x01');
  message += static_cast<char>(user.size());
  message += user;
  message += static_cast<char>(password.size());
  message += password;
  return true;
}

bool TSocksBlockSocket::SocksNegotiate() {
  // Cleared first, so that a failed attempt cannot leave the flag of an earlier success standing.
  UsingSocks = false;
  if (SocksVersion == kSocksVersion4) {
    UsingSocks = true;
    return true;
  }
  SendString(SocksMethodOffer());
  if (LastError != 0) return false;
  // Both answers of the negotiation share one deadline.
  const uint32_t start = GetTickMs();
  auto left = [&]() -> int32_t {
    const int64_t ms = TickRemaining(start, GetTickMs(), SocksTimeout);
    return ms > 0 ? static_cast<int32_t>(ms) : 0;
  };
  std::string answer = RecvBufferStr(2, left());
  if (answer.size() < 2 || answer[0] != 5) return false;
  // Method 2 counts only if it was offered. Without a user name it falls into the next branch and
  // fails there, as does FF, the answer for no acceptable method.
  if (answer[1] == 2 && !SocksUser.empty()) {
    std::string credentials;
    if (!SocksCredentials(credentials)) return false;
    SendString(credentials);
    if (LastError != 0) return false;
    answer = RecvBufferStr(2, left());
    if (answer.size() < 2 || answer[1] != 0) return false;
  } else if (answer[1] != 0) {
    return false;
  }
  UsingSocks = true;
  return true;
}

bool TSocksBlockSocket::SocksEncodeAddress(const std::u16string& host, const std::u16string& port,
                                           std::string& encoded) {
  const std::string h = SocksHostBytes(host);
  if (!CheckWireHost(h)) return false;
  const std::string portBytes = PackWord16BE(ResolvePort(port));
  encoded.clear();
  if (SocksVersion == kSocksVersion5) {
    if (IsIPv4TextA(h)) {
      uint8_t a[4] = {};
      ParseIPv4A(h, a);
      encoded += '\x01';
      encoded.append(reinterpret_cast<const char*>(a), 4);
    } else if (IsIPv6TextA(h)) {
      uint8_t a[16] = {};
      ParseIPv6A(a, h);
      encoded += '\x04';
      encoded.append(reinterpret_cast<const char*>(a), 16);
    } else {
      if (h.size() > kMaxFieldBytes) {
        LastError = EMSGSIZE;
        ReportError();
        return false;
      }
      encoded += '\x03';
      encoded += static_cast<char>(h.size());
      encoded += h;
    }
    encoded += portBytes;
    return true;
  }
  // SOCKS4 puts the port before the address. The NUL after the user is needed even when the user
  // is empty, because it marks the end of that field.
  encoded = portBytes;
  const std::string user = WideToSys(SocksUser);
  if (IsIPv4TextA(h)) {
    uint8_t a[4] = {};
    ParseIPv4A(h, a);
    encoded.append(reinterpret_cast<const char*>(a), 4);
    encoded += user;
    encoded += '\0';
  } else {
    // SOCKS4a: an invalid address 0.0.0.x tells the proxy a name follows.
    encoded += IPv4TextToBytesA("0.0.0.1");
    // The name follows the user's NUL. An IPv6 literal also takes this path, since the SOCKS4
    // address field holds only four bytes.
    encoded += user;
    encoded += '\0';
    encoded += h;
    encoded += '\0';
  }
  return true;
}

bool TSocksBlockSocket::SocksRequest(uint8_t command, const std::u16string& host,
                                     const std::u16string& port, std::string& request) {
  std::string address;
  if (!SocksEncodeAddress(host, port, address)) return false;
  if (SocksVersion == kSocksVersion5) {
    request = std::string("\x05", 1);
    request += static_cast<char>(command);
    request += '\0';
  } else {
    request = std::string("\x04", 1);
    request += static_cast<char>(command);
  }
  request += address;
  return true;
}

bool TSocksBlockSocket::SocksSendRequest(uint8_t command, const std::u16string& host,
                                         const std::u16string& port) {
  std::string request;
  if (!SocksRequest(command, host, port, request)) return false;
  SendString(request);
  return LastError == 0;
}

int TSocksBlockSocket::SocksReadReplyTimed(const std::function<int32_t()>& timeLeft) {
  // Results of an earlier reply are wiped before the first read; -1 matches neither version's
  // success code.
  SocksReplyHost.clear();
  SocksReplyPort.clear();
  SocksReplyCode = -1;
  // Each read gets the time the caller still allows; none left is a time-out.
  auto read = [&](int length, std::string& into) {
    const int32_t ms = timeLeft();
    if (ms < 0) {
      LastError = ETIMEDOUT;
      ReportError();
      return false;
    }
    std::string part = RecvBufferStr(length, ms);
    if (LastError != 0) return false;
    into += part;
    return true;
  };
  std::string reply;
  if (SocksVersion == kSocksVersion4) {
    if (!read(8, reply)) return kReplyReadError;
    if (reply[0] != 0) return kReplyRefused;
    SocksReplyCode = static_cast<uint8_t>(reply[1]);
  } else {
    // The length of a SOCKS5 reply is known only after its type byte, hence the reads in parts. An
    // 11-byte name makes 4 + 1 + 11 + 2 = 18 bytes; reading more would swallow data of the
    // tunnelled stream.
    if (!read(4, reply)) return kReplyReadError;
    if (reply[0] != 5) return kReplyRefused;
    switch (reply[3]) {
      case 1:
        if (!read(4, reply)) return kReplyReadError;
        break;
      case 3: {
        if (!read(1, reply)) return kReplyReadError;
        const int n = static_cast<uint8_t>(reply[4]);
        if (n > 0 && !read(n, reply)) return kReplyReadError;
        break;
      }
      case 4:
        if (!read(16, reply)) return kReplyReadError;
        break;
      default:
        return kReplyRefused;
    }
    // The port is read before the code is judged, so a refusal with a known address type is also
    // consumed whole.
    if (!read(2, reply)) return kReplyReadError;
    SocksReplyCode = static_cast<uint8_t>(reply[1]);
  }
  // Only the version's own success code counts: 90 for SOCKS4, 0 for SOCKS5.
  if (SocksReplyCode != (SocksVersion == kSocksVersion4 ? 90 : 0)) return kReplyRefused;
  SocksDecodeAddress(reply);
  return kReplyAccepted;
}

bool TSocksBlockSocket::SocksReadReply() {
  // The parts of the reply share one deadline, however the proxy trickles them.
  const uint32_t start = GetTickMs();
  return SocksReadReplyTimed([&]() -> int32_t {
           const int64_t ms = TickRemaining(start, GetTickMs(), SocksTimeout);
           // Expired time becomes -1 rather than 0, because the reader treats only a negative
           // value as a time-out.
           return ms > 0 ? static_cast<int32_t>(ms) : -1;
         }) == kReplyAccepted;
}

void TSocksBlockSocket::SocksDecodeAddress(const std::string& reply) {
  SocksReplyHost.clear();
  int port = 0;
  if (SocksVersion == kSocksVersion4) {
    // The sizes are checked here too, as this method accepts any string. A reply that is too short
    // leaves the host empty and the port "0".
    if (reply.size() >= 8) {
      port = UnpackWord16BE(reply, 2);
      SocksReplyHost = AnsiToUnicodeRaw(DottedA(reply, 4));
    }
  } else if (reply.size() >= 4) {
    const uint8_t type = static_cast<uint8_t>(reply[3]);
    if (type == 1 && reply.size() > 9) {
      SocksReplyHost = AnsiToUnicodeRaw(DottedA(reply, 4));
      port = UnpackWord16BE(reply, 8);
    } else if (type == 3 && reply.size() >= 5 &&
               reply.size() >= static_cast<size_t>(static_cast<uint8_t>(reply[4])) + 7) {
      // The condition counts 4 header bytes, 1 length byte, n name bytes and 2 port bytes. With n
      // = 11 the port starts at offset 16.
      const size_t n = static_cast<uint8_t>(reply[4]);
      SocksReplyHost = AnsiToUnicodeRaw(reply.substr(5, n));
      port = UnpackWord16BE(reply, static_cast<std::ptrdiff_t>(5 + n));
    } else if (type == 4 && reply.size() >= 22) {
      SocksReplyHost = FormatIPv6(reinterpret_cast<const uint8_t*>(reply.data()) + 4);
      port = UnpackWord16BE(reply, 20);
    }
  }
  SocksReplyPort = IntToStrW(port);
}
