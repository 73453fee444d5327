// Log keys and levels, level files, the log line and the "spy" console command.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <thread>

#include "util_test_env.h"

using namespace hvn_test;

// Checks how a message gets from a log key to the trace: keys are registered with a default level,
// a level file or the "spy" command may override it, and the level, the thread filter and the
// flags then decide whether a line is written. Each test registers its own keys, logs or runs
// console commands, and searches the trace or the captured console output. The last two tests
// belong together: one starts this same program again to run the other and prove that a level
// outlives the process.
TEST(Spy, RegistrationUpperCasesCutsAndReusesKeys) {
  TempRoot env;
  int a = spy_register_key("stat", 0);
  EXPECT_STREQ(spy_key_name(a), "STAT");
  // Fifteen letters go in and the first nine are kept.
  int b = spy_register_key("abcdefghijklmno", 3);
  EXPECT_STREQ(spy_key_name(b), "ABCDEFGHI");
  ASSERT_TRUE(spy_set_level(a, 4));
  // The level was set to 4 just before, so the new default of 1 would show up if registering again
  // reset anything.
  EXPECT_EQ(spy_register_key("STAT", 1), a) << "a second registration returns the key";
  EXPECT_EQ(spy_get_level(a), 4) << "and changes nothing";
  EXPECT_EQ(spy_find_key("stat"), a);
  EXPECT_EQ(spy_find_key("ALL"), -1) << "ALL and SPY cannot be found by name";
  EXPECT_EQ(spy_find_key("SPY"), -1);
  EXPECT_EQ(spy_find_key("cmd"), SPY_KEY_CMD);
  EXPECT_EQ(spy_find_key("NOSUCHKEY"), -1);
}

TEST(Spy, FullKeyTableGivesKeyAll) {
  TempRoot env;
  int last = 0;
  // All names differ, so five more than the table size overflow it however many keys exist
  // already.
  for (int i = 0; i < SPY_MAX_KEYS + 5; ++i)
    last = spy_register_key(("FK" + std::to_string(i)).c_str(), 3);
  // A caller that finds the table full still gets a usable key and can go on logging.
  EXPECT_EQ(last, SPY_KEY_ALL);
  EXPECT_EQ(spy_key_count(), SPY_MAX_KEYS - 1);
}

TEST(Spy, LevelFileDecidesTheLevelAtRegistration) {
  TempRoot env;
  // A number in the file wins over the default of 2; a text that is no number, an empty file and a
  // missing file all leave the default.
  const struct {
    const char* key;
    const char* file;  // nullptr: no file
    int level;
  } cases[] = {
      {"LFA", "5\n", 5},   {"LFB", "-1\n", -1}, {"LFC", "9\n", 9},
      {"LFD", "abc\n", 2}, {"LFE", "", 2},      {"LFF", nullptr, 2},
  };
  for (const auto& c : cases) {
    // The file has to exist before the key is registered, because that is when it is read.
    if (c.file) write_file(env.spy_file(c.key), c.file);
    int k = spy_register_key(c.key, 2);
    EXPECT_EQ(spy_get_level(k), c.level) << c.key;
  }
  // A level of 9 hides even console output; -1 lets everything through.
  spy_log(spy_find_key("LFC"), SPY_CONSOLE, "hidden console line");
  spy_log(spy_find_key("LFB"), SPY_INFO, "visible info line");
  std::string text = trace_text();
  EXPECT_EQ(text.find("hidden console line"), std::string::npos);
  EXPECT_NE(text.find("visible info line"), std::string::npos);
}

TEST(Spy, MessagesBelowTheKeyLevelAreNotWritten) {
  TempRoot env;
  int k = spy_register_key("LVL", 3);
  SPY_LOG(k, SPY_NORMAL, "below %d", 2);
  SPY_LOG(k, SPY_MINOR, "at %d", 3);
  // Level 2 is below the key's 3. The event log takes a flagged message before the level is
  // considered, so only the trace drops it.
  SPY_LOG(k, SPY_NORMAL | SPY_FLAG_EVENTLOG, "flagged below %d", 2);
  std::string text = trace_text();
  EXPECT_EQ(text.find("below 2"), std::string::npos);
  EXPECT_NE(text.find("LVL : at 3"), std::string::npos);
  EXPECT_EQ(text.find("flagged below 2"), std::string::npos) << "not traced";
  spy_eventlog_entry_t e[2];
  ASSERT_EQ(spy_eventlog_read(0, e, 2, nullptr), 1) << "but kept in the event log";
  EXPECT_STREQ(e[0].text, "LVL : flagged below 2");
  EXPECT_EQ(e[0].level, 2);
}

