// Configuration store core: state, mutexes, change mark, notifications, start-up load,
// and the QCNF and QCNFS (file writer) tasks.
#include "qcnf_core.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "console.h"
#include "cron.h"
#include "doss.h"
#include "doss_task.h"
#include "hvn_settings.h"
#include "hvn_signal.h"
#include "qcnf.h"
#include "qcnf_bf.h"
#include "qcnf_core_int.h"
#include "qcnf_file.h"
#include "qcnf_journal.h"
#include "qcnf_notify_pool.h"
#include "qcnf_pp_table.h"
#include "spy.h"

XqId_t qcnf_queue = nullptr;

namespace {

const hvn::settings::DurationSetting kWriterPeriod{"qcnf_writer", 30000,
                                                   "configuration file writer period"};

constexpr const char kDefaultConfigPath[] = "/var/opt/hvn/hvn_conf.txt";

int g_key = -1;
XmId_t g_data_mutex = nullptr;
XmId_t g_file_mutex = nullptr;
std::atomic<int> g_starting{1};
std::atomic<int> g_shutdown{0};
std::atomic<int> g_changed{0};
std::atomic<int> g_writer_stopped{0};
std::atomic<int> g_notify_trace{0};
std::atomic<uint64_t> g_start_ms{UINT64_MAX};
// Room for HVN_ROOT in front and ".backup" behind: a cut path could name another file.
char g_config_path[PATH_MAX];
char g_backup_path[PATH_MAX + 8];
char g_config_folder[PATH_MAX];
QcnfCoreState g_state;
uint8_t g_loaded_digest[16];  // of the file loaded at the start, zero for none

struct RvInfo {
  uint32_t code;
  const char* name;
  QcnfClientError err;
  const char* attr;
};
constexpr RvInfo kRetValues[] = {
#define QCNF_RV_ROW(code, name, err, attr) {code, #name, QcnfClientError::err, attr},
    QCNF_RET_VALUES(QCNF_RV_ROW)
#undef QCNF_RV_ROW
};
const RvInfo* rv_info(uint32_t rv) {
  for (const RvInfo& r : kRetValues)
    if (r.code == rv) return &r;
  return nullptr;
}

template <size_t N>
void set_path(char (&dst)[N], const std::string& src) {
  snprintf(dst, N, "%s", src.c_str());
}

// Creates each missing directory of the configuration folder in turn (0750: the
// configuration holds enciphered passwords and is written as root).
void create_config_folder() {
  if (g_config_folder[0] == '\0') {
    SPY_LOG(g_key, SPY_INFO, "path to config file already exists in file system : '%s'",
            g_config_folder);
    return;
  }
  char dir[sizeof g_config_folder];
  int created = 0;
  for (size_t i = 1; g_config_folder[i] != '\0'; ++i) {
    if (g_config_folder[i] != '/') continue;
    memcpy(dir, g_config_folder, i);
    dir[i] = '\0';
    if (mkdir(dir, 0750) == 0) {
      ++created;
    } else if (errno != EEXIST) {
      spy_log_errno(g_key, SPY_FATAL, "could not create / access %s", dir);
      return;
    }
  }
  if (created)
    SPY_LOG(g_key, SPY_MINOR, "created path to config file in file system : '%s'", g_config_folder);
  else
    SPY_LOG(g_key, SPY_INFO, "path to config file already exists in file system : '%s'",
            g_config_folder);
}

void for_blocks(void (*QcnfFileBlock::*step)()) {
  QcnfFileBlocks b = qcnf_file_blocks();
  for (size_t i = 0; i < b.count; ++i)
    if (b.rows[i].*step) (b.rows[i].*step)();
}

// The configuration folder is written as root: another user who may write into it could
// plant a link where the store writes. It must belong to root or HVN's own user and must
// not be writable by others.
bool config_folder_safe() {
  const char* folder = g_config_folder[0] ? g_config_folder : ".";
  struct stat st;
  if (stat(folder, &st) != 0) {
    spy_log_errno(g_key, SPY_FATAL, "configuration folder (%s) cannot be accessed", folder);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) ||
      (st.st_mode & S_IWOTH)) {
    SPY_LOG(g_key, SPY_FATAL,
            "configuration folder (%s) must be a folder of root or of user %u that others may "
            "not write (owner %u, mode %04o)",
            folder, static_cast<unsigned>(geteuid()), static_cast<unsigned>(st.st_uid),
            static_cast<unsigned>(st.st_mode & 07777));
    return false;
  }
  return true;
}

