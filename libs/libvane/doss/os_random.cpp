/*
 * Fills buffers from getrandom, looping over short reads, and draws again when a number comes out
 * 0.
 */
#include "os_random.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>

#include "doss.h"

void os_random_bytes(void* out, size_t n) {
  auto* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    const ssize_t got = getrandom(p, n, 0);
    // An interrupting signal is retried, not fatal.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) dossFatalError("getrandom failed: %s", strerror(errno));
    p += got;
    n -= static_cast<size_t>(got);
  }
}

uint32_t os_random_nonzero32() {
  uint32_t v = 0;
  while (v == 0) os_random_bytes(&v, sizeof v);
  return v;
}
