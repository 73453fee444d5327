// The configuration file: frame, digest, unchanged writes, fallback to the backup and to
// the built-in records, file modes.
#include "qcnf_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "hvn_settings.h"
#include "qcnf_core_int.h"
#include "qcnf_test_env.h"

using namespace qcnf_test;

namespace {

class QcnfFile : public QcnfEnv {};

// What a parse step sees of a file: every line (an over-long one by its length only) and
// the content a "RAW|<n>" line announces behind the line after it, as a stored file's
// block takes it.
std::string walk(QcnfFileReader& r) {
  std::string seen;
  size_t len = 0;
  while (char* line = r.next_line(&len)) {
    seen += std::to_string(r.line_no()) + ":";
    if (len > QCNF_LINE_SIZE - 1) {
      seen += "long " + std::to_string(len) + "\n";
      continue;
    }
    seen.append(line, len);
    if (strncmp(line, "RAW|", 4) == 0) {
      const size_t n = strtoul(line + 4, nullptr, 10);
      r.skip_line();
      const char* content = r.take(n);
      seen += content == nullptr            ? "[missing]"
              : n > 16 * 1024 * 1024 + 4096 ? "[read past]"
                                            : "[" + std::string(content, n) + "]";
      seen += "@" + std::to_string(r.line_no()) + "\n";
    }
  }
  return seen;
}

// The reader over an open file, in pieces of any size, sees what the reader over the
// same bytes in memory sees: lines across pieces, a NUL inside a line, an over-long line
// (by its length), stored contents of many lines and pieces, one longer than any stored
// file (read past), one cut by the end of the file, a last line without its end.
TEST_F(QcnfFile, ReaderOverAFileInPiecesSeesWhatTheReaderInMemorySees) {
  std::string content(100000, 'c');
  for (size_t i = 0; i < content.size(); i += 97) content[i] = '\n';
  std::string huge(16 * 1024 * 1024 + 5000, 'h');
  huge[100] = '\n';
  std::string text = "\xEF\xBB\xBFhead\r\n\r\nSYS|one\r\nNUL|a";
  text += '\0';
  text += "b\r\n" + std::string(20000, 'L') + "\r\nAFTER|long\r\n";
  text += "RAW|" + std::to_string(content.size()) + "\r\n----\r\n" + content + "NEXT|1\r\n";
  text += "RAW|" + std::to_string(huge.size()) + "\r\n----\r\n" + huge + "NEXT|2\r\n";
  for (int i = 0; i < 3000; ++i) text += "LINE|" + std::to_string(i) + "\r\n";
  text += "LAST|no end";
  const std::string cut_off = text + "\r\nRAW|500\r\n----\r\nonly this";

  for (const std::string* t : {static_cast<const std::string*>(&text), &cut_off}) {
    QcnfFileData data(*t);
    QcnfFileReader in_memory(data.data(), data.size());
    const std::string want = walk(in_memory);
    ASSERT_NE(want.find("[read past]"), std::string::npos);
    char path[] = "/tmp/qcnf_reader_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    FILE* f = fdopen(fd, "w+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(t->data(), 1, t->size(), f), t->size());
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{256 * 1024}}) {
      SCOPED_TRACE(piece);
      rewind(f);
      QcnfFileReader from_file(f, piece);
      EXPECT_TRUE(walk(from_file) == want);  // no print of 17 MiB on a failure
      EXPECT_FALSE(from_file.read_error());
    }
    fclose(f);
  }
}

std::string backup_path() { return config_path() + ".backup"; }
std::string digest_path() { return hvn::settings::path("/var/opt/hvn/hvn_conf.md5"); }

TstRecord rec(uint32_t counter, const char* name) {
  TstRecord r{};
  r.counter = counter;
  snprintf(r.name, sizeof r.name, "%s", name);
  snprintf(r.secret, sizeof r.secret, "pw-%u", counter);
  return r;
}

// Offers the lines to the reader as start-up does.
void parse_text(std::string lines) {
  FILE* f = fmemopen(lines.data(), lines.size(), "rb");
  ASSERT_NE(f, nullptr);
  {
    QcnfLock lock;
    qcnf_parse_config_file(f);
  }
  fclose(f);
}