// A configuration path that is a symbolic link is resolved once: the configuration and
// its backup are read and written at the link's target, the link itself stays.
bool resolve_config_link() {
  struct stat st;
  if (lstat(g_config_path, &st) != 0 || !S_ISLNK(st.st_mode)) return true;
  char* target = realpath(g_config_path, nullptr);
  if (target == nullptr) {
    spy_log_errno(g_key, SPY_FATAL, "configuration (%s) is a symbolic link that cannot be resolved",
                  g_config_path);
    return false;
  }
  SPY_LOG(g_key, SPY_NORMAL, "configuration (%s) is a symbolic link to (%s)", g_config_path,
          target);
  qcnf_core_set_paths_exact(target);
  free(target);
  return true;
}

enum class LoadResult { kLoaded, kMissing, kDamaged, kUnreadable };

// Opens a file of the store for reading without blocking on a FIFO or device; only a
// regular file is read. *err holds the reason of kUnreadable.
LoadResult open_for_reading(const char* path, FILE** out, int* err) {
  *out = nullptr;
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return errno == ENOENT ? LoadResult::kMissing : LoadResult::kUnreadable;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    close(fd);
    return LoadResult::kUnreadable;
  }
  (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  *out = fdopen(fd, "rb");
  if (*out == nullptr) {
    *err = errno;
    close(fd);
    return LoadResult::kUnreadable;
  }
  return LoadResult::kLoaded;
}

// Checks and parses one file, read twice in bounded pieces (the check, then the lines):
// the file is never held whole in memory. A file that exists but cannot be read is never
// taken for a missing one: the caller then stops the start instead of saving over it.
// absent: the level of the line that says the file is not there.
LoadResult try_load(const char* path, const char* what, bool* in_step_with_digest, int absent) {
  *in_step_with_digest = false;
  FILE* f = nullptr;
  int err = 0;
  LoadResult r = open_for_reading(path, &f, &err);
  if (r == LoadResult::kMissing) {
    SPY_LOG(g_key, absent, "%s (%s) not found", what, path);
    return r;
  }
  if (r == LoadResult::kUnreadable) {
    SPY_LOG(g_key, SPY_FATAL, "%s (%s) cannot be read: %s", what, path,
            err == EINVAL ? "not a regular file" : strerror(err));
    return r;
  }
  std::unique_ptr<FILE, int (*)(FILE*)> file(f, fclose);
  uint8_t digest[16];
  QcnfFileCheck check(1, false);
  QcnfCheckResult c = check.check_file(f, digest, in_step_with_digest);
  if (check.read_error()) {
    SPY_LOG(g_key, SPY_FATAL, "%s (%s) cannot be read", what, path);
    return LoadResult::kUnreadable;
  }
  if (c != QCNF_NEW_DB && c != QCNF_VALID_DB) {
    SPY_LOG(g_key, SPY_MAJOR, "%s (%s) found but wrong (ret = %d)", what, path, c);
    return LoadResult::kDamaged;
  }
  SPY_LOG(g_key, SPY_NORMAL, "%s (%s) found and checked", what, path);
  SPY_LOG(g_key, SPY_NORMAL, "%s()", "parse_config_file");
  SPY_LOG(g_key, SPY_NORMAL, "opened configuration file (%s) for parsing", path);
  g_state.last_size = static_cast<size_t>(ftello(f));
  if (!qcnf_parse_config_file(f)) {
    // Records already taken stay; the caller treats the file as unreadable and saves
    // nothing over it.
    SPY_LOG(g_key, SPY_FATAL, "%s (%s) cannot be read", what, path);
    return LoadResult::kUnreadable;
  }
  if (*in_step_with_digest) memcpy(g_state.saved_digest, digest, 16);
  memcpy(g_loaded_digest, digest, 16);
  return LoadResult::kLoaded;
}

