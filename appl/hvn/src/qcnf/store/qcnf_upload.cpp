// Configuration backup download, upload check and activation. Compression and expansion
// run in the process (zlib); an upload is expanded and checked in one bounded pass that
// holds a line of it at a time, and a file is only ever replaced by a new one written
// beside it and renamed over it.
#include "qcnf_upload.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "doss.h"
#include "libvane.h"
#include "qcnf_file.h"
#include "qcnf_ma.h"
#include "qcnf_sys.h"
#include "qcnf_util.h"
#include "spy.h"
#include "utf8.h"

namespace {

constexpr char kDownloadFolder[] = "./web/generic/";
constexpr char kDownloadSuffix[] = "hvn_conf.gz";
constexpr time_t kClockSet = 1198368000;  // 2007-12-23: a clock before it was never set
constexpr off_t kUploadMinBytes = 52;
constexpr size_t kChunk = 64 * 1024;

int key() { return qcnf_get_log_module(); }

// Opens a regular file for reading, never through a link and never blocking on a FIFO.
FILE* open_regular(const char* path, off_t* size) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return nullptr;
  }
  (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* f = fdopen(fd, "rb");
  if (f == nullptr) {
    close(fd);
    return nullptr;
  }
  if (size) *size = st.st_size;
  return f;
}

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

// ---- backup download ----

// The system name as it may stand in a file name: Latin-1, letters and digits only.
std::string name_part(const char* utf8) {
  std::vector<char> latin1(strlen(utf8) + 1);
  if (guihlp_utf8_to_latin1(utf8, latin1.data(), 1) < 0)
    snprintf(latin1.data(), latin1.size(), "%s", utf8);
  std::string out;
  for (const char* p = latin1.data(); *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    out += (c < 0x80 && isalnum(c)) ? static_cast<char>(c) : '_';
  }
  return out;
}

bool backup_name(char* name, size_t size) {
  static const char fn[] = "get_backup_filename";
  if (name == nullptr) {
    SPY_LOG(key(), SPY_MAJOR, "%s(): filename == NULL", fn);
    return false;
  }
  if (size < QCNF_BACKUP_NAME_MIN_SIZE) {
    SPY_LOG(key(), SPY_MAJOR, "%s(): length too small (%d)", fn, static_cast<int>(size));
    return false;
  }
  std::string text = kDownloadFolder;
  const time_t now = static_cast<time_t>(qcnf_util_now());
  if (now > kClockSet) {
    struct tm tm;
    localtime_r(&now, &tm);
    char date[16];
    if (strftime(date, sizeof date, "%y%m%d", &tm) > 0) text += date;
  }
  text += "_";
  char sys_name[QCNF_SYS_NAME_SIZE];
  char sari[QCNF_SARI_HEX_SIZE];
  int sari_set;
  {
    QcnfLock lock;
    qcnf_get_hvn_sys_name(sys_name);
    sari_set = qcnf_get_sari(nullptr, sari);
  }
  if (sys_name[0] != '\0') text += name_part(sys_name) + "_";
  if (sari_set) text += std::string(sari) + "_";
  text += kDownloadSuffix;
  snprintf(name, size, "%s", text.c_str());  // a name that does not fit is cut
  return true;
}

