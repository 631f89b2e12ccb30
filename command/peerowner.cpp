#include "command/peerowner.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "net/sockaddr.h"

namespace {

// The state column of a connected socket.
constexpr std::string_view kEstablished = "01";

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
  std::ifstream table(peer.Sa.sa_family == AF_INET6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column heads
  while (std::getline(table, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
    std::istringstream fields(line);
    std::string slot, from, to, state, queues, timer, retransmits, timeout, inode;
    unsigned long owner = 0;
    if (!(fields >> slot >> from >> to >> state >> queues >> timer >> retransmits >> owner >> timeout >> inode))
      continue;
    if (from != peerText || to != localText) continue;
    // Only a socket still open shows its owner; an end left behind by a
    // close (FIN_WAIT2, TIME_WAIT, ...) belongs to nobody in this table.
    if (state != kEstablished || inode == "0") continue;
    uid = static_cast<uid_t>(owner);
    return true;
  }
  return false;
}