// A damaged file is never overwritten by the built-in records: it is renamed to
// "<name>.damaged.<local time>" and the event log says so.
void keep_damaged(const char* path) {
  char stamp[32];
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string aside = std::string(path) + ".damaged." + stamp;
  if (rename(path, aside.c_str()) != 0) {
    spy_log_errno(g_key, SPY_FATAL | SPY_FLAG_EVENTLOG, "damaged configuration (%s) not kept",
                  path);
    return;
  }
  SPY_LOG(g_key, SPY_FATAL | SPY_FLAG_EVENTLOG, "damaged configuration (%s) kept as (%s)", path,
          aside.c_str());
}

void handle_activate(QcnfActivateConfigReq_t& req) {
  QcnfLock lock;
  req.path[sizeof req.path - 1] = '\0';
  // The new file replaces the configuration in one step; the old one stays until then.
  const bool activated = qcnf_file_copy(req.path, g_config_path);
  // The journal continues the old file; the new one starts without.
  if (activated) qcnf_journal_discard();
  if (!activated) spy_log_errno(g_key, SPY_FATAL, "activating (%s) failed", req.path);
  unlink(req.path);
  SPY_LOG(g_key, SPY_FATAL, " qcnf requests hvn exit to activate new configuration file '%s'",
          g_config_path);
  SPY_LOG(g_key, SPY_MINOR, "send HVN_STOP_CMD");
  qcnf_stop_writer();
  // A failed exchange stops HVN all the same (its writer is stopped for good), but with a
  // failure status, and the next start loads the old configuration.
  hvn_request_stop(activated ? 0 : 1);
}

// The trace output moves to the new day's file; old trace files are deleted.
void handle_daily() {
  QcnfLock lock;
  SPY_LOG(g_key, SPY_INFO, "rcv QCNF_DAILY_JOBS");
  spy_trace_open();
}

// The daily job: today at 00:00 local time, every 86400 s, QCNF_DAILY_JOBS to QCNF.
void send_cron_add_req() {
  SPY_LOG(g_key, SPY_NORMAL, "%s", "send_cron_add_req");
  if (cron_queue == nullptr) {  // a process without the job scheduler
    SPY_LOG(g_key, SPY_MINOR, "no CRON queue: daily jobs not added");
    return;
  }
  time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  t.tm_hour = t.tm_min = t.tm_sec = 0;
  t.tm_isdst = -1;
  cronAddJob(qcnf_queue, dossAllocSignalInit(sizeof(DossSignal_t), QCNF_DAILY_JOBS, 0), mktime(&t),
             CRON_DAILY);
}

// The first HVN_INIT names the configuration file (none: the default one).
struct FirstInit {
  bool seen;
  char path[256];
};
FirstInit g_first_init;

void on_first_init(const DossSignal_t& sig) {
  constexpr size_t kUpToPath = offsetof(HvnInitSignal_t, config_path) + sizeof g_first_init.path;
  g_first_init.seen = true;
  if (const auto* init = dossSignalAs<HvnInitSignal_t>(&sig, kUpToPath))
    memcpy(g_first_init.path, init->config_path, sizeof g_first_init.path - 1);
}

// Changes of the last writer period are saved before the process stops; a save that fails
// makes the stop fail.
DossAck on_term() {
  if (!g_shutdown) {
    SPY_LOG(g_key, SPY_INFO, "%s()", "qcnf_task_shutdown");
    g_shutdown = 1;
    // A save the writer has begun is finished first: its snapshot already cleared
    // the mark, but its file and digest are not complete until it lets go of the
    // file lock, and the process may end right after the acknowledgement.
    (void)XM_WAIT(g_file_mutex, XT_FOREVER);
    XM_POST(g_file_mutex);
    if (g_changed && !g_writer_stopped) {
      (void)qcnf_flush_config_file();
      if (g_changed) {
        SPY_LOG(g_key, SPY_FATAL, "configuration not saved at the stop, changes are lost");
        hvn_request_stop(1);
      }
    }
    pp_populate_stop();
  }
  return DossAck::now;
}

