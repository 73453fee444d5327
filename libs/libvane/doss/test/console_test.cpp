// Console: tokenizer, command table, redirection, standard input and the TCP console.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "doss.h"
#include "kxp.h"
#include "util_test_env.h"

using namespace hvn_test;

namespace {

// Prints its arguments as one level-7 line: "args: [a][b]".
void echo_args(int argc, char** argv) {
  // The arguments are joined first and logged with one call, so a test can match the whole list as
  // one substring; the brackets show where each argument begins and ends, even when it holds
  // blanks.
  std::string s;
  for (int i = 0; i < argc; ++i) s += std::string("[") + argv[i] + "]";
  spy_log(SPY_KEY_CMD, SPY_CONSOLE, "args: %s", s.c_str());
}

}  // namespace

// The rows fix the reading rules: a semicolon outside quotes ends the line, one kind of quote is
// plain text inside the other, an unterminated quote runs to the end of the line, and a blank,
// empty or ";" line gives zero arguments.
TEST(Console, TokenizerSplitsAsTheConsoleReadsIt) {
  const struct {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {"a b  c", {"a", "b", "c"}},
      {"\t a\tb ", {"a", "b"}},
      {"say \"hello world\" x", {"say", "hello world", "x"}},
      {"say 'it is' ok", {"say", "it is", "ok"}},
      {"say \"it's\"", {"say", "it's"}},
      {"first; second", {"first"}},
      {"first;second", {"first"}},
      {"\"a;b\" c", {"a;b", "c"}},
      {"\"x\";y", {"x"}},
      {"\"unterminated quote", {"unterminated quote"}},
      {"1 2 3 4 5 6 7 8 9 10 11 12", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
      {"   ", {}},
      {";", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The tokenizer takes a mutable buffer, so it gets a copy instead of the literal; the copy
    // stays in scope until argv has been read.
    std::string copy = c.line;
    // One slot more than the limit leaves room for the null pointer behind the last argument. The
    // row of twelve numbers yields ten arguments, so argv[10] must hold that null.
    char* argv[CONSOLE_MAX_ARGS + 1];
    int argc = console_tokenize(copy.data(), argv, CONSOLE_MAX_ARGS);
    std::vector<std::string> got(argv, argv + argc);
    EXPECT_EQ(got, c.args);
    EXPECT_EQ(argv[argc], nullptr);
  }
}

// The listing is checked by line index: two header lines, then the commands. It is not
// alphabetical, because echoargs, though registered, does not stand between cron and help.
TEST(Console, TableOrderLookupAndHelp) {
  TempRoot env;
  console_register_cmd("cron", echo_args, "display pending cron jobs");
  console_register_cmd("echoargs", echo_args, "test command");
  std::string help = console_capture("HELP");
  auto lines = lines_of(help);
  ASSERT_GE(lines.size(), 4u) << help;
  EXPECT_EQ(lines[0], "Command              | Description");
  EXPECT_EQ(lines[1], std::string(79, '-'));
  EXPECT_EQ(lines[2].rfind("?  ", 0), 0u);
  EXPECT_EQ(lines[3], "cron                 | display pending cron jobs")
      << "behind \"?\", before help";
  EXPECT_EQ(lines[4].rfind("help ", 0), 0u);
  EXPECT_NE(help.find("exit                 | leave this console"), std::string::npos);
  // "he" is a prefix of "help" and still unknown: commands match as whole words, though without
  // regard to case, as HELP above and EchoArgs below show. Sub-commands follow the opposite rule.
  EXPECT_NE(console_capture("he").find("Unknown command he"), std::string::npos);
  // The handler receives argv[0] as it was typed, not as it was registered.
  EXPECT_NE(console_capture("EchoArgs x \"y z\"").find("args: [EchoArgs][x][y z]"),
            std::string::npos);
  EXPECT_EQ(console_capture("echoargs a; echoargs b").find("[b]"), std::string::npos)
      << "only the first command of a line runs";
  // A name registered again lands in front of the old entry and wins the lookup.
  console_register_cmd(
      "echoargs", [](int, char**) { spy_log(SPY_KEY_CMD, SPY_CONSOLE, "newer"); }, "x");
  EXPECT_NE(console_capture("echoargs").find("newer"), std::string::npos);
}

TEST(Console, FullTableDropsFurtherCommands) {
  TempRoot env;
  // The names are static and the vector is filled completely before the first registration.
  // Growing it later could move the strings, and the c_str() pointers handed to the table would
  // then dangle if it keeps them.
  static std::vector<std::string> names;
  for (int i = 0; i < 120; ++i) names.push_back("zz" + std::to_string(1000 + i));
  for (const auto& n : names) console_register_cmd(n.c_str(), echo_args, "filler");
  std::string help = console_capture("help");
  // Two header lines are subtracted, and each remaining line is one command. The built-in commands
  // count towards the limit too, so fewer fillers than CONSOLE_MAX_CMDS find a place.
  size_t entries = lines_of(help).size() - 2;
  EXPECT_EQ(entries, static_cast<size_t>(CONSOLE_MAX_CMDS));
  // This is the last of the 120 names, 1000 + 119, so it is registered when the table is already
  // full. The overflow shows up as an unknown command.
  EXPECT_NE(console_capture("zz1119").find("Unknown command zz1119"), std::string::npos);
}

TEST(Console, BuiltInCommandsAnswer) {
  TempRoot env;
  EXPECT_NE(console_capture("runtime").find("ALL : process runtime: 0:00:"), std::string::npos);
  std::string mem = console_capture("mem");
  for (const char* l : {"Units     :", "Free RAM  :", "  arena   :", "total free:"})
    EXPECT_NE(mem.find(l), std::string::npos) << l;
  // The key starts at level 3 and is raised to 6, so finding 3 again afterwards can only come from
  // the command in between.
  int k = spy_register_key("DEFK", 3);
  ASSERT_TRUE(spy_set_level(k, 6));
  console_capture("deftrc");
  EXPECT_EQ(spy_get_level(k), 3) << "deftrc runs \"spy -d\"";
}

TEST(Console, SubCommandsMatchPrefixesAndMapResults) {
  TempRoot env;
  // The order of the rows matters, because a prefix takes the first usable entry: "l" fits both
  // "list" and "lost" and selects "list". "lo" fits "lost" alone, which has a null handler, so the
  // result is 1. The row of nulls ends the table.
  static const console_subcmd_t table[] = {
      {"list", "list things",
       [](int argc, char** argv) {
         spy_log(SPY_KEY_CMD, SPY_CONSOLE, "list ran as %s with %d", argv[0], argc);
         return 0;
       }},
      {"fail",
       "\x01\x02"
       "fails",
       [](int, char**) { return 4; }},
      {"neg", "negative", [](int, char**) { return -3; }},
      {"hidden", nullptr, [](int, char**) { return 0; }},
      {"lost", "no handler", nullptr},
      {nullptr, nullptr, nullptr},
  };
  std::string out_path = "sub.txt";
  // One redirection spans all the cases, so the file collects whatever any of them writes. Its
  // single line at the end proves that the failing and unknown words printed nothing.
  ASSERT_EQ(console_redirect_start(out_path.c_str()), 1);
  const struct {
    std::vector<std::string> words;  // from the sub-command word on
    int result;
  } cases[] = {
      {{"l", "extra"}, 0},  // an abbreviation selects the first match, "list"
      {{"fail"}, 5},        // a positive r gives r + 1
      {{"neg"}, 3},         // a negative r gives -r
      {{"unknown"}, 1},     // no such sub-command: nothing written
      {{"L"}, 1},           // case-sensitive
      {{"lo"}, 1},          // entries without a handler are never taken
      {{"hidden"}, 0},      // found, though not in the help
      {{}, 0},              // no word
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.empty() ? "" : c.words[0]);
    // The dispatcher wants writable strings and a null behind the last one, so the words are
    // copied. The count passed leaves out that null; for the row without words it is 0 and argv[0]
    // is the null itself.
    std::vector<std::string> words = c.words;
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    EXPECT_EQ(console_subcmd_dispatch(static_cast<int>(words.size()), argv.data(), table),
              c.result);
  }
  // Here the count promises a word but the slot is null. That gives 1, like an unknown word,
  // whereas a count of 0 gives 0.
  char* missing[] = {nullptr};
  EXPECT_EQ(console_subcmd_dispatch(1, missing, table), 1);
  console_redirect_stop();
  EXPECT_EQ(read_file(out_path).find("unknown"), std::string::npos);
  EXPECT_EQ(lines_of(read_file(out_path)).size(), 1u) << "only the list handler wrote";
  // The case was called with "l", yet the handler sees the full name "list" as argv[0]. The 2
  // counts that name and "extra".
  EXPECT_NE(read_file(out_path).find("list ran as list with 2"), std::string::npos);

  // The module command: its name alone gives title and help, words go to the dispatcher.
  static const console_subcmd_t* const t = table;
  // The table pointer is static so that the lambda can use it without a capture; a lambda with
  // captures would not convert to the plain function pointer that registration takes.
  console_register_cmd(
      "subcmdmod", [](int argc, char** argv) { console_subcmd_command(argc, argv, t, "Mod:\n"); },
      "module with sub-commands");
  std::string help = console_capture("subcmdmod");
  // The description of "fail" starts with two control bytes in the table, and they do not appear
  // between the padded name and the text here.
  EXPECT_NE(help.find("    > subcmdmod fail          fails"), std::string::npos) << help;
  EXPECT_EQ(help.find("hidden"), std::string::npos);
  // The dispatcher's result 1 for an unknown word is not reported to the user: the module command
  // prints nothing at all.
  EXPECT_EQ(console_capture("subcmdmod nonsense"), "");
  EXPECT_NE(console_capture("subcmdmod li").find("list ran as list with 1"), std::string::npos);
}

namespace ctl {

// A task's control command over a queue that the test reads in place of the task.
XqId_t g_queue;
// The answering side posts this semaphore when its listing is complete. SetUp creates it and the
// queue anew for each test.
XsId_t g_sem;
// The signal is allocated here and passes to the queue; whoever receives it must free it, as
// sent() and the answering thread do.
void send(uint32_t signo) { dossSendSignal(g_queue, dossAllocSig<DossSignal_t>(signo)); }
// The last field tells whether the console waits for the task after sending. Only "status" does,
// so the other words return at once even though no task reads the queue. The null row ends the
// table.
const console_task_word_t kWords[] = {
    {"start", "start the task", 0x7701, false},
    {"reread-all", "read everything again", 0x7702, false},
    {"status", "print the status ", 0x7703, true},
    {nullptr, nullptr, 0, false},
};
// The semaphore goes in by address, since this constant is initialised long before SetUp creates
// the semaphore.
const console_task_cmd_t kCommand = {"ctl", "CTL-cmd Version 1.0 usage:", "CTL", &g_sem, send,
                                     kWords};
// The text is compared byte for byte, including the blank behind "print the status ", which comes
// from the table, and the empty lines at both ends.
const std::string kUsage =
    "\r\nCTL-cmd Version 1.0 usage:\r\n"
    "  ctl start           start the task\r\n"
    "  ctl reread-all      read everything again\r\n"
    "  ctl status          print the status \r\n"
    "\r\n";

// The numbers of the signals the command sent, in order.
std::vector<uint32_t> sent() {
  // With XT_NOWAIT a null means that the queue is empty, which ends the loop. Draining it also
  // keeps a signal of one case from being counted in the next.
  std::vector<uint32_t> out;
  while (void* s = dossReceiveSignalTimeout(XT_NOWAIT, g_queue)) {
    out.push_back(dossSignalNo(s));
    dossFreeSignal(s);
  }
  return out;
}

}  // namespace ctl

// The command "ctl" over a fresh queue and semaphore.
class TaskCommand : public testing::Test {
 protected:
  void SetUp() override {
    // The counter gives each test its own object names, ctlq1, ctlq2 and so on, so the queue and
    // semaphore of one test do not meet those of another.
    static int n = 0;
    XqAttr_t qa{};
    snprintf(qa.name, sizeof qa.name, "ctlq%d", ++n);
    ASSERT_EQ(XqCreate(&qa, &ctl::g_queue), KXP_OK);
    ASSERT_EQ(XsCreate(qa.name, 0, &ctl::g_sem), KXP_OK);
    console_register_cmd(
        "ctl", [](int argc, char** argv) { console_task_command(argc, argv, ctl::kCommand); },
        "task control");
  }
  // As a member it is constructed before SetUp registers the command and destroyed after the test
  // body has ended.
  TempRoot env_;
};

TEST_F(TaskCommand, SendsOneWholeWordElseShowsTheUsage) {
  // A wrong word or a second argument puts this line in front of the usage and sends nothing; the
  // bare command shows the usage without it.
  const std::string usage_error = "usage: ctl [cmd]\r\n" + ctl::kUsage;
  const struct {
    const char* line;
    std::string out;
    std::vector<uint32_t> sent;
  } cases[] = {
      {"ctl", ctl::kUsage, {}},
      {"ctl start", "", {0x7701}},
      {"ctl START", "", {0x7701}},  // without regard to case
      {"ctl Reread-All", "", {0x7702}},
      {"ctl start now", usage_error, {}},  // one argument only
      {"ctl sta", usage_error, {}},        // whole words only
      {"ctl reread", usage_error, {}},
      {"CTL bogus", "usage: CTL [cmd]\r\n" + ctl::kUsage, {}},  // the word as typed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(console_capture(c.line), c.out);
    EXPECT_EQ(ctl::sent(), c.sent);
  }
  // The usage alone, as a module prints it for its own reasons.
  std::string path = "usage.txt";
  ASSERT_EQ(console_redirect_start(path.c_str()), 1);
  console_task_usage(ctl::kCommand);
  console_redirect_stop();
  EXPECT_EQ(read_file(path), ctl::kUsage);
}

TEST_F(TaskCommand, WaitsForTheListingWithinItsBound) {
  // The task answers: the console returns only after the listing, which it thus holds.
  std::thread task([] {
    // The long timeout is a ceiling: if no signal comes, the thread still ends and join() below
    // returns.
    void* s = dossReceiveSignalTimeout(60000, ctl::g_queue);
    if (!s) return;
    spy_log(SPY_KEY_CMD, SPY_CONSOLE, "listing of %x", dossSignalNo(s));
    dossFreeSignal(s);
    // The post must come after the listing. It releases the waiting console, and a line logged
    // later could miss the capture.
    XS_POST(ctl::g_sem);
  });
  std::string out = console_capture("ctl status");
  task.join();
  EXPECT_NE(out.find("listing of 7703"), std::string::npos) << out;
  EXPECT_EQ(out.find("did not answer"), std::string::npos) << out;

  // A task that does not answer holds the console no longer than the bound; a token that
  // a late listing left behind does not stand for the next one's answer.
  setenv("HVN_DURATIONS", "console_status_wait=50", 1);
  // The changed environment variable is applied by this reload. The pair of lines at the end of
  // the test undoes it, so the short bound does not reach other tests.
  hvn::settings::reload();
  for (bool stale_token : {false, true}) {
    SCOPED_TRACE(stale_token);
    // The token is posted before the command runs. If the command did not discard it before
    // waiting, the wait would end at once and the message expected below would be missing.
    if (stale_token) XS_POST(ctl::g_sem);
    EXPECT_EQ(console_capture("ctl status"), "ctl: task CTL did not answer within 50 ms\r\n");
    // The signal goes out once even when no answer comes. The answering thread has been joined by
    // now, so the signal is still in the queue.
    EXPECT_EQ(ctl::sent(), std::vector<uint32_t>{0x7703});
  }
  unsetenv("HVN_DURATIONS");
  hvn::settings::reload();
}

TEST(Console, DeftrcRestoresEveryTraceSettingInOrder) {
  TempRoot env;
  XmId_t mu;
  XsId_t sem;
  XqId_t q;
  ASSERT_EQ(XmCreatePlain("deftrcmu", 0, &mu), KXP_OK);
  ASSERT_EQ(XsCreate("deftrcsem", 0, &sem), KXP_OK);
  XqAttr_t qa{};
  snprintf(qa.name, sizeof qa.name, "deftrcq");
  ASSERT_EQ(XqCreate(&qa, &q), KXP_OK);
  int k = spy_register_key("DEFK", 3);
  // Moves all the settings away from their defaults and checks most of them on the way, so that a
  // default found later is the work of the command under test. It runs twice, because the first
  // deftrc undoes it.
  auto set_all = [&] {
    ASSERT_TRUE(spy_set_level(k, 6));
    EXPECT_NE(console_capture("mutex filter + deftrcmu").find("mutex white list: deftrcmu"),
              std::string::npos);
    EXPECT_NE(console_capture("sem filter + deftrcsem").find("sem white list: deftrcsem"),
              std::string::npos);
    EXPECT_NE(console_capture("queues filter + deftrcq").find("white list: deftrcq"),
              std::string::npos);
    console_capture("tasks filter all");
    ASSERT_TRUE(kxp_task_filter_all());
  };
  set_all();
  std::string out = console_capture("deftrc");
  EXPECT_EQ(spy_get_level(k), 3) << "spy -d";
  EXPECT_FALSE(kxp_task_filter_all());
  // The first letter of the expected text picks the command to ask: "w" gives the queues filter,
  // "m" the mutex filter and "s" the semaphore filter. Without further words each prints its
  // present list, which must no longer name the object.
  for (const char* list :
       {"mutex white list: deftrcmu", "sem white list: deftrcsem", "white list: deftrcq"})
    EXPECT_EQ(console_capture(list[0] == 'w'   ? "queues filter"
                              : list[0] == 'm' ? "mutex filter"
                                               : "sem filter")
                  .find(list),
              std::string::npos)
        << list;
  // Newest first: the queue filter (added last, at the first queue) is cleared first.
  size_t queues = out.find("queue white list:"), tasks = out.find("trace is active for task");
  size_t sems = out.find("sem white list:"), mutexes = out.find("mutex white list:");
  ASSERT_NE(queues, std::string::npos) << out;
  EXPECT_LT(queues, tasks);
  EXPECT_LT(tasks, sems);
  EXPECT_LT(sems, mutexes);

  // "spy -d" alone also empties the mutex filter.
  set_all();
  // Unlike deftrc, this resets only part of the settings: the mutex list is emptied while the
  // semaphore list survives. The deftrc at the end clears what is left for the tests that follow.
  console_capture("spy -d");
  EXPECT_EQ(console_capture("mutex filter").find("deftrcmu"), std::string::npos);
  EXPECT_NE(console_capture("sem filter").find("deftrcsem"), std::string::npos);
  console_capture("deftrc");
}

TEST(Console, RedirectionCapturesLevelSevenLinesOfEveryThread) {
  TempRoot env;
  int k = spy_register_key("RDK", 3);
  ASSERT_EQ(console_redirect_start("r1.txt"), 1);
  spy_log(k, SPY_CONSOLE, "own console line");
  // Joining at once makes sure that the line is logged before the redirection stops. It must land
  // in the file although another thread started the redirection.
  std::thread([k] { spy_log(k, SPY_CONSOLE, "other thread console line"); }).join();
  // The redirection takes lines of the console level only; this one belongs in the trace file and
  // must be absent from the redirected one.
  spy_log(k, SPY_MAJOR, "major line");
  console_redirect_write("raw text\r\n");
  console_redirect_stop();
  spy_log(k, SPY_CONSOLE, "after stop");
  std::string r = read_file("r1.txt");
  EXPECT_NE(r.find(" !     RDK : own console line\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find(" !     RDK : other thread console line\r\n"), std::string::npos);
  EXPECT_NE(r.find("raw text\r\n"), std::string::npos);
  EXPECT_EQ(r.find("major line"), std::string::npos);
  EXPECT_EQ(r.find("after stop"), std::string::npos);
  // The mask 0007 picks the permission bits for other users, and all three must be off.
  EXPECT_EQ(file_mode("r1.txt") & 0007, 0u);
  std::string trace = trace_text();
  EXPECT_EQ(trace.find("own console line"), std::string::npos)
      << "redirected lines go nowhere else";
  EXPECT_NE(trace.find("major line"), std::string::npos);
  EXPECT_NE(trace.find("after stop"), std::string::npos);
}

TEST(Console, RedirectionFailuresAndImplicitClose) {
  TempRoot env;
  // A failed start returns 0 and leaves no redirection open, so the stop that follows has nothing
  // to close and logs "not active", which the trace check below looks for.
  EXPECT_EQ(console_redirect_start("missing/dir/file.txt"), 0);
  console_redirect_stop();
  write_file("exists.txt", "precious");
  // This variant refuses a file that exists. The content is read back after the symbolic link
  // case, so it also shows that neither attempt truncated the file.
  EXPECT_EQ(console_redirect_start_new("exists.txt"), 0);
  ASSERT_EQ(symlink("exists.txt", "link.txt"), 0);
  EXPECT_EQ(console_redirect_start("link.txt"), 0) << "a symbolic link is not followed";
  EXPECT_EQ(read_file("exists.txt"), "precious");
  ASSERT_EQ(console_redirect_start("a.txt"), 1);
  // Starting again without a stop closes a.txt and switches to b.txt. That is why a.txt exists but
  // stays empty and the next line goes to b.txt alone.
  ASSERT_EQ(console_redirect_start("b.txt"), 1);
  spy_log(SPY_KEY_CMD, SPY_CONSOLE, "into b");
  console_redirect_stop();
  EXPECT_EQ(read_file("a.txt"), "");
  EXPECT_NE(read_file("b.txt").find("into b"), std::string::npos);
  std::string trace = trace_text();
  EXPECT_NE(trace.find("CMD : fopen(missing/dir/file.txt): No such file or directory"),
            std::string::npos);
  EXPECT_NE(trace.find("CMD : cmd redirection not active"), std::string::npos);
  EXPECT_NE(trace.find("CMD : implicit closing cmd redirection"), std::string::npos);
  // The console is free again: another thread can run a command.
  auto other = std::async(std::launch::async, [] { return console_capture("echoargs"); });
  // What the command prints does not matter here, only that it returns. If the redirections above
  // had left the console locked, the wait would time out.
  ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

namespace {

// Returns a connected descriptor that the caller must close, or -1. The socket is closed on
// failure, so loops that retry do not pile up descriptors.
int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until the text appears or the peer closes; bounded so a fault fails, not hangs.
std::string read_until(int fd, const std::string& want, bool* closed = nullptr) {
  std::string got;
  // 400 rounds of a 50 ms poll give about 20 seconds when nothing arrives. The search covers all
  // the text received so far, so a match split over two reads is still found.
  for (int i = 0; i < 400 && got.find(want) == std::string::npos; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

void send_text(int fd, const std::string& s) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error that the assertion reports;
  // otherwise SIGPIPE could end the whole test program.
  ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size());
}

// Runs the TCP console in a task of its own on a port chosen by the system: it listens on port 0
// and asks the socket for the real number. Declare it after TempRoot, so that its destructor shuts
// the task down before the environment goes away.
struct TcpConsole {
  int port = 0;
  TcpConsole() {
    int lfd = console_tcp_listen(0);
    EXPECT_GE(lfd, 0);
    sockaddr_in a{};
    socklen_t al = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &al);
    port = ntohs(a.sin_port);
    XtAttr_t ta{};
    snprintf(ta.name, sizeof ta.name, "con");
    // The descriptor travels in a heap cell because the constructor may return before the task
    // reads it, and a local would then be gone. The task takes ownership: it copies the value and
    // deletes the cell.
    int* arg = new int(lfd);
    EXPECT_EQ(XtCreate(
                  &ta,
                  [](void* p) {
                    int fd = *static_cast<int*>(p);
                    delete static_cast<int*>(p);
                    console_tcp_serve(fd, "hvn");
                  },
                  arg, nullptr),
              KXP_OK);
  }
  ~TcpConsole() { kxp_shutdown(); }
  // Connects, retrying while the server task is not up yet.
  int connect_retry() {
    // 200 tries with 10 ms between them allow about two seconds for the server to come up.
    for (int i = 0; i < 200; ++i) {
      int fd = connect_to(port);
      if (fd >= 0) return fd;
      usleep(10000);
    }
    return -1;
  }
};

}  // namespace

TEST(ConsoleTcp, ServesOneClientAtATimeWithCommands) {
  TempRoot env;
  console_register_cmd("echoargs", echo_args, "test command");
  TcpConsole con;
  int c1 = con.connect_retry();
  ASSERT_GE(c1, 0);
  // Reading up to the prompt shows that this client is being served, and takes the welcome off the
  // stream so that the next wait ends at a new prompt.
  std::string w = read_until(c1, "hvn# ");
  EXPECT_NE(w.find("Welcome to the hvn console, use ? for a list of possible commands\n\n"),
            std::string::npos)
      << w;
  {
    int second = connect_to(con.port);
    ASSERT_GE(second, 0) << "the port stays bound";
    bool gone = false;
    // The wanted text is one that the server does not send, so the read goes on until the peer
    // closes. It thereby collects everything that was sent and sets the flag.
    std::string got = read_until(second, "\x01never", &gone);
    EXPECT_TRUE(gone) << "a second client is closed while the first is served";
    EXPECT_EQ(got, "console busy: another client is connected\r\n");
    close(second);
  }
  send_text(c1, "echoargs \"a b\" c;echoargs d\n");
  std::string r = read_until(c1, "hvn# ");
  EXPECT_NE(r.find("CMD : args: [echoargs][a b][c]"), std::string::npos) << r;
  EXPECT_EQ(r.find("[d]"), std::string::npos);
  // A line longer than 160 characters is refused whole: its tail never runs as a command.
  std::string first = "echoargs " + std::string(151, 'A');
  // "echoargs " has 9 characters, so the parts are 9 + 151 = 160 and 9 + 31 = 40 long. A console
  // that cut its input at 160 would find a valid command in each part; refusing the line whole
  // runs neither.
  std::string second = "echoargs " + std::string(31, 'B');
  ASSERT_EQ(first.size() + second.size(), 200u);
  send_text(c1, first + second + "\n");
  r = read_until(c1, "hvn# ");
  EXPECT_NE(r.find("Line longer than 160 characters refused"), std::string::npos) << r;
  EXPECT_EQ(r.find("args:"), std::string::npos) << r;
  send_text(c1, "nosuch\n");
  EXPECT_NE(read_until(c1, "Unknown command nosuch").find("Unknown command nosuch\r\n"),
            std::string::npos);
  send_text(c1, "EXIT\n");
  bool closed = false;
  read_until(c1, "\x01never", &closed);
  EXPECT_TRUE(closed) << "exit in capitals ends the connection";
  close(c1);
  // One attempt without retries is enough, since the listening socket stayed open while the first
  // client was served.
  int c2 = connect_to(con.port);
  ASSERT_GE(c2, 0) << "a new client can connect";
  read_until(c2, "hvn# ");
  // Over TCP "quit" ends the connection just as "exit" does, whereas the console on standard input
  // answers it as an unknown command.
  send_text(c2, "quit\n");
  closed = false;
  read_until(c2, "\x01never", &closed);
  EXPECT_TRUE(closed);
  close(c2);
}

TEST(ConsoleTcp, IdleClientIsLoggedOut) {
  // Set before the environment and the server are built, so that both start with the short idle
  // time. The client then sends nothing and just waits for the logout text and the close.
  setenv("HVN_DURATIONS", "console_idle=200", 1);
  TempRoot env;
  TcpConsole con;
  int c = con.connect_retry();
  ASSERT_GE(c, 0);
  bool closed = false;
  std::string r = read_until(c, "\x01never", &closed);
  EXPECT_NE(r.find("auto logout from console\n"), std::string::npos) << r;
  EXPECT_TRUE(closed);
  close(c);
  unsetenv("HVN_DURATIONS");
}

TEST(ConsoleTcp, StalledClientNeverBlocksLoggingThreads) {
  TempRoot env;
  TcpConsole con;
  int c = con.connect_retry();
  ASSERT_GE(c, 0);
  // The prompt proves that the console is attached to this client before the flood of lines
  // starts; from here on the test reads nothing more.
  read_until(c, "hvn# ");
  int k = spy_register_key("STALL", 3);
  // The counter is not reset between tests, so only its growth is compared.
  unsigned long before = console_dropped();
  std::string text(700, 's');
  // About 30 MB for a client that reads nothing: far more than the socket buffers.
  auto writer = std::async(std::launch::async, [&] {
    for (int i = 0; i < 40000; ++i) spy_log(k, SPY_MAJOR, "%d %s", i, text.c_str());
  });
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "a logging thread blocked on the console client";
  EXPECT_GT(console_dropped(), before);
  close(c);
}

TEST(ConsoleStdout, UndrainedStandardOutputNeverBlocksLoggingThreads) {
  TempRoot env;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int saved = dup(1);
  dup2(p[1], 1);
  // Called after each change of descriptor 1, here and again once the old one is back, so that the
  // console works with the descriptor now in place.
  console_reset_output();
  int k = spy_register_key("STDSTALL", 3);
  unsigned long before = console_dropped();
  std::string text(500, 'o');
  // Nobody reads the pipe: it fills after 64 kB, every further line is dropped.
  auto writer = std::async(std::launch::async, [&] {
    for (int i = 0; i < 5000; ++i) spy_log(k, SPY_MAJOR, "%d %s", i, text.c_str());
  });
  // The outcome is kept and asserted further down. Standard output must be restored first, or a
  // failure message would go into the pipe that nobody reads.
  bool done = writer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  dup2(saved, 1);
  console_reset_output();
  close(p[0]);
  close(p[1]);
  ASSERT_TRUE(done) << "a logging thread blocked on standard output";
  EXPECT_GT(console_dropped(), before);
  // Index 4999 is the last line of the loop, logged long after the pipe was full, so dropping
  // console output must not cost the trace file anything.
  EXPECT_NE(trace_text().find("4999 ooo"), std::string::npos) << "the trace file has every line";
}

TEST(ConsoleTcp, OtherUsersAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  TempRoot env;
  TcpConsole con;
  // Wait until the server listens, then let a child of another user connect.
  int probe = con.connect_retry();
  ASSERT_GE(probe, 0);
  read_until(probe, "hvn# ");
  send_text(probe, "exit\n");
  bool closed = false;
  read_until(probe, "\x01never", &closed);
  close(probe);
  int port = con.port;
  // The child reports through its exit code: 0 for a close without data, 1 for data or a read
  // error, 2 if it could not connect, 3 if it could not change user. It leaves by _exit, so the
  // destructors and the test framework do not run a second time in the copied process.
  pid_t pid = fork();
  if (pid == 0) {
    // The group has to change first: once setuid has given up root, setgid would no longer be
    // permitted.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    for (int i = 0; i < 200; ++i) {
      int fd = connect_to(port);
      if (fd < 0) {
        usleep(10000);
        continue;
      }
      char buf[256];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      _exit(n == 0 ? 0 : 1);  // closed without a welcome
    }
    _exit(2);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_NE(trace_text().find("CMD : console: connection of user 65534 refused"),
            std::string::npos);
}

TEST(ConsoleStdin, ReadsCommandsAndIgnoresExit) {
  TempRoot env;
  console_register_cmd("echoargs", echo_args, "test command");
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  int saved_in = dup(0), saved_out = dup(1);
  int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(in[0], 0);
  dup2(out, 1);
  console_reset_output();
  // Descriptors 0 and 1 now refer to the pipe and the file, so the extra copies can go.
  close(in[0]);
  close(out);
  std::thread con([] { console_exec(nullptr, "hvn"); });
  // Four lines arrive in one write, so the console must split them itself. The command behind
  // "exit" and "quit" shows whether it went on reading.
  std::string input = "echoargs one\nexit\nquit\necho" + std::string("args two\n");
  ASSERT_EQ(write(in[1], input.data(), input.size()), (ssize_t)input.size());
  close(in[1]);  // end of input: the console waits for the stop instead of spinning
  std::string got;
  for (int i = 0; i < 6000 && got.find("[two]") == std::string::npos; ++i) {
    usleep(10000);
    got = read_file("stdout.txt");
  }
  // The shutdown must come before the join: after the end of input the console thread keeps
  // waiting for this stop, and join() would not return without it.
  kxp_shutdown();
  con.join();
  dup2(saved_in, 0);
  dup2(saved_out, 1);
  console_reset_output();
  // Read again after the join, when the console thread has finished writing.
  got = read_file("stdout.txt");
  EXPECT_NE(got.find("Welcome to the hvn console"), std::string::npos) << got;
  EXPECT_NE(got.find("args: [echoargs][one]"), std::string::npos);
  EXPECT_NE(got.find("Unknown command quit"), std::string::npos);
  // "exit" is recognised and passed over silently, while "quit" is not a command here and gets the
  // usual error.
  EXPECT_EQ(got.find("Unknown command exit"), std::string::npos);
  EXPECT_NE(got.find("args: [echoargs][two]"), std::string::npos) << "exit does not end it";
}

TEST(ConsoleTcp, ClientsThatFollowEachOtherAtOnceAreAllServed) {
  TempRoot env;
  TcpConsole con;
  int served = 0;
  for (int i = 0; i < 100; ++i) {
    // Only the first connection may have to wait for the server to start. The later ones get a
    // single try, so a port that closed between clients would fail the test.
    int c = i == 0 ? con.connect_retry() : connect_to(con.port);
    ASSERT_GE(c, 0);
    std::string w = read_until(c, "hvn# ");
    // A client that was turned away as busy, or closed early, gets no prompt and lowers the count.
    if (w.find("hvn# ") != std::string::npos) ++served;
    close(c);  // gone without "exit"; the next one connects at once
  }
  EXPECT_EQ(served, 100);
}

namespace {

// A console on standard input whose standard output is a pipe the test reads.
struct PipedConsole {
  // The test keeps in[1] for typing and out[0] for reading; the opposite ends live on as
  // descriptors 0 and 1 after the constructor.
  int in[2], out[2];
  int saved_in, saved_out;
  std::thread con;
  PipedConsole() {
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    saved_in = dup(0);
    saved_out = dup(1);
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    close(out[1]);
    console_reset_output();
    con = std::thread([] { console_exec(nullptr, "hvn"); });
  }
  ~PipedConsole() {
    // The order matters. The stop and the end of input let the console thread finish, and it is
    // joined before descriptors 0 and 1 are put back, since it still uses them. The reading end is
    // closed last, when standard output is no longer the pipe.
    kxp_shutdown();
    close(in[1]);
    con.join();
    dup2(saved_in, 0);
    dup2(saved_out, 1);
    console_reset_output();
    close(out[0]);
  }
  void type(const std::string& text) {
    ASSERT_EQ(write(in[1], text.data(), text.size()), (ssize_t)text.size());
  }
  // Reads until the text has arrived behind `from` (bounded, so a fault fails instead of
  // hanging).
  std::string read_until(const std::string& want, std::string* got, size_t from = 0) {
    // Text is only ever appended to *got, so offsets that a caller noted earlier stay valid. If
    // the wanted text is already there behind `from`, nothing is read.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got->find(want, from) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[65536];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      got->append(buf, static_cast<size_t>(n));
    }
    return *got;
  }
};

}  // namespace

// Stored in a signed char, the byte 0xFF equals -1, the usual value of EOF, so a careless reader
// would take it for the end of input. The last row shows that the console still reads after it.
TEST(ConsoleStdin, LongLinesAreRefusedWholeAndAByte0xFFIsNoEnd) {
  TempRoot env;
  console_register_cmd("echoargs", echo_args, "test command");
  PipedConsole pc;
  const std::string max_word(151, 'M');  // "echoargs " + 151 = 160 characters
  // In the row about the tail, "logger " and 153 letters make 7 + 153 = 160 characters. A cut at
  // the limit would leave exactly "echoargs tail" as a command of its own.
  struct Case {
    const char* what;
    std::string line;
    std::string want;  // in the output before the next prompt
    std::string never;
  } cases[] = {
      {"160 characters run", "echoargs " + max_word, "[" + max_word + "]", "refused"},
      {"161 characters are refused", "echoargs " + max_word + "X",
       "Line longer than 160 characters refused", "args:"},
      {"a long line's tail never runs", "logger " + std::string(153, 'x') + "echoargs tail",
       "Line longer than 160 characters refused", "[tail]"},
      {"far longer than the read buffer", "echoargs " + std::string(1000, 'z') + " echoargs far",
       "Line longer than 160 characters refused", "[far]"},
      {"0xFF at the start is a byte", "\xff", "Unknown command \xff", "args:"},
      {"the console still reads", "echoargs after", "[after]", "refused"},
  };
  std::string got;
  pc.read_until("hvn# ", &got);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The mark limits the searches to this case's answer; without it the prompt or text of an
    // earlier case would match.
    size_t mark = got.size();
    pc.type(c.line + "\n");
    pc.read_until(c.want, &got, mark);
    pc.read_until("hvn# ", &got, mark);
    std::string answer = got.substr(mark);
    EXPECT_NE(answer.find(c.want), std::string::npos) << answer;
    EXPECT_EQ(answer.find(c.never), std::string::npos) << answer;
    // The prompt "hvn# " holds the only '#' expected here. A second one would mean that the rest
    // of a refused line had been read as another command.
    EXPECT_EQ(std::count(answer.begin(), answer.end(), '#'), 1) << "one answer, one prompt";
  }
}

TEST(ConsoleStdout, CommandOutputReachesASlowReaderWholeAndDropsAreReported) {
  TempRoot env;
  // A row takes at least 92 bytes (10 for its number, 80 letters and the line end), so 2000 rows
  // make over 180 kB. That is more than a 64 kB pipe holds, and the command has to wait for the
  // reader.
  static const int kRows = 2000;
  console_register_cmd(
      "bigout",
      [](int, char**) {
        // Odd rows go through the logger and even rows through direct printing, so the order check
        // below also covers the change between the two ways.
        for (int i = 0; i < kRows; ++i) {
          if (i % 2)
            spy_log(SPY_KEY_CMD, SPY_CONSOLE, "row %05d %s", i, std::string(80, 'r').c_str());
          else
            console_printf("row %05d %s\r\n", i, std::string(80, 'p').c_str());
        }
        console_printf("END-OF-ROWS\r\n");
      },
      "many rows");
  PipedConsole pc;
  std::string got;
  pc.read_until("hvn# ", &got);
  pc.type("bigout\n");
  // The reader takes nothing until the pipe is full; meanwhile another task logs.
  auto pipe_full = [] {
    pollfd p{1, POLLOUT, 0};  // our standard output is the pipe's writing end
    return poll(&p, 1, 0) == 0;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pipe_full() && std::chrono::steady_clock::now() < deadline) usleep(10000);
  ASSERT_TRUE(pipe_full()) << "the pipe never filled";
  unsigned long before = console_dropped();
  int other = spy_register_key("OTHER", 3);
  // The pipe is full and the command still under way. That this thread can be joined shows that
  // its 50 lines did not wait for the reader.
  std::thread([other] {
    for (int i = 0; i < 50; ++i) spy_log(other, SPY_MAJOR, "other task line %d", i);
  }).join();
  EXPECT_GE(console_dropped(), before + 50) << "lines of other tasks are dropped, not queued";
  // Reading starts only here; it empties the pipe, lets the command finish, and goes on until the
  // report about the dropped lines has come.
  pc.read_until("line(s) of other tasks dropped", &got);
  int rows = 0;
  size_t at = 0;
  for (int i = 0; i < kRows; ++i) {
    char want[16];
    snprintf(want, sizeof want, "row %05d ", i);
    // The search starts at the last row found, so a row that came too early is not seen and counts
    // as missing.
    size_t pos = got.find(want, at);
    if (pos == std::string::npos) continue;
    ++rows;
    at = pos;
  }
  EXPECT_EQ(rows, kRows) << "every row arrives, in order";
  size_t end = got.find("END-OF-ROWS");
  size_t note = got.find("console output: ");
  ASSERT_NE(end, std::string::npos);
  ASSERT_NE(note, std::string::npos);
  EXPECT_GT(note, end) << "the count is logged once the output flows again";
  // The figure must equal the 50 lines of the other thread, which shows that no row of the command
  // itself was counted as dropped.
  EXPECT_NE(got.find("50 line(s) of other tasks dropped", note - 4), std::string::npos)
      << got.substr(note);
}
