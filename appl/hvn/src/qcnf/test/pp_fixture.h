// Small helpers of the PP, conference room and stored-file tests.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <mutex>
#include <vector>

#include "console.h"
#include "doss.h"
#include "kxp.h"
#include "qcnf_core.h"
#include "qcnf_core_int.h"
#include "qcnf_pp.h"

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

// The store as a running process has it: log key, mutexes, a queue "NH" that receives
// the change notifications, and start-up over (notifications are sent).
inline XqId_t store_for_tests() {
  static XqId_t nh = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    kxp_init();
    if (qcnf_get_mutex() == nullptr) qcnf_core_create();
    if (XqGetIdByName("NH", &nh) != KXP_OK) {
      XqAttr_t attr{};
      snprintf(attr.name, sizeof attr.name, "NH");
      if (XqCreate(&attr, &nh) != KXP_OK) nh = nullptr;
    }
    qcnf_core_set_running();
  });
  return nh;
}

// One change notification as it reached NH: head fields and the record copy, which
// always ends the signal.
struct CnfNote {
  uint32_t signo;
  XqId_t origin;
  int32_t group;
  uint32_t flags0;
  std::vector<uint8_t> data;
};
struct CnfNoteHead {  // common head of the store's change signal
  uint32_t signo;
  XqId_t origin;
  int32_t comp;
  int32_t group;
  int32_t element;
  uint32_t flags[5];
  uint32_t length;
};

inline std::vector<CnfNote> take_notes() {
  std::vector<CnfNote> notes;
  XqId_t nh = store_for_tests();
  while (void* sig = dossReceiveSignalTimeout(0, nh)) {
    const auto* h = static_cast<const CnfNoteHead*>(sig);
    size_t total = dossSignalLength(sig);
    const auto* end = static_cast<const uint8_t*>(sig) + total;
    CnfNote n{h->signo, h->origin, h->group, h->flags[0], {end - h->length, end}};
    notes.push_back(std::move(n));
    dossFreeSignal(sig);
  }
  return notes;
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
  void TearDown() override { qcnf_pp_clear_all(); }
};
