// A listening port for a server under test, reserved among the test processes of the
// machine; free of any library of the product, so that every test program can use it.
#pragma once
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

// A port for a server under test to listen on on all addresses: below the range the system
// hands out to outgoing connections (which tests make by the hundred), free right now, and
// reserved among the test processes of this machine (C++ and Python alike) by an flock on
// /tmp/hvn-test-ports/<port>, held until this process ends, so that two tests running side
// by side never pick the same one between a pick and a bind. 0 when none was found.
inline uint16_t hvn_test_listen_port() {
  int low = 32768;
  if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (fscanf(f, "%d", &low) != 1) low = 32768;
    fclose(f);
  }
  const char* dir = "/tmp/hvn-test-ports";
  mkdir(dir, 0777);
  chmod(dir, 0777);
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(10000, std::max(low - 1, 10000));
  for (int i = 0; i < 2000; ++i) {
    const int p = pick(rng);
    const std::string lock = std::string(dir) + "/" + std::to_string(p);
    const int lfd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lfd < 0) continue;
    if (flock(lfd, LOCK_EX | LOCK_NB) != 0) {
      close(lfd);
      continue;
    }
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(p));
    const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (fd >= 0) close(fd);
    if (ok) return static_cast<uint16_t>(p);  // lfd stays open: the reservation
    close(lfd);
  }
  return 0;
}