TEST(Spy, LineFormatMarksCutAndTaskName) {
  TempRoot env;
  int k = spy_register_key("FMT", 0);
  // SPY_OFF is level 6, outside the levels that have a mark of their own; it gets the same
  // question marks as 200.
  spy_log(k, SPY_OFF, "level six");
  spy_log(k, 200, "level two hundred");
  spy_log(k, SPY_INFO | SPY_FLAG_TASK, "with task");
  spy_log(k, SPY_INFO | SPY_FLAG_EVENTLOG, "%s", std::string(1000, 'q').c_str());
  // An empty text must give no line at all; the last loop looks for the bare prefix that it would
  // leave.
  spy_log(k, SPY_INFO, "%s", "");
  // Set directly before the call that reads it, since a library call in between could change
  // errno.
  errno = ENOENT;
  spy_log_errno(k, SPY_MAJOR, "open(%s)", "/x");
  std::string text = trace_text();
  EXPECT_NE(text.find(" ????? FMT : level six"), std::string::npos);
  EXPECT_NE(text.find(" ????? FMT : level two hundred"), std::string::npos);
  EXPECT_NE(text.find("       t: ???        FMT : with task"), std::string::npos);
  EXPECT_NE(text.find("FMT : open(/x): No such file or directory"), std::string::npos);
  // Guards the size check in the loop: if the long line were missing altogether, the loop alone
  // would pass.
  bool cut = false;
  for (const auto& l : lines_of(text)) {
    if (l.find("qqqq") == std::string::npos) continue;
    EXPECT_EQ(l.size(), SPY_LINE_SIZE - 1) << "counter prefix and line within the 800-byte piece";
    cut = true;
  }
  EXPECT_TRUE(cut);
  spy_eventlog_entry_t e;
  ASSERT_EQ(spy_eventlog_read(0, &e, 1, nullptr), 1);
  // The event log's text lacks the first 30 columns of a trace line: 23 for the time, a blank,
  // five for the marks and another blank.
  EXPECT_EQ(strlen(e.text), SPY_LINE_MAX - 30) << "the line holds 797 characters";
  // "FMT : " has six characters; a line no longer than that is compared whole, which keeps the
  // subtraction from wrapping below zero.
  for (const auto& l : lines_of(text))
    EXPECT_NE(l.substr(l.size() > 6 ? l.size() - 6 : 0), "FMT : ");
}

