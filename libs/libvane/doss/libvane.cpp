#include "libvane.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "console.h"
#include "doss.h"
#include "hvn_settings.h"
#include "kxp.h"
#include "spy.h"

namespace {
std::string g_name = "hvn";
int g_key = -1;
}  // namespace

const char* libvane_process_name() { return g_name.c_str(); }

int common_mkdir_p(const char* path, mode_t mode, int is_dir) {
  if (!path || !*path) return -1;
  std::string p(path);
  if (!is_dir) {
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return 0;
    p.resize(slash);
  }
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') {
      std::string part = p.substr(0, i);
      if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return -1;
    }
  }
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

size_t hvn_strlcpy(char* dst, const char* src, size_t size) {
  size_t len = strlen(src);
  if (size) {
    size_t n = len < size - 1 ? len : size - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
  }
  return len;
}

size_t hvn_strlcat(char* dst, const char* src, size_t size) {
  size_t d = strnlen(dst, size);
  if (d == size) return size + strlen(src);
  return d + hvn_strlcpy(dst + d, src, size - d);
}

void libvane_init(const char* process_name, void (*)(const char*), int start_signals,
                  int start_timer, int timer_priority) {
  if (process_name && *process_name) g_name = process_name;
  common_mkdir_p(hvn::settings::path("/var/opt/" + g_name).c_str(), 0770, 1);
  common_mkdir_p(hvn::settings::path("/var/run/" + g_name).c_str(), 0770, 1);
  common_mkdir_p(hvn::settings::path("/var/opt/" + g_name + "/spy").c_str(), 0750, 1);
  spy_init(g_name.c_str());
  console_init(g_name.c_str());
  g_key = spy_register_key("LIBVANE", 3);
  kxp_init();
  if (start_signals) doss_init();
  if (start_timer) doss_timer_start(timer_priority);
}
