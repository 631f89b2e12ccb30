#pragma once
// The local user behind the other end of a loopback TCP connection, found by
// the connection's address pair in the kernel's socket tables
// (/proc/net/tcp, /proc/net/tcp6). The wire carries no credentials, so this
// is how the command channel tells its own user from other accounts on the
// same machine. Any thread; blocks only on reading /proc.
#include <sys/types.h>

// True with the owner's uid when the peer socket of the connected socket fd
// is found in the socket table of its family; false when it is not there (it
// may have gone already) or the table cannot be read.
bool FindPeerSocketOwner(int fd, uid_t& uid);
