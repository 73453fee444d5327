// The combined PP set: change-flag words and time stamps of changes, result rules, the
// link of a new pair, the moved notification, and the indexes through mixed requests.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>

#include "pp_set_util.h"
#include "qcnf_cvn.h"

namespace {

using Words = std::array<uint32_t, 5>;  // user A, B, C, device, device time stamps

// Cases write this into a stamp of the request. With a caller mode it must be stored as given;
// with mode 0 the same value must be ignored.
constexpr int32_t kCaller = 1234567;  // a time stamp the caller hands in

class PpSetTest : public PpSetFixture {
 protected:
  // Reads a pair back by PPN, or by UID when ppn is 0, as in stored(0, uid). A failed lookup is
  // recorded as a test failure but does not stop the caller, which goes on with the record it got.
  static QcnfPp_t stored(uint32_t ppn, uint32_t uid = 0) {
    QcnfPp_t pp{};
    EXPECT_EQ(qcnf_get_pp(&pp, ppn, uid), RV_OK);
    return pp;
  }
  // The one QCNF_PP_PARAMS notification of a request, with its words and record.
  static bool pp_note(const std::vector<CnfNote>& notes, Words* words, QcnfPp_t* rec) {
    // Words and record are written only on a match, so callers assert the result before they use
    // them. The search ends at the first match; tests that depend on how many notifications were
    // sent check the size of the list themselves.
    for (const CnfNote& n : notes) {
      if (n.group != QCNF_PP_PARAMS) continue;
      EXPECT_EQ(n.signo, NH_MODIFIED);
      EXPECT_EQ(n.origin, pp_origin());
      *words = n.words;
      *rec = note_record<QcnfPp_t>(n);
      return true;
    }
    return false;
  }
  // Keeps the order and returns all matches, so a caller can assert that there was exactly one, or
  // none.
  static std::vector<CnfNote> moved_notes(const std::vector<CnfNote>& notes) {
    std::vector<CnfNote> out;
    for (const CnfNote& n : notes)
      if (n.group == QCNF_PP_MOVED_PARAMS) out.push_back(n);
    return out;
  }
};

// ---- change words and time stamps ----

// Time stamps after a change: 'n' the clock of the change, 'k' as before, 'c' kCaller.
// Device: ts, ts_admin, ts_subscr, ts_roaming, ts_relation. User: ts, ts_admin, ts_roaming.
struct WordCase {
  const char* name;
  void (*make)(QcnfPp_t& r);
  // Time stamp mode handed to the set. 0 gives the normal stamping; otherwise a QCNF_TS_ value is
  // shifted to the position of the stamp it governs, or QCNF_PP_TS_ALL_KEEP holds all of them.
  uint32_t mode;
  Words words;
  // One letter per stamp in the order given above. "nnkkk" means ts and ts_admin took the clock of
  // the change while ts_subscr, ts_roaming and ts_relation kept their values.
  const char* dev_stamps;
  const char* usr_stamps;
  // A case with RV_NO_CHANGE also expects no notification and an untouched record, so its words
  // and letters are not compared.
  CnfRetValue rv = RV_OK;
};

// The device's record stamp is reported in the fourth word next to the changed fields, while its
// other stamps have their bits in the fifth. A new AC therefore gives AC | kDevTs in the fourth
// and TS_ADMIN in the fifth.
constexpr uint32_t kDevTs = QCNF_MOD_PP_DEV_TIME_STAMP;
// Both bits belong to user word B, even when the changed field itself is reported in word A or C.
// The user's ts_roaming is not included, since it follows the link and not the settings.
constexpr uint32_t kUsrTs = QCNF_MOD_PP_USR_TIME_STAMP | QCNF_MOD_PP_USR_TS_ADMIN;

// Each case changes a freshly added, linked pair with one request. The device cases show which
// stamp a field belongs to: AC, hardware and capabilities move ts_admin, the UAK and subscription
// fields ts_subscr, site acknowledgement and roaming state ts_roaming. A field that stamps nothing
// still sets its own change bit.
const WordCase kWordCases[] = {
    {"device AC",
     [](QcnfPp_t& r) { snprintf(r.dev.ac, sizeof r.dev.ac, "4321"); },
     0,
     {0, 0, 0, QCNF_MOD_PP_DEV_AC | kDevTs, QCNF_MOD_PP_DEV_TS_ADMIN},
     "nnkkk",
     "kkk"},
    {"device acknowledged by another site",
     [](QcnfPp_t& r) { r.dev.cvn_id_ack[3] = 0x42; },
     0,
     {0, 0, 0, QCNF_MOD_PP_DEV_CVN_ID_ACK | kDevTs, QCNF_MOD_PP_DEV_TS_ROAMING},
     "nkknk",
     "kkk"},
    {"roaming state",
     [](QcnfPp_t& r) { r.dev.roaming_state = CNF_PP_DEV_ROAMING_INIT; },
     0,
     {0, 0, 0, QCNF_MOD_PP_DEV_ROAMING_STATE | kDevTs, QCNF_MOD_PP_DEV_TS_ROAMING},
     "nkknk",
     "kkk"},
    {"subscription state",
     [](QcnfPp_t& r) { r.dev.subscr_state = 1; },
     0,
     {0, 0, 0, QCNF_MOD_PP_DEV_SUBSCRIPTION | kDevTs, QCNF_MOD_PP_DEV_TS_SUBSCR},
     "nknkk",
     "kkk"},
    {"UAK",
     [](QcnfPp_t& r) { r.dev.uak[5] ^= 0xFF; },
     0,
     {0, 0, 0, QCNF_MOD_PP_DEV_SUBSCRIPTION | kDevTs, QCNF_MOD_PP_DEV_TS_SUBSCR},
     "nknkk",
     "kkk"},
    {"fixed identity and subscription id",
     [](QcnfPp_t& r) {
       // Two fields of the same stamp group in one request: each sets its own bit in the fourth
       // word, but the subscription stamp is taken and reported once.
       r.dev.fixed_id[0] = 1;
       r.dev.subscr_id[7] = 2;
     },
     0,
     {0, 0, 0, QCNF_MOD_PP_DEV_FIXED_ID | QCNF_MOD_PP_DEV_SUBSCR_ID | kDevTs,
      QCNF_MOD_PP_DEV_TS_SUBSCR},
     "nknkk",
     "kkk"},
    {"secondary PPN alone stamps nothing",
     [](QcnfPp_t& r) { r.dev.ppn_sec = 5; },
     0,
     {0, 0, 0, QCNF_MOD_PP_DEV_PPN_SEC, 0},
     "kkkkk",
     "kkk"},
    {"capabilities and hardware",
     [](QcnfPp_t& r) {
       // Each capability has its own change bit although both live in the one flags field.
       // Together with the hardware type and location they share a single admin stamp.
       r.dev.flags |= PP_CAP_MESSAGING | PP_CAP_ZCM_PROFILE;
       r.dev.hw_type = 7;
       r.dev.location_data[2] = 9;
     },
     0,
     {0, 0, 0,
      QCNF_MOD_PP_DEV_CAP_MESSAGING | QCNF_MOD_PP_DEV_CAP_ZCM | QCNF_MOD_PP_DEV_HW_TYPE |
          QCNF_MOD_PP_DEV_LOCATION | kDevTs,
      QCNF_MOD_PP_DEV_TS_ADMIN},
     "nnkkk",
     "kkk"},
    {"the auto-create flag is never changed",
     [](QcnfPp_t& r) { r.dev.flags |= PP_DEV_AUTO_CREATE; },
     0,
     {0, 0, 0, 0, 0},
     "kkkkk",
     "kkk",
     RV_NO_CHANGE},
    {"every stamp kept",
     [](QcnfPp_t& r) { snprintf(r.dev.ac, sizeof r.dev.ac, "4321"); },
     QCNF_PP_TS_ALL_KEEP,
     {0, 0, 0, QCNF_MOD_PP_DEV_AC, 0},
     "kkkkk",
     "kkk"},
    {"device relation stamp always",
     [](QcnfPp_t&) {},
     QCNF_TS_ALWAYS << QCNF_PP_TS_DEV_RELATION,
     {0, 0, 0, 0, QCNF_MOD_PP_DEV_TS_RELATION},
     "kkkkn",
     "kkk"},
    {"caller's device admin stamp",
     [](QcnfPp_t& r) { r.dev.ts_admin = kCaller; },
     QCNF_TS_CALLER << QCNF_PP_TS_DEV_ADMIN,
     {0, 0, 0, 0, QCNF_MOD_PP_DEV_TS_ADMIN},
     "kckkk",
     "kkk"},
    {"caller's stamps ignored in mode 0",
     [](QcnfPp_t& r) { r.dev.ts_admin = kCaller; },
     0,
     {0, 0, 0, 0, 0},
     "kkkkk",
     "kkk",
     RV_NO_CHANGE},
    {"record stamps always",
     [](QcnfPp_t&) {},
     QCNF_TS_ALWAYS << QCNF_PP_TS_RECORD,
     {0, QCNF_MOD_PP_USR_TIME_STAMP, 0, kDevTs, 0},
     "nkkkk",
     "nkk"},
    {"user name",
     [](QcnfPp_t& r) { snprintf(r.usr.name, sizeof r.usr.name, "Renamed"); },
     0,
     {QCNF_MOD_PP_USR_NAME, kUsrTs, 0, 0, 0},
     "kkkkk",
     "nnk"},
    {"passive monitoring sets VIP",
     [](QcnfPp_t& r) { r.usr.monitoring_mode = 64; },
     0,
     {QCNF_MOD_PP_USR_MONITORING_MODE | QCNF_MOD_PP_USR_VIP, kUsrTs, 0, 0, 0},
     "kkkkk",
     "nnk"},
    {"number",
     [](QcnfPp_t& r) { snprintf(r.usr.number, sizeof r.usr.number, "5550001"); },
     0,
     {QCNF_MOD_PP_USR_NUMBER, kUsrTs, 0, 0, 0},
     "kkkkk",
     "nnk"},
    {"secondary UID alone stamps nothing",
     [](QcnfPp_t& r) { r.usr.uid_sec = 9; },
     0,
     {0, QCNF_MOD_PP_USR_UID_SEC, 0, 0, 0},
     "kkkkk",
     "kkk"},
    {"monitor state 3 and hot desking",
     [](QcnfPp_t& r) {
       // Monitor states are reported per entry, so changing entry 3 must set the bit that
       // qcnf_mod_pp_usr_monitor_state(3) gives and no other entry's.
       r.usr.monitor_state[3] = 1;
       r.usr.flags |= PP_USR_HOT_DESKING_SUPPORTED;
     },
     0,
     {0, qcnf_mod_pp_usr_monitor_state(3) | QCNF_MOD_PP_USR_HOT_DESKING_SUPPORTED | kUsrTs, 0, 0,
      0},
     "kkkkk",
     "nnk"},
    {"key lock and service settings",
     [](QcnfPp_t& r) {
       // All three fields are reported in word C, yet the stamps they cause are reported in word
       // B. A reader of the words must look at both.
       r.usr.key_lock_time = 30;
       snprintf(r.usr.service_password, sizeof r.usr.service_password, "new-svc");
       r.usr.use_sip_auth = 2;
     },
     0,
     {0, kUsrTs,
      QCNF_MOD_PP_USR_KEY_LOCK_TIME | QCNF_MOD_PP_USR_SERVICE_PASSWORD |
          QCNF_MOD_PP_USR_USE_SIP_AUTH,
      0, 0},
     "kkkkk",
     "nnk"},
    {"hierarchy and intercom",
     [](QcnfPp_t& r) {
       // A change of hierarchy2 is reported by the common hierarchy bit in word A, the intercom
       // setting by its own bit in word B.
       snprintf(r.usr.hierarchy2, sizeof r.usr.hierarchy2, "floor 2");
       r.usr.icom_barge_in = 2;
     },
     0,
     {QCNF_MOD_PP_USR_HIERARCHY, QCNF_MOD_PP_USR_ICOM_BARGE_IN | kUsrTs, 0, 0, 0},
     "kkkkk",
     "nnk"},
    {"call forwarding",
     [](QcnfPp_t& r) {
       // Mode and time together make a valid forwarding and give one bit for both fields. The case
       // below sets the mode alone, which is treated as no forwarding and so as no change.
       r.usr.cf_mode = 1;
       r.usr.cf_time = 10;
     },
     0,
     {QCNF_MOD_PP_USR_CALL_FORWARD, kUsrTs, 0, 0, 0},
     "kkkkk",
     "nnk"},
    {"call forwarding without time or destination is none",
     [](QcnfPp_t& r) { r.usr.cf_mode = 1; },
     0,
     {0, 0, 0, 0, 0},
     "kkkkk",
     "kkk",
     RV_NO_CHANGE},
    {"permanent",
     [](QcnfPp_t& r) { r.usr.flags |= PP_USR_HVN_PERMANENT; },
     0,
     {0, QCNF_MOD_PP_USR_HVN_PERMANENT | kUsrTs, 0, 0, 0},
     "kkkkk",
     "nnk"},
    {"caller's user relation stamp",
     [](QcnfPp_t& r) { r.usr.ts_roaming = kCaller; },
     QCNF_TS_CALLER << QCNF_PP_TS_USR_ROAMING,
     {0, QCNF_MOD_PP_USR_TS_ROAMING | QCNF_MOD_PP_USR_TIME_STAMP, 0, 0, 0},
     "kkkkk",
     "nkc"},
    {"unlinking the pair",
     [](QcnfPp_t& r) {
       // The link is held on both sides, so both must be cleared in the same request. The stamps
       // differ by side: the device takes ts, ts_admin and ts_relation, the user only ts and
       // ts_roaming, with its ts_admin kept.
       r.dev.rel_type = r.usr.rel_type = PP_REL_UNBOUND;
       r.dev.uid = 0;
       r.usr.ppn = 0;
     },
     0,
     {QCNF_MOD_PP_USR_REL_TYPE | QCNF_MOD_PP_USR_PPN,
      QCNF_MOD_PP_USR_TS_ROAMING | QCNF_MOD_PP_USR_TIME_STAMP, 0,
      QCNF_MOD_PP_DEV_REL_TYPE | QCNF_MOD_PP_DEV_UID | kDevTs,
      QCNF_MOD_PP_DEV_TS_RELATION | QCNF_MOD_PP_DEV_TS_ADMIN},
     "nnkkn",
     "nkn"},
    {"repeated unchanged", [](QcnfPp_t&) {}, 0, {0, 0, 0, 0, 0}, "kkkkk", "kkk", RV_NO_CHANGE},
};

// Compares n stamps with the letters in want, which must hold at least n of them. The stamps are
// passed as pointers so that one loop serves the differently laid out device and user records.
void expect_stamps(const char* want, const int32_t* const before[], const int32_t* const after[],
                   int n, int32_t now) {
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(testing::Message() << "time stamp " << i);
    switch (want[i]) {
      case 'n':
        EXPECT_EQ(*after[i], now);
        break;
      case 'c':
        EXPECT_EQ(*after[i], kCaller);
        break;
      // Stands for 'k', and for a mistyped letter too, which would then be checked as unchanged.
      default:
        EXPECT_EQ(*after[i], *before[i]);
        break;
    }
  }
}

