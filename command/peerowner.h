#pragma once
// The local user behind the other end of a loopback TCP connection, found by
// the connection's address pair in the kernel's socket tables
// (/proc/net/tcp, /proc/net/tcp6). The wire carries no credentials, so this
// is how the command channel tells its own user from other accounts on the
// same machine; and the owner of a socket that holds a port another would
// listen on. Any thread; blocks only on reading /proc.
#include <sys/types.h>

#include <cstdint>
#include <string>

// True with the owner's uid when the peer socket of the connected socket fd
// is found open in the socket table of its family: connected (ESTABLISHED)
// and still a file of its process (inode not 0). False when it is not there,
// when its process has closed it (the table then keeps only the connection's
// end, printed with uid 0 and inode 0, which must not pass for root), or
// when the table cannot be read.
bool FindPeerSocketOwner(int fd, uid_t& uid);

// True with the owner's uid when a socket of this machine listens on port at
// the numeric loopback address ("127.0.0.1", "::1"), or at the wildcard
// address of either family, which covers it; the exact address is looked
// for first. False when none is found or the tables cannot be read.
bool FindPortListenerOwner(const std::string& address, uint16_t port, uid_t& uid);
// "user NAME, UID N" for an account of the system, else "UID N".
std::u16string AccountText(uid_t uid);
