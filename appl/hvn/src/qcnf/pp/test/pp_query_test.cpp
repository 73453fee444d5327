// PP queries: single records with their partners, the text lookups, broken links, pages
// of the whole database, last presence and prepared devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pp_set_util.h"
#include "qcnf_cvn.h"

namespace {

class PpQueryTest : public PpSetFixture {};

TEST_F(PpQueryTest, RecordsWithTheirPartners) {
  add_pair(1);  // PPN 1 / UID 1
  QcnfPp_t lone = pp_new_device(2);
  ASSERT_EQ(set(lone), RV_OK);  // PPN 2
  QcnfPp_t user = pp_new_user(3);
  ASSERT_EQ(set(user), RV_OK);  // UID 2
  struct Case {
    const char* name;
    uint32_t ppn, uid;
    CnfRetValue rv;
    uint32_t want_ppn, want_uid;
  } const cases[] = {
      {"device with its user", 1, 0, RV_OK, 1, 1},
      {"user with its device", 0, 1, RV_OK, 1, 1},
      {"device without user", 2, 0, RV_OK, 2, 0},
      {"user without device", 0, 2, RV_OK, 0, 2},
      {"absent device", 9, 0, RV_NOT_FOUND, 0, 0},
      {"absent user", 0, 9, RV_NOT_FOUND, 0, 0},
      {"neither", 0, 0, RV_NOT_FOUND, 0, 0},
      {"both", 1, 1, RV_NOT_FOUND, 0, 0},
      {"PPN out of range", 50001, 0, RV_NOT_FOUND, 0, 0},
      {"UID out of range", 0, 65537, RV_NOT_FOUND, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QcnfPp_t pp;
    memset(&pp, 0xEE, sizeof pp);
    EXPECT_EQ(qcnf_get_pp(&pp, c.ppn, c.uid), c.rv);
    if (c.rv != RV_OK) continue;
    EXPECT_EQ(pp.dev.ppn, c.want_ppn);
    EXPECT_EQ(pp.usr.uid, c.want_uid);
    // An absent part is all zero.
    EXPECT_EQ(pp.usr.flags == 0, c.want_uid == 0);
    EXPECT_EQ(pp.dev.flags == 0, c.want_ppn == 0);
  }
  EXPECT_EQ(qcnf_get_pp(nullptr, 1, 0), RV_NOT_FOUND);

  QcnfPpDev_t d{};
  EXPECT_EQ(qcnf_get_pp_dev(&d, 2), RV_OK);
  EXPECT_STREQ(d.ipei, pp_ipei(2).c_str());
  EXPECT_EQ(qcnf_get_pp_dev(&d, 3), RV_NOT_FOUND);
  EXPECT_EQ(qcnf_get_pp_dev(nullptr, 1), RV_NOT_FOUND);
  EXPECT_EQ(qcnf_get_pp_usr(nullptr, 2), RV_OK);  // existence only
  EXPECT_EQ(qcnf_get_pp_usr(nullptr, 3), RV_NOT_FOUND);
  EXPECT_EQ(qcnf_get_uid_by_number(pp_number(3).c_str()), 2u);
  EXPECT_EQ(qcnf_get_uid_by_number("nobody"), 0u);

  QcnfPp_t pp{};
  ASSERT_EQ(qcnf_get_pp_by_number(&pp, pp_number(1).c_str()), RV_OK);
  EXPECT_EQ(pp.dev.ppn, 1u);
  ASSERT_EQ(qcnf_get_pp_by_add_id(&pp, "badge-3"), RV_OK);
  EXPECT_EQ(pp.usr.uid, 2u);
  EXPECT_EQ(pp.dev.ppn, 0u);
  EXPECT_EQ(qcnf_get_pp_by_add_id(&pp, "badge-9"), RV_NOT_FOUND);
  EXPECT_EQ(qcnf_get_pp_by_number(&pp, "999"), RV_NOT_FOUND);
}

TEST_F(PpQueryTest, IpeiLookupTakesAnyTextForm) {
  add_pair(1);
  const std::string canonical = pp_ipei(1);  // "00077 0000001 c"
  std::string packed = canonical;
  packed.erase(std::remove(packed.begin(), packed.end(), ' '), packed.end());
  std::string wrong = canonical;
  wrong.back() = wrong.back() == '3' ? '4' : '3';
  struct Case {
    std::string text;
    CnfRetValue rv;
  } const cases[] = {
      {canonical, RV_OK},
      {packed, RV_OK},
      {canonical.substr(0, 5) + canonical.substr(6), RV_OK},  // inner blank missing
      {wrong, RV_PP_DEV_IPEI_INVALID},
      {"", RV_PP_DEV_IPEI_INVALID},
      {"00077 012", RV_PP_DEV_IPEI_INVALID},
      {pp_ipei(2), RV_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    QcnfPp_t pp{};
    EXPECT_EQ(qcnf_get_pp_by_ipei(&pp, c.text.c_str()), c.rv);
    if (c.rv == RV_OK) {
      EXPECT_EQ(pp.dev.ppn, 1u);
      EXPECT_EQ(pp.usr.uid, 1u);
    }
  }
  char out[16];
  EXPECT_EQ(qcnf_pp_canonical_ipei(packed.c_str(), out), RV_OK);
  EXPECT_EQ(out, canonical);
  EXPECT_EQ(qcnf_pp_canonical_ipei(wrong.c_str(), out), RV_PP_DEV_IPEI_WRONG_CHECKSUM);
  EXPECT_EQ(qcnf_get_pp_by_ipei(nullptr, canonical.c_str()), RV_NOT_FOUND);

  // A stored IPEI is canonical whatever form the request used.
  QcnfPp_t dev = pp_new_device(5);
  std::string five = pp_ipei(5);
  five.erase(std::remove(five.begin(), five.end(), ' '), five.end());
  snprintf(dev.dev.ipei, sizeof dev.dev.ipei, "%s", five.c_str());
  ASSERT_EQ(set(dev), RV_OK);
  EXPECT_STREQ(dev.dev.ipei, pp_ipei(5).c_str());
}

// Records that name a partner which does not exist (as a damaged file leaves them):
// every lookup reports the broken link, none answers with an empty record.
TEST_F(PpQueryTest, BrokenLinksAreReported) {
  pp_store_device_raw(5, 9, PP_REL_FIXED);  // user 9 does not exist
  pp_store_user_raw(6, 8, PP_REL_FIXED);    // device 8 does not exist
  {
    QcnfLock lock;
    snprintf(qcnf_pp_usr_if_used(6)->add_id, 8, "x");  // not indexed: lookups go by number
  }
  const std::string ipei5 = pp_ipei(900005);
  struct Case {
    const char* name;
    CnfRetValue (*query)(QcnfPp_t* pp, const std::string& ipei);
    CnfRetValue rv;
    uint32_t ppn, uid;  // what is handed out
  } const cases[] = {
      {"device by PPN", [](QcnfPp_t* pp, const std::string&) { return qcnf_get_pp(pp, 5, 0); },
       RV_OK, 5, 0},
      {"user by UID", [](QcnfPp_t* pp, const std::string&) { return qcnf_get_pp(pp, 0, 6); }, RV_OK,
       0, 6},
      {"device by IPEI",
       [](QcnfPp_t* pp, const std::string& i) { return qcnf_get_pp_by_ipei(pp, i.c_str()); }, RV_OK,
       5, 0},
      {"user by number",
       [](QcnfPp_t* pp, const std::string&) {
         return qcnf_get_pp_by_number(pp, pp_number(6).c_str());
       },
       RV_NOT_FOUND, 0, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qcnf_test::clear_logs();
    QcnfPp_t pp{};
    EXPECT_EQ(c.query(&pp, ipei5), c.rv);
    if (c.rv == RV_OK) {
      EXPECT_EQ(pp.dev.ppn, c.ppn);
      EXPECT_EQ(pp.usr.uid, c.uid);
    }
    EXPECT_TRUE(qcnf_test::log_contains("PP user/device data are inconsistent"));
  }
  // The broken link also shows in the event log.
  bool in_event_log = false;
  std::vector<spy_eventlog_entry_t> entries(SPY_EVENTLOG_SIZE);
  int n = spy_eventlog_read(0, entries.data(), SPY_EVENTLOG_SIZE, nullptr);
  for (int i = 0; i < n; ++i)
    in_event_log |= strstr(entries[i].text, "PP user/device data are inconsistent") != nullptr;
  EXPECT_TRUE(in_event_log);
}

TEST_F(PpQueryTest, RangeWalkSkipsAndReportsABrokenLink) {
  for (uint32_t n = 1; n <= 5; ++n) add_pair(n);
  {
    QcnfLock lock;
    ASSERT_EQ(qcnf_pp_dev_set_uid(3, 77), PpSlotResult::kOk);  // device 3 names a missing user
  }
  qcnf_test::clear_logs();
  std::vector<QcnfPp_t> page(10);
  int n = qcnf_get_pp_range(page.data(), 0, 0, 10);
  ASSERT_EQ(n, 4);
  const uint32_t want[] = {1, 2, 4, 5};
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(page[i].dev.ppn, want[i]);
    EXPECT_EQ(page[i].usr.uid, want[i]);
  }
  EXPECT_TRUE(qcnf_test::log_contains("PPN(00003) is linked to UID(0004D) which does not exist"));
  EXPECT_TRUE(qcnf_test::log_contains("PP user/device data are inconsistent"));
  // User 3 lost its device's link: it is no user without device (its ppn is still 3).
  for (int i = 0; i < n; ++i) EXPECT_NE(page[i].usr.uid, 3u);
}

// The walk DS and the console use: pages of 97 records over 50 000 devices and 50 000
// users, linked crosswise, with unbound ones of both kinds and a device linked to the
// last UID.
TEST_F(PpQueryTest, PagingOver50000RecordsReturnsEveryRecordOnceInOrder) {
  const uint32_t kMax = QCNF_PP_MAX_PPN;
  {
    QcnfLock lock;
    for (uint32_t k = 1; k <= kMax; ++k) {
      uint32_t uid = kMax + 1 - k;
      bool bound = k % 7 != 0;
      QcnfPpUsr_t u{};
      u.uid = static_cast<uint16_t>(uid);
      u.ppn = bound ? static_cast<int32_t>(k) : 0;
      u.rel_type = bound ? PP_REL_FIXED : PP_REL_UNBOUND;
      snprintf(u.number, sizeof u.number, "%u", 200000 + uid);
      snprintf(u.pin, sizeof u.pin, "1");
      ASSERT_EQ(qcnf_pp_usr_insert(u, true), PpSlotResult::kOk);
      QcnfPpDev_t d{};
      d.ppn = k;
      d.uid = bound ? static_cast<uint16_t>(uid) : 0;
      d.rel_type = u.rel_type;
      ASSERT_EQ(qcnf_pp_dev_insert(d), PpSlotResult::kOk);
    }
  }
  std::vector<int> seen_dev(kMax + 1), seen_usr(kMax + 1);
  std::vector<QcnfPp_t> page(97);
  uint32_t ppn = 0, uid = 0, last_ppn = 0, last_free_uid = 0;
  int records = 0, pages = 0;
  for (;;) {
    int n = qcnf_get_pp_range(page.data(), ppn, uid, static_cast<int>(page.size()));
    if (n == 0) break;
    ASSERT_LE(++pages, 2000);
    for (int i = 0; i < n; ++i) {
      const QcnfPp_t& r = page[i];
      ++records;
      if (r.dev.ppn == 0) {  // users without device come first, in UID order
        ASSERT_EQ(last_ppn, 0u);
        ASSERT_GT(r.usr.uid, last_free_uid);
        last_free_uid = r.usr.uid;
        ++seen_usr[r.usr.uid];
        continue;
      }
      ASSERT_GT(r.dev.ppn, last_ppn);
      last_ppn = r.dev.ppn;
      ++seen_dev[r.dev.ppn];
      if (r.dev.ppn % 7 != 0) {
        ASSERT_EQ(r.usr.uid, kMax + 1 - r.dev.ppn);
        ++seen_usr[r.usr.uid];
      } else {
        ASSERT_EQ(r.usr.uid, 0u);
      }
    }
    const QcnfPp_t& last = page[n - 1];
    ppn = last.dev.ppn;
    uid = last.usr.uid + 1u;
  }
  EXPECT_EQ(records, static_cast<int>(kMax + kMax / 7));
  for (uint32_t id = 1; id <= kMax; ++id) {
    ASSERT_EQ(seen_dev[id], 1) << "PPN " << id;
    ASSERT_EQ(seen_usr[id], 1) << "UID " << id;
  }

  // The single-kind pages walk the same way.
  std::vector<QcnfPpDev_t> devs(500);
  std::vector<QcnfPpUsr_t> usrs(500);
  uint32_t next_ppn = 0, next_uid = 0, dev_total = 0, usr_total = 0;
  for (int n; (n = qcnf_get_pp_dev_range(devs.data(), next_ppn, 500)) > 0;) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(devs[i].ppn, next_ppn + (next_ppn == 0) + i);
    next_ppn = devs[n - 1].ppn + 1;
    dev_total += static_cast<uint32_t>(n);
  }
  for (int n; (n = qcnf_get_pp_usr_range(usrs.data(), next_uid, 500)) > 0;) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(usrs[i].uid, next_uid + (next_uid == 0) + i);
    next_uid = usrs[n - 1].uid + 1u;
    usr_total += static_cast<uint32_t>(n);
  }
  EXPECT_EQ(dev_total, kMax);
  EXPECT_EQ(usr_total, kMax);
}

TEST_F(PpQueryTest, RangeCursorsAndArguments) {
  add_pair(1);  // PPN 1 / UID 1
  QcnfPp_t pp = pp_new_user(2);
  ASSERT_EQ(set(pp), RV_OK);  // UID 2 without device
  pp = pp_new_device(3);
  ASSERT_EQ(set(pp), RV_OK);  // PPN 2 without user
  std::vector<QcnfPp_t> page(4);
  struct Case {
    const char* name;
    uint32_t ppn, uid;
    int count;
    int want;
    uint32_t first_ppn, first_uid;
  } const cases[] = {
      {"everything", 0, 0, 4, 3, 0, 2},
      {"one record a page", 0, 0, 1, 1, 0, 2},
      {"behind the user without device", 0, 3, 4, 2, 1, 1},
      {"behind device 1 and its user", 1, 2, 4, 1, 2, 0},
      {"device 1 itself", 1, 1, 4, 2, 1, 1},
      {"behind device 2 without user", 2, 1, 4, 0, 0, 0},
      {"device 2 itself", 2, 0, 4, 1, 2, 0},
      {"behind a device linked to UID 50000", 1, 50001, 4, 1, 2, 0},
      {"PPN above 50000", 50001, 0, 4, 0, 0, 0},
      {"UID above 50001", 1, 50002, 4, 0, 0, 0},
      {"UID 50001 before any device", 0, 50001, 4, 0, 0, 0},
      {"UID 50001 behind the last PPN", 50000, 50001, 4, 0, 0, 0},
      {"count above 100000", 0, 0, 100001, 0, 0, 0},
      {"count 0", 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    memset(page.data(), 0xEE, sizeof(QcnfPp_t) * page.size());
    int n = qcnf_get_pp_range(page.data(), c.ppn, c.uid, c.count);
    EXPECT_EQ(n, c.want);
    if (n > 0) {
      EXPECT_EQ(page[0].dev.ppn, c.first_ppn);
      EXPECT_EQ(page[0].usr.uid, c.first_uid);
    }
    // A valid page is zeroed behind its records; refused arguments leave it alone.
    for (int i = n; n > 0 && i < c.count && i < static_cast<int>(page.size()); ++i)
      EXPECT_EQ(page[i].dev.flags | page[i].usr.flags, 0u);
  }
  EXPECT_EQ(qcnf_get_pp_range(nullptr, 0, 0, 4), 0);
}

TEST_F(PpQueryTest, LastPresenceFollowsTheRoamingState) {
  const int a = pp_add_site("a", "0A0B0C0D");
  const int b = pp_add_site("b", "1A1B1C1D");
  QcnfPp_t pp = pp_new_pair(1);
  const uint8_t pari_a[4] = {0x0A, 0x0B, 0x0C, 0x0D}, pari_b[4] = {0x1A, 0x1B, 0x1C, 0x1D};
  memcpy(pp.dev.cvn_id, pari_b, 4);
  memcpy(pp.dev.cvn_id_ack, pari_a, 4);
  ASSERT_EQ(set(pp), RV_OK);
  EXPECT_EQ(qcnf_get_last_dev_presence(1), a);  // idle: the acknowledging site
  EXPECT_EQ(qcnf_get_last_usr_presence(1), a);
  pp.dev.roaming_state = CNF_PP_DEV_ROAMING_INIT;
  ASSERT_EQ(set(pp), RV_OK);
  EXPECT_EQ(qcnf_get_last_dev_presence(1), b);  // roaming: the site it is going to
  EXPECT_EQ(qcnf_get_last_usr_presence(1), b);
  pp.dev.roaming_state = CNF_PP_DEV_ROAMING_IDLE;
  pp.dev.cvn_id_ack[0] = 0x55;  // no site holds this PARI
  ASSERT_EQ(set(pp), RV_OK);
  EXPECT_EQ(qcnf_get_last_dev_presence(1), 0);
  memset(pp.dev.cvn_id_ack, 0, 4);
  ASSERT_EQ(set(pp), RV_OK);
  EXPECT_EQ(qcnf_get_last_dev_presence(1), 0);
  EXPECT_EQ(qcnf_get_last_dev_presence(2), 0);  // no such device
  EXPECT_EQ(qcnf_get_last_usr_presence(9), 0);  // no such user
  QcnfPp_t lone = pp_new_user(4);
  ASSERT_EQ(set(lone), RV_OK);
  EXPECT_EQ(qcnf_get_last_usr_presence(lone.usr.uid), 0);  // no bound device
}

TEST_F(PpQueryTest, FindUnsubscribedDevice) {
  // Users 1..3 with fixed devices 1..3 prepared without IPEI; user 2 is dynamic and user 3
  // has no additional id; device 4 is linked but already has an IPEI.
  for (uint32_t n = 1; n <= 4; ++n) {
    QcnfPp_t pp = pp_new_pair(n);
    if (n != 4) pp.dev.ipei[0] = '\0';
    if (n == 3) pp.usr.add_id[0] = '\0';
    if (n == 2) pp.dev.rel_type = pp.usr.rel_type = PP_REL_DYNAMIC;
    ASSERT_EQ(set(pp), RV_OK);
  }
  QcnfPp_t five = pp_new_pair(5);  // no additional id, but has an IPEI
  five.usr.add_id[0] = '\0';
  ASSERT_EQ(set(five), RV_OK);
  const std::string ipei = pp_ipei(99);
  struct Case {
    const char* add_id;
    const char* ipei;
    CnfRetValue rv;
    uint32_t ppn;
  } const cases[] = {
      {"badge-1", ipei.c_str(), RV_OK, 1},
      {"badge-2", ipei.c_str(), RV_NOT_FOUND, 0},  // dynamic, even though user 3 qualifies
      {"badge-4", ipei.c_str(), RV_NOT_FOUND, 0},  // its device has an IPEI
      {"badge-9", ipei.c_str(), RV_NOT_FOUND, 0},
      {"", ipei.c_str(), RV_OK, 3},  // the first user without additional id
      {"badge-1", "", RV_PP_DEV_IPEI_INVALID, 0},
      {"badge-1", "12345", RV_PP_DEV_IPEI_INVALID, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.add_id) + "/" + c.ipei);
    QcnfPp_t pp{};
    EXPECT_EQ(qcnf_find_unsubscribed_pp(&pp, c.add_id, c.ipei), c.rv);
    EXPECT_EQ(pp.dev.ppn, c.ppn);
    EXPECT_EQ(pp.usr.ppn, c.rv == RV_OK ? static_cast<int32_t>(c.ppn) : 0);
  }
}

}  // namespace