// gzip of src into a new file at dst (written beside it, then renamed).
bool gzip_file(const char* src, const char* dst) {
  File in(open_regular(src, nullptr));
  if (!in) return false;
  if (common_mkdir_p(dst, 0750, 0) != 0) return false;
  const std::string tmp = std::string(dst) + ".tmp";
  FILE* out = qcnf_file_create_private(tmp.c_str());
  if (out == nullptr) return false;
  bool ok = false;
  int fd = dup(fileno(out));
  // zlib's default level, as `gzip -c`: level 9 costs about twice the time for a file a
  // few percent smaller.
  gzFile gz = fd >= 0 ? gzdopen(fd, "wb6") : nullptr;
  if (gz == nullptr && fd >= 0) close(fd);
  if (gz != nullptr) {
    std::vector<char> buf(kChunk);
    size_t n;
    ok = true;
    while (ok && (n = fread(buf.data(), 1, buf.size(), in.get())) > 0)
      ok = gzwrite(gz, buf.data(), static_cast<unsigned>(n)) == static_cast<int>(n);
    ok = !ferror(in.get()) && ok;
    ok = gzclose(gz) == Z_OK && ok;
  }
  ok = qcnf_file_finish(out) && ok;
  if (ok) ok = rename(tmp.c_str(), dst) == 0;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

// ---- upload check ----

enum class Expansion { kDone, kStopped, kFailed };

// Expands the gzip members of `in`, handing the bytes to `sink` as they come; the sink
// returns false to stop. Data after the last member that starts no new member is ignored,
// as gzip does with a warning (noted in *why). kFailed with the reason when the data is no
// gzip data, is damaged or cut short, or expands to more than max_bytes.
Expansion gunzip(FILE* in, uint64_t max_bytes, const std::function<bool(const char*, size_t)>& sink,
                 std::string* why) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) {
    *why = "no memory";
    return Expansion::kFailed;
  }
  std::vector<unsigned char> ibuf(kChunk), obuf(kChunk);
  uint64_t total = 0;
  bool eof = false;
  Expansion result = Expansion::kFailed;
  auto refill = [&] {
    if (eof) return;
    memmove(ibuf.data(), z.next_in, z.avail_in);
    size_t n = fread(ibuf.data() + z.avail_in, 1, ibuf.size() - z.avail_in, in);
    if (n == 0) eof = true;
    z.next_in = ibuf.data();
    z.avail_in += static_cast<uInt>(n);
  };
  z.next_in = ibuf.data();
  for (;;) {
    if (z.avail_in == 0) refill();
    if (z.avail_in == 0) {
      *why = ferror(in) ? "read error" : total == 0 ? "no gzip data" : "unexpected end of data";
      break;
    }
    z.next_out = obuf.data();
    z.avail_out = static_cast<uInt>(obuf.size());
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t have = obuf.size() - z.avail_out;
    total += have;
    if (total > max_bytes) {
      *why = "larger than " + std::to_string(max_bytes) + " bytes when expanded";
      break;
    }
    if (have && !sink(reinterpret_cast<const char*>(obuf.data()), have)) {
      result = Expansion::kStopped;
      break;
    }
    if (rc == Z_STREAM_END) {
      if (z.avail_in < 2) refill();
      if (z.avail_in >= 2 && z.next_in[0] == 0x1f && z.next_in[1] == 0x8b) {
        inflateReset(&z);  // a further member
        continue;
      }
      if (z.avail_in > 0) *why = "data after the end of the compressed stream ignored";
      result = Expansion::kDone;
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      *why = z.msg ? z.msg : "damaged data";
      break;
    }
  }
  inflateEnd(&z);
  return result;
}

bool usable(QcnfCheckResult r) { return r == QCNF_NEW_DB || r == QCNF_VALID_DB; }

// Expands the upload at path into a new file beside it and checks the expansion in the
// same pass. A usable expansion takes the upload's place; anything else is deleted
// together with the upload, as soon as it shows.
int expand_and_check(const char* path, FILE* in, uint64_t max_bytes) {
  const std::string tmp = std::string(path) + ".plain";
  FILE* out = qcnf_file_create_private(tmp.c_str());
  if (out == nullptr) {
    spy_log_errno(key(), SPY_MAJOR, "open(%s)", tmp.c_str());
    unlink(path);
    return 0;
  }
  auto check = std::make_unique<QcnfFileCheck>(0, true);
  std::string why;
  int write_errno = 0;
  const Expansion e = gunzip(
      in, max_bytes,
      [&](const char* p, size_t n) {
        if (fwrite(p, 1, n, out) != n) {
          write_errno = errno;
          return false;
        }
        return check->feed(p, n);
      },
      &why);
  bool ok = false;
  if (e == Expansion::kFailed || write_errno != 0) {
    if (write_errno != 0) why = std::string("write: ") + strerror(write_errno);
    SPY_LOG(key(), SPY_NORMAL, "'%s': %s", path, why.c_str());
    SPY_LOG(key(), SPY_NORMAL, "Decompressing upload file '%s' failed", path);
    SPY_LOG(key(), SPY_MAJOR, "Configuration file '%s' is corrupted", path);
  } else if (e == Expansion::kStopped) {
    SPY_LOG(key(), SPY_MAJOR, "Checking '%s' failed: %s", path, check->why().c_str());
  } else {
    if (!why.empty()) SPY_LOG(key(), SPY_NORMAL, "'%s': %s", path, why.c_str());
    SPY_LOG(key(), SPY_NORMAL, "Decompressed '%s' successfully", path);
    SPY_LOG(key(), SPY_NORMAL, "Checking '%s'", path);
    ok = usable(check->finish());
    if (!ok) SPY_LOG(key(), SPY_MAJOR, "Checking '%s' failed: %s", path, check->why().c_str());
  }
  if (ok) {
    ok = qcnf_file_finish(out) && rename(tmp.c_str(), path) == 0;
    if (!ok)
      spy_log_errno(key(), SPY_MAJOR, "writing the expanded upload (%s) failed", tmp.c_str());
  } else {
    fclose(out);  // refused: not worth a sync
  }
  if (!ok) {
    unlink(tmp.c_str());
    unlink(path);
  }
  return ok ? 1 : 0;
}