// Started again after a stop: the tables are as they were left.
DossAck on_init() {
  if (g_shutdown) qcnf_core_set_running();
  return DossAck::now;
}

// Before HVN_INIT the task holds the data lock and hears nothing else. A store that loaded
// nothing hears only the stop (its HVN_INIT stays unanswered).
const DossTaskRow kRows[] = {
    dossRow<on_term>(HVN_TERM).say("HVN_TERM received").anytime(),
    dossRow<on_init>(HVN_INIT).say("HVN_INIT received").anytime(),
    dossRow<handle_activate>(QCNF_ACTIVATE_CONFIG_REQ),
    dossRow<handle_daily>(QCNF_DAILY_JOBS),
};
const DossTaskRow kFirstRows[] = {
    dossRow<on_first_init>(HVN_INIT).say("HVN_INIT received"),
};

constexpr DossTask task_of(std::span<const DossTaskRow> rows) {
  return {
      .key = &g_key,
      .queue = &qcnf_queue,
      .rows = rows,
      .too_short = {SPY_MINOR, "QCNF_ACTIVATE_CONFIG_REQ too short (%zu bytes)"},
      .unknown = {SPY_MINOR, "qcnf task received unknown signal 0x%04x"},
      .open = [] { return !g_shutdown; },
      .refused = {SPY_MAJOR, "qcnf task received signal 0x%04x after shutdown"},
      .name = "QCNF",
      .init_answer = {SPY_NORMAL, "send HVN_INIT_ACK"},
      .term_answer = {SPY_NORMAL, "send HVN_TERM_ACK"},  // a normal stop is no warning
  };
}
const DossTask kTask = task_of(kRows);
const DossTask kUnloadedTask = task_of(std::span(kRows).first(1));
const DossTask kBeforeInit = {
    .key = &g_key,
    .queue = &qcnf_queue,
    .rows = kFirstRows,
    .unknown = {SPY_FATAL, "SIGNO(%04X) before HVN_INIT"},
};

}  // namespace

void qcnf_task(void*) {
  (void)XM_WAIT(g_data_mutex, XT_FOREVER);
  g_first_init = {};
  while (!g_first_init.seen) {
    DossSignalPtr sig = dossTaskReceive(kBeforeInit);
    if (!sig) {
      XM_POST(g_data_mutex);
      return;
    }
    dossTaskHandle(kBeforeInit, std::move(sig));
  }
  const bool loaded = qcnf_core_load(g_first_init.path);
  if (loaded) {
    // Running before the acknowledgement: modules started after QCNF may change records
    // at once, and their notifications must not be dropped as "startup phase".
    qcnf_core_set_running();
    XM_POST(g_data_mutex);
    dossTaskAnswer(kTask, HVN_INIT_ACK);
    send_cron_add_req();
    QcnfLock lock;
    for_blocks(&QcnfFileBlock::after_start);
  } else {
    // Nothing was loaded: no file may be written over. HVN_INIT stays unanswered and the
    // process stops with a failure status.
    g_writer_stopped = 1;
    g_shutdown = 1;
    XM_POST(g_data_mutex);
    SPY_LOG(g_key, SPY_FATAL, "configuration store not started, HVN stops");
    hvn_request_stop(1);
  }

  dossTaskRun(loaded ? kTask : kUnloadedTask);
}

// QCNFS: saves the configuration once a writer period when it was marked changed.
void qcnf_writer_task(void*) {
  for (;;) {
    int64_t period = kWriterPeriod.ms();
    struct pollfd p = {kxp_stop_fd(), POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(period > INT32_MAX ? INT32_MAX : period));
    if (r > 0 || kxp_stopping()) return;
    if (!g_writer_stopped && g_changed) (void)qcnf_flush_config_file();
  }
}

