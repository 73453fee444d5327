/*
 * Gives store tests a small record with its own file blocks, helpers to load, read and rewrite the
 * store's files, and access to notifications and traced lines. SetUp makes a new root, creates the
 * process-wide store on first use and installs the blocks; a test calls load_store itself when it
 * wants the files read. A change made with tst_set goes into g_rec, from which both the
 * notification and the file lines are built. The store, g_rec and the factory count outlive a
 * single test.
 */
#include "qcnf_test_env.h"

#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "doss.h"
#include "hvn_settings.h"
#include "hvn_test_support.h"
#include "kxp.h"
#include "libvane.h"
#include "nh.h"
#include "qcnf.h"
#include "qcnf_bf.h"
#include "qcnf_core_int.h"
#include "qcnf_test_cmd.h"
#include "qcnf_util.h"
#include "spy.h"

namespace {

TstRecord g_rec;
int g_factory_calls = 0;
std::mutex g_log_mu;
std::vector<std::string> g_logs;

void tst_defaults() { memset(&g_rec, 0, sizeof g_rec); }
// Sets the name alone, so the other fields keep what they held before. The count is not reset
// between tests; compare it before and after a step.
void tst_factory() {
  ++g_factory_calls;
  snprintf(g_rec.name, sizeof g_rec.name, "factory");
}

void tst_write(QcnfFileWriter& w) {
  char name[2 * sizeof g_rec.name];
  qcnf_util_escape_field(g_rec.name, name, sizeof name);
  char secret[2 * sizeof g_rec.secret];
  qcnf_util_encrypt_field(nullptr, 0, g_rec.secret, sizeof g_rec.secret, secret);
  w.header("   |counter   |%-*s|lines |secret\r\n", 32, "name");
  w.put("TST|%10u|%-*s|%6u|%s\r\n", g_rec.counter, qcnf_util_column_width(name, 32), name,
        g_rec.filler_lines, secret);
  // Each filler line is 113 bytes with its line end (5 + 5 + 1 + 100 + 2), so 1000 of them add
  // 113000 bytes.
  for (uint32_t i = 0; i < g_rec.filler_lines; ++i) w.put("TSTF|%05u|%0100d\r\n", i, 0);
  w.end_block();
}

// Fields are bounded and range-checked; a bad line is logged and skipped.
int tst_parse(char* line, QcnfFileReader&) {
  // Filler lines are accepted without being stored, because the count in the TST line is enough to
  // write them again.
  if (strncmp(line, "TSTF|", 5) == 0) return 1;
  if (strncmp(line, "TST|", 4) != 0) return 0;
  // Parsing fills a local record, so a line refused for its counter leaves g_rec as it was.
  TstRecord r{};
  const char* p = line + 4;
  const char* bar = strchr(p, '|');
  if (!bar || !qcnf_util_parse_uint(p, 0, UINT32_MAX, &r.counter)) {
    SPY_LOG(qcnf_get_log_module(), SPY_MINOR, "bad TST line skipped");
    return 1;
  }
  const char* next = nullptr;
  char num[16];
  qcnf_util_unescape_field(bar + 1, &next, r.name, sizeof r.name);
  // A line that ends after the name is still accepted, with filler_lines and secret left at zero.
  if (next) {
    qcnf_util_copy_field(next + 1, num, sizeof num);
    r.filler_lines = static_cast<uint32_t>(strtoul(num, nullptr, 10));
    const char* sec = strchr(next + 1, '|');
    if (sec) qcnf_util_decrypt_field(nullptr, 0, sec + 1, r.secret, sizeof r.secret);
  }
  g_rec = r;
  return 1;
}

// A PP-like block: written only while the PP write switch is on.
void tpp_write(QcnfFileWriter& w) {
  w.header("    |pp\r\n");
  w.put("TSPP|%u\r\n", g_rec.counter);
  w.end_block();
}

// TSPP has no parse function: its line is written from g_rec but sets nothing when a file is
// loaded.
const QcnfFileBlock kTstBlocks[] = {
    {"TST", tst_defaults, tst_factory, tst_write, tst_parse, nullptr},
    {"TSPP", nullptr, nullptr, tpp_write, nullptr, nullptr, 1},
};

// The logger's output function: the body of every traced line.
void capture(int, const char* body) {
  std::lock_guard<std::mutex> l(g_log_mu);
  g_logs.emplace_back(body);
}

}  // namespace

CnfRetValue tst_set(const TstRecord& rec, XqId_t origin) {
  QcnfLock lock;
  // An equal record returns before validation, without a notification or a change mark.
  if (memcmp(&rec, &g_rec, sizeof rec) == 0) return RV_NO_CHANGE;
  if (qcnf_util_has_control(rec.name)) return RV_SYS_NAME_TOO_LONG;
  // Stored before the notification, which takes its data from g_rec; the lock is held until the
  // change is marked.
  g_rec = rec;
  QCNF_NOTIFY(NH_MODIFIED, origin, QCNF_SYS_PARAMS, 0x1, 0, 0, 0, 0, &g_rec, sizeof g_rec);
  qcnf_mark_changed();
  return RV_OK;
}

