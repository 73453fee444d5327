// "qcnf pp": the summary, the help and every listing on a small store against a golden
// file; on a store of a few hundred records the walks over pages, row counts, order and
// column alignment; words matched whole; the IPEI trace switch and index dump; delete-all
// dropping the PP database from the file; and a listing that writes to a console that
// does not read while the store stays usable.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pp_fixture.h"
#include "qcnf_pp_cmd.h"
#include "qcnf_pp_index.h"
#include "qcnf_pp_query.h"
#include "qcnf_sf.h"

namespace {

const std::string kData = HVN_TEST_DATA;

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

QcnfPpDev_t device(uint32_t ppn) {
  QcnfPpDev_t d{};
  d.ppn = ppn;
  return d;
}

QcnfPpUsr_t user(uint32_t uid, const char* number) {
  QcnfPpUsr_t u{};
  u.uid = static_cast<uint16_t>(uid);
  snprintf(u.number, sizeof u.number, "%s", number);
  snprintf(u.pin, sizeof u.pin, "1234");
  return u;
}

class PpCmdTest : public StoreFileFixture {
 protected:
  void TearDown() override {
    qcnf_set_write_pp_settings(1);  // only delete-all turns it off, for good in a process
    qcnf_pp_ipei_trace = 0;
    StoreFileFixture::TearDown();
  }
  std::vector<std::string> pp(std::vector<std::string> words) {
    words.insert(words.begin(), "pp");
    return console_lines(qcnf_console(words));
  }
  // Three devices and three users with every column of every listing set somewhere.
  void small_store() {
    QcnfPpDev_t a = device(1);
    a.ppn_sec = 0x10;
    a.uid = 2;
    a.rel_type = PP_REL_FIXED;
    a.modic_type = 0x1A;
    snprintf(a.ipei, sizeof a.ipei, "%s", pp_ipei(1).c_str());
    snprintf(a.ac, sizeof a.ac, "1234");
    a.subscr_state = 1;
    a.flags = PP_ENCRYPTION | PP_CAP_MESSAGING | PP_CAP_ZCM_PROFILE | PP_DEV_SUBSCRIBE_TO_PARI_ONLY;
    a.hw_type = 10;
    const uint8_t cvn[4] = {0x10, 0x20, 0x30, 0xA4};
    memcpy(a.cvn_id, cvn, 4);
    a.roaming_state = CNF_PP_DEV_ROAMING_ACK;
    for (int i = 0; i < 8; ++i) a.fixed_id[i] = static_cast<uint8_t>(0x11 * i);
    for (int i = 0; i < 8; ++i) a.subscr_id[i] = static_cast<uint8_t>(0xF0 - i);
    a.ts = 1700000001;
    a.ts_admin = 1700000002;
    a.ts_subscr = 1700000003;
    a.ts_roaming = 1700000004;
    a.ts_relation = 1700000005;
    QcnfPpDev_t b = device(3);
    b.subscr_state = 2;
    b.flags = PP_CAP_ENHANCED_LOCATING | PP_DEV_AUTO_CREATE | PP_DEV_ZCM_DATA_LOADED_CFG;
    b.roaming_state = 7;  // outside 0..3: shown by its number
    QcnfPpDev_t c = device(0x1F);
    c.ppn_sec = 0x2710;
    c.uid = 5;
    c.rel_type = PP_REL_DYNAMIC;
    snprintf(c.ipei, sizeof c.ipei, "%s", pp_ipei(31).c_str());
    c.subscr_state = 3;
    c.hw_type = 17;
    memcpy(c.cvn_id_ack, cvn, 4);
    c.ts = 42;
    for (const QcnfPpDev_t& d : {a, b, c}) ASSERT_EQ(qcnf_pp_dev_insert(d), PpSlotResult::kOk);

    QcnfPpUsr_t u2 = user(2, "200");
    u2.uid_sec = 7;
    u2.ppn = 1;
    u2.rel_type = PP_REL_FIXED;
    snprintf(u2.name, sizeof u2.name,
             "S\xC3\xBC"
             "d|Anna");  // 8 characters in 9 bytes
    u2.hold_ring_back = 5;
    u2.call_waiting_off = 1;
    u2.flags = PP_USR_EXTERNAL_USER_DATA | PP_USR_LOCATABLE | PP_USR_VIP | PP_USR_HVN_PERMANENT |
               PP_USR_AUTHENTICATE_LOGOUT;
    u2.zcm_profile_id = 3;
    u2.language = 1;
    u2.key_lock_enable = 1;
    u2.key_lock_time = 30;
    u2.icom_auto_answer = 0;
    u2.icom_mic_mute = 1;
    u2.icom_warning_tone = 2;
    u2.icom_barge_in = 1;
    u2.conf_port = 5061;
    snprintf(u2.sos_number, sizeof u2.sos_number, "112");
    snprintf(u2.man_down_number, sizeof u2.man_down_number, "113");
    snprintf(u2.voice_mail_number, sizeof u2.voice_mail_number, "2222");
    u2.cf_mode = 2;
    u2.cf_time = 20;
    snprintf(u2.cf_dest, sizeof u2.cf_dest, "3000");
    u2.use_sip_user_name = 1;
    snprintf(u2.service_user_name, sizeof u2.service_user_name, "svc-anna");
    snprintf(u2.service_auth_name, sizeof u2.service_auth_name, "auth-anna");
    snprintf(u2.add_id, sizeof u2.add_id,
             "badge-\xE2\x82\xAC"
             "2");
    u2.ts = 1700000100;
    u2.ts_admin = 1700000200;
    u2.ts_roaming = 1700000300;
    QcnfPpUsr_t u5 = user(5, "500");
    u5.ppn = 0x1F;
    u5.ppn_old = 3;
    u5.rel_type = PP_REL_DYNAMIC;
    snprintf(u5.name, sizeof u5.name, "Bob");
    u5.flags = PP_USR_ALLOW_MESSAGE_SEND | PP_USR_ALLOW_DIRECTORY_SEND |
               PP_USR_ALLOW_DIRECTORY_RECEIVE | PP_USR_ALLOW_LOCALIZATION | PP_USR_LIVE_TRACKING |
               PP_USR_ZCM_DATA_FILE_EXISTS | PP_USR_ZCM_DATA_LOADED_CFG |
               PP_USR_AUTO_LOGOUT_ON_CHARGING | PP_USR_HOT_DESKING_SUPPORTED;
    u5.monitoring_mode = 1;
    u5.zcm_profile_id = 21;
    u5.language = 17;
    u5.key_lock_time = 120;
    u5.fixed_sip_port = 6000;
    u5.use_sip_auth = 1;
    QcnfPpUsr_t u9 = user(0x1234, "900");
    u9.cf_mode = 4;
    u9.cf_time = 15;
    snprintf(u9.cf_dest, sizeof u9.cf_dest, "Voice^Box|1");
    u9.language = 99;  // no such language
    u9.icom_auto_answer = 9;
    for (const QcnfPpUsr_t& u : {u2, u5, u9})
      ASSERT_EQ(qcnf_pp_usr_insert(u, true), PpSlotResult::kOk);
  }
};

// Set HVN_UPDATE_GOLDEN=1 to rewrite the golden file after a deliberate change.
TEST_F(PpCmdTest, SummaryHelpAndEveryListingMatchTheGoldenFile) {
  small_store();
  std::string actual;
  for (const char* word :
       {"", "d", "dr", "dt", "u", "kl", "s", "n", "cf", "i", "p", "ut", "ipei"}) {
    actual += std::string("### qcnf pp ") + word + "\n";
    actual += joined(pp(*word ? std::vector<std::string>{word} : std::vector<std::string>{}));
  }
  const std::string golden = kData + "/pp_console.golden";
  const char* update = getenv("HVN_UPDATE_GOLDEN");
  if (update != nullptr && *update == '1') qcnf_test::write_file(golden, actual);
  EXPECT_EQ(actual, qcnf_test::read_file(golden));
  // Listings reach the trace file: no authentication code or PIN is shown.
  EXPECT_EQ(actual.find("| 1234 "), std::string::npos);
}

TEST_F(PpCmdTest, WordsAreMatchedWholeAndEmptyTablesPrintTheirHeads) {
  const std::vector<std::string> summary = {"PP user/device info",
                                            " ",
                                            "summary:",
                                            "----------------------------",
                                            "user                  :    0",
                                            "user permanent        :    0",
                                            "devices               :    0",
                                            "linked user/devices   :    0",
                                            " "};
  std::vector<std::string> alone = pp({});
  ASSERT_EQ(alone.size(), summary.size() + 13);
  EXPECT_EQ(std::vector<std::string>(alone.begin(), alone.begin() + 9), summary);
  EXPECT_EQ(alone[9], "pp sub commands");
  EXPECT_EQ(alone.back(),
            "   delall   : delete all pp user and devices in database (restart required)");
  for (const char* word : {"dx", "uu", "D", "U", "delal", "ipeix", "d r"})
    EXPECT_EQ(pp({word}), summary) << word;
  EXPECT_EQ(pp({"n", "extra", "words"}).size(), summary.size() + 3);  // blank, header, dashes
  std::vector<std::string> kl = pp({"kl"});
  EXPECT_EQ(std::vector<std::string>(kl.begin() + 9, kl.end()),
            (std::vector<std::string>{" ", "pp usr key lock settings:", " ",
                                      " uid   | enable | time ", std::string(23, '-')}));
}

TEST_F(PpCmdTest, ListingsWalkEveryPageOfAFewHundredRecords) {
  // 300 users and 260 devices, with gaps, over several pages; every third user forwards.
  int forwarding = 0;
  for (uint32_t i = 1; i <= 300; ++i) {
    uint32_t uid = i * 7;
    QcnfPpUsr_t u = user(uid, pp_number(uid).c_str());
    snprintf(u.name, sizeof u.name, "user %u", uid);
    u.cf_mode = i % 3 == 0 ? 2 : 0;
    forwarding += u.cf_mode != 0;
    ASSERT_EQ(qcnf_pp_usr_insert(u, true), PpSlotResult::kOk);
  }
  for (uint32_t i = 1; i <= 260; ++i) {
    QcnfPpDev_t d = device(i * 11 + 40000);
    snprintf(d.ipei, sizeof d.ipei, "%s", pp_ipei(i).c_str());
    ASSERT_EQ(qcnf_pp_dev_insert(d), PpSlotResult::kOk);
  }
  struct Case {
    const char* word;
    size_t rows;
    uint32_t first_id, step;
  };
  const Case cases[] = {
      {"d", 260, 40011, 11},
      {"dr", 260, 40011, 11},
      {"dt", 260, 40011, 11},
      {"u", 300, 7, 7},
      {"kl", 300, 7, 7},
      {"s", 300, 7, 7},
      {"n", 300, 7, 7},
      {"i", 300, 7, 7},
      {"p", 300, 7, 7},
      {"ut", 300, 7, 7},
      {"cf", static_cast<size_t>(forwarding), 21, 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    std::vector<std::string> out = pp({c.word});
    // The header is the line above the last line of dashes; the rows follow it.
    size_t dashes = out.size();
    while (dashes > 0 &&
           (out[dashes - 1].empty() || out[dashes - 1].find_first_not_of('-') != std::string::npos))
      --dashes;
    ASSERT_GT(dashes, 10u);
    --dashes;
    ASSERT_EQ(out.size() - dashes - 1, c.rows);
    const size_t width = out[dashes].size();
    EXPECT_EQ(out[dashes - 1].size(), width);
    for (size_t r = 0; r < c.rows; ++r) {
      const std::string& row = out[dashes + 1 + r];
      EXPECT_EQ(row.size(), width) << row;  // every column lines up with its header
      EXPECT_EQ(strtoul(row.c_str(), nullptr, 16), c.first_id + r * c.step) << row;
    }
  }
}

TEST_F(PpCmdTest, IpeiTraceSwitchAndIndexDump) {
  small_store();
  EXPECT_EQ(pp({"davl"}).back(), "ipei avl tree debug enabled");
  EXPECT_EQ(qcnf_pp_ipei_trace, 1);
  EXPECT_EQ(pp({"davl"}).back(), "ipei avl tree debug disabled");
  EXPECT_EQ(qcnf_pp_ipei_trace, 0);
  std::vector<std::string> dump = pp({"ipei"});
  const std::string rule(50, '=');
  EXPECT_EQ(
      std::vector<std::string>(dump.begin() + 9, dump.end()),
      (std::vector<std::string>{
          " ", "IPEI avl tree:", rule, "id [" + pp_ipei(1) + "]  PPN(00001)  ." + pp_ipei(1) + ".",
          "id [" + pp_ipei(31) + "]  PPN(0001F)  ." + pp_ipei(31) + ".", rule, " "}));
}

TEST_F(PpCmdTest, DeleteAllDropsThePpDatabaseFromEveryLaterWrite) {
  small_store();
  QcnfFileContent_t coa{};
  coa.id = CNF_FILE_USR_COA_BASE + 2;
  snprintf(coa.name, sizeof coa.name, "USR-PP-Config-2.coa");
  std::string text = "UD_Language=german\n";
  coa.length = static_cast<int32_t>(text.size());
  coa.content = reinterpret_cast<uint8_t*>(text.data());
  ASSERT_EQ(qcnf_set_file_content(&coa, QCNF_TS_ALWAYS, nullptr), RV_OK);
  (void)qcnf_flush_config_file();
  ASSERT_NE(file_text().find("USR-PP-Config-2.coa"), std::string::npos);
  take_notes();

  qcnf_test::clear_logs();
  pp({"delall"});
  EXPECT_EQ(qcnf_get_write_pp_settings(), 0);
  EXPECT_EQ(qcnf_is_changed(), 0);  // written at once
  EXPECT_TRUE(qcnf_test::log_contains("delete all pp user and devices"));
  EXPECT_TRUE(qcnf_test::log_contains("do not write pp settings to database"));
  EXPECT_EQ(file_text().find("USR-PP-Config-2.coa"), std::string::npos);
  EXPECT_EQ(qcnf_pp_usr_count(), 3);  // memory keeps the records until the next start
  EXPECT_TRUE(take_notes().empty());  // and the sites are not told

  // A later change of a PP record does not bring them back.
  ASSERT_EQ(qcnf_pp_usr_set_add_id(5, "later"), PpSlotResult::kOk);
  qcnf_test::clear_logs();
  EXPECT_EQ(qcnf_mark_changed_and_flush(), 0);
  EXPECT_TRUE(qcnf_test::log_contains("do not write pp settings to database"));
  qcnf_pp_clear_all();  // a new process starts with empty tables and reads the file
  save_and_reload();
  EXPECT_EQ(qcnf_pp_usr_count(), 0);
  EXPECT_EQ(qcnf_pp_dev_count(), 0);
  int32_t length = 0;
  EXPECT_EQ(qcnf_get_file_length(CNF_FILE_USR_COA_BASE + 2, &length), RV_NOT_FOUND);
}

// The console's reader stops reading: the listing blocks in its write, yet every
// getter and setter of the store goes on, because no page is printed under the mutex.
TEST_F(PpCmdTest, ListingToAStalledConsoleLeavesTheStoreUsable) {
  for (uint32_t uid = 1; uid <= 200; ++uid)
    ASSERT_EQ(insert_user(uid, pp_number(uid), "", true), PpSlotResult::kOk);
  const std::string fifo = dir_ + "/console.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const int pipe_size = fcntl(reader, F_SETPIPE_SZ, 4096);
  ASSERT_GT(pipe_size, 0);
  std::thread lister([&] {
    if (console_redirect_start(fifo.c_str()) != 1) return;
    std::string w0 = "qcnf", w1 = "pp", w2 = "u";
    char* argv[] = {w0.data(), w1.data(), w2.data()};
    qcnf_cmd(3, argv);
    console_redirect_stop();
  });
  // Wait until the pipe is full and the lister is stuck in a write.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int queued = 0;
  while ((ioctl(reader, FIONREAD, &queued) != 0 || queued < pipe_size) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(queued, pipe_size);
  const bool locked = XM_WAIT(qcnf_get_mutex(), 5000) == KXP_OK;
  EXPECT_TRUE(locked) << "the listing holds the store's mutex while it writes";
  if (locked) {
    QcnfPpUsr_t u;
    EXPECT_EQ(qcnf_get_pp_usr(&u, 17), RV_OK);
    XM_POST(qcnf_get_mutex());
  }
  // Read the rest; the listing then ends with every row.
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(reader, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;  // the writer closed its end
    if (std::chrono::steady_clock::now() > deadline + std::chrono::seconds(30)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  lister.join();
  close(reader);
  std::vector<std::string> lines = console_lines(out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().substr(0, 7), " 000C8 ");
}

}  // namespace