TEST_F(PpSetTest, ChangeWordsAndTimeStamps) {
  // Each case restarts from this time, so the 100 added below do not pile up from case to case.
  const uint32_t t0 = g_fake_now;
  for (const WordCase& c : kWordCases) {
    SCOPED_TRACE(c.name);
    // The emptied store makes add_pair hand out PPN 1 and UID 1 again, which the lookups further
    // down rely on.
    qcnf_pp_clear_all();
    g_fake_now = t0;
    QcnfPp_t pp = add_pair(1);
    // The clock must move between adding and changing. Otherwise a new stamp could not be told
    // from a kept one, and it would come out one later than the clock, as
    // ANewStampNeverEqualsTheOldOne shows.
    g_fake_now = t0 + 100;
    // The set writes ids and stamps back into its request, so a copy is sent and pp stays as the
    // state before the change.
    QcnfPp_t req = pp;
    c.make(req);
    ASSERT_EQ(set(req, 0, 0, c.mode), c.rv);
    auto notes = take_notes();
    QcnfPp_t after{};  // device 1 and user 1, linked or not
    // Device and user are read separately because the unlinking case leaves them unlinked, and a
    // lookup of the pair by PPN would then no longer bring user 1.
    ASSERT_EQ(qcnf_get_pp_dev(&after.dev, 1), RV_OK);
    ASSERT_EQ(qcnf_get_pp_usr(&after.usr, 1), RV_OK);
    if (c.rv == RV_NO_CHANGE) {
      EXPECT_TRUE(notes.empty());
      // Compares the whole pair, stamps included, so a request without a change must not even
      // touch a time.
      EXPECT_EQ(memcmp(&after, &pp, sizeof pp), 0);
      continue;
    }
    Words words{};
    QcnfPp_t sent{};
    ASSERT_TRUE(pp_note(notes, &words, &sent));
    EXPECT_EQ(words, c.words);
    // The order of these four arrays must match the order of the letters in WordCase; swapping two
    // entries would check the wrong stamp.
    const int32_t* dev_before[] = {&pp.dev.ts, &pp.dev.ts_admin, &pp.dev.ts_subscr,
                                   &pp.dev.ts_roaming, &pp.dev.ts_relation};
    const int32_t* dev_after[] = {&after.dev.ts, &after.dev.ts_admin, &after.dev.ts_subscr,
                                  &after.dev.ts_roaming, &after.dev.ts_relation};
    const int32_t* usr_before[] = {&pp.usr.ts, &pp.usr.ts_admin, &pp.usr.ts_roaming};
    const int32_t* usr_after[] = {&after.usr.ts, &after.usr.ts_admin, &after.usr.ts_roaming};
    expect_stamps(c.dev_stamps, dev_before, dev_after, 5, static_cast<int32_t>(t0 + 100));
    expect_stamps(c.usr_stamps, usr_before, usr_after, 3, static_cast<int32_t>(t0 + 100));
    // The request and the announced record carry the stamps that were stored.
    EXPECT_EQ(sent.dev.ts, after.dev.ts);
    EXPECT_EQ(req.usr.ts, after.usr.ts);
    EXPECT_EQ(req.usr.ts_admin, after.usr.ts_admin);
    EXPECT_TRUE(qcnf_pp_indexes_consistent());
  }
}

