// Trace files: name, banner, counter prefix, parts, flushing and the clean-up.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "util_test_env.h"

using namespace hvn_test;

namespace {

// Checks how trace files are named, filled, continued and cleaned up in the working directory.
// Tests that need files from an earlier run build the environment with false, lay the files down
// and only then call TempRoot::start(), because the choice of part and the clean-up happen at the
// start. Sparse files stand for parts near or at the size limit. This helper lists the trace files
// sorted by name, as a directory gives its entries in no fixed order.
std::vector<std::string> trace_files() {
  std::vector<std::string> names;
  if (DIR* d = opendir(".")) {
    while (struct dirent* e = readdir(d))
      if (strncmp(e->d_name, "hvn_trace_", 10) == 0) names.emplace_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ftruncate() extends the file with a hole, so a part of 1 GiB takes next to no disk space. The
// function returns void because the ASSERT macros need that.
void make_sparse(const std::string& path, off_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

// The part number has three digits, so names sort in part order: part 3 ends in "_p003.log".
std::string part_name(int days_back, int part) {
  char b[16];
  snprintf(b, sizeof b, "_p%03d.log", part);
  return trace_base(days_back) + b;
}

}  // namespace

TEST(Trace, FileNamedAfterProcessDateAndPartWithBannerAndCounter) {
  TempRoot env;
  const std::string name = part_name(0, 0);
  EXPECT_EQ(current_trace(), name);
  ASSERT_TRUE(file_exists(env.cwd() + "/" + name));
  EXPECT_EQ(file_mode(name) & 0007, 0u) << "trace files are not world-readable";
  int key = spy_register_key("trk", 3);
  spy_log(key, SPY_MAJOR, "first %d", 1);
  spy_log(key, SPY_FATAL, "second");
  std::string text = trace_text();
  EXPECT_NE(text.find("\n---------------------------------------\nTrace started: "),
            std::string::npos);
  // SPY_MAJOR has four stars and SPY_FATAL five. The mark is padded to five columns and the key to
  // four, which explains the two blanks after the stars here and the blank before the colon.
  std::regex first(R"(\[(\d{4})\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} \*\*\*\*  TRK : first 1)");
  std::regex second(R"(\[(\d{4})\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} \*\*\*\*\* TRK : second)");
  // -1 means the line was not found; the check below then fails and prints the trace.
  int c1 = -1, c2 = -1;
  for (const auto& l : lines_of(text)) {
    std::smatch m;
    if (std::regex_match(l, m, first)) c1 = std::stoi(m[1]);
    if (std::regex_match(l, m, second)) c2 = std::stoi(m[1]);
  }
  ASSERT_GT(c1, 0) << text;
  EXPECT_EQ(c2, c1 + 1) << "one counter for all pieces";
}

TEST(Trace, MultiLineMessageGivesContinuationPieces) {
  TempRoot env;
  int key = spy_register_key("TRML", 3);
  // The first line feed splits the message in two, while the CR LF at the end gives neither a
  // third piece nor trailing characters.
  spy_log(key, SPY_MAJOR, "alpha\nbeta\r\n");
  auto lines = lines_of(trace_text());
  auto it = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("TRML: alpha") != std::string::npos;
  });
  // This has to hold before it + 1 may be formed and the lines are read.
  ASSERT_NE(it, lines.end());
  ASSERT_NE(it + 1, lines.end());
  const std::string& cont = *(it + 1);
  size_t col = it->find("alpha");
  ASSERT_EQ(cont.find("beta"), col) << cont;
  // "[nnnn] " then "+" and blanks up to the text column.
  EXPECT_EQ(cont[7], '+');
  EXPECT_EQ(cont.substr(8, col - 8), std::string(col - 8, ' '));
  // Four is the length of "beta", so the piece ends right after it.
  EXPECT_EQ(cont.size(), col + 4) << "trailing CR LF removed";
}

TEST(Trace, LinesReachTheFileWithinThirtyTwoLinesWithoutFlush) {
  TempRoot env;
  int key = spy_register_key("TRFL", 3);
  for (int i = 0; i < 40; ++i) spy_log(key, SPY_MAJOR, "flush line %02d", i);
  std::string text = read_file(current_trace());  // no explicit flush
  EXPECT_NE(text.find("flush line 31"), std::string::npos);
}

TEST(Trace, RestartOnTheSameDayAppendsToTheHighestPart) {
  TempRoot env(false);
  write_file(part_name(0, 0), "old part 0\n");
  // Parts 1 and 2 are missing on purpose: the highest number decides, not the first gap.
  write_file(part_name(0, 3), "old part 3\n");
  TempRoot::start();
  EXPECT_EQ(current_trace(), part_name(0, 3));
  std::string text = trace_text();
  EXPECT_EQ(text.rfind("old part 3\n", 0), 0u) << "appended, not truncated";
  EXPECT_NE(text.find("Trace started: "), std::string::npos);
  EXPECT_EQ(read_file(part_name(0, 0)), "old part 0\n");
  // "spy -f" on the same day writes a second banner into the same file.
  console_exec("spy -f", "");
  std::string again = trace_text();
  EXPECT_EQ(current_trace(), part_name(0, 3));
  size_t first = again.find("Trace started: ");
  // The search starts behind the first banner, so a hit proves that there are two.
  EXPECT_NE(again.find("Trace started: ", first + 1), std::string::npos);
}

TEST(Trace, OversizedPartAtOpeningContinuesInTheNextPart) {
  TempRoot env(false);
  // 0x40000000 bytes are exactly 1 GiB. A part that has reached the limit is not opened for
  // writing again.
  make_sparse(part_name(0, 0), 0x40000000);
  TempRoot::start();
  EXPECT_EQ(current_trace(), part_name(0, 1));
  struct stat st;
  ASSERT_EQ(stat(part_name(0, 0).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0x40000000) << "the full part is left alone";
}

TEST(Trace, LinePassingTheSizeLimitStartsTheNextPart) {
  TempRoot env(false);
  // This is 256 bytes below 1 GiB: the part can still be opened and takes the banner, but not the
  // line of more than 300 characters logged below.
  make_sparse(part_name(0, 0), 0x3FFFFF00);
  TempRoot::start();
  ASSERT_EQ(current_trace(), part_name(0, 0));
  int key = spy_register_key("TRSZ", 3);
  std::string big(300, 'z');
  spy_log(key, SPY_MAJOR, "big %s", big.c_str());
  EXPECT_EQ(current_trace(), part_name(0, 1));
  std::string next = trace_text();
  EXPECT_NE(next.find("Trace started: "), std::string::npos);
  // The line stands whole in the new part; it is not split across the two files.
  EXPECT_NE(next.find("big " + big), std::string::npos);
  // The old part ends with its banner; the line is not in it.
  int fd = open(part_name(0, 0).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char tail[512] = {};
  // Reads from the end of the hole onwards, where the banner was written. The last byte of the
  // buffer stays zero.
  ssize_t n = pread(fd, tail, sizeof tail - 1, 0x3FFFFF00);
  close(fd);
  ASSERT_GT(n, 0);
  std::string old(tail, static_cast<size_t>(n));
  EXPECT_NE(old.find("Trace started: "), std::string::npos);
  EXPECT_EQ(old.find("big zzz"), std::string::npos);
}

TEST(Trace, PartNineHundredNinetyNineFullLeavesNoFileOpen) {
  TempRoot env(false);
  // 999 is the highest part number, so there is no next part to go to when it is full.
  make_sparse(part_name(0, 999), 0x40000000);
  TempRoot::start();
  EXPECT_EQ(current_trace(), "");
  int key = spy_register_key("TRMX", 3);
  // Logging without an open file has to work; the checks after it show that no file is created or
  // grown for it.
  spy_log(key, SPY_MAJOR, "console only");
  EXPECT_FALSE(file_exists(env.cwd() + "/" + trace_base(0) + "_p1000.log"));
  EXPECT_EQ(trace_files(), std::vector<std::string>{part_name(0, 999)});
  struct stat st;
  ASSERT_EQ(stat(part_name(0, 999).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0x40000000) << "nothing was written into the full part";
}

TEST(Trace, CleanUpDeletesFilesOlderThanSixDays) {
  TempRoot env(false);
  std::string outside = env.dir() + "/outside.log";
  write_file(outside, "keep me");
  // The limit lies between six days, kept, and seven days, deleted, with or without a part number.
  // Names starting with "spy_trace_" go whatever follows, while a "hvn_trace_" name without a date
  // stays.
  const struct {
    std::string name;
    bool kept;
  } cases[] = {
      {part_name(6, 0), true},
      {part_name(6, 7), true},
      {trace_base(6) + ".log", true},  // older form of the name
      {part_name(1, 2), true},
      {part_name(7, 0), false},
      {trace_base(7) + ".log", false},
      {part_name(40, 5), false},
      {"spy_trace_2020_01_01_p000.log", false},
      {"spy_trace_anything.log.1", false},
      {"notes.log", true},
      {"hvn_trace_notadate.log", true},
  };
  // All files are written now, so their modification times are equal in age; what differs is the
  // date in the name.
  for (const auto& c : cases) write_file(c.name, "x\n");
  std::string link = part_name(8, 0);
  // The link's name is eight days old, so the clean-up has to remove it, and only the link itself.
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  TempRoot::start();
  for (const auto& c : cases) EXPECT_EQ(file_exists(c.name), c.kept) << c.name;
  EXPECT_FALSE(file_exists(link));
  EXPECT_EQ(read_file(outside), "keep me") << "a link is removed, its target stays";
}

TEST(Trace, CleanUpKeepsTheThirtyNewestFiles) {
  TempRoot env(false);
  // With today's new file there are 41. Thirty stay, so the eleven oldest, yesterday's parts 0 to
  // 10, are deleted.
  for (int p = 0; p < 40; ++p) write_file(part_name(1, p), "x\n");
  TempRoot::start();
  std::vector<std::string> names = trace_files();
  ASSERT_EQ(names.size(), 30u);
  EXPECT_EQ(names.back(), part_name(0, 0));
  EXPECT_EQ(names.front(), part_name(1, 11)) << "yesterday's parts 11..39 are the 29 newest";
}
