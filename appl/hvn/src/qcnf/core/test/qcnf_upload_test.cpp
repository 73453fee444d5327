// Configuration backup download, upload check and the rewrite of an activated file: the
// download's name and gzip content (checked with gzip -t and zcat), plain and compressed
// uploads, damaged ones and a zip bomb refused by the bound, and the uploaded file written
// anew with the running administrator and a new digest line. The activation as a whole
// (QCNF task, stop of HVN, next start) runs in qcnf_driver_test.cpp.
#include "qcnf_upload.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "pp_fixture.h"
#include "qcnf_ma.h"
#include "qcnf_ma_int.h"
#include "qcnf_sys.h"

namespace {

using qcnf_test::log_contains;
using qcnf_test::read_file;
using qcnf_test::run_capture;
using qcnf_test::write_file;

// 26 characters, 33 when escaped: wider than the name column of the MA line.
constexpr char kEscapedName[] = "ro|ot^ad|min|of|the|site^x";

bool test_host(char* out, size_t size) {
  snprintf(out, size, "%s", "mgmt-server-07");
  return true;
}

// gzip of data, cut into `members` gzip members one after another.
std::string gzip(const std::string& data, int members = 1) {
  std::string out;
  size_t step = (data.size() + members - 1) / members;
  for (size_t at = 0; at < data.size(); at += step) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string part = data.substr(at, step);
    z.next_in = reinterpret_cast<Bytef*>(part.data());
    z.avail_in = static_cast<uInt>(part.size());
    std::vector<unsigned char> buf(deflateBound(&z, part.size()) + 64);
    z.next_out = buf.data();
    z.avail_out = static_cast<uInt>(buf.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
    deflateEnd(&z);
  }
  return out;
}

// A gzip member of `head` followed by `copies` copies of `unit`, made from few bytes: the
// unit is compressed once, ending on a full flush so that each copy stands alone, and the
// copy repeated.
std::string gzip_repeat(const std::string& head, const std::string& unit, size_t copies) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  auto compress = [&z](const std::string& in) {
    std::vector<unsigned char> buf(deflateBound(&z, in.size()) + 64);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = buf.data();
    z.avail_out = static_cast<uInt>(buf.size());
    EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
    EXPECT_EQ(z.avail_in, 0u);
    return std::string(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
  };
  const std::string head_block = head.empty() ? std::string() : compress(head);
  const std::string block = compress(unit);
  deflateEnd(&z);
  auto crc_of = [](const std::string& s) {
    return crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size()));
  };
  uLong crc = crc_of(head);
  for (size_t i = 0; i < copies; ++i) crc = crc32_combine(crc, crc_of(unit), unit.size());
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  out.reserve(10 + head_block.size() + block.size() * copies + 16);
  out += head_block;
  for (size_t i = 0; i < copies; ++i) out += block;
  out += std::string("\x03\x00", 2);  // an empty final block
  const uint32_t size = static_cast<uint32_t>(head.size() + unit.size() * copies);
  for (uint32_t v : {static_cast<uint32_t>(crc), size})
    for (int b = 0; b < 4; ++b) out += static_cast<char>((v >> (8 * b)) & 0xff);
  return out;
}

// One MiB of lines of `width` bytes (CR LF included), each beginning with `first`.
std::string mib_of_lines(char first, size_t width) {
  std::string line = first + std::string(width - 3, 'j') + "\r\n";
  std::string out;
  while (out.size() < (1u << 20)) out += line;
  return out.substr(0, 1u << 20);
}

std::string md5_hex(const std::string& data) {
  unsigned char d[16];
  unsigned int n = sizeof d;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  return qcnf_test::hex(std::string(reinterpret_cast<char*>(d), 16));
}

// The content followed by its digest line as HVN writes it.
std::string sealed(const std::string& body) {
  return body + md5_hex(body + std::string(qcnf_file_digest_constant(), 96)) + "\r\n";
}

// A configuration file around these block lines with a digest line as HVN writes it.
std::string config_with(const std::string& blocks) {
  return sealed(std::string("\xEF\xBB\xBF") + QCNF_PRODUCT_TEXT + QCNF_VERSION_TEXT +
                "\r\nconfiguration file\r\n\r\n" + blocks);
}

