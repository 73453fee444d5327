// Whole-store scenarios that need a process of their own: the real QCNF and QCNFS tasks
// under the supervisor protocol, writes killed at random points, a full file system.
// The test binary re-runs itself as the child ("driver") with HVN_QCNF_DRIVER set.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "doss.h"
#include "hvn_settings.h"
#include "hvn_signal.h"
#include "hvn_test_support.h"
#include "qcnf.h"
#include "qcnf_core_int.h"
#include "qcnf_ma.h"
#include "qcnf_ma_int.h"
#include "qcnf_sys.h"
#include "qcnf_test_env.h"
#include "qcnf_upload.h"
#include "spy.h"

using namespace qcnf_test;

namespace {

constexpr int kReportFd = 3;  // the driver reports saved counters on this descriptor

#define DRIVER_CHECK(cond)                                                      \
  do {                                                                          \
    if (!(cond)) {                                                              \
      fprintf(stderr, "driver check failed at line %d: %s\n", __LINE__, #cond); \
      _exit(2);                                                                 \
    }                                                                           \
  } while (0)

bool wait_for(const std::function<bool()>& done, int timeout_ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void* expect_main_signal(uint32_t signo) {
  void* s = dossReceiveSignalTimeout(10000, hvn_main_queue);
  DRIVER_CHECK(s != nullptr);
  DRIVER_CHECK(dossSignalNo(s) == signo);
  return s;
}

// Starts the real tasks and hands them HVN_INIT with the given configuration path.
void start_tasks(const std::string& path, QcnfFileBlocks blocks = tst_blocks()) {
  hvn_test_main_queue();
  init_store_once();
  qcnf_file_set_blocks(blocks);
  spy_set_level(qcnf_get_log_module(), SPY_INFO);
  qcnfStart();
  // Nothing reaches NH while the store starts up.
  uint32_t v = 1;
  QCNF_NOTIFY(NH_MODIFIED, nullptr, QCNF_EULA_PARAMS, 1, 0, 0, 0, 0, &v, sizeof v);
  DRIVER_CHECK(log_contains("not allowed while in qcnf startup phase"));
  DRIVER_CHECK(take_nh_events().empty());
  dossSendSignal(qcnf_queue, dossAllocSignalInit(4, 0x999, 0));  // before HVN_INIT
  auto* init = dossAllocSig<HvnInitSignal_t>(HVN_INIT);
  snprintf(init->config_path, sizeof init->config_path, "%s", path.c_str());
  dossSendSignal(qcnf_queue, init);
  dossFreeSignal(expect_main_signal(HVN_INIT_ACK));
  DRIVER_CHECK(log_contains("SIGNO(0999) before HVN_INIT"));
  DRIVER_CHECK(qcnf_is_starting() == 0);
}

void stop_tasks() {
  dossSendSignal(qcnf_queue, dossAllocSignalInit(sizeof(HvnSignalHeader_t), HVN_TERM, 0));
  dossFreeSignal(expect_main_signal(HVN_TERM_ACK));
}

TstRecord named(uint32_t counter, const char* name) {
  TstRecord r = tst_get();
  r.counter = counter;
  snprintf(r.name, sizeof r.name, "%s", name);
  return r;
}

// Writer period 50 ms: the built-in records and a later change are each saved in time.
int drive_writer(const std::string& path) {
  start_tasks(path);
  DRIVER_CHECK(strcmp(qcnf_get_config_path(), path.c_str()) == 0);
  DRIVER_CHECK(wait_for([&] { return read_file(path).find("factory") != std::string::npos; }));
  DRIVER_CHECK(tst_set(named(5, "by-writer"), nullptr) == RV_OK);
  DRIVER_CHECK(wait_for([&] { return read_file(path).find("by-writer") != std::string::npos; }));
  DRIVER_CHECK(wait_for([] { return qcnf_is_changed() == 0; }));
  DRIVER_CHECK(cnf_get_uptime() < 100);
  stop_tasks();
  return 0;
}

// A save the writer has begun (it holds the file lock, its snapshot already cleared the
// change mark) is finished before HVN_TERM is acknowledged: the process may end at once.
int drive_term_waits_for_save(const std::string& path) {
  start_tasks(path);
  DRIVER_CHECK(qcnf_mark_changed_and_flush() == 1);
  DRIVER_CHECK(XM_WAIT(qcnf_get_file_mutex(), XT_FOREVER) == KXP_OK);
  DRIVER_CHECK(qcnf_is_changed() == 0);
  dossSendSignal(qcnf_queue, dossAllocSignalInit(sizeof(HvnSignalHeader_t), HVN_TERM, 0));
  void* early = dossReceiveSignalTimeout(300, hvn_main_queue);
  if (early) dossFreeSignal(early);
  DRIVER_CHECK(early == nullptr);
  XM_POST(qcnf_get_file_mutex());
  dossFreeSignal(expect_main_signal(HVN_TERM_ACK));
  return 0;
}

// Writer period of ten minutes: only HVN_TERM saves the change.
int drive_term(const std::string& path) {
  start_tasks(path);
  DRIVER_CHECK(access(path.c_str(), F_OK) != 0);
  DRIVER_CHECK(tst_set(named(6, "saved-at-term"), nullptr) == RV_OK);
  std::vector<NhEvent_t*> ev = take_nh_events();
  DRIVER_CHECK(ev.size() == 1);
  free_nh_events(ev);
  stop_tasks();
  DRIVER_CHECK(read_file(path).find("saved-at-term") != std::string::npos);
  // After shutdown the tables still change, but nothing is announced.
  DRIVER_CHECK(tst_set(named(7, "after"), nullptr) == RV_OK);
  DRIVER_CHECK(log_contains("not allowed after qcnf shutdown"));
  DRIVER_CHECK(take_nh_events().empty());
  // A start after the stop is answered, and so is the next stop, which saves again.
  auto* init = dossAllocSig<HvnInitSignal_t>(HVN_INIT);
  dossSendSignal(qcnf_queue, init);
  dossFreeSignal(expect_main_signal(HVN_INIT_ACK));
  DRIVER_CHECK(tst_set(named(8, "restarted"), nullptr) == RV_OK);
  std::vector<NhEvent_t*> again = take_nh_events();
  DRIVER_CHECK(again.size() == 1);
  free_nh_events(again);
  stop_tasks();
  DRIVER_CHECK(read_file(path).find("restarted") != std::string::npos);
  return 0;
}

// Activation: the named file becomes the configuration, then the process is stopped.
int drive_activate(const std::string& path) {
  start_tasks(path);
  DRIVER_CHECK(qcnf_mark_changed_and_flush() == 1);
  std::string upload = std::string(getenv("HVN_ROOT")) + "/upload.txt";
  write_file(upload, "activated content");
  qcnf_stop_writer();
  auto* req = dossAllocSig<QcnfActivateConfigReq_t>(QCNF_ACTIVATE_CONFIG_REQ);
  snprintf(req->path, sizeof req->path, "%s", upload.c_str());
  dossSendSignal(qcnf_queue, req);
  void* stop = expect_main_signal(HVN_STOP_CMD);
  DRIVER_CHECK(static_cast<HvnSignalHeader_t*>(stop)->queue == hvn_main_queue);
  dossFreeSignal(stop);
  DRIVER_CHECK(read_file(path) == "activated content");
  DRIVER_CHECK(access(upload.c_str(), F_OK) != 0);
  DRIVER_CHECK(tst_set(named(8, "late"), nullptr) == RV_OK);
  stop_tasks();  // the stopped writer saves nothing, not even at HVN_TERM
  DRIVER_CHECK(read_file(path) == "activated content");
  return 0;
}

// The task's line for a signal it cannot take: too short, unknown, or any after the stop
// but the supervisor's.
int drive_lines(const std::string& path) {
  start_tasks(path);
  constexpr size_t kShort = sizeof(QcnfActivateConfigReq_t) - 1;
  const struct {
    bool stopped;
    uint32_t signo;
    size_t length;
    const char* line;
  } cases[] = {
      {false, QCNF_ACTIVATE_CONFIG_REQ, kShort, "QCNF_ACTIVATE_CONFIG_REQ too short (259 bytes)"},
      {false, 0x4FF, 4, "qcnf task received unknown signal 0x04ff"},
      {true, QCNF_DAILY_JOBS, 4, "qcnf task received signal 0x0402 after shutdown"},
      {true, 0x4FF, 4, "qcnf task received signal 0x04ff after shutdown"},
  };
  static_assert(kShort == 259);
  bool stopped = false;
  for (const auto& c : cases) {
    if (c.stopped && !stopped) stop_tasks();
    stopped = c.stopped;
    dossSendSignal(qcnf_queue, dossAllocSignalInit(c.length, c.signo, 0));
    if (!wait_for([&] { return log_contains(c.line); })) {
      fprintf(stderr, "no line \"%s\"\n", c.line);
      return 2;
    }
  }
  DRIVER_CHECK(!log_contains("rcv QCNF_DAILY_JOBS"));
  return 0;
}

bool test_host(char* out, size_t size) {
  snprintf(out, size, "%s", "mgmt-server-07");
  return true;
}

bool login(const char* name, const char* password) {
  QcnfHvnAccount_t a{};
  snprintf(a.name, sizeof a.name, "%s", name);
  snprintf(a.password, sizeof a.password, "%s", password);
  return qcnf_check_access_hvn_account(&a) != 0;
}

// Upload and activation with the store's real blocks: a gzip upload naming another system
// is checked, written anew with the running administrator and put in place by the QCNF
// task, which stops HVN; nothing writes over it afterwards, and the next start loads it.
int drive_upload(const std::string& path) {
  hvn_account_set_host_source(test_host);
  start_tasks(path, {nullptr, 0});
  (void)qcnf_flush_config_file();  // the built-in administrator, as a first start saves it
  DRIVER_CHECK(qcnf_set_hvn_sys_name("uploaded", qcnf_queue) == RV_OK);
  (void)qcnf_flush_config_file();
  const std::string upload = read_file(path);  // another installation's file
  DRIVER_CHECK(qcnf_set_hvn_sys_name("running", qcnf_queue) == RV_OK);
  QcnfHvnAccount_t admin{};
  DRIVER_CHECK(qcnf_get_hvn_account(&admin, 0, 1) == 1);
  admin.flags |= QCNF_HVN_ACCOUNT_SET_PASSWORD;
  snprintf(admin.name, sizeof admin.name, "root");
  snprintf(admin.password, sizeof admin.password, "Blue7Sky3");
  DRIVER_CHECK(qcnf_chg_hvn_account(&admin, qcnf_queue) == RV_OK);
  (void)qcnf_flush_config_file();
  char admin_line[QCNF_LINE_SIZE];
  DRIVER_CHECK(qcnf_int_patch_hvn_account(admin_line, sizeof admin_line) == 1);
  DRIVER_CHECK(upload.find(admin_line) == std::string::npos);

  std::string up = std::string(getenv("HVN_ROOT")) + "/upload.bin";
  gzFile gz = gzopen(up.c_str(), "wb");
  DRIVER_CHECK(gz != nullptr);
  DRIVER_CHECK(gzwrite(gz, upload.data(), static_cast<unsigned>(upload.size())) ==
               static_cast<int>(upload.size()));
  DRIVER_CHECK(gzclose(gz) == Z_OK);
  DRIVER_CHECK(qcnf_check_config_file_upload(up.c_str()) == 1);
  DRIVER_CHECK(read_file(up) == upload);
  DRIVER_CHECK(qcnf_activate_config_file(up.c_str()) == 1);
  auto* stop = static_cast<HvnSignalHeader_t*>(expect_main_signal(HVN_STOP_CMD));
  DRIVER_CHECK(stop->task_index == 0);  // a normal stop
  dossFreeSignal(stop);
  DRIVER_CHECK(access(up.c_str(), F_OK) != 0);
  const std::string active = read_file(path);
  DRIVER_CHECK(active.find("uploaded") != std::string::npos);
  DRIVER_CHECK(active.find("running") == std::string::npos);
  DRIVER_CHECK(active.find(admin_line) != std::string::npos);
  FILE* f = fopen(path.c_str(), "rb");
  DRIVER_CHECK(f != nullptr);
  DRIVER_CHECK(qcnf_check_config_file(f, 0) == QCNF_NEW_DB);  // HVN's digest, a new file
  fclose(f);
  // Changes until the process ends stay in memory.
  DRIVER_CHECK(qcnf_set_hvn_sys_name("late", qcnf_queue) == RV_OK);
  (void)qcnf_mark_changed_and_flush();
  stop_tasks();
  DRIVER_CHECK(read_file(path) == active);
  // The next start: the uploaded configuration with the administrator that ran before.
  {
    QcnfLock lock;
    DRIVER_CHECK(qcnf_core_load(path.c_str()));
  }
  char name[QCNF_SYS_NAME_SIZE];
  DRIVER_CHECK(strcmp(qcnf_get_hvn_sys_name(name), "uploaded") == 0);
  DRIVER_CHECK(login("root", "Blue7Sky3"));
  return 0;
}

// Saves an increasing counter forever and reports every value once it is saved.
int drive_write_loop() {
  init_store_once();
  qcnf_file_set_blocks(tst_blocks());
  load_store();
  uint32_t c = tst_get().counter;
  for (;;) {
    ++c;
    DRIVER_CHECK(tst_set(named(c, "loop"), nullptr) == RV_OK);
    std::vector<NhEvent_t*> ev = take_nh_events();
    free_nh_events(ev);
    (void)qcnf_flush_config_file();
    if (qcnf_is_changed()) continue;
    char line[32];
    int n = snprintf(line, sizeof line, "%u\n", c);
    DRIVER_CHECK(write(kReportFd, line, n) == n);
  }
}

// A write that runs into the file-size limit fails and keeps the change mark.
int drive_fsize() {
  init_store_once();
  qcnf_file_set_blocks(tst_blocks());
  load_store();
  TstRecord r = named(77, "too-big");
  r.filler_lines = 400;
  DRIVER_CHECK(tst_set(r, nullptr) == RV_OK);
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = {16384, 16384};
  DRIVER_CHECK(setrlimit(RLIMIT_FSIZE, &lim) == 0);
  (void)qcnf_flush_config_file();
  DRIVER_CHECK(qcnf_is_changed() == 1);
  DRIVER_CHECK(log_contains("HVN config file not saved"));
  return 0;
}

TEST(QcnfDriver, Main) {
  const char* mode = getenv("HVN_QCNF_DRIVER");
  if (!mode) GTEST_SKIP() << "runs only as the child of another test";
  clear_logs();
  std::string path = std::string(getenv("HVN_ROOT")) + "/etc/hvn cfg/hvn_conf.txt";
  int rc = 3;
  if (!strcmp(mode, "writer")) rc = drive_writer(path);
  if (!strcmp(mode, "term")) rc = drive_term(path);
  if (!strcmp(mode, "termwait")) rc = drive_term_waits_for_save(path);
  if (!strcmp(mode, "activate")) rc = drive_activate(path);
  if (!strcmp(mode, "lines")) rc = drive_lines(path);
  if (!strcmp(mode, "upload")) rc = drive_upload(path);
  if (!strcmp(mode, "loop")) rc = drive_write_loop();
  if (!strcmp(mode, "fsize")) rc = drive_fsize();
  _exit(rc);  // tasks are still running: no static destructors
}

// Runs the test binary as a driver; report_fd receives the read end of descriptor 3.
pid_t spawn_driver(const char* mode, const std::string& root, const char* durations,
                   int* report_fd) {
  int p[2];
  if (pipe(p) != 0) return -1;
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "HVN_", 4) != 0) env_s.push_back(*e);
  env_s.push_back(std::string("HVN_QCNF_DRIVER=") + mode);
  env_s.push_back("HVN_ROOT=" + root);
  env_s.push_back("HVN_RT=0");
  env_s.push_back(std::string("HVN_DURATIONS=") + durations);
  std::vector<char*> envp;
  for (std::string& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char filter[] = "--gtest_filter=QcnfDriver.Main";
  char* argv[] = {self, filter, nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a failed test
    dup2(p[1], kReportFd);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);  // gtest's own lines; failures go to stderr
    execve(self, argv, envp.data());
    _exit(127);
  }
  close(p[1]);
  *report_fd = p[0];
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs a driver to its end; its exit status (0 when all its checks held).
int run_driver(const char* mode, const std::string& root, const char* durations) {
  int fd = -1;
  pid_t pid = spawn_driver(mode, root, durations, &fd);
  if (pid <= 0) return -1;
  close(fd);
  return wait_exit(pid);
}

class QcnfProcess : public QcnfEnv {};

TEST_F(QcnfProcess, TasksLoadAckAndWriterSavesWithinItsPeriod) {
  EXPECT_EQ(run_driver("writer", root_, "qcnf_writer=50"), 0);
  std::string path = root_ + "/etc/hvn cfg/hvn_conf.txt";
  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qcnf_check_config_file(f, 0), QCNF_VALID_DB);
  fclose(f);
}

TEST_F(QcnfProcess, ChangeIsSavedAtTerminationBeforeTheWriterPeriod) {
  EXPECT_EQ(run_driver("term", root_, "qcnf_writer=600000"), 0);
}

TEST_F(QcnfProcess, StopWaitsForASaveInProgress) {
  EXPECT_EQ(run_driver("termwait", root_, "qcnf_writer=600000"), 0);
}

TEST_F(QcnfProcess, ActivationReplacesTheFileAndStopsTheProcess) {
  EXPECT_EQ(run_driver("activate", root_, "qcnf_writer=600000"), 0);
}

TEST_F(QcnfProcess, SignalsTheTaskCannotTakeAreLogged) {
  EXPECT_EQ(run_driver("lines", root_, "qcnf_writer=600000"), 0);
}

TEST_F(QcnfProcess, UploadIsActivatedWithTheRunningAdministratorAndLoadedAtTheNextStart) {
  EXPECT_EQ(run_driver("upload", root_, "qcnf_writer=600000"), 0);
}

TEST_F(QcnfProcess, KilledWritesNeverLoseASavedChangeOrTheFile) {
  std::mt19937 rng(12345);
  uint32_t reported = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    int fd = -1;
    pid_t pid = spawn_driver("loop", root_, "qcnf_writer=600000", &fd);
    ASSERT_GT(pid, 0);
    struct Reaper {
      pid_t pid;
      ~Reaper() {
        if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
      }
    } reaper{pid};
    // Let it save a few values, then kill it somewhere inside a write.
    int want = static_cast<int>(rng() % 4);
    std::string got;
    char buf[256];
    while (std::count(got.begin(), got.end(), '\n') < want + 1) {
      struct pollfd p = {fd, POLLIN, 0};
      ASSERT_GT(poll(&p, 1, 20000), 0) << "driver reports nothing";
      ssize_t n = read(fd, buf, sizeof buf);
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<size_t>(n));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    kill(pid, SIGKILL);
    EXPECT_EQ(wait_exit(pid), 128 + SIGKILL);
    reaper.pid = -1;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(fd);
    size_t end = got.rfind('\n');
    size_t start = got.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    reported = static_cast<uint32_t>(strtoul(got.substr(start, end - start).c_str(), nullptr, 10));

    FILE* f = fopen(config_path().c_str(), "rb");
    ASSERT_NE(f, nullptr) << "configuration missing";
    QcnfCheckResult r = qcnf_check_config_file(f, 0);
    fclose(f);
    EXPECT_TRUE(r == QCNF_VALID_DB || r == QCNF_NEW_DB) << r;
    load_store();
    EXPECT_GE(tst_get().counter, reported);
    EXPECT_STREQ(tst_get().name, "loop");
  }
  EXPECT_GT(reported, 0u);
}

TEST_F(QcnfProcess, WriteOntoAFullFileSystemKeepsConfigurationAndBackup) {
  load_store();
  TstRecord r{};
  r.counter = 1;
  snprintf(r.name, sizeof r.name, "old");
  ASSERT_EQ(tst_set(r, nullptr), RV_OK);
  ASSERT_EQ(qcnf_flush_config_file(), 1);
  r.counter = 2;
  ASSERT_EQ(tst_set(r, nullptr), RV_OK);
  ASSERT_EQ(qcnf_flush_config_file(), 1);
  std::string cfg = read_file(config_path());
  std::string bak = read_file(config_path() + ".backup");
  EXPECT_EQ(run_driver("fsize", root_, "qcnf_writer=600000"), 0);
  EXPECT_EQ(read_file(config_path()), cfg);
  EXPECT_EQ(read_file(config_path() + ".backup"), bak);
  EXPECT_NE(access((config_path() + ".tmp").c_str(), F_OK), 0);
}

}  // namespace
