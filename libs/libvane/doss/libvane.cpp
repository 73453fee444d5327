// Common library start-up, system type, folders, file copy and bounded strings.
#include "libvane.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "console.h"
#include "doss.h"
#include "hvn_settings.h"
#include "kxp.h"
#include "spy.h"

namespace {
char g_name[64] = "hvn";
char g_base_dir[256] = "";
int g_key = SPY_KEY_ALL;
// 0 means not determined yet; the two types, 1 and 2, are separate bits so that callers can test
// them with a mask.
std::atomic<int> g_system_type{0};
char g_version[256] = "";
std::mutex g_type_mu;

const char kFamily[] = "Tellura";
const char kFamilyCloud[] = "Tellura with Cloud-ID";
const char kVersion[] = " 8.3ZO4-VE09";

// Determined once on first use; the library start determines it anew.
void determine_system_type(bool again = false) {
  std::lock_guard<std::mutex> l(g_type_mu);
  if (g_system_type.load() != 0 && !again) return;
  struct stat st;
  std::string marker = hvn::settings::path("/var/opt/stream_scsip");
  // lstat looks at the marker entry itself, so even a dangling symbolic link there selects type 2.
  int type = lstat(marker.c_str(), &st) == 0 ? 2 : 1;
  snprintf(g_version, sizeof g_version, "%s%s", type == 2 ? kFamilyCloud : kFamily, kVersion);
  g_system_type = type;
}
}  // namespace

const char* libvane_process_name() { return g_name; }
const char* libvane_base_dir() { return g_base_dir; }

// Returns the matching bit, not a plain 1: with type 2, mask 3 gives 2 and mask 1 gives 0.
int libvane_check_system_type(int mask) {
  determine_system_type();
  return mask & g_system_type.load();
}

const char* libvane_get_version_text() {
  determine_system_type();
  return g_version;
}

// The name is stored first because the folders, console and log set up below are all derived from
// it; a null or empty name keeps the current one.
void libvane_init(const char* process_name, spy_output_fcn_t output, int start_signals,
                  int start_timer, int timer_priority) {
  if (process_name && *process_name) snprintf(g_name, sizeof g_name, "%s", process_name);
  snprintf(g_base_dir, sizeof g_base_dir, "%s",
           hvn::settings::path(std::string("/var/opt/") + g_name).c_str());
  common_mkdir_p(g_base_dir, 0750, 1);
  common_mkdir_p(hvn::settings::path(std::string("/var/run/") + g_name).c_str(), 0750, 1);
  console_init(g_name);
  spy_init(g_name, output);
  g_key = spy_register_key("LIBVANE", 3);
  kxp_init();
  if (start_signals) {
    doss_init();
    static std::once_flag timer_once;
    // The timer depends on start_signals as well, and starts once per process: a later call cannot
    // change its priority.
    if (start_timer) std::call_once(timer_once, [&] { doss_timer_start(timer_priority); });
  }
  determine_system_type(true);
}

// With is_dir 0 the last component is taken as a file name and only its parents are made; a bare
// file name needs none and succeeds.
int common_mkdir_p(const char* path, mode_t mode, int is_dir) {
  if (!path || !*path) return -1;
  std::string p(path);
  if (!is_dir) {
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return 0;
    p.resize(slash);
  }
  if (p.empty() || p == "." || p == "/") return 0;
  // Starting at 1 skips a leading slash: "/a/b" makes "/a", then "/a/b".
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') {
      std::string part = p.substr(0, i);
      if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return -1;
    }
  }
  struct stat st;
  // EEXIST is also reported for a plain file of that name, so only this check proves that the path
  // ends in a folder.
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

// The negative result tells the failed step: -1 open source, -2 open target, -3 read, -4 write.
// After -3 or -4 a partial target stays behind.
int common_copy_file(const char* source, const char* target) {
  int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    spy_log_errno(g_key, SPY_MINOR, "cp open(%s)", source);
    return -1;
  }
  // O_NOFOLLOW makes the open fail when the target itself is a symbolic link.
  int out = open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (out < 0) {
    spy_log_errno(g_key, SPY_MINOR, "cp open(%s)", target);
    close(in);
    return -2;
  }
  int rc = 0;
  char buf[1024];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      spy_log_errno(g_key, SPY_MINOR, "cp read(%s)", source);
      rc = -3;
      break;
    }
    if (n == 0) break;
    ssize_t w = write(out, buf, static_cast<size_t>(n));
    if (w != n) {
      spy_log_errno(g_key, SPY_MINOR, "cp write(%s)", target);
      rc = -4;
      break;
    }
  }
  fsync(out);
  close(out);
  close(in);
  return rc;
}

// A path that does not exist counts as removed.
int common_remove_tree(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
  if (!S_ISDIR(st.st_mode)) return unlink(path);
  // FTW_PHYS: symbolic links are reported as links and removed, never followed.
  auto remove_one = [](const char* p, const struct stat*, int type, struct FTW*) -> int {
    // FTW_DEPTH reports a folder after its contents, as FTW_DP, so rmdir finds it emptied; a
    // nonzero result ends the walk.
    return type == FTW_DP ? rmdir(p) : unlink(p);
  };
  return nftw(path, remove_one, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) == 0 ? 0 : -1;
}

// Returns the full source length, so a result of at least size means truncation: "abcdef" into
// size 4 stores "abc" and returns 6.
size_t hvn_strlcpy(char* dst, const char* src, size_t size) {
  size_t len = strlen(src);
  if (size) {
    size_t n = len < size - 1 ? len : size - 1;
    memmove(dst, src, n);
    dst[n] = '\0';
  }
  if (len >= size)
    spy_log(g_key, SPY_MINOR, "strlcpy: string truncated! %s => %s", src, size ? dst : "");
  return len;
}

size_t hvn_strlcat(char* dst, const char* src, size_t size) {
  // Without a terminator within size, d equals size and nothing is appended.
  size_t d = strnlen(dst, size);
  size_t len = strlen(src);
  if (d < size) {
    // One byte is kept for the terminator: size 8 holding "abcde" leaves room for 2 more
    // characters.
    size_t n = len < size - d - 1 ? len : size - d - 1;
    memmove(dst + d, src, n);
    dst[d + n] = '\0';
  }
  if (d + len >= size)
    spy_log(g_key, SPY_MINOR, "strlcat: string truncated! %s => %s", src, d < size ? dst : "");
  return d + len;
}
