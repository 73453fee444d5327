/*
 * Checks, over real loopback connections, which user the accepting side finds behind a TCP peer
 * and whether it trusts that user. A listener and a client socket are set up, the connection is
 * accepted, and the accepted socket is passed to the lookup. The uid variables start at -2, which
 * no expected result uses, so a reported -1 can be told from a value that was not written.
 */
#include "peer_cred.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Binding to port 0 lets the kernel pick a free port; getsockname() then writes the real one back
// into addr, which clients need to connect.
struct Listener {
  int fd = -1;
  sockaddr_in addr{};
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t l = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &l);
    EXPECT_EQ(listen(fd, 4), 0);
  }
  ~Listener() { close(fd); }
};

int connect_to(const sockaddr_in& a) {
  int c = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(c, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    close(c);
    return -1;
  }
  return c;
}

TEST(PeerCred, OwnUserIsFoundAndTrusted) {
  Listener l;
  // Connecting before accept() works in one thread because the kernel completes the connection in
  // the listen backlog.
  int c = connect_to(l.addr);
  ASSERT_GE(c, 0);
  int s = accept(l.fd, nullptr, nullptr);
  ASSERT_GE(s, 0);
  long uid = -2;
  EXPECT_EQ(tcp_peer_uid(s), static_cast<long>(geteuid()));
  EXPECT_TRUE(tcp_peer_is_trusted(s, &uid));
  EXPECT_EQ(uid, static_cast<long>(geteuid()));
  close(s);
  close(c);
}

TEST(PeerCred, OtherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Listener l;
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // The group goes first: after setuid() the process would no longer have the right to change
    // it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int c = connect_to(l.addr);
    char b = c >= 0 ? 1 : 0;
    if (write(ready[1], &b, 1) != 1) _exit(3);
    if (read(done[0], &b, 1) != 1) _exit(4);  // keep the socket open until checked
    _exit(0);
  }
  char b = 0;
  ASSERT_EQ(read(ready[0], &b, 1), 1);
  ASSERT_EQ(b, 1);
  int s = accept(l.fd, nullptr, nullptr);
  ASSERT_GE(s, 0);
  long uid = -2;
  EXPECT_FALSE(tcp_peer_is_trusted(s, &uid));
  EXPECT_EQ(uid, 65534);
  ASSERT_EQ(write(done[1], &b, 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(s);
}

TEST(PeerCred, PeerThatClosedIsNeverTakenForRoot) {
  // A client that sends and closes at once: its socket lingers as FIN_WAIT2 listed with
  // uid 0 and no inode. Whoever it was, it must not pass as root.
  Listener l;
  int c = connect_to(l.addr);
  ASSERT_GE(c, 0);
  ASSERT_EQ(send(c, "hvn stop\n", 9, 0), 9);
  close(c);
  int s = accept(l.fd, nullptr, nullptr);
  ASSERT_GE(s, 0);
  // Once the FIN has arrived the peer is closed for good.
  pollfd p{s, POLLRDHUP, 0};
  ASSERT_EQ(poll(&p, 1, 20000), 1);
  long uid = -2;
  EXPECT_EQ(tcp_peer_uid(s), -1);
  EXPECT_FALSE(tcp_peer_is_trusted(s, &uid));
  EXPECT_EQ(uid, -1);
  close(s);
}

TEST(PeerCred, UnconnectedSocketHasNoOwner) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(tcp_peer_uid(s), -1);
  // The uid output is optional, so null is passed here.
  EXPECT_FALSE(tcp_peer_is_trusted(s, nullptr));
  close(s);
}

}  // namespace