TEST_F(PpSetTest, ChangesAreStoredEvenWhenEveryStampIsKept) {
  QcnfPp_t req = add_pair(1);
  snprintf(req.usr.name, sizeof req.usr.name, "Kept");
  snprintf(req.dev.ac, sizeof req.dev.ac, "99");
  // Moves the clock so that the set has a new time at hand which it must not use.
  g_fake_now += 50;
  ASSERT_EQ(set(req, 0, 0, QCNF_PP_TS_ALL_KEEP), RV_OK);
  QcnfPp_t s = stored(1);
  EXPECT_STREQ(s.usr.name, "Kept");
  EXPECT_STREQ(s.dev.ac, "99");
  EXPECT_EQ(s.usr.ts, req.usr.ts);
}

TEST_F(PpSetTest, ANewStampNeverEqualsTheOldOne) {
  QcnfPp_t req = add_pair(1);  // stamped with the clock as it is
  snprintf(req.usr.name, sizeof req.usr.name, "Same second");
  ASSERT_EQ(set(req), RV_OK);
  QcnfPp_t s = stored(1);
  // The clock stands still, so the plain time would equal the stored stamp and hide the change
  // from anyone comparing stamps. The set goes one further: stored at 1000 and changed at 1000,
  // the record gets 1001.
  EXPECT_EQ(s.usr.ts, static_cast<int32_t>(g_fake_now + 1));
  EXPECT_EQ(s.usr.ts_admin, static_cast<int32_t>(g_fake_now + 1));
}