// ---- activation ----

struct Md5Deleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The checked file written anew while it is checked again: the running administrator's
// line in place of the file's (never a stored file's content), then the digest line of
// what was written.
class Rewrite : public QcnfFileCheck {
 public:
  explicit Rewrite(FILE* out) : QcnfFileCheck(0, true), out_(out), md5_(EVP_MD_CTX_new()) {
    ok_ = md5_ && EVP_DigestInit_ex(md5_.get(), EVP_md5(), nullptr) == 1;
  }
  // After a usable check: the new digest line.
  bool end() {
    uint8_t digest[16];
    unsigned int dlen = sizeof digest;
    char line[QCNF_DIGEST_LINE_SIZE + 1];
    if (!ok_ || EVP_DigestUpdate(md5_.get(), qcnf_file_digest_constant(), 96) != 1 ||
        EVP_DigestFinal_ex(md5_.get(), digest, &dlen) != 1)
      return false;
    qcnf_file_digest_line(digest, line);
    return fwrite(line, 1, QCNF_DIGEST_LINE_SIZE, out_) == QCNF_DIGEST_LINE_SIZE;
  }

 private:
  void pass(const char* p, size_t n, bool line) override {
    // Replaced whole: the running administrator's line need not be as long as the old one.
    if (line && n >= 7 && memcmp(p, "MA|  0|", 7) == 0 &&
        qcnf_int_patch_hvn_account(own_, sizeof own_)) {
      p = own_;
      n = strlen(own_);
    }
    ok_ = ok_ && fwrite(p, 1, n, out_) == n && EVP_DigestUpdate(md5_.get(), p, n) == 1;
  }
  FILE* out_;
  std::unique_ptr<EVP_MD_CTX, Md5Deleter> md5_;
  bool ok_;
  char own_[QCNF_LINE_SIZE];
};

}  // namespace

CnfRetValue qcnf_get_config_file_backup(char* name, size_t size) {
  static const char fn[] = "qcnf_get_config_file_backup";
  const char* config = qcnf_get_config_path();
  if (access(config, F_OK) != 0) {
    SPY_LOG(key(), SPY_MAJOR, "%s(): file (%s) does not exist", fn, config);
    return RV_FILE_ERROR;
  }
  if (!backup_name(name, size)) {
    SPY_LOG(key(), SPY_MAJOR, "%s(): creating file name failed", fn);
    return RV_FILE_ERROR;
  }
  // "qcnffs": the writer never replaces the file while it is being compressed.
  (void)XM_WAIT(qcnf_get_file_mutex(), XT_FOREVER);
  bool ok = gzip_file(config, name);
  XM_POST(qcnf_get_file_mutex());
  if (!ok) {
    spy_log_errno(key(), SPY_MAJOR, "%s(): could not create '%s' requested by backup", fn, name);
    return RV_FILE_ERROR;
  }
  SPY_LOG(key(), SPY_NORMAL, "%s(): created '%s' requested by backup", fn, name);
  return RV_OK;
}

