// System dump: banners of every command, gzip made in the process, refusals.
#include "sysdump.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "util_test_env.h"

using namespace hvn_test;

namespace {

// Checks the system dump, which runs a fixed list of console commands into one text file and can
// compress it. The tests call perform_sysdump() directly for the content and for refused paths,
// and sysdump_command() for the checks the console command makes before it starts. Real gzip
// tools, run through the shell by this helper, confirm that the compressed file is valid. The
// helper gives the exit status, or -1 when the command did not end normally.
int run(const std::string& cmd) {
  int rc = system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Unpacks into a file beside the archive and reads that. A failure returns a marker text, so the
// comparison that follows fails with a readable cause.
std::string zcat(const std::string& path) {
  std::string out = path + ".out";
  if (run("zcat '" + path + "' > '" + out + "'") != 0) return "<zcat failed>";
  return read_file(out);
}

// This command and the next answer in the two ways a command can, through a console log line and
// through console_printf(); the dump has to catch both.
void fake_ver(int, char**) { spy_log(SPY_KEY_CMD, SPY_CONSOLE, "Tellura test version"); }
void fake_tasks(int, char**) { console_printf("%-16s %s\r\n", "name", "prio"); }

}  // namespace

TEST(Sysdump, WritesEveryBannerAndCompressesWithGzip) {
  TempRoot env;
  ASSERT_TRUE(spy_set_level(spy_register_key("MAIN", 3), SPY_NORMAL));
  console_register_cmd("ver", fake_ver, "version information");
  console_register_cmd("tasks", fake_tasks, "lists all running KXP tasks");
  // Gives the "spy -b" section of the dump an entry to show.
  spy_log(spy_register_key("SDK", 3), SPY_MAJOR | SPY_FLAG_EVENTLOG, "an event for the dump");
  const std::string path = env.dir() + "/dump.txt";
  // The second argument asks for compression. The result is 1 for a written dump and 0 for a
  // refused one.
  ASSERT_EQ(perform_sysdump(path.c_str(), 1), 1);
  EXPECT_FALSE(file_exists(path)) << "replaced by its .gz form";
  ASSERT_TRUE(file_exists(path + ".gz"));
  EXPECT_EQ(file_mode(path + ".gz") & 0007, 0u);
  EXPECT_EQ(run("gzip -t '" + path + ".gz'"), 0);
  std::string text = zcat(path + ".gz");
  // Searching backwards from position 0 can match only at the very start, so nothing may come
  // before this line.
  EXPECT_EQ(text.rfind("######################## start of dump ########################\r\n", 0),
            0u);
  int count = 0;
  const char* const* list = sysdump_commands(&count);
  // The count and three positions pin the command list; adding or moving a command means changing
  // these numbers too.
  ASSERT_EQ(count, 33);
  EXPECT_STREQ(list[0], "ver");
  EXPECT_STREQ(list[24], "hvn status");
  EXPECT_STREQ(list[32], "msgh");
  // Each search starts behind the banner found last, so the banners must appear in the order of
  // the list.
  size_t pos = 0;
  for (const char* cmd : std::vector<const char*>(list, list + count)) {
    std::string banner =
        std::string(25, '#') + " \"" + cmd + "\" " + std::string(25, '#') + "\r\n\r\n";
    size_t at = text.find(banner, pos);
    ASSERT_NE(at, std::string::npos) << cmd;
    pos = at + banner.size();
  }
  const std::string end = "######################### end of dump #########################\r\n";
  EXPECT_EQ(text.size() - text.rfind(end), end.size()) << "ends with the end line";
  EXPECT_NE(text.find("!     CMD : Tellura test version\r\n"), std::string::npos);
  EXPECT_NE(text.find("name             prio\r\n"), std::string::npos)
      << "console_printf output too";
  EXPECT_NE(text.find("SDK : an event for the dump"), std::string::npos) << "spy -b";
  // A listed command that is not registered in this process leaves this message in its section,
  // and the dump goes on to the next.
  EXPECT_NE(text.find("Unknown command uptime"), std::string::npos);
  EXPECT_NE(text.find("Idx | Key              | Level"), std::string::npos);
  std::string trace = trace_text();
  EXPECT_NE(trace.find("system dump " + path + " started"), std::string::npos);
  EXPECT_NE(trace.find("system dump " + path + " finished"), std::string::npos);
}

TEST(Sysdump, UncompressedDumpAndRefusedPaths) {
  TempRoot env;
  const std::string plain = env.dir() + "/plain.txt";
  ASSERT_EQ(perform_sysdump(plain.c_str(), 0), 1);
  EXPECT_NE(read_file(plain).find("start of dump"), std::string::npos);
  // The file now exists: a second dump into it is refused and leaves it alone.
  std::string before = read_file(plain);
  // The path is the one just written, so an existing file is refused even when the dump itself
  // made it.
  EXPECT_EQ(perform_sysdump(plain.c_str(), 0), 0);
  EXPECT_EQ(read_file(plain), before);
  const std::string target = env.dir() + "/target.txt";
  write_file(target, "not yours");
  const std::string link = env.dir() + "/link.txt";
  // A dump that followed the link would overwrite the target; the link is refused and the target
  // keeps its text.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(perform_sysdump(link.c_str(), 1), 0);
  EXPECT_EQ(read_file(target), "not yours");
  EXPECT_NE(trace_text().find("system dump " + link + " failed"), std::string::npos);
}

TEST(Sysdump, CommandRefusesExistingFilesAndLongPaths) {
  TempRoot env;
  int key = spy_register_key("MAIN", 3);
  const std::string a = env.dir() + "/a.txt", b = env.dir() + "/b.txt";
  write_file(a, "old a");
  write_file(b + ".gz", "old b");
  // The file name alone has 260 characters, and the directory comes on top.
  const std::string long_path = env.dir() + "/" + std::string(260, 'l');
  // For b only the .gz form exists. The command has to look for both names, since the plain file
  // is replaced by the compressed one in the end.
  const struct {
    std::string path, message;
  } cases[] = {
      {a, "sysdump_cmd: Failure file " + a + " exists, not overwriting."},
      {b, "sysdump_cmd: Failure file " + b + ".gz exists, not overwriting."},
      {long_path, "sysdump_cmd: Failure filepath " + long_path + " too big."},
  };
  for (const auto& c : cases) {
    // A copy, because argv needs characters that may be written to and the table is const.
    std::string p = c.path;
    char w0[] = "sysdump";
    char* argv[] = {w0, p.data(), nullptr};
    sysdump_command(key, 2, argv);
    EXPECT_NE(trace_text().find(c.message), std::string::npos) << c.message;
  }
  EXPECT_EQ(read_file(a), "old a");
  EXPECT_EQ(read_file(b + ".gz"), "old b");
  // The refusal comes before anything is created: neither the plain file for b nor an archive for
  // a is left behind.
  EXPECT_FALSE(file_exists(b));
  EXPECT_FALSE(file_exists(a + ".gz"));
}

TEST(Sysdump, DefaultPathReplacesTheEarlierDump) {
  TempRoot env;
  int key = spy_register_key("MAIN", 3);
  const std::string def = sysdump_default_path();
  EXPECT_EQ(def, env.root() + "/var/log/hvn_sys_dump.txt");
  // The directories above the file have to exist before the stale dumps can be written.
  ASSERT_EQ(common_mkdir_p(def.c_str(), 0750, 0), 0);
  write_file(def, "stale plain");
  write_file(def + ".gz", "stale gz");
  char w0[] = "sysdump";
  char* argv[] = {w0, nullptr};
  // With no path argument the default path is used, and there existing files are replaced and not
  // refused.
  sysdump_command(key, 1, argv);
  EXPECT_FALSE(file_exists(def));
  // "stale gz" is no gzip data, so passing this test already shows that the old archive is gone.
  EXPECT_EQ(run("gzip -t '" + def + ".gz'"), 0);
  EXPECT_NE(zcat(def + ".gz").find("start of dump"), std::string::npos);
}