QcnfCheckResult check(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return QCNF_EMPTY_DB;
  QcnfCheckResult r = qcnf_check_config_file(f, 1);
  fclose(f);
  return r;
}

TEST_F(QcnfFile, WrittenFileHasFrameBlocksAndDigestThatPythonAgreesWith) {
  load_store();
  ASSERT_EQ(tst_set(rec(7, "a|b^c"), nullptr), RV_OK);
  EXPECT_EQ(qcnf_flush_config_file(), 1);
  std::string text = read_file(config_path());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.rfind("\xEF\xBB\xBFMulti Cellvane Manager (HVN) Tellura 8.3ZO4-VE09\r\n"
                       "configuration file\r\n\r\n",
                       0),
            0u);
  EXPECT_NE(text.find("\r\nTST|         7|a^|b^^c"), std::string::npos);
  std::string header = "   |counter   |name                            |lines |secret\r\n";
  size_t h = text.find(header);
  ASSERT_NE(h, std::string::npos);
  EXPECT_EQ(text.substr(h + header.size(), header.size()),
            std::string(header.size() - 2, '-') + "\r\n");

  // Independent digest: MD5 of every byte before the digest line, then the constant.
  size_t last = text.rfind("\r\n", text.size() - 3);
  ASSERT_NE(last, std::string::npos);
  std::string body = text.substr(0, last + 2);
  std::string line = text.substr(last + 2);
  std::string constant(qcnf_file_digest_constant(), 96);
  std::string py = std::string(HVN_PYTHON) +
                   " -c 'import hashlib,sys; d=open(sys.argv[1],\"rb\").read(); "
                   "i=d.rindex(b\"\\r\\n\", 0, len(d)-2)+2; "
                   "print(hashlib.md5(d[:i]+bytes.fromhex(sys.argv[2])).hexdigest())' '" +
                   config_path() + "' " + hex(constant);
  int status = 0;
  std::string md5 = run_capture(py, &status);
  ASSERT_EQ(status, 0);
  ASSERT_GE(md5.size(), 32u);
  EXPECT_EQ(line, md5.substr(0, 32) + "\r\n");
  EXPECT_EQ(hex(read_file(digest_path())), md5.substr(0, 32));
  EXPECT_EQ(read_file(backup_path()), text);  // first write: the backup is created
  EXPECT_EQ(check(config_path()), QCNF_VALID_DB);
}

TEST_F(QcnfFile, SecondFlushWithoutChangeLeavesFilesAlone) {
  load_store();
  ASSERT_EQ(tst_set(rec(1, "x"), nullptr), RV_OK);
  ASSERT_EQ(qcnf_flush_config_file(), 1);
  struct stat before[3], after[3];
  const std::string paths[3] = {config_path(), backup_path(), digest_path()};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(stat(paths[i].c_str(), &before[i]), 0) << paths[i];
  clear_logs();
  EXPECT_EQ(qcnf_flush_config_file(), 0);
  EXPECT_TRUE(log_contains("HVN config file unchanged"));
  EXPECT_FALSE(log_contains("HVN config file changed"));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(stat(paths[i].c_str(), &after[i]), 0);
    EXPECT_EQ(before[i].st_ino, after[i].st_ino) << paths[i];
    EXPECT_EQ(before[i].st_mtim.tv_nsec, after[i].st_mtim.tv_nsec) << paths[i];
  }
  EXPECT_NE(access((config_path() + ".tmp").c_str(), F_OK), 0);
}

// What a setter on another thread did while the save wrote its file.
int g_probe_locked = -1;
CnfRetValue g_probe_set = RV_NOT_FOUND;
void probe_during_write() {
  std::thread other([] {
    // Never waits: a save that held the mutex would make this thread give up, not hang.
    g_probe_locked = XM_WAIT(qcnf_get_mutex(), XT_NOWAIT) == KXP_OK ? 1 : 0;
    if (g_probe_locked != 1) return;
    g_probe_set = tst_set(rec(99, "during the write"), nullptr);
    XM_POST(qcnf_get_mutex());
  });
  other.join();
}

