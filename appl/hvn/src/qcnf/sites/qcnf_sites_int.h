// Helpers shared by the system-settings and site-connection sources of the store.
#pragma once
#include <cstddef>
#include <cstring>

#include "qcnf_columns.h"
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

// Column reader of one record line (the store's own).
using Columns = QcnfColumns;

}  // namespace qcnf_sites
