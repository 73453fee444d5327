// Requests as the client modules build them, and a store set up for the combined set.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "pp_fixture.h"
#include "qcnf_cvn.h"
#include "qcnf_pp_set.h"

// Devices and users keyed by id.
struct PpRecords {
  std::map<uint32_t, QcnfPpDev_t> devs;
  std::map<uint32_t, QcnfPpUsr_t> usrs;
};

inline XqId_t pp_origin() { return reinterpret_cast<XqId_t>(0x5150); }

// A new, unbound device part (PPN 0: assign one), subscribed.
inline void pp_fill_device(QcnfPp_t& pp, uint32_t n) {
  pp.dev.flags = QCNF_PP_IN_USE;
  snprintf(pp.dev.ipei, sizeof pp.dev.ipei, "%s", pp_ipei(n).c_str());
  snprintf(pp.dev.ac, sizeof pp.dev.ac, "%u", 1000 + n % 9000);
  pp.dev.subscr_state = 3;
  for (int i = 0; i < 16; ++i) pp.dev.uak[i] = static_cast<uint8_t>(n + i);
}

// A new, unbound user part (UID 0: assign one) with every credential set.
inline void pp_fill_user(QcnfPp_t& pp, uint32_t n) {
  QcnfPpUsr_t& u = pp.usr;
  u.flags = QCNF_PP_IN_USE | PP_USR_ALLOW_MESSAGE_SEND;
  snprintf(u.number, sizeof u.number, "%s", pp_number(n).c_str());
  snprintf(u.name, sizeof u.name, "User %u", n);
  snprintf(u.add_id, sizeof u.add_id, "badge-%u", n);
  snprintf(u.pin, sizeof u.pin, "%04u", n % 10000);
  snprintf(u.sip_password, sizeof u.sip_password, "sip-%u", n);
  snprintf(u.service_password, sizeof u.service_password, "svc-%u", n);
  snprintf(u.key_lock_pin, sizeof u.key_lock_pin, "%04u", (n * 7) % 10000);
}

inline QcnfPp_t pp_new_device(uint32_t n) {
  QcnfPp_t pp{};
  pp_fill_device(pp, n);
  return pp;
}
inline QcnfPp_t pp_new_user(uint32_t n) {
  QcnfPp_t pp{};
  pp_fill_user(pp, n);
  return pp;
}
inline QcnfPp_t pp_new_pair(uint32_t n) {
  QcnfPp_t pp{};
  pp_fill_device(pp, n);
  pp_fill_user(pp, n);
  return pp;
}

// The store with its file, rooms and settings loaded and a fake clock; every request
// goes through qcnf_set_pp with pp_origin() as originator.
class PpSetFixture : public StoreFileFixture {
 protected:
  void SetUp() override {
    StoreFileFixture::SetUp();
    qcnf_test::clear_logs();
  }
  static CnfRetValue set(QcnfPp_t& pp, int del_dev = 0, int del_usr = 0, uint32_t mode = 0) {
    return qcnf_set_pp(&pp, del_dev, del_usr, mode, pp_origin());
  }
  // Adds a new linked pair and returns it as stored; its notifications are taken.
  static QcnfPp_t add_pair(uint32_t n) {
    QcnfPp_t pp = pp_new_pair(n);
    EXPECT_EQ(set(pp), RV_OK);
    QcnfPp_t stored{};
    EXPECT_EQ(qcnf_get_pp(&stored, pp.dev.ppn, 0), RV_OK);
    take_notes();
    return stored;
  }
  // A fingerprint of the whole database: every device and user in use, byte by byte.
  static uint64_t snapshot() {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const void* p, size_t n) {
      for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, static_cast<const char*>(p) + i, 8);
        h = (h ^ w) * 1099511628211ull;
      }
      for (size_t i = n - n % 8; i < n; ++i) h = (h ^ static_cast<const uint8_t*>(p)[i]) * 31;
    };
    QcnfLock lock;
    int seen = 0;
    for (uint32_t id = 1; id <= QCNF_PP_MAX_PPN && seen < qcnf_pp_dev_count(); ++id)
      if (const QcnfPpDev_t* d = qcnf_pp_dev_if_used(id)) {
        mix(d, sizeof *d);
        ++seen;
      }
    seen = 0;
    for (uint32_t id = 1; id <= QCNF_PP_MAX_UID && seen < qcnf_pp_usr_count(); ++id)
      if (const QcnfPpUsr_t* u = qcnf_pp_usr_if_used(id)) {
        mix(u, sizeof *u);
        ++seen;
      }
    return h;
  }
};

