// Loading and saving as root: files that exist but cannot be read stop the start, damaged
// files are kept aside, nothing planted at the store's names is written through, a linked
// configuration is written at its target, and the backup is a file of its own.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hvn_settings.h"
#include "libvane.h"
#include "qcnf_bf.h"
#include "qcnf_core_int.h"
#include "qcnf_file.h"
#include "qcnf_test_env.h"
#include "spy.h"

using namespace qcnf_test;

namespace {

// Drives the store through real files: a test arranges the configuration, its backup or the key
// file under a root of its own, calls load(), and judges the outcome by the files, the log and the
// test record. save_two_versions() is the usual starting point; it leaves "newer" in the
// configuration and "older" in the backup, so a file's text tells which save it came from. The
// path helpers work out their result at each call, because renew_root() can switch the root in the
// middle of a test. Before a test flushes, it loads and then calls qcnf_core_set_running().
class QcnfLoad : public QcnfEnv {
 protected:
  // A new empty root for the next case of a table.
  void renew_root() {
    // The old tree goes first: once root_ is overwritten its path is lost.
    common_remove_tree(root_.c_str());
    root_ = fresh_root();
  }
};

std::string folder() { return hvn::settings::path("/var/opt/hvn"); }
// Built from the configured name, not from a link's target. A linked configuration has its backup
// beside the target, so that test spells out the path itself.
std::string backup_path() { return config_path() + ".backup"; }
std::string digest_path() { return folder() + "/hvn_conf.md5"; }
std::string key_path() { return hvn::settings::path(QCNF_BF_KEY_FILE); }

TstRecord rec(uint32_t counter, const char* name) {
  TstRecord r{};
  r.counter = counter;
  snprintf(r.name, sizeof r.name, "%s", name);
  return r;
}

// Holds the lock for the load alone; it is released on return, before the caller goes on to
// setters and flushes.
[[nodiscard]] bool load() {
  QcnfLock lock;
  return qcnf_core_load("");
}

// A configuration and a backup written by the store, the backup one change older.
void save_two_versions() {
  // A failing ASSERT leaves only this helper, not the test that called it.
  ASSERT_TRUE(load());
  qcnf_core_set_running();
  ASSERT_EQ(tst_set(rec(1, "older"), nullptr), RV_OK);
  // This flush between the two changes makes the two versions. Without it both changes would go
  // into one save and "older" would reach no file.
  ASSERT_EQ(qcnf_flush_config_file(), 1);
  ASSERT_EQ(tst_set(rec(2, "newer"), nullptr), RV_OK);
  ASSERT_EQ(qcnf_flush_config_file(), 1);
}

// Matches the part anywhere in the name and returns the names in directory order, which is not
// sorted. A folder that cannot be opened gives an empty list, just like one without a match.
std::vector<std::string> names_in(const std::string& dir, const std::string& part) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (strstr(e->d_name, part.c_str())) out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

// Each row starts from two good saves, plants one obstacle and loads. The load has to fail with
// the row's log text, and files that are still regular must keep their content.
TEST_F(QcnfLoad, WhatCannotBeReadOrTrustedStopsTheStartAndIsNeverWrittenOver) {
  // The plant functions capture nothing: they ask for the paths when they run, after renew_root()
  // has set the row's own root.
  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* log;
  } cases[] = {
      {"configuration is a folder",
       [] {
         // mkdir, mkfifo and symlink fail on a name that exists, so the saved file is removed
         // first.
         unlink(config_path().c_str());
         ASSERT_EQ(mkdir(config_path().c_str(), 0700), 0);
       },
       "cannot be read"},
      {"configuration is a FIFO (opened without blocking)",
       [] {
         unlink(config_path().c_str());
         // Opening a FIFO for reading normally waits for a writer. There is none here, so a
         // blocking open would hang the test instead of failing it.
         ASSERT_EQ(mkfifo(config_path().c_str(), 0600), 0);
       },
       "not a regular file"},
      {"configuration missing, backup is a folder",
       [] {
         unlink(config_path().c_str());
         unlink(backup_path().c_str());
         ASSERT_EQ(mkdir(backup_path().c_str(), 0700), 0);
       },
       "cannot be read"},
      {"configuration is a link in a loop",
       [] {
         unlink(config_path().c_str());
         // The relative target is looked up in the link's own folder, so the link points at
         // itself.
         ASSERT_EQ(symlink("hvn_conf.txt", config_path().c_str()), 0);
       },
       "cannot be resolved"},
      {"key file empty", [] { write_file(key_path(), ""); }, "field key file"},
      {"key file too long", [] { write_file(key_path(), std::string(73, 'k')); }, "field key file"},
      {"key file is a folder", [] { ASSERT_EQ(mkdir(key_path().c_str(), 0700), 0); },
       "field key file"},
      {"configuration folder writable by others",
       [] { ASSERT_EQ(chmod(folder().c_str(), 0777), 0); }, "others may not write"},
  };
  // lstat looks at the name itself, so a link is not regular here. This also keeps read_file()
  // away from the planted FIFO and folders.
  auto regular = [](const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    renew_root();
    save_two_versions();
    std::string config = read_file(config_path());
    std::string backup = read_file(backup_path());
    c.plant();
    clear_logs();
    // Counted after the setup, which loads once itself; only calls made by the load under test
    // matter.
    int calls = tst_factory_calls();
    EXPECT_FALSE(load());
    EXPECT_TRUE(log_contains(c.log));
    // Nothing that was there is replaced or moved: no built-in records to save over it.
    EXPECT_EQ(tst_factory_calls(), calls);
    if (regular(config_path())) {
      EXPECT_EQ(read_file(config_path()), config);
    }
    if (regular(backup_path())) {
      EXPECT_EQ(read_file(backup_path()), backup);
    }
    // Only damaged content is put aside. A file that could not be read at all stays under its
    // name.
    EXPECT_TRUE(names_in(folder(), ".damaged").empty());
  }
  // Giving a folder to another user needs root, so this case stands outside the table and is left
  // out for other users.
  if (geteuid() == 0) {
    SCOPED_TRACE("configuration folder of another user");
    renew_root();
    save_two_versions();
    ASSERT_EQ(chown(folder().c_str(), 65534, 65534), 0);
    clear_logs();
    EXPECT_FALSE(load());
    EXPECT_TRUE(log_contains("others may not write (owner 65534"));
  }
}