// ---- result rules ----

struct ResultCase {
  const char* name;
  // Builds the request from pair 1 (PPN 1 / UID 1, linked) as stored.
  void (*make)(QcnfPp_t& r);
  // Handed to the set as its delete flags. Each refers to the part of the request with the same
  // name, which must be filled in to say what to delete.
  int del_dev, del_usr;
  CnfRetValue rv;
  uint32_t word_a, word_dev;  // of the QCNF_PP_PARAMS notification; none for 3 and 4
};

const ResultCase kResultCases[] = {
    {"new device and new user", [](QcnfPp_t& r) { r = pp_new_pair(5); }, 0, 0, RV_OK,
     QCNF_MOD_PP_USR_ADDED, QCNF_MOD_PP_DEV_ADDED},
    {"new unbound device alone", [](QcnfPp_t& r) { r = pp_new_device(5); }, 0, 0, RV_OK, 0,
     QCNF_MOD_PP_DEV_ADDED},
    {"new unbound user alone", [](QcnfPp_t& r) { r = pp_new_user(5); }, 0, 0, RV_OK,
     QCNF_MOD_PP_USR_ADDED, 0},
    {"unchanged pair", [](QcnfPp_t&) {}, 0, 0, RV_NO_CHANGE, 0, 0},
    {"user changed, device unchanged",
     [](QcnfPp_t& r) { snprintf(r.usr.name, sizeof r.usr.name, "x"); }, 0, 0, RV_OK,
     QCNF_MOD_PP_USR_NAME, 0},
    {"device changed, user unchanged", [](QcnfPp_t& r) { r.dev.hw_type = 3; }, 0, 0, RV_OK, 0,
     QCNF_MOD_PP_DEV_HW_TYPE | QCNF_MOD_PP_DEV_TIME_STAMP},
    {"linked pair deleted together", [](QcnfPp_t&) {}, 1, 1, RV_OK, QCNF_MOD_PP_USR_DELETED,
     QCNF_MOD_PP_DEV_DELETED},
    {"user deleted while its device is unlinked in the same request",
     [](QcnfPp_t& r) {
       // Releasing the device in the same request is what makes deleting its user acceptable. The
       // next case leaves the device part empty, so the device would stay bound to a missing user,
       // and the set refuses.
       r.dev.rel_type = PP_REL_UNBOUND;
       r.dev.uid = 0;
     },
     0, 1, RV_OK, QCNF_MOD_PP_USR_DELETED,
     QCNF_MOD_PP_DEV_REL_TYPE | QCNF_MOD_PP_DEV_UID | QCNF_MOD_PP_DEV_TIME_STAMP},
    {"linked user deleted alone", [](QcnfPp_t& r) { r.dev = QcnfPpDev_t{}; }, 0, 1,
     RV_PP_DEV_PPN_INVALID, 0, 0},
    {"empty request", [](QcnfPp_t& r) { r = QcnfPp_t{}; }, 0, 0, RV_NOT_FOUND, 0, 0},
    {"user to delete does not exist",
     [](QcnfPp_t& r) {
       // With an empty device part, the only thing asked for is the deletion of user 77, while the
       // store holds just user 1.
       r.dev = QcnfPpDev_t{};
       r.usr.uid = 77;
     },
     0, 1, RV_NOT_FOUND, 0, 0},
    {"delete flag without its part", [](QcnfPp_t& r) { r.dev = QcnfPpDev_t{}; }, 1, 0, RV_NOT_FOUND,
     0, 0},
};

