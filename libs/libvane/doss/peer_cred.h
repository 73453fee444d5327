// Owner of the other end of a loopback TCP connection. SO_PEERCRED answers only on
// Unix sockets; for TCP the kernel's socket table (/proc/net/tcp) names the owner.
#pragma once
#include <sys/types.h>

// The user id that owns the peer socket of a connected loopback TCP socket, or -1 when
// it cannot be found: a peer that is not on this host, a table that cannot be read, or
// a peer socket that is not ESTABLISHED with an owner (one already closed is listed as
// uid 0 and must not pass for root).
long tcp_peer_uid(int fd);
// Root or the process's own user.
bool tcp_peer_is_trusted(int fd, long* uid);