void qcnf_core_create() {
  g_key = spy_register_key("QCNF", 3);
  if (XmCreatePlain("qcnfs", 0, &g_data_mutex) != KXP_OK ||
      XmCreatePlain("qcnffs", 0, &g_file_mutex) != KXP_OK)
    dossFatalError("QCNF mutexes not created");
}

// ---- return codes ----
const char* cnf_ret_value_name(uint32_t rv) {
  const RvInfo* r = rv_info(rv);
  return r ? r->name : nullptr;
}
int cnf_ret_value_client_error(uint32_t rv) {
  const RvInfo* r = rv_info(rv);
  return r ? static_cast<int>(r->err) : -1;
}
const char* cnf_ret_value_attribute(uint32_t rv) {
  const RvInfo* r = rv_info(rv);
  return r ? r->attr : "";
}

// ---- accessors ----
XmId_t qcnf_get_mutex() { return g_data_mutex; }
XmId_t qcnf_get_file_mutex() { return g_file_mutex; }
int qcnf_get_log_module() { return g_key; }
QcnfLock::QcnfLock() { (void)XM_WAIT(g_data_mutex, XT_FOREVER); }
QcnfLock::~QcnfLock() { XM_POST(g_data_mutex); }
void qcnf_mark_changed() { g_changed = 1; }
int qcnf_is_changed() { return g_changed; }
void qcnf_stop_writer() { g_writer_stopped = 1; }
const char* qcnf_get_config_path() { return g_config_path; }
const char* qcnf_get_backup_path() { return g_backup_path; }
const char* qcnf_get_config_folder() { return g_config_folder; }
int qcnf_get_notify_trace() { return g_notify_trace; }
void qcnf_set_notify_trace(int on) { g_notify_trace = on ? 1 : 0; }
int qcnf_is_starting() { return g_starting; }
int qcnf_core_is_shutdown() { return g_shutdown; }
QcnfCoreState& qcnf_core_state() { return g_state; }

uint64_t qcnf_core_now_ms() { return qcnf_core_now_ns() / 1000000u; }

uint64_t qcnf_core_now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint32_t cnf_get_uptime() {
  if (g_starting) return 0;  // without waiting for the loader, which holds "qcnfs"
  QcnfLock lock;
  uint64_t start = g_start_ms;
  if (g_starting || start == UINT64_MAX) return 0;
  return static_cast<uint32_t>((qcnf_core_now_ms() - start) / 1000u);
}

void qcnf_core_set_running() {
  g_starting = 0;
  g_shutdown = 0;
  pp_populate_resume();
}

int qcnf_flush_config_file() {
  SPY_LOG(g_key, SPY_NORMAL, "Flushing config file");
  if (g_writer_stopped) {
    // An activated file is on its way in; nothing may write over it.
    SPY_LOG(g_key, SPY_MINOR, "writer stopped, configuration file not written");
    return g_state.last_write_changed;
  }
  (void)XM_WAIT(g_file_mutex, XT_FOREVER);
  // The mark is cleared under "qcnfs" together with the save's snapshot, so no change
  // slips in between; a change made while the file is being written marks the store
  // again for the next period. A failed save marks it again too, so the next period
  // retries.
  if (qcnf_file_save([] { g_changed = 0; }) != RV_OK) g_changed = 1;
  int changed = g_state.last_write_changed;
  XM_POST(g_file_mutex);
  return changed;
}

int qcnf_mark_changed_and_flush() {
  qcnf_mark_changed();
  return qcnf_flush_config_file();
}

