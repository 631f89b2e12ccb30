#pragma once
// The local user behind the other end of a loopback TCP connection, found by
// the connection's address pair in the kernel's socket tables
// (/proc/net/tcp, /proc/net/tcp6). The wire carries no credentials, so this
// is how the command channel tells its own user from other accounts on the
// same machine. Any thread; blocks only on reading /proc.
#include <sys/types.h>

// True with the owner's uid when the peer socket of the connected socket fd
// is found open in the socket table of its family: connected (ESTABLISHED)
// and still a file of its process (inode not 0). False when it is not there,
// when its process has closed it (the table then keeps only the connection's
// end, printed with uid 0 and inode 0, which must not pass for root), or
// when the table cannot be read.
bool FindPeerSocketOwner(int fd, uid_t& uid);