// A file's content without its digest line.
std::string body_of(const std::string& file) {
  return file.substr(0, file.size() - QCNF_DIGEST_LINE_SIZE);
}

// The content with these lines at the end of its last block (the stored files').
std::string body_with(const std::string& file, const std::string& lines) {
  const std::string body = body_of(file);
  return body.substr(0, body.size() - 2) + lines + "\r\n";
}

// A stored file's entry as the store writes it: header line, dashed line, the content
// (closed by CR LF when it does not end a line) and a dashed line.
std::string file_entry(uint32_t id, const std::string& content) {
  char head[96];
  int n = snprintf(head, sizeof head, "FILE|%10u|%10ld|%4d|%s", id, 1700000000L,
                   static_cast<int>(content.size()), "notes.txt");
  const std::string dashes(static_cast<size_t>(n), '-');
  std::string out = std::string(head) + "\r\n" + dashes + "\r\n" + content;
  if (content.back() != '\n') out += "\r\n";
  return out + dashes + "\r\n";
}

// A line of exactly `bytes` bytes, CR LF included, with a tag no block knows.
std::string long_line(size_t bytes) { return "ZZZ|" + std::string(bytes - 6, 'z') + "\r\n"; }

// The lines of a text, each with its line end.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

// Peak resident memory the process takes on top of what it holds when the measure
// starts. The kernel's peak is reset first (clear_refs 5), so that memory held before
// cannot hide a peak; mapped and allocated memory count alike, sanitizers or not.
class PeakMemory {
 public:
  PeakMemory() {
    FILE* f = fopen("/proc/self/clear_refs", "w");
    started_ = f != nullptr && fputs("5", f) >= 0;
    if (f != nullptr) started_ = fclose(f) == 0 && started_;
    start_kib_ = status_kib("VmRSS:");
    started_ = started_ && start_kib_ > 0;
  }
  bool started() const { return started_; }
  long growth_kib() const { return status_kib("VmHWM:") - start_kib_; }

 private:
  static long status_kib(const char* field) {
    std::string status = read_file("/proc/self/status");
    size_t at = status.find(field);
    return at == std::string::npos ? -1 : atol(status.c_str() + at + strlen(field));
  }
  bool started_ = false;
  long start_kib_ = 0;
};

std::set<std::string> files_in(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

time_t local_time(int year, int month, int day) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  return mktime(&t);
}

class UploadTest : public StoreFileFixture {
 protected:
  void SetUp() override {
    unsetenv("HVN_ADMIN_PASSWORD");
    hvn_account_set_host_source(test_host);
    StoreFileFixture::SetUp();
    spy_set_level(qcnf_get_log_module(), SPY_NORMAL);  // the check's lines are looked at
    (void)qcnf_flush_config_file();  // the built-in records, as a first start saves them
    valid_ = file_text();
    up_dir_ = dir_ + "/upload";
    ASSERT_EQ(mkdir(up_dir_.c_str(), 0700), 0);
    up_ = up_dir_ + "/cnf.upload";
    ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);  // the download folder is relative to it
    qcnf_test::clear_logs();
  }
  void TearDown() override {
    EXPECT_EQ(chdir(cwd_), 0);
    hvn_account_set_host_source(nullptr);
    clear_hvn_accounts();
    spy_set_level(qcnf_get_log_module(), -1);
    StoreFileFixture::TearDown();
  }
  // Gives the administrator a password of its own (the file then keeps the running one).
  void change_admin(const char* name, const char* password) {
    QcnfHvnAccount_t admin{};
    ASSERT_EQ(qcnf_get_hvn_account(&admin, 0, 1), 1);
    admin.flags |= QCNF_HVN_ACCOUNT_SET_PASSWORD;
    snprintf(admin.name, sizeof admin.name, "%s", name);
    snprintf(admin.password, sizeof admin.password, "%s", password);
    ASSERT_EQ(qcnf_chg_hvn_account(&admin, qcnf_queue), RV_OK);
    take_notes();
  }
  std::string backup(CnfRetValue expect = RV_OK) {
    char name[128] = "";
    EXPECT_EQ(qcnf_get_config_file_backup(name, sizeof name), expect);
    return name;
  }
  std::string valid_, up_dir_, up_;
  char cwd_[PATH_MAX];
};

