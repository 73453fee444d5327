// Configuration file: head, blocks and digest line; the checker, the reader's line
// dispatch, and the write path (temporary file, verify, rename, backup, digest file).
#include "qcnf_file.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "hvn_settings.h"
#include "qcnf_core_int.h"
#include "spy.h"

const char QCNF_PRODUCT_TEXT[] = "Multi Cellvane Manager (HVN) ";
const char QCNF_VERSION_TEXT[] = "Tellura 8.3ZO4-VE09";

struct QcnfMd5 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  QcnfMd5() { EVP_DigestInit_ex(ctx, EVP_md5(), nullptr); }
  ~QcnfMd5() { EVP_MD_CTX_free(ctx); }
  void update(const void* p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
  void final(uint8_t out[16]) {
    unsigned int len = 16;
    EVP_DigestFinal_ex(ctx, out, &len);
  }
};

namespace {

constexpr const char kDigestFile[] = "/var/opt/hvn/hvn_conf.md5";
constexpr const char kBom[] = "\xEF\xBB\xBF";

// Fed to the digest after the content: proves the file was written by this program.
constexpr char kDigestConstant[] =
    "HVN/qcnf configuration digest seal 7c1e5a93d04b28f6 2f8d61b0"
    "c94a57e3 (do not edit by hand) 91a4e";
static_assert(sizeof kDigestConstant == 97);

int key() { return qcnf_get_log_module(); }

QcnfFileBlocks g_blocks_override{nullptr, 0};
std::atomic<int> g_pp_write{1};

void to_hex(const uint8_t d[16], char out[33]) {
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = hex[d[i] >> 4];
    out[2 * i + 1] = hex[d[i] & 15];
  }
  out[32] = '\0';
}