TEST(Spy, ControlCharactersOfATextCannotForgeALine) {
  TempRoot env;
  int k = spy_register_key("CTL", 0);
  // A text a site sent: a carriage return, an escape sequence and a line feed that would
  // start a fake line of its own.
  spy_log(k, SPY_MINOR, "subject '%s'", "a\rb\x1b[2Jc\x7f\n[0001] 2026/01/01 00:00:00.000 ***** X");
  std::string text = trace_text();
  EXPECT_NE(text.find("CTL : subject 'a?b?[2Jc?"), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  for (const auto& l : lines_of(text)) {
    if (l.find("00:00:00.000 *****") == std::string::npos) continue;
    // "[NNNN] " is the trace's own counter; the text after it is marked as continued.
    EXPECT_EQ(l.substr(7, 1), "+") << "what follows a line feed is a continuation: " << l;
  }
}

TEST(Spy, ThreadFilterDropsOtherThreadsButNotConsoleOrFlaggedLines) {
  TempRoot env;
  int k = spy_register_key("FLT", 3);
  // The filter works on kernel thread ids, which is why the id is fetched by system call and not
  // from pthread_self().
  pid_t me = static_cast<pid_t>(syscall(SYS_gettid));
  spy_set_thread_filter(&me, 1);
  // Joined at once, so the three lines of the other thread are logged while the filter is set and
  // before the trace is read.
  std::thread([k] {
    spy_log(k, SPY_MAJOR, "other thread major");
    spy_log(k, SPY_CONSOLE, "other thread console");
    spy_log(k, SPY_MAJOR | SPY_FLAG_EVENTLOG, "other thread flagged");
  }).join();
  spy_log(k, SPY_MAJOR, "own thread major");
  // The filter belongs to the whole process and would otherwise go on dropping lines of other
  // threads in later tests.
  spy_set_thread_filter(nullptr, 0);
  std::string text = trace_text();
  EXPECT_EQ(text.find("other thread major"), std::string::npos);
  EXPECT_NE(text.find("other thread console"), std::string::npos);
  EXPECT_NE(text.find("other thread flagged"), std::string::npos);
  // The line was logged without SPY_FLAG_TASK: a thread filter by itself adds the task column.
  EXPECT_NE(text.find("t: ???        FLT : own thread major"), std::string::npos);
}

TEST(Spy, ConsoleCommandSetsAndListsLevels) {
  TempRoot env;
  int k = spy_register_key("CSK", 3);
  int other = spy_register_key("CSO", 2);
  // The rows run in order and build on each other, so a row cannot be moved or removed without
  // checking the levels after it. For example, "spy csk 9" is cut to 6, and the four refused
  // commands after it must leave that 6 alone. Index 0 is the key ALL and sets both keys. "spy -d
  // 4" sets every key to 4 but not its registered default: "spy CSO -1" brings back 2.
  const struct {
    const char* line;
    const char* answer;  // expected in the output
    int k_level, other_level;
  } cases[] = {
      {"spy CSK 5", "CSK              | Fatal Error", 5, 2},
      {"spy csk 9", "CSK              | Spy Trace Off", 6, 2},
      {"spy CSK x", "spy level 'x' invalid", 6, 2},
      {"spy NOSUCH 3", "spy key 'NOSUCH' not found", 6, 2},
      {"spy -1 5", "spy key '-1' not found", 6, 2},
      {"spy 99 5", "spy key '99' not found", 6, 2},
      {"spy -d", "setting all spy level to default", 3, 2},
      {"spy 0 5", "ALL              | Fatal Error", 5, 5},
      {"spy -d 4", "setting all spy level to default", 4, 4},
      {"spy -l", "3 => Minor Unexpected Event", 4, 4},
      {"spy", "Idx | Key              | Level", 4, 4},
      {"spy CSO -1", "CSO              | Normal Event", 4, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string out = console_capture(c.line);
    EXPECT_NE(out.find(c.answer), std::string::npos) << out;
    EXPECT_EQ(spy_get_level(k), c.k_level);
    // The second key shows that a command for one key leaves the others alone.
    EXPECT_EQ(spy_get_level(other), c.other_level);
  }
  std::string list = console_capture("spy");
  EXPECT_LT(list.find("| CMD "), list.find("| CSK ")) << "sorted by name";
  EXPECT_LT(list.find("| CSK "), list.find("| CSO "));
  EXPECT_EQ(list.find("| ALL "), std::string::npos) << "listed from index 2 on";
}

TEST(Spy, PerfWritesTheCountedMessages) {
  TempRoot env;
  // The number counts the messages still to go, from 3 down to 1, so a message with 0 must not
  // appear.
  std::string out = console_capture("spy perf 3 hello");
  EXPECT_NE(out.find("spy performance test message: hello (3 messages still to go)"),
            std::string::npos);
  EXPECT_NE(out.find("spy performance test message: hello (1 messages still to go)"),
            std::string::npos);
  EXPECT_EQ(out.find("(0 messages"), std::string::npos);
}

// Runs in a second process started by the test below; it skips when run on its own.
TEST(SpyChild, ReportsPersistedLevel) {
  // The variable is both the sign that the parent started this process and the level to expect.
  const char* want = getenv("HVN_TEST_SPY_EXPECT");
  if (!want) GTEST_SKIP() << "only run by LevelSurvivesARestart";
  hvn::settings::reload();
  // No TempRoot is constructed here: the child has to work in the directory and environment it
  // inherits from the parent, where the level file lies.
  TempRoot::start();
  // The default is 3, so a level of 5 can only come from the file the parent's command wrote.
  int k = spy_register_key("RESTART", 3);
  EXPECT_EQ(spy_get_level(k), atoi(want));
}

TEST(Spy, LevelSurvivesARestart) {
  TempRoot env;
  int k = spy_register_key("RESTART", 3);
  console_capture("spy RESTART 5");
  ASSERT_EQ(spy_get_level(k), 5);
  // The console command has written the level to the key's file, in the form that registration
  // reads.
  EXPECT_EQ(read_file(env.spy_file("RESTART")), "5\n");
  EXPECT_EQ(file_mode(env.spy_file("RESTART")) & 0007, 0u);
  // The path names this process by number. With /proc/self the link would be resolved in the
  // process the shell starts and lead to the shell's own program.
  std::string cmd = "HVN_TEST_SPY_EXPECT=5 /proc/" + std::to_string(getpid()) +
                    "/exe --gtest_filter=SpyChild.ReportsPersistedLevel > child.txt 2>&1";
  int rc = system(cmd.c_str());
  std::string out = read_file("child.txt");
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << out;
  // Exit status 0 is not enough, because a skipped test or a filter that matches nothing also ends
  // with 0.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
}
