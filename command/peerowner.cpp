#include "command/peerowner.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "base/numbers.h"
#include "base/trustedpath.h"
#include "base/utf8.h"
#include "net/sockaddr.h"

namespace {

// The state column of a connected socket, and of a listening one.
constexpr std::string_view kEstablished = "01";
constexpr std::string_view kListening = "0A";

// One socket of a kernel table: its addresses as printed, state and owner.
struct TTableSocket {
  std::string From, To, State, Inode;
  unsigned long Owner = 0;
};

// Calls found for each socket of the table until it returns true; true then.
template <typename Found>
bool FindInTable(const char* path, Found found) {
  std::ifstream table(path);
  std::string line;
  std::getline(table, line);  // the column heads
  while (std::getline(table, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
    std::istringstream fields(line);
    TTableSocket s;
    std::string slot, queues, timer, retransmits, timeout;
    if (!(fields >> slot >> s.From >> s.To >> s.State >> queues >> timer >> retransmits >> s.Owner >> timeout >>
          s.Inode))
      continue;
    if (found(s)) return true;
  }
  return false;
}

// An address and port as the socket tables print them: each 32-bit word of
// the address in the machine's byte order as eight hex digits, then ":" and
// the port as four.
std::string TableAddress(const TSockAddr& a) {
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  uint16_t port = 0;
  if (a.Sa.sa_family == AF_INET) {
    bytes = reinterpret_cast<const uint8_t*>(&a.In4.sin_addr);
    length = 4;
    port = ntohs(a.In4.sin_port);
  } else if (a.Sa.sa_family == AF_INET6) {
    bytes = reinterpret_cast<const uint8_t*>(&a.In6.sin6_addr);
    length = 16;
    port = ntohs(a.In6.sin6_port);
  } else {
    return {};
  }
  std::string text;
  char word[12];
  for (size_t i = 0; i < length; i += 4) {
    uint32_t w = 0;
    std::memcpy(&w, bytes + i, 4);
    std::snprintf(word, sizeof word, "%08X", w);
    text += word;
  }
  std::snprintf(word, sizeof word, ":%04X", port);
  return text + word;
}

// An IPv4 peer of a dual-stack socket shows as an IPv4-mapped IPv6 address;
// its own socket is an IPv4 one.
void UnmapIPv4(TSockAddr& a) noexcept {
  if (a.Sa.sa_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&a.In6.sin6_addr)) return;
  sockaddr_in in4{};
  in4.sin_family = AF_INET;
  in4.sin_port = a.In6.sin6_port;
  std::memcpy(&in4.sin_addr, reinterpret_cast<const uint8_t*>(&a.In6.sin6_addr) + 12, 4);
  a.In4 = in4;
}

}  // namespace

bool FindPeerSocketOwner(int fd, uid_t& uid) {
  TSockAddr local, peer;
  if (SockLocalAddr(fd, local) != 0 || SockPeerAddr(fd, peer) != 0) return false;
  UnmapIPv4(local);
  UnmapIPv4(peer);
  // The peer's own entry: its address first, ours as its remote end.
  const std::string peerText = TableAddress(peer), localText = TableAddress(local);
  if (peerText.empty() || localText.empty()) return false;
  return FindInTable(peer.Sa.sa_family == AF_INET6 ? "/proc/net/tcp6" : "/proc/net/tcp", [&](const TTableSocket& s) {
    if (s.From != peerText || s.To != localText) return false;
    // Only a socket still open shows its owner; an end left behind by a
    // close (FIN_WAIT2, TIME_WAIT, ...) belongs to nobody in this table.
    if (s.State != kEstablished || s.Inode == "0") return false;
    uid = static_cast<uid_t>(s.Owner);
    return true;
  });
}

bool FindPortListenerOwner(const std::string& address, uint16_t port, uid_t& uid) {
  TSockAddr exact{};
  if (inet_pton(AF_INET, address.c_str(), &exact.In4.sin_addr) == 1) {
    exact.In4.sin_family = AF_INET;
    exact.In4.sin_port = htons(port);
  } else if (inet_pton(AF_INET6, address.c_str(), &exact.In6.sin6_addr) == 1) {
    exact.In6.sin6_family = AF_INET6;
    exact.In6.sin6_port = htons(port);
  } else {
    return false;
  }
  TSockAddr any4{}, any6{};
  any4.In4.sin_family = AF_INET;
  any4.In4.sin_port = htons(port);
  any6.In6.sin6_family = AF_INET6;
  any6.In6.sin6_port = htons(port);
  const std::string exactText = TableAddress(exact);
  const bool v4 = exact.Sa.sa_family == AF_INET;
  // The exact address in its own family's table, then the wildcard of that
  // family, then (for IPv4) the IPv6 wildcard, which takes IPv4 too unless
  // it is IPv6 only: the table does not tell, so it comes last.
  const std::pair<const char*, std::string> looks[] = {
      {v4 ? "/proc/net/tcp" : "/proc/net/tcp6", exactText},
      {v4 ? "/proc/net/tcp" : "/proc/net/tcp6", TableAddress(v4 ? any4 : any6)},
      {"/proc/net/tcp6", TableAddress(any6)},
  };
  for (const auto& look : looks) {
    const std::string& text = look.second;
    if (FindInTable(look.first, [&](const TTableSocket& s) {
          if (s.From != text || s.State != kListening || s.Inode == "0") return false;
          uid = static_cast<uid_t>(s.Owner);
          return true;
        }))
      return true;
  }
  return false;
}

std::u16string AccountText(uid_t uid) {
  const std::u16string number = u"UID " + Utf8ToWide(std::to_string(uid));
  const std::string name = AccountName(uid);
  if (name.empty()) return number;
  return u"user " + EscapeControlChars(Utf8ToWide(name)) + u", " + number;
}