int qcnf_check_config_file_upload(const char* path) {
  return qcnf_int_check_config_file_upload(path, QCNF_UPLOAD_MAX_BYTES);
}

int qcnf_int_check_config_file_upload(const char* path, uint64_t max_bytes) {
  if (path == nullptr) return 0;
  struct stat st;
  if (stat(path, &st) != 0) {
    spy_log_errno(key(), SPY_FATAL, "stat(%s)", path);
    return 0;
  }
  if (st.st_size < kUploadMinBytes) {
    SPY_LOG(key(), SPY_FATAL, "Checking '%s' failed: File is empty", path);
    return 0;
  }
  off_t size = 0;
  File f(open_regular(path, &size));
  if (!f) {
    spy_log_errno(key(), SPY_FATAL, "fopen(%s)", path);
    return 0;
  }
  if (static_cast<uint64_t>(size) > max_bytes) {
    SPY_LOG(key(), SPY_MAJOR, "Checking '%s' failed: larger than %llu bytes", path,
            static_cast<unsigned long long>(max_bytes));
    unlink(path);
    return 0;
  }
  SPY_LOG(key(), SPY_NORMAL, "Checking '%s' for uncompressed format", path);
  QcnfFileCheck plain(0, true);
  if (usable(plain.check_file(f.get()))) return 1;
  SPY_LOG(key(), SPY_NORMAL, "'%s': %s", path, plain.why().c_str());
  SPY_LOG(key(), SPY_NORMAL, "'%s' does not have uncompressed format", path);
  SPY_LOG(key(), SPY_NORMAL, "Checking '%s' for compressed format", path);
  rewind(f.get());
  return expand_and_check(path, f.get(), max_bytes);
}

bool qcnf_int_patch_restore_database(const char* path) {
  SPY_LOG(key(), SPY_NORMAL, "%s()", "patch_restore_database");
  File in(path ? open_regular(path, nullptr) : nullptr);
  if (!in) {
    spy_log_errno(key(), SPY_MAJOR, "%s(): fopen(%s)", "patch_restore_database", path ? path : "");
    return false;
  }
  // Only a file that passes the check gets HVN's digest: the activation must not make an
  // unchecked file look like one HVN wrote.
  if (!usable(QcnfFileCheck(0, true).check_file(in.get()))) {
    SPY_LOG(key(), SPY_MAJOR, "'%s' is no valid configuration file", path);
    return false;
  }
  const std::string tmp = std::string(path) + ".new";
  FILE* out = qcnf_file_create_private(tmp.c_str());
  if (out == nullptr) {
    spy_log_errno(key(), SPY_MAJOR, "open(%s)", tmp.c_str());
    return false;
  }
  // Checked again as it is written: only what was checked gets the new digest line.
  auto rewrite = std::make_unique<Rewrite>(out);
  bool ok = usable(rewrite->check_file(in.get())) && rewrite->end();
  ok = qcnf_file_finish(out) && ok;
  if (ok) ok = rename(tmp.c_str(), path) == 0;
  if (!ok) {
    spy_log_errno(key(), SPY_MAJOR, "writing (%s) failed", tmp.c_str());
    unlink(tmp.c_str());
  }
  return ok;
}

int qcnf_activate_config_file(const char* path) {
  SPY_LOG(key(), SPY_FATAL, "request config activation from '%s'", path ? path : "");
  QcnfActivateConfigReq_t* req = nullptr;
  if (path == nullptr || strlen(path) >= sizeof req->path) {
    SPY_LOG(key(), SPY_MAJOR, "activation refused: no path or a path of 256 characters or more");
    return 0;
  }
  if (!qcnf_int_patch_restore_database(path)) {
    SPY_LOG(key(), SPY_MAJOR | SPY_FLAG_EVENTLOG, "activation of '%s' refused, HVN keeps running",
            path);
    return 0;
  }
  // From here on this process never writes the configuration file again, so the running
  // configuration cannot overwrite the file about to be activated.
  qcnf_stop_writer();
  req = dossAllocSig<QcnfActivateConfigReq_t>(QCNF_ACTIVATE_CONFIG_REQ);
  snprintf(req->path, sizeof req->path, "%s", path);
  dossSendSignal(qcnf_queue, req);
  return 1;
}
