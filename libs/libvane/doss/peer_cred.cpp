#include "peer_cred.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned kEstablished = 0x01;

// Searches one table for the socket whose local end is `peer` and remote end `self`.
// Only an ESTABLISHED socket that still has an owner (a non-zero inode) counts: a
// socket its owner has closed lingers in the table (FIN_WAIT, TIME_WAIT) as uid 0.
long find_uid(const char* table, const char* peer_hex, const char* self_hex) {
  FILE* f = fopen(table, "r");
  if (!f) return -1;
  char line[512];
  long uid = -1;
  if (!fgets(line, sizeof line, f)) {  // header
    fclose(f);
    return -1;
  }
  while (fgets(line, sizeof line, f)) {
    char local[64], remote[64];
    unsigned st;
    long u;
    unsigned long inode;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (sscanf(line, " %*d: %63s %63s %x %*s %*s %*s %ld %*d %lu", local, remote, &st, &u,
               &inode) != 5)
      continue;
    if (strcasecmp(local, peer_hex) != 0 || strcasecmp(remote, self_hex) != 0) continue;
    if (st == kEstablished && inode != 0) {
      uid = u;
      break;
    }
  }
  fclose(f);
  return uid;
}

void hex_v4(const sockaddr_in& a, char* out, size_t n) {
  snprintf(out, n, "%08X:%04X", a.sin_addr.s_addr, ntohs(a.sin_port));
}

void hex_v6(const sockaddr_in6& a, char* out, size_t n) {
  const uint32_t* w = reinterpret_cast<const uint32_t*>(&a.sin6_addr);
  snprintf(out, n, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], ntohs(a.sin6_port));
}

}  // namespace

long tcp_peer_uid(int fd) {
  sockaddr_storage peer{}, self{};
  socklen_t pl = sizeof peer, sl = sizeof self;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl) != 0)
    return -1;
  char ph[80], sh[80];
  if (peer.ss_family == AF_INET) {
    hex_v4(reinterpret_cast<sockaddr_in&>(peer), ph, sizeof ph);
    hex_v4(reinterpret_cast<sockaddr_in&>(self), sh, sizeof sh);
    return find_uid("/proc/net/tcp", ph, sh);
  }
  if (peer.ss_family == AF_INET6) {
    hex_v6(reinterpret_cast<sockaddr_in6&>(peer), ph, sizeof ph);
    hex_v6(reinterpret_cast<sockaddr_in6&>(self), sh, sizeof sh);
    return find_uid("/proc/net/tcp6", ph, sh);
  }
  return -1;
}

bool tcp_peer_is_trusted(int fd, long* uid) {
  long u = tcp_peer_uid(fd);
  if (uid) *uid = u;
  return u == 0 || (u >= 0 && static_cast<uid_t>(u) == geteuid());
}