// One line of at most size-1 bytes including its LF; returns its length, -1 at the end.
long read_line(FILE* f, char* buf, size_t size) {
  size_t n = 0;
  int c = EOF;
  while (n + 1 < size && (c = getc(f)) != EOF) {
    buf[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buf[n] = '\0';
  if (n == 0 && c == EOF) return -1;
  return static_cast<long>(n);
}

std::string digest_path() { return hvn::settings::path(kDigestFile); }

// Checks the file and hands out the digest it carries.
QcnfCheckResult check_file(FILE* f, int verbose, uint8_t digest[16]) {
  char first[300];
  rewind(f);
  long n = read_line(f, first, sizeof first);
  if (n <= 0) {
    SPY_LOG(key(), verbose ? SPY_MAJOR : SPY_MINOR, "HVN configuration file is empty");
    return QCNF_EMPTY_DB;
  }
  if (n < 3 || memcmp(first, kBom, 3) != 0) {
    if (verbose) SPY_LOG(key(), SPY_FATAL, "HVN configuration file has no UTF8 format");
    return QCNF_INVALID_DB;
  }
  if (char* cr = strchr(first, '\r')) *cr = '\0';
  if (char* lf = strchr(first, '\n')) *lf = '\0';
  // Every line but the last goes into the digest; the last must be its hex form.
  static thread_local char line[QCNF_LINE_SIZE];
  static thread_local char last[QCNF_LINE_SIZE];
  long last_len = -1;
  QcnfMd5 md5;
  rewind(f);
  long len;
  while ((len = read_line(f, line, sizeof line)) >= 0) {
    if (last_len >= 0) md5.update(last, static_cast<size_t>(last_len));
    memcpy(last, line, static_cast<size_t>(len) + 1);
    last_len = len;
  }
  md5.update(kDigestConstant, 96);
  md5.final(digest);
  char expected[35];
  to_hex(digest, expected);
  memcpy(expected + 32, "\r\n", 3);
  const char* head = first + 3;
  if (strncmp(head, QCNF_PRODUCT_TEXT, strlen(QCNF_PRODUCT_TEXT)) != 0) {
    if (verbose) {
      SPY_LOG(key(), SPY_FATAL | SPY_FLAG_EVENTLOG,
              "HVN configuration file contains invalid version string '%s'--> discard it", head);
      SPY_LOG(key(), SPY_MINOR, "INVALID_DB");
    }
    return QCNF_INVALID_DB;
  }
  if (verbose) SPY_LOG(key(), SPY_NORMAL, "HVN configuration file starts with '%s'", head);
  if (last_len != 34 || memcmp(last, expected, 34) != 0) {
    if (verbose) {
      SPY_LOG(key(), SPY_FATAL | SPY_FLAG_EVENTLOG,
              "HVN configuration file is corrupted (wrong md5 checksum) --> Discarding all "
              "settings");
      SPY_LOG(key(), SPY_MINOR, "INVALID_DB");
    } else {
      SPY_LOG(key(), SPY_MINOR, "HVN configuration file is corrupted (wrong md5 checksum)");
    }
    return QCNF_INVALID_DB;
  }
  if (verbose) SPY_LOG(key(), SPY_NORMAL, "HVN configuration file accepted");
  FILE* d = fopen(digest_path().c_str(), "rb");
  if (!d) {
    if (verbose) SPY_LOG(key(), SPY_NORMAL, "MD5 file missing --> VALID_DB");
    return QCNF_VALID_DB;
  }
  uint8_t saved[16];
  size_t got = fread(saved, 1, sizeof saved, d);
  fclose(d);
  if (got == 16 && memcmp(saved, digest, 16) != 0) {
    if (verbose) SPY_LOG(key(), SPY_NORMAL, "MD5 file changed --> NEW_DB");
    return QCNF_NEW_DB;
  }
  if (verbose) SPY_LOG(key(), SPY_NORMAL, "MD5 file matches --> VALID_DB");
  return QCNF_VALID_DB;
}

bool fsync_dir(const std::string& file) {
  size_t cut = file.rfind('/');
  std::string dir = cut == std::string::npos ? "." : file.substr(0, cut + 1);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// Creates a new file of the store, mode 0600 whatever umask says. A file left at the name
// by an interrupted write is removed first; the new one is created exclusively and
// without following a link, so nothing planted at the name is ever written through.
FILE* open_private(const std::string& path) {
  (void)unlink(path.c_str());  // a folder at the name stays, and the open below fails
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  if (fchmod(fd, 0600) != 0) {
    close(fd);
    return nullptr;
  }
  FILE* f = fdopen(fd, "wb");
  if (!f) close(fd);
  return f;
}

// Flushes, syncs and closes; false when any step failed.
bool finish_file(FILE* f) {
  bool ok = fflush(f) == 0 && !ferror(f);
  ok = fsync(fileno(f)) == 0 && ok;
  return (fclose(f) == 0) && ok;
}

}  // namespace

FILE* qcnf_file_create_private(const char* path) { return open_private(path); }
bool qcnf_file_finish(FILE* f) { return finish_file(f); }

bool qcnf_file_copy(const char* src, const char* dst) {
  FILE* in = fopen(src, "rb");
  if (!in) return false;
  std::string tmp = std::string(dst) + ".copy";
  FILE* out = open_private(tmp);
  bool ok = out != nullptr;
  char buf[8192];
  size_t n;
  while (ok && (n = fread(buf, 1, sizeof buf, in)) > 0) ok = fwrite(buf, 1, n, out) == n;
  ok = ok && !ferror(in);
  fclose(in);
  if (out) ok = finish_file(out) && ok;
  if (ok) ok = rename(tmp.c_str(), dst) == 0;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

namespace {

void write_digest_file(const uint8_t digest[16]) {
  std::string path = digest_path();
  std::string tmp = path + ".tmp";
  FILE* f = open_private(tmp);
  if (!f) {
    spy_log_errno(key(), SPY_MAJOR, "could not open (%s)", tmp.c_str());
    return;
  }
  bool ok = fwrite(digest, 1, 16, f) == 16;
  ok = finish_file(f) && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    spy_log_errno(key(), SPY_MAJOR, "could not write (%s)", tmp.c_str());
    unlink(tmp.c_str());
  }
}

// Replaces the configuration by the verified temporary file. The backup becomes an
// independent copy of the previous good configuration (of the new one when there was
// none), so a damaged or missing backup is replaced by the next good save. On failure
// the configuration stays as it was.
bool replace_config(const std::string& tmp) {
  QcnfCoreState& st = qcnf_core_state();
  std::string config = qcnf_get_config_path();
  std::string backup = qcnf_get_backup_path();
  if (st.config_good && access(config.c_str(), F_OK) == 0) {
    if (!qcnf_file_copy(config.c_str(), backup.c_str())) {
      spy_log_errno(key(), SPY_FATAL, "could not keep (%s) as the backup (%s)", config.c_str(),
                    backup.c_str());
      return false;
    }
    st.backup_good = 1;
  }
  if (rename(tmp.c_str(), config.c_str()) != 0) {
    spy_log_errno(key(), SPY_FATAL, "rename(%s, %s)", tmp.c_str(), config.c_str());
    return false;
  }
  st.config_good = 1;
  if (!fsync_dir(config)) spy_log_errno(key(), SPY_MAJOR, "fsync for (%s) failed", config.c_str());
  if (!st.backup_good) {
    if (qcnf_file_copy(config.c_str(), backup.c_str()))
      st.backup_good = 1;
    else
      spy_log_errno(key(), SPY_MAJOR, "could not create (%s)", backup.c_str());
  }
  (void)fsync_dir(backup);
  return true;
}

}  // namespace

const char* qcnf_file_digest_constant() { return kDigestConstant; }

// ---- writer context ----
void QcnfFileWriter::write(const char* bytes, size_t len) {
  if (failed_) return;
  if (fwrite(bytes, 1, len, f_) != len) {
    char why[96];
    snprintf(why, sizeof why, "write: %s", strerror(errno));
    fail(why);
    return;
  }
  md5_->update(bytes, len);
}

void QcnfFileWriter::fail(const char* why) {
  if (!failed_) SPY_LOG(key(), SPY_FATAL, "writing the configuration failed (%s)", why);
  failed_ = true;
}

void QcnfFileWriter::vput(const char* fmt, va_list ap) {
  int n = vsnprintf(line_, sizeof line_, fmt, ap);
  if (n < 0 || static_cast<size_t>(n) >= sizeof line_) {
    // A cut line would lose a record; the whole write is discarded instead.
    fail("line too long");
    return;
  }
  write(line_, static_cast<size_t>(n));
}

void QcnfFileWriter::put(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vput(fmt, ap);
  va_end(ap);
}

void QcnfFileWriter::header(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vput(fmt, ap);
  va_end(ap);
  if (failed_) return;
  size_t n = strlen(line_);
  size_t body = n;
  while (body > 0 && (line_[body - 1] == '\n' || line_[body - 1] == '\r')) --body;
  memset(line_, '-', body);
  write(line_, n);
}

long QcnfFileReader::next_line(char* buf, size_t size) {
  long n = read_line(f_, buf, size);
  if (n >= 0) ++line_no_;
  return n;
}

// ---- block table ----
QcnfFileBlocks qcnf_file_blocks() {
  if (g_blocks_override.rows) return g_blocks_override;
  return qcnf_file_builtin_blocks();
}

void qcnf_file_set_blocks(QcnfFileBlocks blocks) { g_blocks_override = blocks; }
void qcnf_file_set_pp_write(int on) { g_pp_write = on ? 1 : 0; }
int qcnf_file_pp_write() { return g_pp_write; }

// ---- checker, reader, writer ----
QcnfCheckResult qcnf_check_config_file(FILE* f, int verbose) {
  uint8_t digest[16];
  return check_file(f, verbose, digest);
}

void qcnf_parse_config_file(FILE* f) {
  QcnfFileReader r(f);
  QcnfFileBlocks blocks = qcnf_file_blocks();
  static thread_local char line[QCNF_LINE_SIZE];
  bool rest_of_long_line = false;
  long len;
  while ((len = r.next_line(line, sizeof line)) >= 0) {
    // The rest of an over-long line is never read as a line of its own. The length, not
    // the text, tells: a NUL inside a line must not make it look cut.
    bool whole = (len > 0 && line[len - 1] == '\n') || feof(f);
    if (rest_of_long_line) {
      rest_of_long_line = !whole;
      continue;
    }
    if (!whole) {
      SPY_LOG(key(), SPY_MAJOR, "configuration line %u longer than %zu characters skipped",
              r.line_no(), QCNF_LINE_SIZE - 1);
      rest_of_long_line = true;
      continue;
    }
    if (line[0] == '\0' || isspace(static_cast<unsigned char>(line[0])) || line[0] == '-') continue;
    line[strcspn(line, "\r\n")] = '\0';
    for (size_t i = 0; i < blocks.count; ++i)
      if (blocks.rows[i].parse && blocks.rows[i].parse(line, r)) break;
  }
}

CnfRetValue qcnf_write_config_file() {
  QcnfCoreState& st = qcnf_core_state();
  std::string tmp = std::string(qcnf_get_config_path()) + ".tmp";
  FILE* f = open_private(tmp);
  if (!f) {
    spy_log_errno(key(), SPY_FATAL, "open(%s)", tmp.c_str());
    return RV_FILE_ERROR;
  }
  QcnfMd5 md5;
  auto* w = new QcnfFileWriter(f, &md5);  // 9600-byte line buffer: not on the stack
  w->put("%s%s%s\r\nconfiguration file\r\n\r\n", kBom, QCNF_PRODUCT_TEXT, QCNF_VERSION_TEXT);
  QcnfFileBlocks blocks = qcnf_file_blocks();
  bool pp_skipped = false;
  for (size_t i = 0; i < blocks.count && !w->failed(); ++i) {
    const QcnfFileBlock& b = blocks.rows[i];
    if (!b.write) continue;
    if (b.pp_block && !g_pp_write) {
      if (!pp_skipped) SPY_LOG(key(), SPY_MINOR, "do not write pp settings to database");
      pp_skipped = true;
      continue;
    }
    b.write(*w);
  }
  uint8_t digest[16];
  md5.update(kDigestConstant, 96);
  md5.final(digest);
  char hex[33];
  to_hex(digest, hex);
  w->put("%s\r\n", hex);
  bool ok = !w->failed();
  delete w;
  if (!finish_file(f)) {
    spy_log_errno(key(), SPY_FATAL, "writing (%s) failed", tmp.c_str());
    ok = false;
  }
  // Only a file that reads back complete and with this digest may replace the old one.
  if (ok) {
    uint8_t check[16];
    FILE* r = fopen(tmp.c_str(), "rb");
    QcnfCheckResult cr = r ? check_file(r, 0, check) : QCNF_INVALID_DB;
    if (r) fclose(r);
    ok = (cr == QCNF_NEW_DB || cr == QCNF_VALID_DB) && memcmp(check, digest, 16) == 0;
    if (!ok) SPY_LOG(key(), SPY_FATAL, "written configuration (%s) does not verify", tmp.c_str());
  }
  if (!ok) {
    unlink(tmp.c_str());
    SPY_LOG(key(), SPY_FATAL, "HVN config file not saved: writing (%s) failed, keeping (%s)",
            tmp.c_str(), qcnf_get_config_path());
    return RV_FILE_ERROR;
  }
  if (memcmp(digest, st.saved_digest, 16) == 0 && st.config_good) {
    unlink(tmp.c_str());
    st.last_write_changed = 0;
    SPY_LOG(key(), SPY_NORMAL, "HVN config file unchanged");
    return RV_OK;
  }
  if (!replace_config(tmp)) {
    unlink(tmp.c_str());
    SPY_LOG(key(), SPY_FATAL, "HVN config file not saved, keeping (%s)", qcnf_get_config_path());
    return RV_FILE_ERROR;
  }
  memcpy(st.saved_digest, digest, 16);
  write_digest_file(digest);
  st.last_write_changed = 1;
  SPY_LOG(key(), SPY_NORMAL, "HVN config file changed");
  return RV_OK;
}