TEST_F(UploadTest, BackupIsAGzipCopyUnderItsDownloadName) {
  g_fake_now = static_cast<uint32_t>(local_time(2025, 3, 5));
  ASSERT_EQ(qcnf_set_hvn_sys_name("Main Hall", qcnf_queue), RV_OK);
  ASSERT_EQ(qcnf_set_sari("1F0A0B0C0D", qcnf_queue), RV_OK);
  (void)qcnf_flush_config_file();
  const std::string name = backup();
  EXPECT_EQ(name, "./web/generic/250305_Main_Hall_1F0A0B0C0D_hvn_conf.gz");
  EXPECT_TRUE(
      log_contains("qcnf_get_config_file_backup(): created '" + name + "' requested by backup"));
  int status = -1;
  run_capture("gzip -t '" + name + "' 2>&1", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(run_capture("zcat '" + name + "'", &status), file_text());
  EXPECT_EQ(status, 0);
  // Written at zlib's default level, as gzip -c writes (the header's XFL byte: 2 would be
  // the slow level 9); uploaded again as it is, the backup passes the upload check.
  const std::string gz = read_file(name);
  ASSERT_GT(gz.size(), 10u);
  EXPECT_EQ(gz[8], 0);
  write_file(up_, gz);
  EXPECT_EQ(qcnf_check_config_file_upload(up_.c_str()), 1);
  EXPECT_EQ(read_file(up_), file_text());
  struct stat st;
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the copy holds the enciphered secrets too
  // A later download of the same day replaces the file with the current configuration.
  ASSERT_EQ(qcnf_set_hvn_sys_name("Main Hal2", qcnf_queue), RV_OK);
  (void)qcnf_flush_config_file();
  const std::string again = backup();
  EXPECT_EQ(run_capture("zcat '" + again + "'", &status), file_text());
  EXPECT_EQ(files_in(dir_ + "/web/generic"),
            (std::set<std::string>{"250305_Main_Hal2_1F0A0B0C0D_hvn_conf.gz",
                                   "250305_Main_Hall_1F0A0B0C0D_hvn_conf.gz"}));
}

TEST_F(UploadTest, BackupNameParts) {
  auto date = [](time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    char s[16];
    strftime(s, sizeof s, "%y%m%d", &tm);
    return std::string(s);
  };
  const time_t day = local_time(2025, 3, 5);
  struct Case {
    const char* sys_name;
    time_t now;
    std::string expect;
  };
  const Case cases[] = {
      {"", day, "./web/generic/250305_hvn_conf.gz"},
      {"", 1198368000, "./web/generic/_hvn_conf.gz"},  // the clock was never set
      {"", 1198368001, "./web/generic/" + date(1198368001) + "_hvn_conf.gz"},
      {"a/b c", day, "./web/generic/250305_a_b_c_hvn_conf.gz"},
      {"S\xC3\xBC"
       "d",
       day, "./web/generic/250305_S_d_hvn_conf.gz"},  // Latin-1, but no ASCII letter
      {"\xE2\x82\xACuro", day, "./web/generic/250305__uro_hvn_conf.gz"},  // beyond Latin-1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expect);
    g_fake_now = static_cast<uint32_t>(c.now);
    (void)qcnf_set_hvn_sys_name(c.sys_name, qcnf_queue);
    EXPECT_EQ(backup(), c.expect);
  }
  // The longest name, with a SARI, fills a buffer of 55 bytes exactly.
  g_fake_now = static_cast<uint32_t>(day);
  ASSERT_EQ(qcnf_set_hvn_sys_name("0123456789", qcnf_queue), RV_OK);
  ASSERT_EQ(qcnf_set_sari("1F0A0B0C0D", qcnf_queue), RV_OK);
  char name[QCNF_BACKUP_NAME_MIN_SIZE];
  ASSERT_EQ(qcnf_get_config_file_backup(name, sizeof name), RV_OK);
  EXPECT_STREQ(name, "./web/generic/250305_0123456789_1F0A0B0C0D_hvn_conf.gz");
  qcnf_test::clear_logs();
  EXPECT_EQ(qcnf_get_config_file_backup(name, sizeof name - 1), RV_FILE_ERROR);
  EXPECT_TRUE(log_contains("get_backup_filename(): length too small (54)"));
  EXPECT_TRUE(log_contains("qcnf_get_config_file_backup(): creating file name failed"));
  EXPECT_EQ(qcnf_get_config_file_backup(nullptr, 100), RV_FILE_ERROR);
  EXPECT_TRUE(log_contains("get_backup_filename(): filename == NULL"));
  // Without a configuration file there is nothing to download.
  ASSERT_EQ(unlink(path_.c_str()), 0);
  EXPECT_EQ(backup(RV_FILE_ERROR), "");
  EXPECT_TRUE(log_contains("qcnf_get_config_file_backup(): file (" + path_ + ") does not exist"));
}

TEST_F(UploadTest, PlainAndCompressedUploadsAreAcceptedAndLeftPlain) {
  // A stored file's content is no lines of the file: a line longer than any record, record
  // lines of earlier blocks and a line shaped like a digest line in it are taken as bytes.
  const std::string content =
      "EU|1\r\nMA|  0|x\n" + std::string(20000, 'z') + "\n" + md5_hex("x") + "\r\nSYS|";
  const std::string with_content = sealed(body_with(valid_, file_entry(3, content)));
  const std::string longest = sealed(body_with(valid_, long_line(QCNF_LINE_SIZE - 1)));
  struct Case {
    const char* what;
    std::string plain;  // the file
    std::string bytes;  // as uploaded
  };
  const Case cases[] = {
      {"plain", valid_, valid_},
      {"gzip", valid_, gzip(valid_)},
      {"gzip of three members", valid_, gzip(valid_, 3)},
      {"gzip and data behind it", valid_, gzip(valid_) + "trailing bytes that are no gzip member"},
      {"a stored file's content", with_content, with_content},
      {"a stored file's content, gzip", with_content, gzip(with_content, 7)},
      {"a line of 9599 bytes", longest, longest},
      {"a line of 9599 bytes, gzip", longest, gzip(longest)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(up_, c.bytes);
    EXPECT_EQ(qcnf_check_config_file_upload(up_.c_str()), 1);
    EXPECT_EQ(read_file(up_), c.plain);
    EXPECT_EQ(files_in(up_dir_), std::set<std::string>{"cnf.upload"});
  }
  EXPECT_TRUE(log_contains("Decompressed '" + up_ + "' successfully"));
  EXPECT_TRUE(log_contains("data after the end of the compressed stream ignored"));
}

TEST_F(UploadTest, DamagedUploadsAreRefusedAndDeleted) {
  std::string flipped = valid_;
  flipped[flipped.size() / 2] ^= 0x01;
  std::string gz = gzip(valid_);
  std::string gz_flipped = gz;
  gz_flipped[gz.size() / 2] ^= 0x10;
  std::string gz_bad_crc = gz;  // the stream's own checksum, in the 8-byte trailer
  gz_bad_crc[gz.size() - 6] ^= 0x10;
  struct Case {
    const char* what;
    std::string bytes;
    bool kept;                     // the upload is still there afterwards
    const char* log;               // a line the check wrote
    const char* or_log = nullptr;  // ... or this one
  };
  // The file holds the administrator's generated password, so a byte changed inside the
  // deflate data either breaks the stream or expands to text the line check refuses first.
  const Case cases[] = {
      {"51 bytes", valid_.substr(0, 51), true, "Checking '%s' failed: File is empty"},
      {"a changed byte", flipped, false, "Configuration file '%s' is corrupted"},
      {"gzip cut short", gz.substr(0, gz.size() - 40), false, "unexpected end of data"},
      {"gzip with a changed byte", gz_flipped, false, "Decompressing upload file '%s' failed",
       "Checking '%s' failed: "},
      {"gzip with a wrong checksum", gz_bad_crc, false, "Decompressing upload file '%s' failed"},
      {"neither", std::string(4000, 'x'), false, "Decompressing upload file '%s' failed"},
      {"gzip of a damaged file", gzip(flipped), false, "Checking '%s' failed: wrong md5 checksum"},
  };
  auto with_path = [&](std::string log) {
    size_t at = log.find("%s");
    if (at != std::string::npos) log.replace(at, 2, up_);
    return log;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qcnf_test::clear_logs();
    write_file(up_, c.bytes);
    EXPECT_EQ(qcnf_check_config_file_upload(up_.c_str()), 0);
    EXPECT_EQ(access(up_.c_str(), F_OK) == 0, c.kept);
    const std::string log = with_path(c.log);
    EXPECT_TRUE(log_contains(log) || (c.or_log && log_contains(with_path(c.or_log)))) << log;
    std::set<std::string> left = files_in(up_dir_);
    left.erase("cnf.upload");
    EXPECT_TRUE(left.empty()) << *left.begin();  // no temporary file stays behind
    unlink(up_.c_str());
  }
  EXPECT_EQ(qcnf_check_config_file_upload((up_dir_ + "/missing").c_str()), 0);
  EXPECT_TRUE(log_contains("stat(" + up_dir_ + "/missing)"));
  EXPECT_EQ(qcnf_check_config_file_upload(up_dir_.c_str()), 0);  // a folder
  // A link is not followed, and what it names stays as it is.
  write_file(dir_ + "/target", valid_);
  ASSERT_EQ(symlink((dir_ + "/target").c_str(), up_.c_str()), 0);
  EXPECT_EQ(qcnf_check_config_file_upload(up_.c_str()), 0);
  EXPECT_EQ(read_file(dir_ + "/target"), valid_);
}

// Files with HVN's digest line that HVN never writes: refused where the reader would
// stumble, plain or compressed, and deleted with everything the check wrote.
TEST_F(UploadTest, UploadsOfAnotherShapeAreRefusedAsSoonAsTheyShow) {
  std::string sys_line = lines_of(valid_)[0];
  for (const std::string& l : lines_of(valid_))
    if (l.rfind("SYS|", 0) == 0) sys_line = l;
  ASSERT_EQ(sys_line.rfind("SYS|", 0), 0u);
  // The version text is not compared: a long one makes a long first line.
  std::string long_first_line = body_of(valid_);
  const size_t first_end = long_first_line.find("\r\n");
  long_first_line.insert(first_end, QCNF_LINE_SIZE - first_end - 2, 'v');
  struct Case {
    const char* what;
    std::string bytes;
    std::string why;
  };
  const Case cases[] = {
      {"a line of 9600 bytes", sealed(body_with(valid_, long_line(QCNF_LINE_SIZE))),
       "longer than 9599 characters"},
      {"a first line of 9600 bytes", sealed(long_first_line), "line 1 longer than 9599 characters"},
      {"a block's line after a later block's", sealed(body_with(valid_, sys_line)),
       "SYS line after the lines of a later block"},
      {"a second file behind the first", valid_ + valid_, "data after the digest line"},
      {"lines behind the digest line", valid_ + "\r\n", "data after the digest line"},
      {"a stored file's content past the end",
       sealed(body_with(valid_, "FILE|         3|1700000000|1000|x\r\n---\r\nshort\r\n")),
       "the file ends inside a stored file's content"},
  };
  for (const Case& c : cases) {
    for (bool compressed : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (compressed ? ", gzip" : ""));
      qcnf_test::clear_logs();
      write_file(up_, compressed ? gzip(c.bytes) : c.bytes);
      EXPECT_EQ(qcnf_check_config_file_upload(up_.c_str()), 0);
      EXPECT_TRUE(files_in(up_dir_).empty());
      const std::string log = (compressed ? "Checking '" + up_ + "' failed: " : "'" + up_ + "': ");
      bool found = false;
      for (const std::string& line : qcnf_test::captured_logs())
        found =
            found || (line.find(log) != std::string::npos && line.find(c.why) != std::string::npos);
      EXPECT_TRUE(found) << log << "..." << c.why;
    }
  }
}

// The check holds a line of the upload at a time: large expansions and files cost the
// same memory as small ones, and nothing of them stays on disk.
TEST_F(UploadTest, LargeUploadsAreCheckedInBoundedMemoryAndLeaveNothing) {
  constexpr size_t kExpandedMiB = 600;
  constexpr long kBoundKiB = 8 * 1024;
  const std::string body = body_of(valid_);
  struct Case {
    const char* what;
    std::string bytes;
    int usable;
    const char* log;  // a line of the check, after the upload's path
  };
  const Case cases[] = {
      {"zeros", gzip_repeat("", std::string(1 << 20, '\0'), kExpandedMiB), 0,
       "' failed: no UTF8 format"},
      {"a valid file and junk", gzip_repeat(valid_, mib_of_lines('j', 64), kExpandedMiB), 0,
       "' failed: data after the digest line"},
      {"a valid head and lines without a digest line",
       gzip_repeat(body, mib_of_lines(' ', 1024), kExpandedMiB), 0, "' failed: wrong md5 checksum"},
      {"a valid file", gzip(valid_), 1, "' successfully"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LT(c.bytes.size(), 4u << 20);  // small on disk, large when expanded
    write_file(up_, c.bytes);
    qcnf_test::clear_logs();
    PeakMemory peak;
    ASSERT_TRUE(peak.started());
    EXPECT_EQ(qcnf_check_config_file_upload(up_.c_str()), c.usable);
    if (c.usable) {
      EXPECT_TRUE(qcnf_int_patch_restore_database(up_.c_str()));  // still activates
    }
    EXPECT_LT(peak.growth_kib(), kBoundKiB);
    EXPECT_TRUE(log_contains(up_ + c.log)) << c.log;
    EXPECT_EQ(files_in(up_dir_),
              c.usable ? std::set<std::string>{"cnf.upload"} : std::set<std::string>{});
  }
  // A plain upload is read as it is checked.
  {
    std::ofstream out(up_, std::ios::binary | std::ios::trunc);
    out << body;
    const std::string lines = mib_of_lines(' ', 1024);
    for (int i = 0; i < 64; ++i) out << lines;
  }
  PeakMemory peak;
  ASSERT_TRUE(peak.started());
  EXPECT_EQ(qcnf_check_config_file_upload(up_.c_str()), 0);
  EXPECT_LT(peak.growth_kib(), kBoundKiB);
  EXPECT_TRUE(log_contains("'" + up_ + "': wrong md5 checksum"));
  EXPECT_TRUE(files_in(up_dir_).empty());
}

TEST_F(UploadTest, ZipBombIsRefusedWhileExpandingAndLeavesNothing) {
  // Zeros beyond the bound: refused by their first bytes.
  const size_t mib = (QCNF_UPLOAD_MAX_BYTES >> 20) + 1;
  std::string bomb = gzip_repeat("", std::string(1 << 20, '\0'), mib);
  ASSERT_LT(bomb.size(), 4u << 20);
  write_file(up_, bomb);
  EXPECT_EQ(qcnf_check_config_file_upload(up_.c_str()), 0);
  EXPECT_TRUE(log_contains("Checking '" + up_ + "' failed: no UTF8 format"));
  EXPECT_TRUE(files_in(up_dir_).empty());
  // Lines the check takes until their end: refused by the bound.
  write_file(up_, gzip_repeat(body_of(valid_), mib_of_lines(' ', 1024), 9));
  EXPECT_EQ(qcnf_int_check_config_file_upload(up_.c_str(), 8u << 20), 0);
  EXPECT_TRUE(log_contains("larger than " + std::to_string(8u << 20) + " bytes when expanded"));
  EXPECT_TRUE(files_in(up_dir_).empty());

  // The bound holds to the byte, compressed or plain.
  struct Case {
    std::string bytes;
    uint64_t max;
    int usable;
  };
  const Case cases[] = {
      {gzip(valid_), valid_.size(), 1},
      {gzip(valid_), valid_.size() - 1, 0},
      {valid_, valid_.size(), 1},
      {valid_, valid_.size() - 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max);
    write_file(up_, c.bytes);
    EXPECT_EQ(qcnf_int_check_config_file_upload(up_.c_str(), c.max), c.usable);
    EXPECT_EQ(access(up_.c_str(), F_OK) == 0, c.usable == 1);
    EXPECT_LE(files_in(up_dir_).size(), 1u);
  }
}

TEST_F(UploadTest, RewriteTakesTheRunningAdministratorAndANewDigest) {
  // The upload: this store's file, an administrator line from elsewhere twice around the
  // longest line a file may hold, and a stored file whose content holds the same line and
  // a line longer than any record: the content comes through whole and unchanged.
  std::vector<std::string> own = lines_of(valid_);
  const std::string foreign_admin = "MA|  0|00000001|00000006|someone" + std::string(25, ' ') +
                                    "|" + std::string(128, 'A') + "\r\n";
  const std::string content = foreign_admin + std::string(20000, 'z');
  auto blocks_with = [&](const std::string& admin) {
    std::string blocks;
    for (size_t i = 3; i + 1 < own.size(); ++i) {
      if (own[i].rfind("MA|  0|", 0) == 0) {
        blocks += admin + long_line(QCNF_LINE_SIZE - 1) + admin;
        continue;
      }
      if (i + 2 == own.size()) blocks += file_entry(3, content);  // inside the last block
      blocks += own[i];
    }
    return blocks;
  };
  const std::string upload = config_with(blocks_with(foreign_admin));
  write_file(up_, upload);
  ASSERT_EQ(qcnf_check_config_file_upload(up_.c_str()), 1);

  // The administrator still has its initial password: the upload's line stays.
  ASSERT_TRUE(qcnf_int_patch_restore_database(up_.c_str()));
  EXPECT_EQ(read_file(up_), upload);
  EXPECT_TRUE(log_contains("hvn admin account not patched, contains still default value"));

  // Its name needs escaping, so its line is longer than the one it replaces.
  change_admin(kEscapedName, "Blue7Sky3");
  char admin_line[QCNF_LINE_SIZE];
  ASSERT_EQ(qcnf_int_patch_hvn_account(admin_line, sizeof admin_line), 1);
  ASSERT_GT(strlen(admin_line), foreign_admin.size());
  ASSERT_TRUE(qcnf_int_patch_restore_database(up_.c_str()));
  const std::string result = read_file(up_);
  EXPECT_EQ(result, config_with(blocks_with(admin_line)));
  EXPECT_EQ(files_in(up_dir_), std::set<std::string>{"cnf.upload"});

  // Loaded as the next start loads it: the running administrator logs in.
  write_file(path_, result);
  clear_hvn_accounts();
  {
    QcnfLock lock;
    ASSERT_TRUE(qcnf_core_load(path_.c_str()));
  }
  QcnfHvnAccount_t login{};
  snprintf(login.name, sizeof login.name, "%s", kEscapedName);
  snprintf(login.password, sizeof login.password, "Blue7Sky3");
  EXPECT_NE(qcnf_check_access_hvn_account(&login), 0u);
  int32_t length = 0;
  EXPECT_EQ(qcnf_get_file_length(3, &length), RV_OK);
  EXPECT_EQ(static_cast<size_t>(length), content.size());
}

TEST_F(UploadTest, RewriteRefusesWhatDoesNotPassTheCheck) {
  std::string damaged = valid_;
  damaged[damaged.size() / 2] ^= 0x01;
  write_file(up_, damaged);
  EXPECT_FALSE(qcnf_int_patch_restore_database(up_.c_str()));
  EXPECT_EQ(read_file(up_), damaged);  // untouched: it never gets HVN's digest
  EXPECT_EQ(files_in(up_dir_), std::set<std::string>{"cnf.upload"});
  EXPECT_FALSE(qcnf_int_patch_restore_database((up_dir_ + "/missing").c_str()));
  EXPECT_EQ(qcnf_activate_config_file((up_dir_ + "/missing").c_str()), 0);
  EXPECT_EQ(qcnf_activate_config_file(up_.c_str()), 0);
  EXPECT_EQ(qcnf_activate_config_file(("/" + std::string(300, 'p')).c_str()), 0);
  // Refused activations leave the writer running.
  ASSERT_EQ(qcnf_set_hvn_sys_name("after", qcnf_queue), RV_OK);
  EXPECT_EQ(qcnf_flush_config_file(), 1);
  EXPECT_NE(file_text().find("after"), std::string::npos);
}

}  // namespace