TEST_F(QcnfFile, SaveHoldsTheDataMutexOnlyForItsSnapshot) {
  load_store();
  ASSERT_EQ(tst_set(rec(1, "before"), nullptr), RV_OK);
  qcnf_file_set_store_hook(probe_during_write);
  EXPECT_EQ(qcnf_flush_config_file(), 1);
  qcnf_file_set_store_hook(nullptr);
  EXPECT_EQ(g_probe_locked, 1) << "the data mutex was held while the file was written";
  EXPECT_EQ(g_probe_set, RV_OK);
  // The file holds the snapshot; the change made meanwhile is marked for the next save.
  EXPECT_NE(read_file(config_path()).find("before"), std::string::npos);
  EXPECT_EQ(read_file(config_path()).find("during the write"), std::string::npos);
  EXPECT_EQ(qcnf_is_changed(), 1);
  EXPECT_EQ(qcnf_flush_config_file(), 1);
  EXPECT_NE(read_file(config_path()).find("during the write"), std::string::npos);
}

// A byte of the temporary file altered between its writing and its reading back (a
// failing disk or another writer): the save is refused and the configuration stays.
void alter_one_byte(const char* tmp_path) {
  int fd = open(tmp_path, O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "#", 1, 40), 1);
  close(fd);
}

TEST_F(QcnfFile, AFileThatDoesNotReadBackAsWrittenIsNotTaken) {
  load_store();
  ASSERT_EQ(tst_set(rec(1, "kept"), nullptr), RV_OK);
  ASSERT_EQ(qcnf_flush_config_file(), 1);
  const std::string good = read_file(config_path());
  ASSERT_EQ(tst_set(rec(2, "refused"), nullptr), RV_OK);
  clear_logs();
  qcnf_file_set_written_hook(alter_one_byte);
  (void)qcnf_flush_config_file();
  qcnf_file_set_written_hook(nullptr);
  EXPECT_TRUE(log_contains("does not verify"));
  EXPECT_EQ(read_file(config_path()), good);
  EXPECT_NE(access((config_path() + ".tmp").c_str(), F_OK), 0);
  // Without the fault the next save writes.
  EXPECT_EQ(qcnf_mark_changed_and_flush(), 1);
  EXPECT_NE(read_file(config_path()).find("refused"), std::string::npos);
}