TEST_F(QcnfLoad, BothFilesDamagedAreKeptAsideBeforeTheBuiltInRecords) {
  save_two_versions();
  std::string config = read_file(config_path());
  std::string backup = read_file(backup_path());
  write_file(config_path(), config.substr(0, config.size() / 2));
  write_file(backup_path(), "");  // empty counts as damaged as well
  // Cleared so that the count below covers this load only.
  spy_eventlog_clear();
  int calls = tst_factory_calls();
  ASSERT_TRUE(load());
  EXPECT_EQ(tst_factory_calls(), calls + 1);
  // The built-in records are only in memory so far; the changed mark is what gets them saved by
  // the flush further down.
  EXPECT_EQ(qcnf_is_changed(), 1);
  std::vector<std::string> kept = names_in(folder(), ".damaged.");
  ASSERT_EQ(kept.size(), 2u);
  for (const std::string& name : kept) {
    std::string text = read_file(folder() + "/" + name);
    // rfind with position 0 tests for a prefix. The names come in no fixed order, so each one is
    // matched to its expected content by its prefix.
    if (name.rfind("hvn_conf.txt.damaged.", 0) == 0) {
      EXPECT_EQ(text, config.substr(0, config.size() / 2));
    } else {
      EXPECT_EQ(name.rfind("hvn_conf.txt.backup.damaged.", 0), 0u) << name;
      EXPECT_EQ(text, "");
    }
  }
  spy_eventlog_entry_t entries[SPY_EVENTLOG_SIZE];
  int n = spy_eventlog_read(0, entries, SPY_EVENTLOG_SIZE, nullptr);
  int aside = 0;
  for (int i = 0; i < n; ++i)
    if (strstr(entries[i].text, "damaged configuration") && entries[i].level == SPY_FATAL) ++aside;
  EXPECT_EQ(aside, 2);
  // The built-in records are saved; the damaged files stay where they were put.
  qcnf_core_set_running();
  ASSERT_EQ(qcnf_flush_config_file(), 1);
  EXPECT_NE(read_file(config_path()).find("factory"), std::string::npos);
  EXPECT_EQ(names_in(folder(), ".damaged.").size(), 2u);
}

TEST_F(QcnfLoad, NothingPlantedAtTheStoreNamesIsWrittenThrough) {
  ASSERT_TRUE(load());
  qcnf_core_set_running();
  // The names a save uses for its unfinished files. Opening such a link for writing would empty
  // the victim behind it.
  const std::string planted[] = {config_path() + ".tmp", digest_path() + ".tmp",
                                 backup_path() + ".copy"};
  auto victim = [this](int i) { return root_ + "/victim" + std::to_string(i); };
  for (int i = 0; i < 3; ++i) {
    write_file(victim(i), "precious");
    ASSERT_EQ(symlink(victim(i).c_str(), planted[i].c_str()), 0);
  }
  ASSERT_EQ(tst_set(rec(4, "saved"), nullptr), RV_OK);
  ASSERT_EQ(qcnf_flush_config_file(), 1);
  ASSERT_EQ(tst_set(rec(5, "again"), nullptr), RV_OK);  // a second save writes the backup
  ASSERT_EQ(qcnf_flush_config_file(), 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read_file(victim(i)), "precious") << planted[i];
  // Renaming a link moves the link itself, so a planted one could end up under a final name. lstat
  // would show that, where stat would follow it.
  for (const std::string& p : {config_path(), backup_path(), digest_path()}) {
    struct stat st;
    ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << p;
  }
  EXPECT_NE(read_file(config_path()).find("again"), std::string::npos);
}

