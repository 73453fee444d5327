// Small helpers of the PP, conference room and stored-file tests.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "console.h"
#include "doss.h"
#include "kxp.h"
#include "nh.h"
#include "qcnf_core.h"
#include "qcnf_core_int.h"
#include "qcnf_cr.h"
#include "qcnf_file.h"
#include "qcnf_pp.h"
#include "qcnf_sf.h"
#include "qcnf_test_env.h"
#include "qcnf_util.h"

inline std::string pp_number(uint32_t uid) { return std::to_string(100000 + uid); }

// A canonical IPEI text with its DECT check character.
inline std::string pp_ipei(uint32_t n) {
  char digits[13];
  snprintf(digits, sizeof digits, "%05u%07u", 77 + n / 1000000, n % 10000000);
  int sum = 0;
  for (int i = 0; i < 12; ++i) sum += (digits[i] - '0') * (i + 1);
  int check = sum % 11;
  char text[16];
  snprintf(text, sizeof text, "%.5s %.7s %c", digits, digits + 5,
           check == 10 ? '*' : static_cast<char>('0' + check));
  return text;
}

inline PpSlotResult insert_user(uint32_t uid, const std::string& number,
                                const std::string& add_id = "", bool loading = false) {
  QcnfPpUsr_t u{};
  u.uid = static_cast<uint16_t>(uid);
  snprintf(u.number, sizeof u.number, "%s", number.c_str());
  snprintf(u.add_id, sizeof u.add_id, "%s", add_id.c_str());
  snprintf(u.pin, sizeof u.pin, "1234");
  return qcnf_pp_usr_insert(u, loading);
}

inline PpSlotResult insert_device(uint32_t ppn, const std::string& ipei,
                                  int32_t rel_type = PP_REL_UNBOUND, uint8_t subscr_state = 0) {
  QcnfPpDev_t d{};
  d.ppn = ppn;
  d.rel_type = rel_type;
  d.subscr_state = subscr_state;
  snprintf(d.ipei, sizeof d.ipei, "%s", ipei.c_str());
  for (int i = 0; i < 16; ++i) d.uak[i] = static_cast<uint8_t>(i + 1);
  return qcnf_pp_dev_insert(d);
}

// Runs fn with the console redirected to a file and returns what it printed.
template <class Fn>
std::string capture_console(Fn fn) {
  char path[] = "/tmp/qcnf_console_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  close(fd);
  if (console_redirect_start(path) != 1) return "redirect failed";
  fn();
  console_redirect_stop();
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(path);
  return ss.str();
}

// The text of every level-7 line of a console output, in order (stamp and key cut off).
inline std::vector<std::string> console_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string l;
  while (std::getline(in, l)) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    size_t at = l.find("QCNF: ");
    lines.push_back(at == std::string::npos ? l : l.substr(at + 6));
  }
  return lines;
}

// The store as a running process has it: created once (the store's own test set-up) in a
// private installation folder, NH's queue receiving the change notifications, and
// start-up over (notifications sent).
inline XqId_t store_for_tests() {
  static std::once_flag once;
  std::call_once(once, [] {
    static std::string root = qcnf_test::fresh_root();
    atexit([] {
      std::string cmd = "rm -rf '" + root + "'";
      if (system(cmd.c_str()) != 0) fprintf(stderr, "cleanup of %s failed\n", root.c_str());
    });
    qcnf_test::init_store_once();
    qcnf_core_set_running();
  });
  return nh_queue;
}

// One change notification as it reached NH: head fields and the record copy.
struct CnfNote {
  uint32_t signo;
  XqId_t origin;
  int32_t group;
  uint32_t flags0;
  std::vector<uint8_t> data;
  std::array<uint32_t, NH_MOD_WORDS> words;  // all modification-flag words
};

inline std::vector<CnfNote> take_notes() {
  store_for_tests();
  std::vector<NhEvent_t*> events = qcnf_test::take_nh_events();
  std::vector<CnfNote> notes;
  for (const NhEvent_t* e : events) {
    const auto* data = static_cast<const uint8_t*>(nhEventData(e));
    CnfNote n{e->signo, e->origin, e->group, e->mod_flags[0], {data, data + e->length}, {}};
    std::copy(std::begin(e->mod_flags), std::end(e->mod_flags), n.words.begin());
    notes.push_back(std::move(n));
  }
  qcnf_test::free_nh_events(events);
  return notes;
}

// Exactly one notification, with the given head; its record is returned by note_record.
inline bool one_note(const std::vector<CnfNote>& notes, uint32_t signo, int32_t group,
                     XqId_t origin, uint32_t flags0) {
  EXPECT_EQ(notes.size(), 1u);
  if (notes.size() != 1) return false;
  EXPECT_EQ(notes[0].signo, signo);
  EXPECT_EQ(notes[0].group, group);
  EXPECT_EQ(notes[0].origin, origin);
  EXPECT_EQ(notes[0].flags0, flags0);
  return true;
}

template <class T>
T note_record(const CnfNote& n) {
  T rec{};
  EXPECT_EQ(n.data.size(), sizeof(T));
  if (n.data.size() == sizeof(T)) memcpy(&rec, n.data.data(), sizeof(T));
  return rec;
}

class PpFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    store_for_tests();
    qcnf_pp_clear_all();
    take_notes();
  }
  void TearDown() override {
    qcnf_pp_clear_all();
    take_notes();  // the notifications a test did not look at
  }
};

// Fake wall clock of the time stamps; tests move it by hand.
inline uint32_t g_fake_now = 1700000000u;
inline uint32_t fake_now() { return g_fake_now; }

// The store with a configuration file of its own in a temporary folder: empty rooms,
// files and PP tables, a fake clock, loaded through the real start-up path.
class StoreFileFixture : public PpFixture {
 protected:
  void SetUp() override {
    PpFixture::SetUp();
    dir_ = qcnf_test::fresh_root();  // the installation's files of this test go here
    path_ = dir_ + "/hvn_conf.txt";
    g_fake_now = 1700000000u;
    qcnf_util_set_time_source(fake_now);
    qcnf_file_set_blocks({nullptr, 0});  // the real blocks, whatever a test before installed
    QcnfLock lock;
    ASSERT_TRUE(qcnf_core_load(path_.c_str()));
    take_notes();
  }
  void TearDown() override {
    qcnf_util_set_time_source(nullptr);
    qcnf_sf_clear();
    clear_conf_rooms();
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup of " << dir_;
    PpFixture::TearDown();
  }
  // Saves the store and loads it again from the file, as a restart does.
  void save_and_reload() {
    qcnf_mark_changed();
    (void)qcnf_flush_config_file();
    ASSERT_EQ(qcnf_is_changed(), 0);
    QcnfLock lock;
    ASSERT_TRUE(qcnf_core_load(path_.c_str()));
    take_notes();
  }
  std::string file_text() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Runs one "qcnf" console command line and returns its output.
  std::string qcnf_console(std::vector<std::string> words) {
    words.insert(words.begin(), "qcnf");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    return capture_console([&] { qcnf_cmd(static_cast<int>(argv.size()), argv.data()); });
  }
  std::string dir_;
  std::string path_;
};
