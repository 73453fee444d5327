// Store core: return-code table, change notifications, console commands and uptime.
#include <cstdio>
#include <cstring>
#include <string>

#include "console.h"
#include "nh.h"
#include "qcnf_core_int.h"
#include "qcnf_test_env.h"

using namespace qcnf_test;

namespace {

// These tests check the return-code lookups, the change notifications sent to NH, the console
// commands, the configuration paths and the uptime text. The notification tests load the store,
// drain the events already waiting, act, and then inspect what the next drain returns. Console
// tests pass a command handler to run_cmd, which captures its output in a file under the test
// root. The event queue, log, paths and notify switch live outside the test bodies, so the order
// of calls within a test matters.
class QcnfCore : public QcnfEnv {};

TEST_F(QcnfCore, ReturnCodesMapToClientErrors) {
  struct Row {
    uint32_t rv;
    const char* name;
    int err;
    const char* attr;
  } rows[] = {
      {0, "RV_OK", 0, ""},
      {3, "RV_NO_CHANGE", 0, ""},
      {4, "RV_NOT_FOUND", 3, ""},
      {5, "RV_BUFFER_TOO_SMALL", 5, ""},
      {6, "RV_FILE_ERROR", 5, ""},
      {7, "RV_SYS_CONF_SERVER_MODE_INVALID", 11, "conferenceServerType"},
      {11, "RV_URL_HOST_EMPTY", 4, "host"},
      {34, "RV_SYS_WEB_NOTIFY_INVALID", 1, ""},
      {46, "RV_HVN_ACCOUNT_NAME_EXISTS", 6, "username"},
      {49, "RV_HVN_ACCOUNT_PASSWORD_NOT_ASCII", 21, "password"},
      {53, "RV_HVN_ACCOUNT_PASSWORD_TOO_MANY_SIMILAR_CHARS", 1, "password"},
      {63, "RV_CVN_CONNECT_DESCRIPTION_TOO_LONG", 2, "desc"},
      {84, "RV_PP_DEV_IPEI_TOO_SHORT", 1, "ipei"},
      {91, "RV_NUMBER_IN_USE", 6, "num"},
      {119, "RV_PP_USR_PERMANENT_LIMIT", 5, "permanent"},
      {133, "RV_CONF_ROOM_NUMBER_INVALID", 1, "conferenceId"},
      {142, "RV_FILE_CONTENT_EMPTY", 1, ""},
      {146, "RV_CIPHER_STRING_INVALID_CHARS", 21, "cipherString"},
      {149, "RV_CIPHER_STRING_DUPLICATE", 6, "cipherString"},
      {150, "RV_FILE_NAME_INVALID", 1, "name"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_NE(cnf_ret_value_name(r.rv), nullptr);
    EXPECT_STREQ(cnf_ret_value_name(r.rv), r.name);
    EXPECT_EQ(cnf_ret_value_client_error(r.rv), r.err);
    EXPECT_STREQ(cnf_ret_value_attribute(r.rv), r.attr);
  }
  // Every code up to the last has a row except the unused 36..38; none above it.
  for (uint32_t rv = 0; rv <= RV_LAST + 5; ++rv) {
    // For example, 35 and 150 must have a name, while 37 and 151 to 155 must not; the loop runs
    // five past the end to catch stray rows.
    bool exists = rv <= RV_LAST && (rv < 36 || rv > 38);
    EXPECT_EQ(cnf_ret_value_name(rv) != nullptr, exists) << rv;
    if (!exists) {
      // An unknown code yields -1, which stays distinct from the 0 that RV_OK and RV_NO_CHANGE
      // give.
      EXPECT_EQ(cnf_ret_value_client_error(rv), -1) << rv;
    }
  }
  // Pins the highest code, so appending one fails here until this number is raised too.
  EXPECT_EQ(RV_LAST, 150u);
}

TEST_F(QcnfCore, SetterNotifiesNhWithTheRecordAndOrigin) {
  load_store();
  // Removes events left from loading, so the count of one below belongs to the setter alone.
  std::vector<NhEvent_t*> old = take_nh_events();
  free_nh_events(old);
  // A made-up pointer value that is only compared, never dereferenced here.
  XqId_t origin = reinterpret_cast<XqId_t>(0x1234);
  TstRecord r{};
  r.counter = 42;
  snprintf(r.name, sizeof r.name, "nh");
  ASSERT_EQ(tst_set(r, origin), RV_OK);
  EXPECT_EQ(qcnf_is_changed(), 1);
  std::vector<NhEvent_t*> ev = take_nh_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->signo, NH_MODIFIED);
  EXPECT_EQ(ev[0]->origin, origin);
  EXPECT_EQ(ev[0]->comp, NH_COMP_CNF);
  EXPECT_EQ(ev[0]->group, QCNF_SYS_PARAMS);
  EXPECT_EQ(ev[0]->mod_flags[0], 0x1u);
  // Must hold before the payload is read as a TstRecord; a shorter one would be read past its end.
  ASSERT_EQ(ev[0]->length, sizeof(TstRecord));
  EXPECT_EQ(static_cast<const TstRecord*>(nhEventData(ev[0]))->counter, 42u);
  free_nh_events(ev);
  // The same value again: no change, nothing sent.
  ASSERT_EQ(tst_set(r, origin), RV_NO_CHANGE);
  ev = take_nh_events();
  EXPECT_TRUE(ev.empty());
  free_nh_events(ev);
}

TEST_F(QcnfCore, NotificationNeedsAFlagInAnyWord) {
  load_store();
  std::vector<NhEvent_t*> ev = take_nh_events();
  free_nh_events(ev);
  uint32_t v = 1;
  // Drops earlier lines so that the match below can only come from the next call.
  clear_logs();
  QCNF_NOTIFY(NH_MODIFIED, nullptr, QCNF_EULA_PARAMS, 0, 0, 0, 0, 0, &v, sizeof v);
  EXPECT_TRUE(log_contains("no mod flags set"));
  // Flags in word 4 only are enough.
  QCNF_NOTIFY(NH_CREATED, nullptr, QCNF_EULA_PARAMS, 0, 0, 0, 0, 0x8, &v, sizeof v);
  ev = take_nh_events();
  // One event covers both calls: had the call without flags been sent as well, there would be two.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->mod_flags[4], 0x8u);
  free_nh_events(ev);
}

std::string run_cmd(void (*handler)(int, char**), std::vector<std::string> words,
                    const std::string& root) {
  std::string path = root + "/console.out";
  EXPECT_EQ(console_redirect_start(path.c_str()), 1);
  // The pointers refer to the strings in words, a by-value copy that outlives the handler call and
  // may be modified by it. No null pointer ends the array, so a handler must rely on argc.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  handler(static_cast<int>(argv.size()), argv.data());
  console_redirect_stop();
  return read_file(path);
}

TEST_F(QcnfCore, QcnfCommandUsageAndNotifySwitch) {
  load_store();
  std::string usage = run_cmd(qcnf_cmd, {"qcnf"}, root_);
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(usage.rfind(
                "qcnf <subcommand>\n  list of subcommands:\n    st    : system health state\n", 0),
            0u);
  EXPECT_NE(usage.find("    cs    : cipher suites\n"), std::string::npos);
  // How the SARI is set, which the listing of "qcnf sys" does not tell.
  EXPECT_NE(usage.find("    sys   : system settings\n"
                       "    sys setsari <10 hex digits> : set the system SARI (replaces one set "
                       "before)\n    sc    : "),
            std::string::npos);
  EXPECT_EQ(usage.find("notify"), std::string::npos);
  EXPECT_EQ(run_cmd(qcnf_cmd, {"qcnf", "nosuch"}, root_), usage);
  EXPECT_EQ(
      run_cmd(qcnf_cmd, {"qcnf", "hidden"}, root_),
      "qcnf list of 'hidden' commands:\n    notify [on|off]     : set notify_nt spy output\n");
  // The steps depend on their order because the switch keeps its state between calls. All-upper,
  // all-lower and capitalised words pass, but "oN" is refused and leaves the state alone. The last
  // steps leave the switch disabled, as it was found.
  struct Step {
    const char* word;
    const char* out;
  } steps[] = {
      {nullptr, "spy notify_nt currently disabled\n"},
      {"oN", "spy notify_nt: unknown argument\n"},
      {"ON", "spy notify_nt enabled\n"},
      {"on", "spy notify_nt already enabled\n"},
      {nullptr, "spy notify_nt currently enabled\n"},
      {"Off", "spy notify_nt disabled\n"},
      {"OFF", "spy notify_nt already disabled\n"},
  };
  for (const Step& s : steps) {
    std::vector<std::string> w = {"qcnf", "notify"};
    if (s.word) w.push_back(s.word);
    EXPECT_EQ(run_cmd(qcnf_cmd, w, root_), s.out) << (s.word ? s.word : "(none)");
  }
}

TEST_F(QcnfCore, PathsFromTheInitPath) {
  // The folder keeps its closing separator, slash or backslash, and is empty when the path has
  // none. A 300-character path is cut to 255, yet its backup path still gets the whole suffix and
  // reaches 262 characters.
  struct Case {
    std::string init, config, backup, folder;
  } cases[] = {
      {"", root_ + "/var/opt/hvn/hvn_conf.txt", root_ + "/var/opt/hvn/hvn_conf.txt.backup",
       root_ + "/var/opt/hvn/"},
      {"/etc/hvn/c.txt", "/etc/hvn/c.txt", "/etc/hvn/c.txt.backup", "/etc/hvn/"},
      {"c:\\hvn\\c.txt", "c:\\hvn\\c.txt", "c:\\hvn\\c.txt.backup", "c:\\hvn\\"},
      {"c.txt", "c.txt", "c.txt.backup", ""},
      {std::string(300, 'x'), std::string(255, 'x'), std::string(255, 'x') + ".backup", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.init);
    qcnf_core_set_paths(c.init.c_str());
    EXPECT_EQ(qcnf_get_config_path(), c.config);
    EXPECT_EQ(qcnf_get_backup_path(), c.backup);
    EXPECT_EQ(qcnf_get_config_folder(), c.folder);
  }
}

TEST_F(QcnfCore, UptimeInactiveWhileStartingThenCounts) {
  {
    // The lock is held for the load and released at the closing brace, before the uptime calls.
    QcnfLock lock;
    ASSERT_TRUE(qcnf_core_load(""));
  }
  // Loaded but not yet running: still the inactive line.
  EXPECT_EQ(cnf_get_uptime(), 0u);
  EXPECT_EQ(run_cmd(qcnf_uptime_cmd, {"uptime"}, root_), "inactive HVN\n");
  qcnf_core_set_running();
  // Relies on less than a second having passed since the start; an uptime of 0 still prints the
  // inactive line.
  EXPECT_EQ(cnf_get_uptime(), 0u);  // within the first second
  EXPECT_EQ(run_cmd(qcnf_uptime_cmd, {"uptime"}, root_), "inactive HVN\n");
  // Hours are not padded, but minutes and seconds take two digits: 11045 seconds give "3:04:05".
  // The day part appears from 86400 on, singular for one day; the last row, 259199, is one second
  // short of three days.
  struct Case {
    uint32_t seconds;
    const char* text;
  } cases[] = {
      {1, "0:00:01"},
      {3 * 3600 + 4 * 60 + 5, "3:04:05"},
      {86400, "1 day, 0:00:00"},
      {2 * 86400 + 23 * 3600 + 59 * 60 + 59, "2 days, 23:59:59"},
  };
  for (const Case& c : cases) {
    char text[80];
    EXPECT_STREQ(qcnf_uptime_text(c.seconds, text, sizeof text), c.text);
  }
}

}  // namespace