TEST_F(PpSetTest, ResultRules) {
  for (const ResultCase& c : kResultCases) {
    SCOPED_TRACE(c.name);
    qcnf_pp_clear_all();
    QcnfPp_t req = add_pair(1);
    c.make(req);
    ASSERT_EQ(set(req, c.del_dev, c.del_usr), c.rv);
    auto notes = take_notes();
    Words words{};
    QcnfPp_t sent{};
    // A refused, unfound or unchanged request must stay silent in both notification groups, so the
    // word columns of these cases are not read.
    if (c.rv != RV_OK) {
      EXPECT_TRUE(notes.empty());
      continue;
    }
    ASSERT_TRUE(pp_note(notes, &words, &sent));
    // Word A is compared only in the bits the case names plus added and deleted. For the renamed
    // user the mask is NAME, ADDED and DELETED and the result must be NAME alone; with word_a 0 it
    // just proves that no user was added or deleted.
    EXPECT_EQ(words[0] & (c.word_a | QCNF_MOD_PP_USR_ADDED | QCNF_MOD_PP_USR_DELETED), c.word_a);
    // The device word is compared in full, so an unexpected device change fails the case.
    EXPECT_EQ(words[3], c.word_dev);
    // This holds because the set fills assigned ids, the link and new stamps into the request
    // before it announces the record.
    EXPECT_EQ(memcmp(&sent, &req, sizeof req), 0) << "the request as it was stored";
    EXPECT_TRUE(qcnf_pp_indexes_consistent());
  }
  // A null request is no change, even with both delete flags set.
  EXPECT_EQ(qcnf_set_pp(nullptr, 1, 1, 0, pp_origin()), RV_NO_CHANGE);
}

TEST_F(PpSetTest, NewPairIsLinkedFixedAndAnnounced) {
  QcnfPp_t req = pp_new_pair(5);
  ASSERT_EQ(set(req), RV_OK);
  // The 5 only shapes the IPEI and the number. The ids come from the store, which is empty here
  // and so assigns 1 and 1.
  EXPECT_EQ(req.dev.ppn, 1u);
  EXPECT_EQ(req.usr.uid, 1u);
  EXPECT_EQ(req.dev.rel_type, PP_REL_FIXED);
  EXPECT_EQ(req.usr.rel_type, PP_REL_FIXED);
  EXPECT_EQ(req.dev.uid, 1u);
  EXPECT_EQ(req.usr.ppn, 1);
  EXPECT_STREQ(req.dev.ipei, pp_ipei(5).c_str());
  EXPECT_EQ(req.dev.ts, static_cast<int32_t>(g_fake_now));
  EXPECT_EQ(qcnf_get_num_pp_linked(), 1);
  auto notes = take_notes();
  // One request gives two notifications in a fixed order: first the changed records, then the
  // moved one for those who follow only where a device is and whose it is.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].group, QCNF_PP_PARAMS);
  EXPECT_EQ(notes[0].words, (Words{QCNF_MOD_PP_USR_ADDED, 0, 0, QCNF_MOD_PP_DEV_ADDED, 0}));
  QcnfPp_t sent = note_record<QcnfPp_t>(notes[0]);
  EXPECT_EQ(sent.dev.uid, 1u);
  EXPECT_EQ(sent.usr.ppn, 1);
  EXPECT_EQ(notes[1].group, QCNF_PP_MOVED_PARAMS);
  EXPECT_EQ(notes[1].words[0], QCNF_PP_MOVED_ADDED);
  QcnfPpMoved_t moved = note_record<QcnfPpMoved_t>(notes[1]);
  EXPECT_EQ(moved.ppn, 1u);
  EXPECT_EQ(moved.uid, 1u);
  // 0 announces a device without a known site.
  EXPECT_EQ(moved.cvn_id, 0u);
  EXPECT_EQ(qcnf_is_changed(), 1);

  // The next pair takes the next identifiers; the lookups find both ways of the link.
  QcnfPp_t next = pp_new_pair(6);
  ASSERT_EQ(set(next), RV_OK);
  EXPECT_EQ(next.dev.ppn, 2u);
  EXPECT_EQ(next.usr.uid, 2u);
  QcnfPp_t by_number{};
  // The number leads to the user and the user's link to the device, so finding PPN 2 proves the
  // index and the link together.
  ASSERT_EQ(qcnf_get_pp_by_number(&by_number, pp_number(6).c_str()), RV_OK);
  EXPECT_EQ(by_number.dev.ppn, 2u);
}

// A bound pair of which one side is new names that side with id 0; after the set both
// sides name each other.
TEST_F(PpSetTest, PairWithOneNewSideIsLinkedBothWays) {
  QcnfPp_t user = pp_new_user(1);
  ASSERT_EQ(set(user), RV_OK);
  QcnfPp_t device = pp_new_device(2);
  ASSERT_EQ(set(device), RV_OK);
  take_notes();

  // A new device for the existing user.
  QcnfPp_t req = pp_new_device(3);
  // The existing user is sent along with the new device. The device can name the user at once, but
  // the user cannot name a device whose PPN is not assigned yet, so its ppn stays 0 until the set
  // fills it in.
  req.usr = user.usr;
  req.dev.rel_type = req.usr.rel_type = PP_REL_DYNAMIC;
  req.dev.uid = user.usr.uid;
  ASSERT_EQ(set(req), RV_OK);
  // Looked up from the user's side on purpose: this finds the device only if the set completed the
  // user's half of the link.
  QcnfPp_t s = stored(0, user.usr.uid);
  EXPECT_EQ(s.dev.ppn, req.dev.ppn);
  EXPECT_EQ(s.usr.ppn, static_cast<int32_t>(req.dev.ppn));
  EXPECT_EQ(s.dev.uid, user.usr.uid);

  // A new user for the existing device.
  QcnfPp_t req2{};
  // The mirrored case: the device exists and the new user names it, while dev.uid stays 0 because
  // the user's id is still to be assigned.
  req2.dev = device.dev;
  pp_fill_user(req2, 4);
  req2.dev.rel_type = req2.usr.rel_type = PP_REL_FIXED;
  req2.usr.ppn = static_cast<int32_t>(device.dev.ppn);
  ASSERT_EQ(set(req2), RV_OK);
  s = stored(device.dev.ppn);
  EXPECT_NE(s.usr.uid, 0u);
  EXPECT_EQ(s.dev.uid, s.usr.uid);
  EXPECT_EQ(s.usr.ppn, static_cast<int32_t>(device.dev.ppn));
  QcnfPp_t by_number{};
  EXPECT_EQ(qcnf_get_pp_by_number(&by_number, pp_number(4).c_str()), RV_OK);
  EXPECT_EQ(by_number.dev.ppn, device.dev.ppn);
  EXPECT_FALSE(qcnf_test::log_contains("inconsistent"));
  EXPECT_TRUE(qcnf_pp_indexes_consistent());
}

