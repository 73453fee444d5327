// Internal state of the configuration store shared by its core, file writer and tests.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "qcnf_core.h"

struct QcnfCoreState {
  // Digest of the file as last written, or as loaded when the configuration and the
  // digest file agreed at the start; zero otherwise, so that the first save writes.
  uint8_t saved_digest[16];
  int last_write_changed;  // last write produced a different file
  int config_good;         // the file at the configuration path is a verified one
  int backup_good;         // the file at the backup path is a verified one
  size_t last_size;        // bytes of the file as last written or loaded
  uint64_t snapshot_ns;    // how long the last save held "qcnfs" (its snapshot)
  uint64_t snapshot_max_ns;
  uint64_t save_hold_max_ns;    // the longest of the last save's holds of "qcnfs"
  uint64_t save_hold_total_ns;  // all of the last save's holds of "qcnfs" together
  size_t snapshot_bytes;        // bytes the last save rendered within its snapshot's hold
};
QcnfCoreState& qcnf_core_state();
// A hold of "qcnfs" by a save, its length kept as save_hold_max_ns when the longest and
// added to save_hold_total_ns.
class QcnfSaveHold {
 public:
  QcnfSaveHold();
  ~QcnfSaveHold();
  QcnfSaveHold(const QcnfSaveHold&) = delete;
  QcnfSaveHold& operator=(const QcnfSaveHold&) = delete;

 private:
  QcnfLock lock_;
  uint64_t t0_;
};
// Called by a save after the large blocks copied their records, right before the
// snapshot, without "qcnfs" held (tests).
void qcnf_file_set_prepare_hook(void (*hook)());
// Called by a save once the file's bytes but its digest line are in the temporary file,
// before they are read back (tests).
void qcnf_file_set_written_hook(void (*hook)(const char* tmp_path));
// Called by a save after its snapshot, before anything is written (tests).
void qcnf_file_set_store_hook(void (*hook)());
// The digest file (under HVN_ROOT).
std::string qcnf_file_digest_path();
// qcnf_write_config_file; at_snapshot runs with "qcnfs" held right before the snapshot.
[[nodiscard]] CnfRetValue qcnf_file_save(void (*at_snapshot)());

// Sets the paths from the HVN_INIT path (empty: the default path, under HVN_ROOT).
void qcnf_core_set_paths(const char* init_path);
// The same for a path taken as it is (a resolved symbolic link).
void qcnf_core_set_paths_exact(const std::string& path);
// Loads the store: defaults, then the configuration file, its backup, or the built-in
// records (which sets the change mark; damaged files are kept aside first). Called with
// "qcnfs" held. false: the store must not start (a folder others may write, a file that
// exists but cannot be read, an unusable key file); the reason is logged.
[[nodiscard]] bool qcnf_core_load(const char* init_path);
// Leaves the starting state (notifications allowed, uptime counts).
void qcnf_core_set_running();
int qcnf_core_is_shutdown();
// 64-bit monotonic milliseconds and nanoseconds.
uint64_t qcnf_core_now_ms();
uint64_t qcnf_core_now_ns();
// Console handlers.
void qcnf_cmd(int argc, char** argv);
void qcnf_uptime_cmd(int argc, char** argv);
// A sub-command of "qcnf" after the store's own, e.g. a test build's words (NULL usage:
// hidden); `paged` as for the store's own rows. Set before the console runs; 4 at most.
void qcnf_cmd_add(const char* name, const char* usage, int (*handler)(int argc, char** argv),
                  bool paged);
// "[D day(s), ]H:MM:SS" of the uptime command.
char* qcnf_uptime_text(uint32_t seconds, char* text, size_t size);
void qcnf_set_notify_trace(int on);
// Log key and mutexes (qcnfInit).
void qcnf_core_create();
// Task bodies: QCNF (start-up load, signals) and QCNFS (file writer).
void qcnf_task(void*);
void qcnf_writer_task(void*);
