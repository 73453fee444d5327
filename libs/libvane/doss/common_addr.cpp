// Address record, dotted texts, the host's own IPv4 address and Base64.
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "libvane.h"
#include "spy.h"

namespace {
// The leading 12 bytes of an IPv4-mapped IPv6 address (::ffff:a.b.c.d); the four IPv4 bytes follow
// in network order.
constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool is_zero(const common_addr_t* a) {
  for (uint8_t v : a->b)
    if (v) return false;
  return true;
}

// IPv6 text after RFC 5952: lower-case hex without leading zeros, the longest run of
// two or more zero groups (the first of equal runs) as "::".
void ipv6_text(const uint8_t* b, char* out, size_t size) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs, and a single zero group stays a plain
    // 0: 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    i = j;
  }
  char t[48];
  size_t n = 0;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      n += snprintf(t + n, sizeof t - n, "::");
      // One less than the run, because the loop's own increment adds the last step.
      i += best_len - 1;
      continue;
    }
    // The group after the gap gets no colon, as the "::" already ends in one.
    bool after_gap = best >= 0 && i == best + best_len;
    n += snprintf(t + n, sizeof t - n, "%s%x", (i == 0 || after_gap) ? "" : ":", g[i]);
  }
  snprintf(out, size, "%s", t);
}

int own_key() {
  static int key = spy_register_key("LIBVANE", 3);
  return key;
}
}  // namespace

void common_addr_clear(common_addr_t* addr) { memset(addr->b, 0, sizeof addr->b); }

void common_addr_from_ipv4(uint32_t ipv4_net, common_addr_t* addr) {
  common_addr_clear(addr);
  if (ipv4_net == 0) return;
  memcpy(addr->b, kMapped, sizeof kMapped);
  memcpy(addr->b + 12, &ipv4_net, 4);
}

int common_addr_from_str(const char* text, common_addr_t* addr) {
  // Cleared first, so a text that cannot be parsed leaves the all-zero record along with the
  // result 0.
  common_addr_clear(addr);
  if (!text) return 0;
  struct in_addr v4;
  if (inet_pton(AF_INET, text, &v4) == 1) {
    common_addr_from_ipv4(v4.s_addr, addr);
    return 1;
  }
  struct in6_addr v6;
  if (inet_pton(AF_INET6, text, &v6) == 1) {
    memcpy(addr->b, v6.s6_addr, 16);
    // ::ffff:0.0.0.0 is the IPv4 address 0.0.0.0, held as all zero.
    if (memcmp(addr->b, kMapped, sizeof kMapped) == 0 && memcmp(addr->b + 12, "\0\0\0\0", 4) == 0)
      common_addr_clear(addr);
    return 1;
  }
  return 0;
}

char* common_addr_to_str(const common_addr_t* addr, char* buf, size_t size) {
  if (!buf || size == 0) return buf;
  if (is_zero(addr)) {
    buf[0] = '\0';
  } else if (memcmp(addr->b, kMapped, sizeof kMapped) == 0) {
    char t[16];
    uint32_t v4;
    memcpy(&v4, addr->b + 12, 4);
    snprintf(buf, size, "%s", common_inet_ntoa(v4, t));
  } else {
    ipv6_text(addr->b, buf, size);
  }
  return buf;
}

char* common_inet_ntoa(uint32_t ipv4_net, char* buf) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&ipv4_net);
  snprintf(buf, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

uint32_t common_get_own_addr() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    spy_log_errno(own_key(), SPY_MINOR, "%s: socket", __func__);
    return 0;
  }
  // Used when the listing below fails or shows no IPv4 address other than 127.0.0.1.
  char name[IFNAMSIZ] = "eth0";
  struct ifreq reqs[32];
  struct ifconf conf {};
  conf.ifc_len = sizeof reqs;
  conf.ifc_req = reqs;
  if (ioctl(fd, SIOCGIFCONF, &conf) == 0) {
    // The kernel has replaced ifc_len with the bytes it filled in; at most 32 entries fit, and the
    // first suitable one is taken.
    int n = conf.ifc_len / static_cast<int>(sizeof(struct ifreq));
    for (int i = 0; i < n; ++i) {
      const auto* sin = reinterpret_cast<const struct sockaddr_in*>(&reqs[i].ifr_addr);
      if (sin->sin_family == AF_INET && sin->sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
        snprintf(name, sizeof name, "%s", reqs[i].ifr_name);
        break;
      }
    }
  }
  struct ifreq req {};
  snprintf(req.ifr_name, sizeof req.ifr_name, "%s", name);
  uint32_t addr = 0;
  if (ioctl(fd, SIOCGIFADDR, &req) == 0)
    addr = reinterpret_cast<const struct sockaddr_in*>(&req.ifr_addr)->sin_addr.s_addr;
  // close may change errno, so the ioctl's value is kept for the log line.
  int e = errno;
  close(fd);
  if (addr == 0) {
    errno = e;
    spy_log_errno(own_key(), SPY_MINOR, "%s: ioctl/GIFADDR (%s)", __func__, name);
  }
  return addr;
}

const char* common_get_own_addr_str() {
  // Filled once an address was found; without one every call asks again.
  static std::mutex mu;
  // Callers get this buffer itself. It changes once, from empty to the address, under the lock,
  // and is not refreshed if the host's address changes later.
  static char text[46] = "";
  std::lock_guard<std::mutex> l(mu);
  if (text[0] == '\0') {
    uint32_t a = common_get_own_addr();
    if (a != 0) common_inet_ntoa(a, text);
  }
  return text;
}

const char* common_get_own_addr6_str() { return ""; }

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

// Three bytes become four characters; a short last group is filled with "=". "Hi" is 0x486900 in
// v, giving the values 18, 6 and 36 and so "SGk=". Empty input also returns 0, but with an empty
// text in out.
size_t common_base64_encode(char* out, size_t out_size, const void* data, size_t len) {
  if (out_size < common_base64_encoded_size(len)) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t o = 0;
  for (size_t i = 0; i < len; i += 3) {
    uint32_t v = static_cast<uint32_t>(p[i]) << 16;
    if (i + 1 < len) v |= static_cast<uint32_t>(p[i + 1]) << 8;
    if (i + 2 < len) v |= p[i + 2];
    out[o++] = kAlphabet[v >> 18 & 63];
    out[o++] = kAlphabet[v >> 12 & 63];
    out[o++] = i + 1 < len ? kAlphabet[v >> 6 & 63] : '=';
    out[o++] = i + 2 < len ? kAlphabet[v & 63] : '=';
  }
  out[o] = '\0';
  return o;
}

// Reads up to the first character outside the alphabet, be it "=", a line feed or the NUL, so
// padding may be absent. The size is checked before any write, and the output gets no NUL.
ssize_t common_base64_decode(uint8_t* out, size_t out_size, const char* text) {
  size_t run = 0;
  while (b64_value(static_cast<unsigned char>(text[run])) >= 0) ++run;
  // A final group of one character carries no whole byte.
  size_t bytes = run / 4 * 3 + (run % 4 == 3 ? 2 : run % 4 == 2 ? 1 : 0);
  if (bytes > out_size) return -1;
  size_t o = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < run; ++i) {
    // acc holds the bits not yet written out. For "SGk=" 18 and 6 make 1158 with 12 bits: 1158 >>
    // 4 is 72, "H", leaving 6; with 36 that makes 420, and 420 >> 2 is 105, "i".
    acc = acc << 6 | static_cast<uint32_t>(b64_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (o < bytes) out[o++] = static_cast<uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  return static_cast<ssize_t>(o);
}
