// File transfer requests of the QAXI task.
#include "vni_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "hvn_settings.h"
#include "libvane.h"
#include "qcnf_sf.h"
#include "qcnf_upload.h"
#include "spy.h"
#include "vni_attr.h"
#include "vni_connection.h"
#include "vni_console.h"
#include "vni_request.h"
#include "vni_task.h"

namespace Vni {

namespace {

// HVN_QAXI_SYSCONFIG: the file that "GetFile" serves as ":sysconfig"; HVN_QAXI_IFCFG_DIR: the
// folder of the interface files it looks into; HVN_QAXI_DOWNLOAD_DIR: the one folder whose
// regular files "GetFile" serves (empty: no plain file is served).
const hvn::settings::LiveSetting kSysconfig{"HVN_QAXI_SYSCONFIG", "/etc/sysconfig/Tellura-HVN"};
const hvn::settings::LiveSetting kIfcfgDir{"HVN_QAXI_IFCFG_DIR", "/etc/sysconfig/network-scripts"};
const hvn::settings::LiveSetting kDownloadDir{"HVN_QAXI_DOWNLOAD_DIR", ""};

constexpr size_t kNameBytes = 256;        // buffer of "name" and "ipIfName" with the NUL
constexpr size_t kNameChars = 255;
constexpr size_t kDataChars = 87385;      // Base64 characters of a "PutFile" chunk
constexpr int kCvnMin = 1, kCvnMax = 500;
constexpr size_t kTestBytes = 2000;       // the test pattern
constexpr int kTarDepth = 32;             // folder levels packed below the configuration folder
constexpr char kConfigFolder[] = "/var/opt/hvn";
constexpr char kUpdateScript[] = "/root/Tellura/updateTelluraOS.sh";
constexpr char kBootProto[] = "/tmp/BOOTPROTO";  // named by the answers of the DHCP test

int key() { return vni_state.key; }
bool ok(const Request& r) { return r.err_code == kNoError; }

// A line the client causes: limited per client (kind: kLineRequest, kLineBadRequest).
__attribute__((format(printf, 4, 5))) void client_log(const Request& r, int level, int kind,
                                                      const char* fmt, ...) {
  const int flags = level & ~0xFF;
  level &= 0xFF;
  if (!spy_enabled(key(), level) ||
      !vniClientLines().admit(key(), level, r.connection->sock(), kind))
    return;
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  spy_log(key(), level | flags, "[%d] %s", r.connection->sock(), line);
}

// An error with its text, logged at level 3 within the client's budget.
__attribute__((format(printf, 3, 4))) void failed(Request& r, int32_t code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(r.err_text, sizeof r.err_text, fmt, ap);
  va_end(ap);
  r.err_code = code;
  client_log(r, SPY_MINOR, kLineBadRequest, "%s: %s", r.Name(), r.err_text);
}

FileInfo& files_of(Request& r) {
  if (!r.connection->files) r.connection->files = std::make_unique<FileInfo>();
  return *r.connection->files;
}

bool write_all(int fd, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    const ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Up to len bytes; fewer only at the end of the file. -1 on a read error.
ssize_t read_full(int fd, void* data, size_t len) {
  auto* p = static_cast<uint8_t*>(data);
  size_t got = 0;
  while (got < len) {
    const ssize_t n = read(fd, p + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Opens a regular file for reading, never blocking on a FIFO; -1 for anything else.
int open_regular(int dir, const char* path, int flags = 0) {
  const int fd = openat(dir, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// A temporary file of the private run folder (mode 0600); -1 when it cannot be made.
int temporary_file(const char* stem, std::string& path) {
  path = vniRunFolder() + "/" + stem + "XXXXXX";
  return mkostemp(path.data(), O_CLOEXEC);
}

// The whole content of an open file from its start, at most kUploadMax bytes.
bool read_whole(int fd, std::vector<uint8_t>& out) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kUploadMax ||
      lseek(fd, 0, SEEK_SET) != 0)
    return false;
  out.resize(static_cast<size_t>(st.st_size));
  return read_full(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
}

// ---------------------------------------------------------------- download sources

void use_memory(FileInfo& f, std::vector<uint8_t> bytes) {
  f.buffer = std::move(bytes);
  f.from_memory = true;
}

std::vector<uint8_t> test_pattern() {
  std::vector<uint8_t> b(kTestBytes);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

struct Source {
  const char* name;
  bool needs_write;  // the source carries every secret of the installation
  bool from_memory;  // logged as complete at its end
  // Prepares f (buffer or fd) or sets the request's error.
  void (*start)(Request& r, FileInfo& f, int cvn, const char* if_name);
};

void start_empty(Request&, FileInfo& f, int, const char*) { use_memory(f, {}); }
void start_test(Request&, FileInfo& f, int, const char*) { use_memory(f, test_pattern()); }

void start_sysdump(Request& r, FileInfo&, int, const char*) {
  failed(r, EFailed, "Start failed (IPL rv=%d) for '%s'", -1, "sysDump");
}

// The configuration backup, read into memory; the file goes at once, so that no copy of
// the configuration stays behind when the client never fetches the end.
void start_config(Request& r, FileInfo& f, int, const char*) {
  char path[256] = "";
  if (qcnf_get_config_file_backup(path, sizeof path) != RV_OK || !*path)
    return failed(r, EFailed, "No config file got from CNF%s", path);
  const int fd = open_regular(AT_FDCWD, path, O_NOFOLLOW);
  if (fd < 0) {
    (void)unlink(path);
    return failed(r, EFailed, "Could not open file=%s", path);
  }
  std::vector<uint8_t> bytes;
  const bool read = read_whole(fd, bytes);
  close(fd);
  (void)unlink(path);
  if (!read) return failed(r, EFailed, "Could not read got config file=%s", path);
  use_memory(f, std::move(bytes));
}

// The archive of the configuration folder, packed into a temporary file that is removed
// at once and read through its descriptor.
void start_config_advanced(Request& r, FileInfo& f, int, const char*) {
  std::string path;
  const int fd = temporary_file("config-advanced_", path);
  if (fd < 0) {
    r.err_code = EMissing;
    return client_log(r, SPY_MINOR, kLineBadRequest, "GetFile: '%s' not made: %s", path.c_str(),
                      strerror(errno));
  }
  (void)unlink(path.c_str());
  if (!vniPackFolder(hvn::settings::path(kConfigFolder), "hvn", fd) ||
      lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return failed(r, EFailed, "Could not read got config file=%s", path.c_str());
  }
  f.fd = fd;
}

// The DHCP test of one interface file: 1 when a line holds both "BOOTPROTO" and "dhcp",
// 0 when none does, -1 when the file cannot be read.
int dhcp_line(int dir, const char* name) {
  const int fd = open_regular(dir, name);
  if (fd < 0) return -1;
  FILE* in = fdopen(fd, "r");
  if (!in) {
    close(fd);
    return -1;
  }
  char line[1024];
  int found = 0;
  while (!found && fgets(line, sizeof line, in))
    found = strstr(line, "BOOTPROTO") && strstr(line, "dhcp") ? 1 : 0;
  const bool error = ferror(in);
  fclose(in);
  return error ? -1 : found;
}

// A plain file-name part: letters, digits, ".", "_" and "-", not "." or "..".
bool plain_name(const char* s) {
  if (!*s || strcmp(s, ".") == 0 || strcmp(s, "..") == 0) return false;
  for (; *s; ++s)
    if (!isalnum(static_cast<unsigned char>(*s)) && !strchr("._-", *s)) return false;
  return true;
}

void start_sysconfig(Request& r, FileInfo& f, int, const char* if_name) {
  const std::string sysconfig = kSysconfig.value();
  const int fd = open_regular(AT_FDCWD, sysconfig.c_str());
  if (fd < 0) {
    r.err_code = ENoEnt;
    return client_log(r, SPY_MINOR, kLineBadRequest, "GetFile: '%s': %s", sysconfig.c_str(),
                      strerror(errno));
  }
  const std::string folder = kIfcfgDir.value();
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int dhcp = dir < 0 ? -1 : 0;
  if (*if_name) {
    const std::string file = std::string("ifcfg-") + if_name;
    const int ifd = plain_name(if_name) && dir >= 0 ? open_regular(dir, file.c_str()) : -1;
    struct stat st {};
    const int got = ifd >= 0 ? fstat(ifd, &st) : -1;
    if (ifd >= 0) close(ifd);
    if (ifd < 0 || got != 0 || st.st_size == 0) {
      client_log(r, SPY_MINOR | SPY_FLAG_EVENTLOG, kLineBadRequest,
                 "File error on '%s/%s' / file=%d fstat=%d, size=%ld", folder.c_str(),
                 file.c_str(), ifd, got, static_cast<long>(st.st_size));
      r.err_code = EInval;
      vniCopyString(r.err_text, sizeof r.err_text, "See event log for more information");
    } else {
      dhcp = dhcp_line(dir, file.c_str());
    }
  } else if (DIR* d = dir >= 0 ? fdopendir(dup(dir)) : nullptr) {
    // Up to the first line found or the first file that cannot be read.
    for (const dirent* e; dhcp == 0 && (e = readdir(d));)
      if (strncmp(e->d_name, "ifcfg-e", 7) == 0) dhcp = dhcp_line(dir, e->d_name);
    closedir(d);
  }
  if (dir >= 0) close(dir);
  if (ok(r) && access(hvn::settings::path(kUpdateScript).c_str(), F_OK) != 0)
    r.err_code = EForbidden;
  else if (ok(r) && dhcp < 0)
    failed(r, EFailed, "Could not get file status from file='%s'", kBootProto);
  else if (ok(r) && dhcp > 0)
    failed(r, EInval, "File('%s') is empty", kBootProto);
  if (!ok(r)) {
    close(fd);
    return;
  }
  f.fd = fd;
}

// A stored file of the configuration store, copied into memory.
void start_stored(Request& r, FileInfo& f, uint32_t id) {
  int32_t length = 0;
  if (qcnf_get_file_length(id, &length) != RV_OK || length < 0)
    return failed(r, EFailed, "File not found");
  std::vector<uint8_t> bytes(static_cast<size_t>(length));
  int32_t got = 0;
  const CnfRetValue rv = qcnf_get_file_head(id, bytes.data(), bytes.size(), &got);
  if (rv != RV_OK) return failed(r, EFailed, "Could not get file content - cnfRet=%d", rv);
  bytes.resize(static_cast<size_t>(std::max(got, 0)));
  use_memory(f, std::move(bytes));
}

void start_template(Request& r, FileInfo& f, int, const char*) {
  start_stored(r, f, CNF_FILE_KESTREL_TEMPLATE);
}

void start_provisioning(Request& r, FileInfo& f, int cvn, const char*) {
  start_stored(r, f, CNF_FILE_CVN_VALUES_BASE + static_cast<uint32_t>(cvn));
}

// Compared whole, in this order; any other name is a file of the download folder.
constexpr Source kSources[] = {
    {":empty", false, true, start_empty},
    {":config", true, true, start_config},
    {":configAdvanced", true, false, start_config_advanced},
    {":sysconfig", false, false, start_sysconfig},
    {":sysdump", false, false, start_sysdump},
    {":hvnKestrelTemplate", false, true, start_template},
    {":hvnProvisioning", false, true, start_provisioning},
    {":testdata", false, true, start_test},
    // Served like ":testdata": no file is written for it.
    {"/tmp/axitestfile", false, true, start_test},
};

const Source* source_of(const char* name) {
  for (const Source& s : kSources)
    if (strcmp(s.name, name) == 0) return &s;
  return nullptr;
}

// Any other name: a regular file below the download folder; ENoEnt for all else.
void start_plain(Request& r, FileInfo& f, const char* name) {
  const std::string folder = kDownloadDir.value();
  const int fd = folder.empty() ? -1 : vniOpenBelow(folder, name);
  if (fd < 0) {
    r.err_code = ENoEnt;
    return client_log(r, SPY_MINOR, kLineBadRequest, "GetFile: '%s' not served: %s", name,
                      folder.empty() ? "no download folder" : strerror(errno));
  }
  f.fd = fd;
}

// "cvnId" 1 to 500 of a provisioning file; false (answered) when it is missing or bad.
bool read_cvn(Request& r, const char* name, int& cvn) {
  cvn = 0;
  if (strcmp(name, ":hvnProvisioning") != 0) return true;
  int32_t v = 0;
  if (!GetAttrInt(r, v, "cvnId", true)) return false;
  if (v < kCvnMin || v > kCvnMax) {
    r.Fail("invalid", EInval, "cvnId", r.root);
    return false;
  }
  cvn = v;
  return true;
}

// The transfer's key: the name, and the site of a provisioning file.
std::string transfer_key(const char* name, int cvn) {
  return cvn ? std::string(name) + ":" + std::to_string(cvn) : std::string(name);
}

// ---------------------------------------------------------------- upload targets

enum class Target { config, kestrel_template, provisioning };

struct UploadTarget {
  const char* name;
  Target target;
};
constexpr UploadTarget kTargets[] = {
    {":config", Target::config},
    {":hvnKestrelTemplate", Target::kestrel_template},
    {":hvnProvisioning", Target::provisioning},
};

const UploadTarget* target_of(const char* name) {
  for (const UploadTarget& t : kTargets)
    if (strcmp(t.name, name) == 0) return &t;
  return nullptr;
}

// Base64 without anything else but its padding; the bytes, or false.
bool decode_strict(const std::string& text, std::vector<uint8_t>& out) {
  size_t run = 0;
  while (run < text.size() && (isalnum(static_cast<unsigned char>(text[run])) ||
                               text[run] == '+' || text[run] == '/'))
    ++run;
  const size_t pad = text.size() - run;
  if (pad > 2 || text.find_first_not_of('=', run) != std::string::npos || run % 4 == 1 ||
      (pad > 0 && (run + pad) % 4 != 0))
    return false;
  out.resize(run / 4 * 3 + 2);
  const ssize_t n = common_base64_decode(out.data(), out.size(), text.c_str());
  if (n < 0) return false;
  out.resize(static_cast<size_t>(n));
  return true;
}

// Stores the finished upload as a stored file of the store.
void store_upload(Request& r, FileInfo& f, uint32_t id, const char* stored_name) {
  client_log(r, SPY_MINOR, kLineRequest, "id=%u filename=%s cnfFilename=%s", id,
             f.upload_path.c_str(), stored_name);
  std::vector<uint8_t> bytes;
  if (!read_whole(f.upload_fd, bytes)) {
    f.EndUpload();
    return failed(r, EFailed, "Could not read uploaded file");
  }
  QcnfFileContent_t file{};
  file.id = id;
  vniCopyString(file.name, sizeof file.name, stored_name);
  file.length = static_cast<int32_t>(bytes.size());
  file.content = bytes.data();
  EvalCnfRetValue(r, qcnf_set_file_content(&file, 0, nullptr));
  f.EndUpload();
}

// Completes an upload whose last chunk came.
void complete_upload(Request& r, FileInfo& f, Target target) {
  switch (target) {
    case Target::config:
      close(f.upload_fd);
      f.upload_fd = -1;
      if (qcnf_check_config_file_upload(f.upload_path.c_str()) != 1 ||
          qcnf_activate_config_file(f.upload_path.c_str()) != 1) {
        f.EndUpload();
        return r.Fail("not a usable configuration", EInval, "data", r.root);
      }
      // The store's task copies the file into place and removes it, then stops HVN.
      client_log(r, SPY_NORMAL | SPY_FLAG_EVENTLOG, kLineRequest,
                 "PutFile: configuration uploaded, HVN restarts with it");
      f.upload_path.clear();
      f.EndUpload();
      return;
    case Target::kestrel_template:
      return store_upload(r, f, CNF_FILE_KESTREL_TEMPLATE, "hvn_kestrel.temp");
    case Target::provisioning: {
      char stored[32];
      snprintf(stored, sizeof stored, "hvn-%03d.prov", f.upload_cvn);
      return store_upload(r, f, CNF_FILE_CVN_VALUES_BASE + static_cast<uint32_t>(f.upload_cvn),
                          stored);
    }
  }
}

// ---------------------------------------------------------------- tar

// A gzip-compressed tar stream.
class Tar {
 public:
  explicit Tar(int fd) {
    const int copy = dup(fd);
    gz_ = copy >= 0 ? gzdopen(copy, "wb6") : nullptr;
    if (!gz_ && copy >= 0) close(copy);
  }
  ~Tar() {
    if (gz_) gzclose(gz_);
  }
  bool Write(const void* data, size_t len) {
    ok_ = ok_ && gz_ && (len == 0 || gzwrite(gz_, data, static_cast<unsigned>(len)) ==
                                         static_cast<int>(len));
    return ok_;
  }
  // The two empty blocks of the end and the compressor's end.
  bool Finish() {
    static const char zero[1024] = {};
    Write(zero, sizeof zero);
    const bool closed = gz_ && gzclose(gz_) == Z_OK;
    gz_ = nullptr;
    return ok_ && closed;
  }
  // A ustar header; false (nothing written) for a name that does not fit.
  bool Header(const std::string& name, char type, mode_t mode, uint64_t size, time_t mtime) {
    char h[512] = {};
    size_t split = 0;  // the name goes into prefix and name at a "/" when it is long
    if (name.size() > 100) {
      // Not at the last character: a folder's name ends with its "/".
      split = name.rfind('/', std::min<size_t>(name.size() - 2, 155));
      if (split == std::string::npos || name.size() - split - 1 > 100 || split == 0) return false;
      memcpy(h + 345, name.data(), split);
      ++split;
    }
    memcpy(h, name.data() + split, name.size() - split);
    if (size > kOctal11) return false;  // 8 GiB and more: no ustar size field holds it
    octal(h + 100, 8, mode & 07777);
    octal(h + 108, 8, 0);
    octal(h + 116, 8, 0);
    octal(h + 124, 12, size);
    octal(h + 136, 12, std::clamp<uint64_t>(static_cast<uint64_t>(std::max<time_t>(mtime, 0)), 0,
                                            kOctal11));
    h[156] = type;
    memcpy(h + 257, "ustar", 6);
    memcpy(h + 263, "00", 2);
    memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    snprintf(h + 148, 8, "%06o", sum);  // six digits, NUL, and the blank kept
    h[155] = ' ';
    return Write(h, sizeof h);
  }
  bool ok() const { return ok_; }

 private:
  static constexpr uint64_t kOctal11 = 077777777777;
  // A field of width bytes: width - 1 octal digits and a NUL (the value fits).
  static void octal(char* field, size_t width, uint64_t value) {
    char digits[24];
    snprintf(digits, sizeof digits, "%0*llo", static_cast<int>(width - 1),
             static_cast<unsigned long long>(value));
    memcpy(field, digits, width);
  }
  gzFile gz_ = nullptr;
  bool ok_ = true;
};

// A regular file: its header, exactly the size it had (zeros when it shrank meanwhile), and
// the padding to a whole block.
bool pack_file(Tar& tar, int dir, const char* entry, const std::string& member) {
  const int fd = open_regular(dir, entry, O_NOFOLLOW);
  if (fd < 0) return tar.ok();
  struct stat st {};
  (void)fstat(fd, &st);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (!tar.Header(member, '0', st.st_mode, size, st.st_mtime)) {
    close(fd);  // a name or size that no header holds: left out
    return tar.ok();
  }
  bool good = true;
  std::vector<uint8_t> buf(64 * 1024);
  for (uint64_t left = size; good && left > 0;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    ssize_t n = read_full(fd, buf.data(), want);
    if (n < static_cast<ssize_t>(want)) std::fill(buf.begin() + std::max<ssize_t>(n, 0),
                                                  buf.begin() + static_cast<ssize_t>(want), 0);
    good = tar.Write(buf.data(), want);
    left -= want;
  }
  close(fd);
  static const char zero[512] = {};
  return good && tar.Write(zero, (512 - size % 512) % 512);
}

bool pack_dir(Tar& tar, int dir, const std::string& member, int depth) {
  struct stat st {};
  if (fstat(dir, &st) != 0 || !tar.Header(member + "/", '5', st.st_mode, 0, st.st_mtime))
    return tar.ok();
  DIR* d = fdopendir(dup(dir));
  if (!d) return tar.ok();
  std::vector<std::string> names;
  while (const dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    struct stat es {};
    if (fstatat(dir, n.c_str(), &es, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string m = member + "/" + n;
    if (S_ISREG(es.st_mode)) {
      if (!pack_file(tar, dir, n.c_str(), m)) return false;
    } else if (S_ISDIR(es.st_mode) && depth < kTarDepth) {
      const int sub = openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      const bool good = pack_dir(tar, sub, m, depth + 1);
      close(sub);
      if (!good) return false;
    }
  }
  return tar.ok();
}

}  // namespace

// ---------------------------------------------------------------- FileInfo

FileInfo::~FileInfo() {
  EndDownload();
  EndUpload();
}

void FileInfo::EndDownload() {
  if (fd >= 0) close(fd);
  fd = -1;
  download.clear();
  std::vector<uint8_t>().swap(buffer);
  from_memory = false;
  position = 0;
}

void FileInfo::EndUpload() {
  if (upload_fd >= 0) close(upload_fd);
  upload_fd = -1;
  if (!upload_path.empty()) {
    SPY_LOG(key(), SPY_NORMAL, "Remove temporary file \"%s\"", upload_path.c_str());
    (void)unlink(upload_path.c_str());
  }
  upload_path.clear();
  upload.clear();
  upload_position = 0;
  upload_cvn = 0;
}

int vniOpenBelow(const std::string& folder, const std::string& name) {
  if (folder.empty() || name.empty() || name[0] == '/') {
    errno = ENOENT;
    return -1;
  }
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t start = 0; dir >= 0;) {
    const size_t slash = name.find('/', start);
    const std::string part = name.substr(start, slash == std::string::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") {
      close(dir);
      errno = ENOENT;
      return -1;
    }
    // Every part is opened without following a link, so nothing leads out of the folder.
    const int next = slash == std::string::npos
                         ? open_regular(dir, part.c_str(), O_NOFOLLOW)
                         : openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int saved = errno;
    close(dir);
    errno = saved;
    if (slash == std::string::npos) return next;
    dir = next;
    start = slash + 1;
  }
  return -1;
}

bool vniPackFolder(const std::string& folder, const char* member, int fd) {
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  Tar tar(fd);
  const bool packed = pack_dir(tar, dir, member, 0);
  close(dir);
  return tar.Finish() && packed;
}

// ---------------------------------------------------------------- requests

void RequestGetFile(Request& r) {
  char name[kNameBytes] = "", if_name[kNameBytes] = "";
  if (!GetAttrText(r, name, sizeof name, kNameChars, "name", true)) return;
  (void)GetAttrText(r, if_name, sizeof if_name, kNameChars, "ipIfName", false);
  int cvn = 0;
  if (!ok(r) || !read_cvn(r, name, cvn)) return;
  FileInfo& f = files_of(r);
  const std::string key_text = transfer_key(name, cvn);
  const Source* source = source_of(name);
  // An empty name is no name of a download in progress.
  if (f.download.empty() || f.download != key_text) {
    f.EndDownload();
    if (source && source->needs_write && !(r.connection->permissions & kPermWrite)) {
      r.err_code = EPerm;
      return client_log(r, SPY_MINOR, kLineBadRequest, "GetFile: '%s' needs the change right",
                        name);
    }
    if (source)
      source->start(r, f, cvn, if_name);
    else
      start_plain(r, f, name);
    if (!ok(r)) return f.EndDownload();
    f.download = key_text;
    client_log(r, SPY_NORMAL, kLineRequest, "Start to download \"%s\"", name);
  }

  uint8_t chunk[kDownloadChunk];
  size_t n = 0;
  bool eof = false;
  uint64_t size = f.buffer.size();
  struct stat st {};
  if (!f.from_memory && f.position == 0 && fstat(f.fd, &st) == 0)
    size = static_cast<uint64_t>(st.st_size);  // answered with the first chunk only
  if (f.from_memory) {
    n = static_cast<size_t>(std::min<uint64_t>(kDownloadChunk, f.buffer.size() - f.position));
    if (n > 0) memcpy(chunk, f.buffer.data() + f.position, n);
    eof = f.position + n >= f.buffer.size();
  } else {
    const ssize_t got = read_full(f.fd, chunk, sizeof chunk);
    if (got < 0) {
      f.EndDownload();
      return failed(r, EFailed, "Read (fread) error ('%s')", name);
    }
    n = static_cast<size_t>(got);
    eof = n < sizeof chunk;  // the end shows only to a read that reaches it
  }
  char text[common_base64_encoded_size(kDownloadChunk)];
  (void)common_base64_encode(text, sizeof text, chunk, n);
  SetAttrText(r.answer, "name", name);
  SetAttrUnsigned(r.answer, "offset", f.position);
  if (f.position == 0) SetAttrUnsigned(r.answer, "size", size);
  SetAttrText(r.answer, "data", text);
  f.position += n;
  if (!eof) return;
  SetAttrText(r.answer, "eof", "true");
  if (f.from_memory) client_log(r, SPY_NORMAL, kLineRequest, "Download \"%s\" complete", name);
  f.EndDownload();
}

void RequestPutFile(Request& r) {
  char name[kNameBytes] = "";
  if (!GetAttrText(r, name, sizeof name, kNameChars, "name", true)) return;
  int cvn = 0;
  int32_t offset = 0;
  std::string data;
  uint8_t eof = 0;
  if (!read_cvn(r, name, cvn)) return;
  (void)GetAttrInt(r, offset, "offset", true);
  (void)GetAttrStringBytes(r, data, kDataChars, "data", true);
  (void)GetAttrBool(r, eof, "eof", false);
  if (!ok(r)) return;

  FileInfo& f = files_of(r);
  const std::string key_text = transfer_key(name, cvn);
  if (f.upload.empty() || f.upload != key_text) {
    f.EndUpload();
    const UploadTarget* target = target_of(name);
    if (!target) return failed(r, EForbidden, "'%s' is not supported", name);
    f.upload_fd = temporary_file("axi_upload_", f.upload_path);
    if (f.upload_fd < 0) {
      const std::string path = f.upload_path;
      f.upload_path.clear();
      return failed(r, EFailed, "Unable to open temporary file '%s'", path.c_str());
    }
    f.upload = key_text;
    f.upload_cvn = cvn;
    client_log(r, SPY_NORMAL, kLineRequest, "Start to upload \"%s\" to \"%s\"", name,
               f.upload_path.c_str());
  }
  if (offset < 0 || static_cast<uint64_t>(offset) != f.upload_position) {
    client_log(r, SPY_NORMAL, kLineBadRequest, "File offset req=%llu got=%d",
               static_cast<unsigned long long>(f.upload_position), offset);
    f.EndUpload();
    return r.Fail("wrong offset", EInval, "offset", r.root);
  }
  std::vector<uint8_t> bytes;
  if (!decode_strict(data, bytes)) {
    f.EndUpload();
    return r.Fail("not Base64", EInval, "data", r.root);
  }
  if (f.upload_position + bytes.size() > kUploadMax) {
    client_log(r, SPY_MINOR, kLineBadRequest, "File \"%s\" too large", name);
    f.EndUpload();
    r.err_code = ENoMem;
    return;
  }
  if (!write_all(f.upload_fd, bytes.data(), bytes.size())) {
    client_log(r, SPY_MINOR, kLineBadRequest, "Failed to write to file \"%s\"",
               f.upload_path.c_str());
    f.EndUpload();
    r.err_code = ENoMem;
    return;
  }
  f.upload_position += bytes.size();
  if (eof) complete_upload(r, f, target_of(name)->target);
}

}  // namespace Vni