TEST_F(QcnfLoad, LinkedConfigurationIsWrittenAtItsTargetAndStaysALink) {
  save_two_versions();
  std::string elsewhere = root_ + "/data";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0750), 0);
  ASSERT_EQ(rename(config_path().c_str(), (elsewhere + "/conf.txt").c_str()), 0);
  ASSERT_EQ(symlink((elsewhere + "/conf.txt").c_str(), config_path().c_str()), 0);
  ASSERT_TRUE(load());
  qcnf_core_set_running();
  EXPECT_STREQ(tst_get().name, "newer");
  // The root may itself lie behind a link, so the expected path is resolved too. realpath
  // allocates the result, hence the free below.
  char* target = realpath((elsewhere + "/conf.txt").c_str(), nullptr);
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(std::string(qcnf_get_config_path()), target);
  free(target);
  // Read through the link before the save: this is the text the backup must hold afterwards.
  std::string previous = read_file(config_path());
  ASSERT_EQ(tst_set(rec(6, "linked"), nullptr), RV_OK);
  ASSERT_EQ(qcnf_flush_config_file(), 1);
  struct stat st;
  ASSERT_EQ(lstat(config_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is not replaced by a plain file";
  EXPECT_NE(read_file(config_path()).find("linked"), std::string::npos);
  EXPECT_EQ(read_file(elsewhere + "/conf.txt.backup"), previous);
}

TEST_F(QcnfLoad, BackupIsAnIndependentCopyAndADamagedOneIsReplaced) {
  save_two_versions();
  struct stat c, b;
  ASSERT_EQ(stat(config_path().c_str(), &c), 0);
  ASSERT_EQ(stat(backup_path().c_str(), &b), 0);
  // Two names of one hard-linked file would share the inode, and damage written to one would show
  // in the other. A link count of 1 also rules out a further name left behind.
  EXPECT_NE(c.st_ino, b.st_ino);
  EXPECT_EQ(c.st_nlink, 1u);
  EXPECT_EQ(b.st_nlink, 1u);
  EXPECT_NE(read_file(backup_path()).find("older"), std::string::npos);
  EXPECT_TRUE(names_in(folder(), ".prev").empty());
  EXPECT_TRUE(names_in(folder(), ".copy").empty());

  // The backup is damaged while the configuration is good: the next save replaces it.
  write_file(backup_path(), "garbage");
  ASSERT_TRUE(load());
  qcnf_core_set_running();
  // Taken before the save, since the save turns this text into the backup in place of "garbage".
  std::string good = read_file(config_path());
  ASSERT_EQ(tst_set(rec(3, "third"), nullptr), RV_OK);
  ASSERT_EQ(qcnf_flush_config_file(), 1);
  EXPECT_EQ(read_file(backup_path()), good);

  // A first start without any file: the backup is a copy of the first save, not a link.
  renew_root();
  ASSERT_TRUE(load());
  qcnf_core_set_running();
  // Returns 1 although the test has set nothing: a start without files leaves built-in records to
  // be written.
  ASSERT_EQ(qcnf_flush_config_file(), 1);
  ASSERT_EQ(stat(config_path().c_str(), &c), 0);
  ASSERT_EQ(stat(backup_path().c_str(), &b), 0);
  EXPECT_NE(c.st_ino, b.st_ino);
  EXPECT_EQ(read_file(backup_path()), read_file(config_path()));
}

TEST_F(QcnfLoad, LineWithANulByteNeverSwallowsTheNextLine) {
  ASSERT_TRUE(load());
  // The length of 8 is needed because a plain C string would end at the NUL, after "XX|a". A
  // reader that measures the line with strlen finds no line end there and could take the TST line
  // for its continuation.
  std::string lines = std::string("XX|a\0b\r\n", 8) + "TST|5|next\r\n";
  FILE* f = fmemopen(lines.data(), lines.size(), "rb");
  ASSERT_NE(f, nullptr);
  {
    QcnfLock lock;
    qcnf_parse_config_file(f);
  }
  fclose(f);
  EXPECT_EQ(tst_get().counter, 5u);
  EXPECT_STREQ(tst_get().name, "next");
}

}  // namespace