TEST_F(QcnfFile, RestartInStepWithTheDigestFileWritesNothingUntilAChange) {
  load_store();
  ASSERT_EQ(tst_set(rec(3, "kept"), nullptr), RV_OK);
  ASSERT_EQ(qcnf_flush_config_file(), 1);
  ASSERT_EQ(qcnf_flush_config_file(), 0);  // the backup now holds the same file
  struct stat before, after;
  ASSERT_EQ(stat(config_path().c_str(), &before), 0);
  load_store();  // as a restart does
  clear_logs();
  EXPECT_EQ(qcnf_mark_changed_and_flush(), 0);
  EXPECT_TRUE(log_contains("HVN config file unchanged"));
  ASSERT_EQ(stat(config_path().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // Loaded from the backup, the configuration is written at the first save.
  write_file(config_path(), "damaged");
  load_store();
  EXPECT_EQ(tst_get().counter, 3u);
  clear_logs();
  EXPECT_EQ(qcnf_mark_changed_and_flush(), 1);
  EXPECT_EQ(check(config_path()), QCNF_VALID_DB);
}

TEST_F(QcnfFile, PreviousGoodFileBecomesTheBackupAndFilesArePrivate) {
  load_store();
  ASSERT_EQ(tst_set(rec(1, "one"), nullptr), RV_OK);
  ASSERT_EQ(qcnf_flush_config_file(), 1);
  std::string first = read_file(config_path());
  ASSERT_EQ(chmod(config_path().c_str(), 0644), 0);  // as an older installation left it
  ASSERT_EQ(tst_set(rec(2, "two"), nullptr), RV_OK);
  ASSERT_EQ(qcnf_flush_config_file(), 1);
  EXPECT_EQ(read_file(backup_path()), first);
  EXPECT_NE(read_file(config_path()), first);
  for (const std::string& p : {config_path(), backup_path(), digest_path()}) {
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  // A third save replaces that backup; the replaced one's second name goes away.
  ASSERT_EQ(tst_set(rec(3, "three"), nullptr), RV_OK);
  const std::string second = read_file(config_path());
  ASSERT_EQ(qcnf_flush_config_file(), 1);
  EXPECT_EQ(read_file(backup_path()), second);
  const std::string old_name = backup_path() + ".old";
  for (int i = 0; i < 1000 && access(old_name.c_str(), F_OK) == 0; ++i) usleep(10000);
  EXPECT_NE(access(old_name.c_str(), F_OK), 0) << "the replaced backup was left behind";
}

TEST_F(QcnfFile, FlippedByteLoadsBackupAndBothGoneInstallsFactoryRecords) {
  load_store();
  ASSERT_EQ(tst_set(rec(1, "older"), nullptr), RV_OK);
  ASSERT_EQ(qcnf_flush_config_file(), 1);
  ASSERT_EQ(tst_set(rec(2, "newer"), nullptr), RV_OK);
  ASSERT_EQ(qcnf_flush_config_file(), 1);

  std::string text = read_file(config_path());
  size_t at = text.find("newer");
  ASSERT_NE(at, std::string::npos);
  text[at] ^= 0x01;
  write_file(config_path(), text);
  EXPECT_EQ(check(config_path()), QCNF_INVALID_DB);
  clear_logs();
  load_store();
  EXPECT_EQ(tst_get().counter, 1u);
  EXPECT_STREQ(tst_get().name, "older");
  EXPECT_EQ(tst_get().secret, std::string("pw-1"));
  EXPECT_TRUE(log_contains("wrong md5 checksum"));
  EXPECT_EQ(qcnf_is_changed(), 0);

  // The damaged file is not kept as the backup by the next write.
  ASSERT_EQ(tst_set(rec(3, "third"), nullptr), RV_OK);
  ASSERT_EQ(qcnf_flush_config_file(), 1);
  EXPECT_NE(read_file(backup_path()).find("older"), std::string::npos);

  unlink(config_path().c_str());
  unlink(backup_path().c_str());
  int calls = tst_factory_calls();
  load_store();
  EXPECT_EQ(tst_factory_calls(), calls + 1);
  EXPECT_STREQ(tst_get().name, "factory");
  EXPECT_EQ(qcnf_is_changed(), 1);
  ASSERT_EQ(qcnf_flush_config_file(), 1);
  EXPECT_NE(read_file(config_path()).find("factory"), std::string::npos);
}

TEST_F(QcnfFile, PpBlocksAreLeftOutOnceThePpWriteSwitchIsOff) {
  load_store();
  ASSERT_EQ(tst_set(rec(3, "pp"), nullptr), RV_OK);
  ASSERT_EQ(qcnf_flush_config_file(), 1);
  EXPECT_NE(read_file(config_path()).find("\r\nTSPP|3\r\n"), std::string::npos);
  qcnf_file_set_pp_write(0);
  clear_logs();
  EXPECT_EQ(qcnf_mark_changed_and_flush(), 1);
  qcnf_file_set_pp_write(1);
  EXPECT_TRUE(log_contains("do not write pp settings to database"));
  std::string text = read_file(config_path());
  EXPECT_EQ(text.find("TSPP"), std::string::npos);
  EXPECT_NE(text.find("TST|"), std::string::npos);
}

TEST_F(QcnfFile, CheckerResults) {
  load_store();
  ASSERT_EQ(tst_set(rec(5, "v"), nullptr), RV_OK);
  ASSERT_EQ(qcnf_flush_config_file(), 1);
  std::string good = read_file(config_path());
  std::string p = config_path() + ".case";
  struct Case {
    const char* what;
    std::string content;
    QcnfCheckResult want;
  } cases[] = {
      {"empty", "", QCNF_EMPTY_DB},
      {"no BOM", good.substr(3), QCNF_INVALID_DB},
      {"other product", "\xEF\xBB\xBFOther" + good.substr(8), QCNF_INVALID_DB},
      {"cut short", good.substr(0, good.size() - 40), QCNF_INVALID_DB},
      {"good", good, QCNF_VALID_DB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(p, c.content);
    EXPECT_EQ(check(p), c.want);
  }
  // A different stored digest only makes the file NEW_DB.
  write_file(digest_path(), std::string(16, '\0'));
  EXPECT_EQ(check(config_path()), QCNF_NEW_DB);
}

TEST_F(QcnfFile, VersionTextIsNotCompared) {
  // Rewrite the file under another version text with a digest that matches it.
  load_store();
  ASSERT_EQ(tst_set(rec(5, "v"), nullptr), RV_OK);
  ASSERT_EQ(qcnf_flush_config_file(), 1);
  std::string text = read_file(config_path());
  size_t v = text.find("Tellura 8.3ZO4-VE09");
  text.replace(v, 19, "Tellura 9.0");
  size_t last = text.rfind("\r\n", text.size() - 3) + 2;
  std::string body = text.substr(0, last);
  std::string constant(qcnf_file_digest_constant(), 96);
  write_file(config_path() + ".in", body + constant);
  int status = 0;
  std::string md5 = run_capture("md5sum '" + config_path() + ".in'", &status);
  ASSERT_EQ(status, 0);
  write_file(config_path(), body + md5.substr(0, 32) + "\r\n");
  EXPECT_EQ(check(config_path()), QCNF_NEW_DB);
}

TEST_F(QcnfFile, HeaderAndDashedLinesAreNeverParsedAndBadLinesAreSkipped) {
  load_store();
  ASSERT_EQ(tst_set(rec(9, "keep"), nullptr), RV_OK);
  // A TST line behind a blank, a dash and one with a bad number: none replaces the record.
  std::string lines = " TST|1|blank\r\n-TST|2|dash\r\nTST|12x|bad\r\nTST|99999999999|big\r\n";
  parse_text(lines);
  EXPECT_EQ(tst_get().counter, 9u);
  EXPECT_STREQ(tst_get().name, "keep");
}

// A block table whose steps note which lines were offered to them: "AA" takes its own
// lines and would take "BB|" lines as well, the untagged row takes every "AA|" and "BB|"
// line offered to it, and "CC" takes nothing.
std::string g_offered;
int offer_to(char* line, char step, const char* takes1, const char* takes2) {
  g_offered += std::string(1, step) + line + "\n";
  return strncmp(line, takes1, strlen(takes1)) == 0 ||
         (takes2 && strncmp(line, takes2, strlen(takes2)) == 0);
}
int step_aa(char* line, QcnfFileReader&) { return offer_to(line, 'a', "AA|", "BB|"); }
int step_any(char* line, QcnfFileReader&) { return offer_to(line, '*', "AA|", "BB|"); }
int step_cc(char* line, QcnfFileReader&) { return offer_to(line, 'c', "zz", nullptr); }
const QcnfFileBlock kOfferBlocks[] = {
    {"AA", nullptr, nullptr, nullptr, step_aa, nullptr, 0, nullptr, "AA"},
    {"CC", nullptr, nullptr, nullptr, step_cc, nullptr, 0, nullptr, "CC DD"},
    {"ANY", nullptr, nullptr, nullptr, step_any, nullptr},
    {"AA2", nullptr, nullptr, nullptr, step_aa, nullptr, 0, nullptr, "AA"},
};

// A line goes to the rows of its tag and to those without tags, in the rows' order, until
// one takes it; a line without a tag ("AA" with no "|", a text) only to untagged rows.
TEST_F(QcnfFile, LinesAreOfferedToTheRowsOfTheirTagInRowOrder) {
  const QcnfFileBlocks before = qcnf_file_blocks();
  qcnf_file_set_blocks({kOfferBlocks, sizeof kOfferBlocks / sizeof kOfferBlocks[0]});
  g_offered.clear();
  parse_text("AA|1\r\nBB|2\r\nCC|3\r\nDD|4|x\r\nAA\r\nEE|5\r\n");
  qcnf_file_set_blocks(before);
  EXPECT_EQ(g_offered,
            "aAA|1\n"             // its row takes it
            "*BB|2\n"             // not to AA's row; the untagged row takes it
            "cCC|3\n*CC|3\n"      // CC's row refuses it, the untagged row too, AA2 never
            "cDD|4|x\n*DD|4|x\n"  // a row's every tag counts
            "*AA\n"               // no "|": no tag
            "*EE|5\n");           // a tag no row has
}

TEST_F(QcnfFile, RestOfAnOverLongLineIsNotReadAsALine) {
  load_store();
  ASSERT_EQ(tst_set(rec(9, "keep"), nullptr), RV_OK);
  std::string lines = "X" + std::string(QCNF_LINE_SIZE - 2, 'x') + "TST|55|injected\r\n";
  parse_text(lines);
  EXPECT_EQ(tst_get().counter, 9u);
  EXPECT_TRUE(log_contains("longer than 9599 characters skipped"));
}

TEST_F(QcnfFile, SetterRefusesControlCharacterAndEqualValue) {
  load_store();
  TstRecord r = rec(1, "ok");
  ASSERT_EQ(tst_set(r, nullptr), RV_OK);
  EXPECT_EQ(tst_set(r, nullptr), RV_NO_CHANGE);
  TstRecord bad = rec(2, "bad\nname");
  EXPECT_EQ(tst_set(bad, nullptr), RV_SYS_NAME_TOO_LONG);
  EXPECT_EQ(tst_get().counter, 1u);
}

TEST_F(QcnfFile, UnwritableTemporaryFileKeepsChangeMarkAndFiles) {
  load_store();
  ASSERT_EQ(tst_set(rec(1, "first"), nullptr), RV_OK);
  ASSERT_EQ(qcnf_flush_config_file(), 1);
  std::string cfg = read_file(config_path());
  std::string bak = read_file(backup_path());
  ASSERT_EQ(tst_set(rec(2, "second"), nullptr), RV_OK);
  // A directory where the temporary file goes makes its opening fail.
  ASSERT_EQ(mkdir((config_path() + ".tmp").c_str(), 0700), 0);
  clear_logs();
  (void)qcnf_flush_config_file();
  EXPECT_EQ(qcnf_is_changed(), 1);
  EXPECT_TRUE(log_contains("open("));
  EXPECT_EQ(read_file(config_path()), cfg);
  EXPECT_EQ(read_file(backup_path()), bak);
  ASSERT_EQ(rmdir((config_path() + ".tmp").c_str()), 0);
  EXPECT_EQ(qcnf_flush_config_file(), 1);
  EXPECT_EQ(qcnf_is_changed(), 0);
  EXPECT_NE(read_file(config_path()).find("second"), std::string::npos);
}

}  // namespace

namespace {

// A copy (activation, first backup) takes only the regular file that stands at the
// source's name, never what a link or a FIFO planted there leads to.
TEST_F(QcnfFile, CopyTakesOnlyARegularFileAtTheSourceName) {
  const std::string dir = root_ + "/copy";
  ASSERT_EQ(mkdir(dir.c_str(), 0750), 0);
  const std::string regular = dir + "/upload.txt", secret = dir + "/secret.txt";
  write_file(regular, "uploaded");
  write_file(secret, "not for the configuration");
  ASSERT_EQ(symlink(secret.c_str(), (dir + "/link.txt").c_str()), 0);
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  struct Case {
    const char* source;
    bool copied;
  } cases[] = {{"upload.txt", true}, {"link.txt", false}, {"fifo", false}, {"missing", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const std::string dst = dir + "/out.txt";
    unlink(dst.c_str());
    EXPECT_EQ(qcnf_file_copy((dir + "/" + c.source).c_str(), dst.c_str()), c.copied);
    EXPECT_EQ(access(dst.c_str(), F_OK) == 0, c.copied);
    if (c.copied) {
      EXPECT_EQ(read_file(dst), "uploaded");
    }
    EXPECT_NE(access((dst + ".copy").c_str(), F_OK), 0) << "no temporary file stays";
  }
}

}  // namespace