// A bound pair of which both sides are new: each side names the other by the id the
// request gives it, 0 for one still to be assigned. The set links them both ways or
// fails; it never leaves a side bound to an id the other side does not carry.
TEST_F(PpSetTest, NewBoundPairIsLinkedBothWaysWhateverIdsItGives) {
  const struct {
    const char* name;
    uint32_t ppn, uid;  // the request's ids, 0: assign
  } cases[] = {
      {"both assigned", 0, 0},
      {"device id given, user assigned", 7, 0},
      {"user id given, device assigned", 0, 9},
      {"both given", 11, 13},
  };
  // The store is not cleared between these cases, so each needs its own number and IPEI. The
  // counter gives 21 to 24, clear of the ids the cases ask for.
  uint32_t n = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QcnfPp_t req = pp_new_pair(++n);
    req.dev.ppn = c.ppn;
    req.usr.uid = static_cast<uint16_t>(c.uid);
    req.dev.rel_type = req.usr.rel_type = PP_REL_FIXED;
    // An id goes into the record itself and into its partner's reference. In the second case the
    // user names PPN 7 while the device names user 0, and the set must replace that 0 with the id
    // it assigns.
    req.dev.uid = static_cast<uint16_t>(c.uid);
    req.usr.ppn = static_cast<int32_t>(c.ppn);
    ASSERT_EQ(set(req), RV_OK);
    ASSERT_NE(req.dev.ppn, 0u);
    ASSERT_NE(req.usr.uid, 0u);
    QcnfPp_t s = stored(req.dev.ppn);
    EXPECT_EQ(s.dev.uid, req.usr.uid);
    EXPECT_EQ(s.usr.uid, req.usr.uid);
    EXPECT_EQ(s.usr.ppn, static_cast<int32_t>(req.dev.ppn));
    EXPECT_EQ(s.dev.rel_type, PP_REL_FIXED);
    EXPECT_EQ(s.usr.rel_type, PP_REL_FIXED);
    EXPECT_EQ(req.dev.uid, req.usr.uid) << "the request holds the link made";
    EXPECT_EQ(req.usr.ppn, static_cast<int32_t>(req.dev.ppn));
    QcnfPp_t by_number{};
    ASSERT_EQ(qcnf_get_pp_by_number(&by_number, pp_number(n).c_str()), RV_OK);
    EXPECT_EQ(by_number.dev.ppn, req.dev.ppn);
    auto notes = take_notes();
    ASSERT_EQ(notes.size(), 2u);
    // The moved notification must carry the assigned user id, not the 0 of the request.
    EXPECT_EQ(note_record<QcnfPpMoved_t>(notes[1]).uid, req.usr.uid);
  }
  // All four pairs are still stored, and each was counted once.
  EXPECT_EQ(qcnf_get_num_pp_linked(), 4);
  EXPECT_FALSE(qcnf_test::log_contains("does have relation to"));
  EXPECT_FALSE(qcnf_test::log_contains("inconsistent"));
  EXPECT_TRUE(qcnf_pp_indexes_consistent());
}

TEST_F(PpSetTest, NothingIsStoredWhenALaterPartFails) {
  add_pair(1);
  const uint64_t before = snapshot();
  const uint32_t last_ppn = qcnf_last_ppn, last_uid = qcnf_last_uid;
  QcnfPp_t req = pp_new_pair(2);
  // The device half of this pair is valid and only the user half fails. A set that stored the
  // device before checking the user would be caught here.
  snprintf(req.usr.name, sizeof req.usr.name, "a name far too long for it");
  EXPECT_EQ(set(req), RV_PP_USR_NAME_TOO_LONG);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(qcnf_pp_dev_count(), 1);
  // A failed request must not use up ids either, or each failure would leave a gap in the
  // numbering.
  EXPECT_EQ(qcnf_last_ppn, last_ppn);
  EXPECT_EQ(qcnf_last_uid, last_uid);
  EXPECT_TRUE(take_notes().empty());
  QcnfPp_t probe{};
  // Also the IPEI index must not know the device, since a leftover entry would block or misdirect
  // a later request with this IPEI.
  EXPECT_EQ(qcnf_get_pp_by_ipei(&probe, pp_ipei(2).c_str()), RV_NOT_FOUND);
}

TEST_F(PpSetTest, NewUserTakesTheDefaultCredentials) {
  QcnfPp_t req = pp_new_user(1);
  req.usr.pin[0] = req.usr.service_password[0] = req.usr.key_lock_pin[0] = '\0';
  // A new user without a key-lock PIN gets the default one, and these two settings are then
  // replaced as well: the lock is expected enabled with time 0, not disabled with 30.
  req.usr.key_lock_enable = 0;
  req.usr.key_lock_time = 30;
  ASSERT_EQ(set(req), RV_OK);
  QcnfPpUsr_t u{};
  ASSERT_EQ(qcnf_get_pp_usr(&u, req.usr.uid), RV_OK);
  const char* def = qcnf_pp_default_credential();
  EXPECT_STREQ(u.pin, def);
  EXPECT_STREQ(u.service_password, def);
  EXPECT_STREQ(u.key_lock_pin, def);
  EXPECT_EQ(u.key_lock_enable, 1);
  EXPECT_EQ(u.key_lock_time, 0);
  EXPECT_EQ(u.hold_ring_back, 3);
  EXPECT_NE(u.flags & PP_USR_AUTH_LOGOUT_MIGRATED, 0u);
  // A change does not fill an emptied PIN.
  u.pin[0] = '\0';
  // The user now exists, so the same empty PIN is an error instead of a request for the default.
  req.usr = u;
  EXPECT_EQ(set(req), RV_PP_USR_PIN_EMPTY);
}

// ---- the moved notification ----

struct MovedCase {
  const char* name;
  void (*make)(QcnfPp_t& r);
  int del_dev;
  uint32_t flag;  // 0: no moved notification
  uint16_t uid;   // announced linked user
  // An index into the sites array of the test, not a site id, because the ids are only known once
  // the sites have been added.
  int site;       // announced site: 1 PARI A, 2 PARI B, 0 none
};

