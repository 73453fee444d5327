// Helpers shared by the system-settings and site-connection sources of the store.
#pragma once
#include <cstddef>
#include <cstring>

#include "qcnf_core.h"
#include "qcnf_util.h"
#include "spy.h"

// Console listings of "qcnf" answer with level-7 lines under the store's key.
#define QCNF_CON(...) spy_log(qcnf_get_log_module(), SPY_CONSOLE, __VA_ARGS__)

namespace qcnf_sites {

// Prints a line of '-' as long as the text.
inline void con_rule(const char* text) {
  char dashes[512];
  size_t n = strlen(text);
  if (n >= sizeof dashes) n = sizeof dashes - 1;
  memset(dashes, '-', n);
  dashes[n] = '\0';
  QCNF_CON("%s", dashes);
}

// Column reader of one record line: every step takes the field up to the next "|" and
// moves past it; after the last field of the line every further step fails.
class Columns {
 public:
  explicit Columns(const char* start) : p_(start) {}
  // Both leave the field NUL-terminated with zero bytes behind it, so that a record read
  // back equals the one written byte for byte.
  bool text(char* out, size_t size) {  // unescaped, trailing blanks removed
    if (!p_) return false;
    const char* end = nullptr;
    qcnf_util_unescape_field(p_, &end, out, size);
    p_ = end ? end + 1 : nullptr;
    zero_tail(out, size);
    return true;
  }
  bool raw(char* out, size_t size) {  // as written, trailing blanks removed
    if (!p_) return false;
    qcnf_util_copy_field(p_, out, size);
    skip();
    zero_tail(out, size);
    return true;
  }
  const char* peek() const { return p_; }
  bool skip() {
    if (!p_) return false;
    const char* bar = strchr(p_, '|');
    p_ = bar ? bar + 1 : nullptr;
    return true;
  }

 private:
  static void zero_tail(char* out, size_t size) {
    size_t n = strnlen(out, size);
    if (n < size) memset(out + n, 0, size - n);
  }
  const char* p_;
};

}  // namespace qcnf_sites