// Every device and user in use as the store holds them (secrets deciphered).
inline PpRecords pp_held_records() {
  QcnfLock lock;
  PpRecords h;
  for (uint32_t id = 1; id <= QCNF_PP_MAX_UID; ++id) {
    if (const QcnfPpDev_t* d = qcnf_pp_dev_if_used(id)) h.devs[id] = qcnf_pp_plain(*d);
    if (const QcnfPpUsr_t* u = qcnf_pp_usr_if_used(id)) h.usrs[id] = qcnf_pp_plain(*u);
  }
  return h;
}

// Each record byte for byte, and every link of a device to a user (and back) resolved.
inline void pp_expect_equal_and_linked(const PpRecords& want, const PpRecords& got) {
  ASSERT_EQ(got.devs.size(), want.devs.size());
  ASSERT_EQ(got.usrs.size(), want.usrs.size());
  for (const auto& [id, d] : want.devs) {
    SCOPED_TRACE(testing::Message() << "PPN " << id);
    ASSERT_EQ(got.devs.count(id), 1u);
    EXPECT_EQ(memcmp(&d, &got.devs.at(id), sizeof d), 0);
    if (d.uid != 0) EXPECT_EQ(got.usrs.count(d.uid), 1u) << "device names a missing user";
  }
  for (const auto& [id, u] : want.usrs) {
    SCOPED_TRACE(testing::Message() << "UID " << id);
    ASSERT_EQ(got.usrs.count(id), 1u);
    EXPECT_EQ(memcmp(&u, &got.usrs.at(id), sizeof u), 0);
    if (u.ppn != 0) EXPECT_EQ(got.devs.count(u.ppn), 1u) << "user names a missing device";
  }
}

// A disabled site whose cloud id carries the DECT PARI given as 8 hex digits.
inline int pp_add_site(const char* name, const char* pari_hex) {
  QcnfCvnConnect_t c{};
  snprintf(c.name, sizeof c.name, "%s", name);
  snprintf(c.cloudid, sizeof c.cloudid, "001B%s", pari_hex);
  EXPECT_EQ(qcnf_add_cvn_connect(&c, pp_origin()), RV_OK);
  take_notes();
  return c.id;
}

// Records stored past every check, as a damaged file could leave them.
inline void pp_store_user_raw(uint32_t uid, int32_t ppn, int32_t rel, uint32_t flags = 0) {
  QcnfPpUsr_t u{};
  u.uid = static_cast<uint16_t>(uid);
  u.ppn = ppn;
  u.rel_type = rel;
  u.flags = flags;
  snprintf(u.number, sizeof u.number, "%s", pp_number(uid).c_str());
  snprintf(u.pin, sizeof u.pin, "1234");
  ASSERT_EQ(qcnf_pp_usr_insert(u, true), PpSlotResult::kOk);
}
inline void pp_store_device_raw(uint32_t ppn, uint16_t uid, int32_t rel) {
  QcnfPpDev_t d{};
  d.ppn = ppn;
  d.uid = uid;
  d.rel_type = rel;
  snprintf(d.ipei, sizeof d.ipei, "%s", pp_ipei(900000 + ppn).c_str());
  ASSERT_EQ(qcnf_pp_dev_insert(d), PpSlotResult::kOk);
}
