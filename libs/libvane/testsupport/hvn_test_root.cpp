// Linked into every unit-test program: the process runs under an installation folder of
// its own. When the environment names none, a fresh temporary folder becomes HVN_ROOT
// before any test runs and is removed when the process ends, so that no test reads or
// writes the host's /var/opt/hvn, /var/run/hvn or /var/log.
#include <stdlib.h>

#include <string>

#include "hvn_test_support.h"
#include "libvane.h"

namespace {

struct OwnRoot {
  std::string dir;
  OwnRoot() {
    const char* root = getenv("HVN_ROOT");
    if (root == nullptr || root[0] != '/') dir = hvn_test_root("hvn_unit");
  }
  ~OwnRoot() {
    if (!dir.empty()) common_remove_tree(dir.c_str());
  }
} g_own_root;

}  // namespace