void notify_nt(uint32_t signo, XqId_t origin, QcnfParamsGroup group, uint32_t flags0,
               uint32_t flags1, uint32_t flags2, uint32_t flags3, uint32_t flags4, const void* data,
               uint32_t length, const char* file, int line) {
  if (g_starting) {
    SPY_LOG(g_key, SPY_MINOR,
            "%s(): sending nh notification not allowed while in qcnf startup phase", "notify_nt");
    return;
  }
  if (g_shutdown) {
    SPY_LOG(g_key, SPY_MINOR, "%s(): sending nh notification not allowed after qcnf shutdown",
            "notify_nt");
    return;
  }
  if ((flags0 | flags1 | flags2 | flags3 | flags4) == 0) {
    SPY_LOG(g_key, SPY_MINOR, "%s(): no mod flags set [%04d] %p %s@%d", "notify_nt",
            static_cast<int>(group), static_cast<void*>(origin), file, line);
    return;
  }
  if (data == nullptr) length = 0;
  const uint32_t flags[5] = {flags0, flags1, flags2, flags3, flags4};
  if (g_notify_trace)
    SPY_LOG(g_key, SPY_INFO, "%s(): [%04d] (%08X, %08X, %08x, %08x, %08x) %p %s@%d %d", "notify_nt",
            static_cast<int>(group), flags0, flags1, flags2, flags3, flags4,
            static_cast<void*>(origin), file, line, static_cast<int>(sizeof(NhEvent_t) + length));
  nhNotifyChange(signo, origin, group, flags, data, length,
                 qcnf_notify_block(sizeof(NhEvent_t) + length, signo));
}

void qcnf_core_set_paths(const char* init_path) {
  qcnf_core_set_paths_exact((init_path && *init_path) ? std::string(init_path).substr(0, 255)
                                                      : hvn::settings::path(kDefaultConfigPath));
}

void qcnf_core_set_paths_exact(const std::string& p) {
  set_path(g_config_path, p);
  SPY_LOG(g_key, SPY_NORMAL, "Setting configuration file path to '%s'", g_config_path);
  set_path(g_backup_path, p + ".backup");
  SPY_LOG(g_key, SPY_NORMAL, "Setting configuration backup file path to '%s'", g_backup_path);
  size_t cut = p.rfind('/');
  if (cut == std::string::npos) cut = p.rfind('\\');
  set_path(g_config_folder, cut == std::string::npos ? std::string() : p.substr(0, cut + 1));
}

bool qcnf_core_load(const char* init_path) {
  qcnf_core_set_paths(init_path);
  if (!resolve_config_link()) return false;
  create_config_folder();
  if (!config_folder_safe()) return false;
  if (qcnf_bf_load_key() != 0) return false;
  SPY_LOG(g_key, SPY_FUNC, "%s()", "init_database");
  for_blocks(&QcnfFileBlock::set_defaults);
  memset(&g_state, 0, sizeof g_state);
  memset(g_loaded_digest, 0, sizeof g_loaded_digest);
  g_changed = 0;
  bool in_step = false;
  // A first start has neither the file nor its backup: their absence is expected then.
  auto gone = [](const char* path) {
    struct stat st;
    return lstat(path, &st) != 0 && errno == ENOENT;
  };
  const int absent = gone(g_config_path) && gone(g_backup_path) ? SPY_NORMAL : SPY_MINOR;
  LoadResult config = try_load(g_config_path, "configuration file", &in_step, absent);
  if (config == LoadResult::kUnreadable) return false;
  if (config == LoadResult::kLoaded) {
    g_state.config_good = 1;
  } else {
    SPY_LOG(g_key, absent, "look for configuration backup file (%s)", g_backup_path);
    LoadResult backup = try_load(g_backup_path, "configuration backup file", &in_step, absent);
    // Saved from the backup, the configuration is always written anew.
    memset(g_state.saved_digest, 0, sizeof g_state.saved_digest);
    if (backup == LoadResult::kUnreadable) return false;
    if (backup == LoadResult::kLoaded) {
      g_state.backup_good = 1;
    } else {
      if (config == LoadResult::kDamaged) keep_damaged(g_config_path);
      if (backup == LoadResult::kDamaged) keep_damaged(g_backup_path);
      SPY_LOG(g_key, SPY_FUNC, "%s()", "set_default_database");
      for_blocks(&QcnfFileBlock::set_defaults);
      for_blocks(&QcnfFileBlock::set_factory);
      qcnf_mark_changed();
    }
  }
  // Changes journalled after that file was saved (a crash or a kill since).
  (void)qcnf_journal_replay(g_loaded_digest);
  for_blocks(&QcnfFileBlock::after_load);
  g_start_ms = qcnf_core_now_ms();
  return true;
}
