// Console requests against the running server over TLS: a read-only listing answered with
// the console's own text through a private file that is gone afterwards, commands that
// change something refused, raw logging switched, and log levels by key name.
#include "vni_console.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <string>

#include "hvn_settings.h"
#include "hvn_test_support.h"
#include "spy.h"
#include "vni_request.h"
#include "vni_session.h"
#include "vni_task.h"
#include "vni_test_env.h"

using namespace vni_test;

namespace {

// The names in the private run folder.
std::vector<std::string> run_files() {
  // Only names that begin with "qaxi_cmd_" are collected, so other files in the folder do not
  // disturb the emptiness check.
  std::vector<std::string> out;
  DIR* d = opendir(hvn::settings::path("/var/run/hvn").c_str());
  // A folder that cannot be opened counts as holding no files; the test's own stat call then
  // requires that the folder exists.
  if (!d) return out;
  while (dirent* e = readdir(d))
    if (std::string(e->d_name).rfind("qaxi_cmd_", 0) == 0) out.push_back(e->d_name);
  closedir(d);
  return out;
}

TEST(VniConsoleCmd, ReadOnlyListingsOnly) {
  auto admin = Session::Admin();
  pugi::xml_node a = admin->Ask("<RequestConsoleCmd cmd=\"ver\"/>");
  ASSERT_EQ(failure(a), "");
  const std::string output = a.attribute("output").value();
  EXPECT_FALSE(output.empty());
  EXPECT_EQ(output, hvn_test_console("ver"));
  EXPECT_TRUE(run_files().empty()) << "the redirection file is removed";
  struct stat st {};
  ASSERT_EQ(stat(hvn::settings::path("/var/run/hvn").c_str(), &st), 0);
  // The mask drops the file type bits that stat returns together with the mode. 0750 leaves the
  // group without write access and others without any.
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  // The log starts empty here, so the count of exactly one refusal line belongs to the commands of
  // this loop.
  clear_log();
  // Near misses of the permitted "ver" are among them: "vers" shows that a matching beginning is
  // not enough, and "ver;hvn stop" that a permitted word does not carry a second command along.
  for (const char* cmd :
       {"hvn stop", "qaxi STOP", "qaxi lograw off", "spy QAXI 0", "ver;hvn stop", "vers", "qcnf"}) {
    SCOPED_TRACE(cmd);
    a = admin->Ask(std::string("<RequestConsoleCmd cmd=\"") + cmd + "\"/>");
    EXPECT_EQ(failure(a), "EPerm/cmd");
    EXPECT_FALSE(a.attribute("output"));
    EXPECT_EQ(count_log(std::string("RequestConsoleCmd: command '") + cmd + "' refused"), 1);
  }
  // Blanks around the words do not matter; the server still answers.
  a = admin->Ask("<RequestConsoleCmd cmd=\"  ver \"/>");
  EXPECT_EQ(a.attribute("output").value(), output);
  EXPECT_EQ(admin->Raw("<Ping/>"), "<PingResp/>");

  store_account("reader52c", "Rd-52c-pass.word", Vni::kPermRead);
  Session reader("reader52c", "Rd-52c-pass.word");
  ASSERT_TRUE(reader.LoggedIn());
  EXPECT_EQ(failure(reader.Ask("<RequestConsoleCmd cmd=\"ver\"/>")), "EPerm/");
}

TEST(VniConsoleCmd, LevelsAndRawLogging) {
  auto admin = Session::Admin();
  // The level is set directly, so the answer below has a known value to show.
  spy_set_level(vni_state.key, 4);
  pugi::xml_node a = admin->Ask(
      "<RequestConsoleCmd><getSpyLevel id=\"QAXI\"/><getSpyLevel id=\"NoSuchKey\"/>"
      "<getSpyLevel id=\"\"/></RequestConsoleCmd>");
  ASSERT_EQ(failure(a), "");
  std::string attrs;
  for (pugi::xml_attribute x : a.attributes())
    attrs += std::string(x.name()) + "=" + x.value() + " ";
  // A key that is not registered answers -1, and the empty id adds no attribute at all.
  EXPECT_EQ(attrs, "QAXI=4 NoSuchKey=-1 ");
  // The id becomes an attribute name of the answer. Neither "a b" nor "1x" is a valid XML name, so
  // both are refused.
  EXPECT_EQ(failure(admin->Ask("<RequestConsoleCmd><getSpyLevel id=\"a b\"/></RequestConsoleCmd>")),
            "EInval/id");
  EXPECT_EQ(failure(admin->Ask("<RequestConsoleCmd><getSpyLevel id=\"1x\"/></RequestConsoleCmd>")),
            "EInval/id");

  // The flag belongs to the whole server. The test requires it off at the start and leaves it off;
  // the refused "maybe" in between must not move it.
  ASSERT_FALSE(vni_state.lograw.load());
  EXPECT_EQ(failure(admin->Ask("<RequestConsoleCmd ScriptingNeedsAxiRawData=\"true\"/>")), "");
  EXPECT_TRUE(vni_state.lograw.load());
  EXPECT_EQ(failure(admin->Ask("<RequestConsoleCmd ScriptingNeedsAxiRawData=\"maybe\"/>")),
            "EInval/ScriptingNeedsAxiRawData");
  EXPECT_TRUE(vni_state.lograw.load());
  EXPECT_EQ(failure(admin->Ask("<RequestConsoleCmd ScriptingNeedsAxiRawData=\"0\"/>")), "");
  EXPECT_FALSE(vni_state.lograw.load());
}

}  // namespace