// The same four bytes as the hex texts given to pp_add_site in the test. The store finds a
// device's site by comparing them with the start of its cvn_id or cvn_id_ack.
const uint8_t kPariA[4] = {0x0A, 0x0B, 0x0C, 0x0D};
const uint8_t kPariB[4] = {0x1A, 0x1B, 0x1C, 0x1D};

const MovedCase kMovedCases[] = {
    {"device added", [](QcnfPp_t& r) { r = pp_new_device(7); }, 0, QCNF_PP_MOVED_ADDED, 0, 0},
    {"device added at a site",
     [](QcnfPp_t& r) {
       r = pp_new_device(7);
       memcpy(r.dev.cvn_id_ack, kPariB, 4);
     },
     0, QCNF_PP_MOVED_ADDED, 0, 2},
    {"acknowledged by site B while idle", [](QcnfPp_t& r) { memcpy(r.dev.cvn_id_ack, kPariB, 4); },
     0, QCNF_PP_MOVED_SITE, 1, 2},
    {"roaming towards B: the site of cvn_id counts",
     [](QcnfPp_t& r) {
       // The acknowledged site is still A here. It is the roaming state that makes cvn_id count,
       // so B is announced before it has acknowledged the device.
       memcpy(r.dev.cvn_id, kPariB, 4);
       r.dev.roaming_state = CNF_PP_DEV_ROAMING_INIT;
     },
     0, QCNF_PP_MOVED_SITE, 1, 2},
    {"site bytes changed, same site", [](QcnfPp_t& r) { memcpy(r.dev.cvn_id, kPariA, 4); }, 0, 0, 0,
     0},
    {"acknowledged by an unknown PARI", [](QcnfPp_t& r) { r.dev.cvn_id_ack[0] = 0x77; }, 0,
     QCNF_PP_MOVED_SITE, 1, 0},
    {"unlinked",
     [](QcnfPp_t& r) {
       // Only the user changes, but the notification still names site A: it carries the device's
       // whole current state and the flag says which part is new.
       r.dev.rel_type = r.usr.rel_type = PP_REL_UNBOUND;
       r.dev.uid = 0;
       r.usr.ppn = 0;
     },
     0, QCNF_PP_MOVED_LINKED_USER, 0, 1},
    {"unlinked while moving to B",
     [](QcnfPp_t& r) {
       r.dev.rel_type = r.usr.rel_type = PP_REL_UNBOUND;
       r.dev.uid = 0;
       r.usr.ppn = 0;
       // Two changes in one request give one notification with both flags, user 0 and the new site
       // B.
       memcpy(r.dev.cvn_id_ack, kPariB, 4);
     },
     0, QCNF_PP_MOVED_SITE | QCNF_PP_MOVED_LINKED_USER, 0, 2},
    {"dynamic instead of fixed, same user",
     [](QcnfPp_t& r) { r.dev.rel_type = r.usr.rel_type = PP_REL_DYNAMIC; }, 0, 0, 0, 0},
    {"AC changed", [](QcnfPp_t& r) { snprintf(r.dev.ac, sizeof r.dev.ac, "55"); }, 0, 0, 0, 0},
    {"user changed only", [](QcnfPp_t& r) { snprintf(r.usr.name, sizeof r.usr.name, "n"); }, 0, 0,
     0, 0},
    {"device deleted", [](QcnfPp_t& r) { r = pp_new_device(7); }, 1, 0, 0, 0},
};

TEST_F(PpSetTest, MovedNotification) {
  const int site_a = pp_add_site("A", "0A0B0C0D");
  const int site_b = pp_add_site("B", "1A1B1C1D");
  // Entry 0 is the id announced when no site matches, as for a device without site bytes or with
  // an unknown PARI.
  const int sites[] = {0, site_a, site_b};
  for (const MovedCase& c : kMovedCases) {
    SCOPED_TRACE(c.name);
    qcnf_pp_clear_all();
    QcnfPp_t req = pp_new_pair(1);
    memcpy(req.dev.cvn_id_ack, kPariA, 4);  // pair 1 is idle at site A
    ASSERT_EQ(set(req), RV_OK);
    // Makes sure of the starting point: without pair 1 at site A, the cases that expect a move to
    // B, or none, would prove nothing.
    ASSERT_EQ(qcnf_get_last_dev_presence(1), site_a);
    // Pair 1 is linked, and its device could not simply go alone, so the deletion uses a second,
    // unlinked device. It gets PPN 2, which the request names below.
    if (c.del_dev) {  // an unlinked device to delete
      QcnfPp_t dev = pp_new_device(7);
      ASSERT_EQ(set(dev), RV_OK);
    }
    // Drops the notifications of the setup, which would otherwise be counted with those of the
    // case.
    take_notes();
    req = stored(1);
    c.make(req);
    if (c.del_dev) req.dev.ppn = 2;
    ASSERT_EQ(set(req, c.del_dev, 0), RV_OK);
    auto moved = moved_notes(take_notes());
    if (c.flag == 0) {
      EXPECT_TRUE(moved.empty());
      continue;
    }
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].signo, NH_MODIFIED);
    EXPECT_EQ(moved[0].origin, pp_origin());
    // The moved notification uses only the first word; the other four must stay 0.
    EXPECT_EQ(moved[0].words, (Words{c.flag, 0, 0, 0, 0}));
    QcnfPpMoved_t m = note_record<QcnfPpMoved_t>(moved[0]);
    // Read from the request after the set, so for an added device this is the PPN just assigned.
    EXPECT_EQ(m.ppn, req.dev.ppn);
    EXPECT_EQ(m.uid, c.uid);
    EXPECT_EQ(m.cvn_id, static_cast<uint32_t>(sites[c.site]));
  }
}