TstRecord tst_get() {
  QcnfLock lock;
  return g_rec;
}
int tst_factory_calls() { return g_factory_calls; }
QcnfFileBlocks tst_blocks() { return {kTstBlocks, sizeof kTstBlocks / sizeof kTstBlocks[0]}; }

namespace qcnf_test {

void init_store_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Tracing is set up first so that capture receives lines from the steps after it.
    libvane_init("hvn", capture, 1, 0, 0);
    nhInit();  // queue "NH" receives the notifications; the tests read it
    qcnf_test_console_register();
    qcnfInit();
  });
}

std::string fresh_root() {
  std::string root = hvn_test_root("qcnf_test");
  common_mkdir_p(hvn::settings::path("/var/opt/hvn").c_str(), 0750, 1);
  common_mkdir_p(hvn::settings::path("/var/run/hvn").c_str(), 0750, 1);
  return root;
}

void load_store() {
  QcnfLock lock;
  // A refused load is recorded as a non-fatal failure, so the store is still set running and the
  // test goes on.
  if (!qcnf_core_load("")) ADD_FAILURE() << "the store refused to load";
  qcnf_core_set_running();
}

// Takes only what is already queued, without waiting. The caller owns the events and must hand
// them to free_nh_events.
std::vector<NhEvent_t*> take_nh_events() {
  std::vector<NhEvent_t*> out;
  while (void* sig = dossReceiveSignalTimeout(XT_NOWAIT, nh_queue))
    out.push_back(static_cast<NhEvent_t*>(sig));
  return out;
}

void free_nh_events(std::vector<NhEvent_t*>& events) {
  for (NhEvent_t* e : events) dossFreeSignal(e);
  events.clear();
}

std::vector<std::string> captured_logs() {
  std::lock_guard<std::mutex> l(g_log_mu);
  return g_logs;
}
void clear_logs() {
  std::lock_guard<std::mutex> l(g_log_mu);
  g_logs.clear();
}
// Searches a copy of the lines, so the log mutex is not held meanwhile; text must lie within one
// line.
bool log_contains(const std::string& text) {
  for (const std::string& s : captured_logs())
    if (s.find(text) != std::string::npos) return true;
  return false;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}
namespace {
std::string hex_digits(const std::string& bytes, const char* digits) {
  std::string out;
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes from 0x80 up; 0xAF gives digits 10 and
  // 15.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}
}  // namespace
std::string hex(const std::string& bytes) { return hex_digits(bytes, "0123456789abcdef"); }
std::string hex_upper(const std::string& bytes) { return hex_digits(bytes, "0123456789ABCDEF"); }

std::string config_path() { return hvn::settings::path("/var/opt/hvn/hvn_conf.txt"); }

// The search starts before the final newline: in "a\r\nb\r\n" it starts at index 4 and finds the
// newline at 2, so the body is "a\r\n". Text with no earlier newline gives an empty body.
std::string resigned(const std::string& text) {
  // Everything up to the last line, which is the digest line.
  size_t end = text.size() >= 2 ? text.rfind('\n', text.size() - 2) : std::string::npos;
  std::string body = end == std::string::npos ? std::string() : text.substr(0, end + 1);
  // The 96 constant bytes enter the digest only; the returned text holds the body and the digest
  // line.
  std::string sealed = body + std::string(qcnf_file_digest_constant(), 96);
  unsigned char d[16];
  unsigned int n = sizeof d;
  if (EVP_Digest(sealed.data(), sealed.size(), d, &n, EVP_md5(), nullptr) != 1)
    ADD_FAILURE() << "MD5 failed";
  return body + hex(std::string(reinterpret_cast<char*>(d), 16)) + "\r\n";
}

// Captures standard output only. Status is -1 if the pipe cannot be opened, otherwise the wait
// status from pclose, not the plain exit code.
std::string run_capture(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

}  // namespace qcnf_test

void QcnfEnv::SetUp() {
  root_ = qcnf_test::fresh_root();
  qcnf_test::init_store_once();
  qcnf_file_set_blocks(tst_blocks());
  spy_set_level(qcnf_get_log_module(), SPY_INFO);
  // Cleared last, so that a test does not see lines from store creation or earlier tests.
  qcnf_test::clear_logs();
}

void QcnfEnv::TearDown() {
  // The queue lasts as long as the process, so events left here would show up in the next test.
  std::vector<NhEvent_t*> left = qcnf_test::take_nh_events();
  qcnf_test::free_nh_events(left);
  std::string cmd = "rm -rf '" + root_ + "'";
  if (!root_.empty() && system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup failed";
}
