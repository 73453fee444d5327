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

// A gzip member that expands to `chunks` MiB of zeros from a few hundred KiB: one
// compressed MiB, repeated (each copy ends on a full flush, so each stands alone).
std::string gzip_bomb(size_t chunks) {
  const std::string mib(1 << 20, '\0');
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<unsigned char> buf(64 * 1024);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(mib.data()));
  z.avail_in = static_cast<uInt>(mib.size());
  z.next_out = buf.data();
  z.avail_out = static_cast<uInt>(buf.size());
  EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
  std::string block(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
  deflateEnd(&z);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(mib.data()), static_cast<uInt>(mib.size()));
  uLong total_crc = 0;
  for (size_t i = 0; i < chunks; ++i) total_crc = crc32_combine(total_crc, crc, mib.size());
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  out.reserve(10 + block.size() * chunks + 16);
  for (size_t i = 0; i < chunks; ++i) out += block;
  out += std::string("\x03\x00", 2);  // an empty final block
  uint32_t size = static_cast<uint32_t>(chunks << 20);
  for (uint32_t v : {static_cast<uint32_t>(total_crc), size})
    for (int b = 0; b < 4; ++b) out += static_cast<char>((v >> (8 * b)) & 0xff);
  return out;
}

std::string md5_hex(const std::string& data) {
  unsigned char d[16];
  unsigned int n = sizeof d;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  return qcnf_test::hex(std::string(reinterpret_cast<char*>(d), 16));
}

// A configuration file around these block lines with a digest line as HVN writes it.
std::string config_with(const std::string& blocks) {
  std::string body = std::string("\xEF\xBB\xBF") + QCNF_PRODUCT_TEXT + QCNF_VERSION_TEXT +
                     "\r\nconfiguration file\r\n\r\n" + blocks;
  return body + md5_hex(body + std::string(qcnf_file_digest_constant(), 96)) + "\r\n";
}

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
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"plain", valid_},
      {"gzip", gzip(valid_)},
      {"gzip of three members", gzip(valid_, 3)},
      {"gzip and data behind it", gzip(valid_) + "trailing bytes that are no gzip member"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(up_, c.bytes);
    EXPECT_EQ(qcnf_check_config_file_upload(up_.c_str()), 1);
    EXPECT_EQ(read_file(up_), valid_);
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
  struct Case {
    const char* what;
    std::string bytes;
    bool kept;        // the upload is still there afterwards
    const char* log;  // a line the check wrote
  };
  const Case cases[] = {
      {"51 bytes", valid_.substr(0, 51), true, "Checking '%s' failed: File is empty"},
      {"a changed byte", flipped, false, "Configuration file '%s' is corrupted"},
      {"gzip cut short", gz.substr(0, gz.size() - 40), false, "unexpected end of data"},
      {"gzip with a changed byte", gz_flipped, false, "Decompressing upload file '%s' failed"},
      {"neither", std::string(4000, 'x'), false, "Decompressing upload file '%s' failed"},
      {"gzip of a damaged file", gzip(flipped), true, "Decompressed '%s' successfully"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qcnf_test::clear_logs();
    write_file(up_, c.bytes);
    EXPECT_EQ(qcnf_check_config_file_upload(up_.c_str()), 0);
    EXPECT_EQ(access(up_.c_str(), F_OK) == 0, c.kept);
    std::string log = c.log;
    size_t at = log.find("%s");
    if (at != std::string::npos) log.replace(at, 2, up_);
    EXPECT_TRUE(log_contains(log)) << log;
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

TEST_F(UploadTest, ZipBombIsRefusedWhileExpandingAndLeavesNothing) {
  const size_t mib = (QCNF_UPLOAD_MAX_BYTES >> 20) + 1;
  std::string bomb = gzip_bomb(mib);
  ASSERT_LT(bomb.size(), 4u << 20);
  write_file(up_, bomb);
  EXPECT_EQ(qcnf_check_config_file_upload(up_.c_str()), 0);
  EXPECT_TRUE(log_contains("larger than " + std::to_string(QCNF_UPLOAD_MAX_BYTES) +
                           " bytes when expanded"));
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
  // The upload: this store's file, an administrator line from elsewhere twice, and a line
  // longer than the reader's line buffer, which must come through whole.
  std::vector<std::string> own = lines_of(valid_);
  std::string blocks;
  const std::string foreign_admin = "MA|  0|00000001|00000006|someone" + std::string(25, ' ') +
                                    "|" + std::string(128, 'A') + "\r\n";
  const std::string long_line = "ZZZ|" + std::string(20000, 'z') + "\r\n";
  for (size_t i = 3; i + 1 < own.size(); ++i) {
    if (own[i].rfind("MA|  0|", 0) == 0) {
      blocks += foreign_admin + long_line + foreign_admin;
      continue;
    }
    blocks += own[i];
  }
  const std::string upload = config_with(blocks);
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
  std::vector<std::string> got = lines_of(result), want = lines_of(upload);
  ASSERT_EQ(got.size(), want.size());
  int replaced = 0;
  for (size_t i = 0; i + 1 < want.size(); ++i) {
    if (want[i] == foreign_admin) {
      EXPECT_EQ(got[i], admin_line);
      ++replaced;
    } else {
      EXPECT_EQ(got[i], want[i]) << "line " << i;
    }
  }
  EXPECT_EQ(replaced, 2);
  const std::string content = result.substr(0, result.size() - 34);
  EXPECT_EQ(got.back(), md5_hex(content + std::string(qcnf_file_digest_constant(), 96)) + "\r\n");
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