TEST_F(PpSetTest, RelinkingADeviceAnnouncesTheNewUser) {
  add_pair(1);
  QcnfPp_t six = pp_new_user(6);
  ASSERT_EQ(set(six), RV_OK);
  // Unlink user 1 from device 1, then link user 6 to it.
  QcnfPp_t req = stored(1);
  // The first of two requests. After it, device and user 1 are both free, and the second request
  // can join the device to another user.
  req.dev.rel_type = req.usr.rel_type = PP_REL_UNBOUND;
  req.dev.uid = 0;
  req.usr.ppn = 0;
  ASSERT_EQ(set(req), RV_OK);
  take_notes();
  req = stored(1);
  // The stored device has no user now, so the user part is filled with user 6 as stored. Both
  // sides then name each other before the set.
  req.usr = stored(0, six.usr.uid).usr;
  req.dev.rel_type = req.usr.rel_type = PP_REL_FIXED;
  req.dev.uid = six.usr.uid;
  req.usr.ppn = 1;
  ASSERT_EQ(set(req), RV_OK);
  auto moved = moved_notes(take_notes());
  ASSERT_EQ(moved.size(), 1u);
  // The device did not change its site, so the linked-user flag must stand alone.
  EXPECT_EQ(moved[0].words[0], QCNF_PP_MOVED_LINKED_USER);
  EXPECT_EQ(note_record<QcnfPpMoved_t>(moved[0]).uid, six.usr.uid);
}

// ---- indexes through many requests ----

TEST_F(PpSetTest, IndexesAndCountersFollowAMixedSequence) {
  // The fixed seed makes the sequence the same in each run, so the step number printed on a
  // failure leads back to the same request.
  std::mt19937 rng(7);
  int changed = 0;
  for (int step = 0; step < 3000; ++step) {
    // Few ids for many steps, so requests often meet existing records and both collisions and
    // reuse occur.
    uint32_t n = 1 + rng() % 60;
    QcnfPp_t pp{};
    CnfRetValue rv = RV_OK;
    switch (rng() % 6) {
      case 0:  // a new pair, device or user (some collide with stored numbers or IPEIs)
        // A third each: the first draw gives a device in one of three cases, the second splits the
        // rest evenly between user and pair.
        pp = rng() % 3 == 0 ? pp_new_device(n) : rng() % 2 ? pp_new_user(n) : pp_new_pair(n);
        rv = set(pp);
        break;
      case 1:  // a new number, additional id or IPEI
        // A step that finds nothing fitting is skipped without a request, here and in the other
        // kinds.
        if (qcnf_get_pp(&pp, 0, n) != RV_OK) continue;
        // The number is drawn from n to n + 59 and so is often one already in use. The set must
        // then refuse and leave the indexes as they were.
        snprintf(pp.usr.number, sizeof pp.usr.number, "%s", pp_number(n + rng() % 60).c_str());
        snprintf(pp.usr.add_id, sizeof pp.usr.add_id, "badge-%u",
                 static_cast<unsigned>(rng() % 80));
        if (pp.dev.ppn && rng() % 2)
          snprintf(pp.dev.ipei, sizeof pp.dev.ipei, "%s", pp_ipei(rng() % 90).c_str());
        // Without a linked device the device part is emptied, so that the request concerns the
        // user alone.
        if (!pp.dev.ppn) pp.dev = QcnfPpDev_t{};
        rv = set(pp);
        break;
      case 2:  // unlink
        if (qcnf_get_pp(&pp, n, 0) != RV_OK || pp.usr.uid == 0) continue;
        pp.dev.rel_type = pp.usr.rel_type = PP_REL_UNBOUND;
        pp.dev.uid = 0;
        pp.usr.ppn = 0;
        rv = set(pp);
        break;
      case 3: {  // link a free device and a free user
        QcnfPp_t u{};
        // Only a free device and a free user are joined; a bound one would first have to be
        // unlinked, as in kind 2.
        if (qcnf_get_pp(&pp, n, 0) != RV_OK || pp.dev.uid != 0) continue;
        if (qcnf_get_pp(&u, 0, 1 + rng() % 60) != RV_OK || u.usr.ppn != 0) continue;
        pp.usr = u.usr;
        pp.dev.rel_type = pp.usr.rel_type = PP_REL_DYNAMIC;
        pp.dev.uid = pp.usr.uid;
        pp.usr.ppn = static_cast<int32_t>(pp.dev.ppn);
        rv = set(pp);
        break;
      }
      case 4:  // delete a device with its user, or alone
        if (qcnf_get_pp(&pp, n, 0) != RV_OK) continue;
        // A linked user is deleted along with its device, since this request leaves the user's
        // link as it is. Without a user the flag must be 0, because a delete flag without its part
        // gives RV_NOT_FOUND.
        rv = set(pp, 1, pp.usr.uid != 0);
        break;
      default:  // delete a user without device
        if (qcnf_get_pp(&pp, 0, n) != RV_OK || pp.dev.ppn != 0) continue;
        pp.dev = QcnfPpDev_t{};
        rv = set(pp, 0, 1);
        break;
    }
    changed += rv == RV_OK;
    // Checked after refused requests too: a failed set must leave the indexes just as consistent
    // as a successful one.
    ASSERT_TRUE(qcnf_pp_indexes_consistent()) << "step " << step;
  }
  take_notes();
  // Guards the test itself: if nearly all requests were refused, consistent indexes would say
  // little.
  EXPECT_GT(changed, 300);
  // The counter kept up to date change by change must equal a fresh count over the table.
  const int linked = qcnf_get_num_pp_linked();
  recalc_num_pp_linked();
  EXPECT_EQ(qcnf_get_num_pp_linked(), linked);
  // Every stored link is mutual.
  std::vector<QcnfPp_t> page(200);
  int n = qcnf_get_pp_range(page.data(), 0, 0, static_cast<int>(page.size()));
  for (int i = 0; i < n; ++i) {
    // Skips users without a device and devices without a user, which have no link to compare.
    if (page[i].dev.ppn == 0 || page[i].dev.uid == 0) continue;
    EXPECT_EQ(page[i].usr.ppn, static_cast<int32_t>(page[i].dev.ppn));
  }
  EXPECT_FALSE(qcnf_test::log_contains("inconsistent"));
}

}  // namespace
