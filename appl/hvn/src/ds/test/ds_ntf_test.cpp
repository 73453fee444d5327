// Central changes of users and devices carried out to the sites: one table of changes, each
// with the sites' maps it starts from, the requests every site gets and what DS knows
// afterwards; the flag texts; a record deleted centrally while its site was away.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ds_map.h"
#include "ds_ntf.h"
#include "ds_pp.h"
#include "ds_test_env.h"
#include "qacl.h"
#include "qacl_signal.h"
#include "qcnf_pp.h"
#include "qcnf_pp_change.h"
#include "qcnf_pp_query.h"
#include "qcnf_pp_set.h"

using namespace dstest;

namespace {

// Feeds central changes to DS, either as hand-made signals or through the central store, and
// compares the requests posted to the sites with what DS has recorded afterwards. The user is
// always global 12 and the device global 40; the sites know them under local ids of their own, and
// the maps between the two decide who is asked or told. DS works on its own task, so a test lets
// it settle before looking at results and reads its store through that task. Logs are cleared just
// before the step whose lines are counted.
constexpr const char* kIpei = "00077 0000001 9";
constexpr const char* kOtherIpei = "00077 0000003 0";


// The central pair the cases start from: user 12 ("100") bound to device 40.
DsPp pair_record(bool permanent = false, int32_t rel = PP_REL_DYNAMIC) {
  DsPp r{};
  r.usr.uid = 12;
  strcpy(r.usr.number, "100");
  r.usr.flags = QCNF_PP_IN_USE | (permanent ? PP_USR_HVN_PERMANENT : 0u);
  r.usr.rel_type = rel;
  // A zero relation clears the links in both directions, so the record still carries user 12 and
  // device 40, but neither names the other.
  r.usr.ppn = rel ? 40 : 0;
  r.dev.ppn = 40;
  strcpy(r.dev.ipei, kIpei);
  r.dev.flags = QCNF_PP_IN_USE;
  r.dev.subscr_state = 3;
  r.dev.rel_type = rel;
  r.dev.uid = rel ? 12 : 0;
  return r;
}

// Sends one notification and waits until DS has dealt with it. `words` needs five entries, as both
// copies below read fixed sizes: the first three are the user's flag words, the last two the
// device's. {0x400, 0, 0, 0x2, 0} thus sets 0x400 for the user and 0x2 for the device.
void send_ntf(uint32_t signo, const DsPp& r, std::initializer_list<uint32_t> words) {
  auto* s = make<DsNtfPp_t>(signo);
  const std::vector<uint32_t> w(words);
  memcpy(s->usrFlags, w.data(), sizeof s->usrFlags);
  memcpy(s->devFlags, w.data() + 3, sizeof s->devFlags);
  s->uid = r.usr.uid;
  s->ppn = r.dev.ppn;
  s->pp = r;
  dossSendSignal(ds_queue, s);
  settles();
}

// The DS entries and key indexes of user 12 and device 40.
void enter(const DsPp& r) {
  // Can be called again for the same user to change its permanent mark, as some cases do after the
  // common set-up.
  dsPp_setUsrKey(r.usr.uid, r.usr.number, (r.usr.flags & PP_USR_HVN_PERMANENT) != 0);
  (void)dsPp_maintainIpeiKey(r.dev.ipei, r.dev.ppn);
}

// Site cvn holds user 12 as local uid and device 40 as local ppn (0: not held).
void hold(int32_t cvn, uint32_t uid, uint32_t ppn) {
  // A 0 writes no entry at all, so hold(9, 0, 2) makes site 9 know the device but not the user.
  if (uid) dsUtl_setMapUID(__FILE__, __LINE__, 12, cvn, uid);
  if (ppn) dsUtl_setMapPPN(__FILE__, __LINE__, 40, cvn, ppn);
}

// The last byte tells the sites apart. The last four bytes are what the records below carry as the
// device's location: 0x07 here matches `at7`. The object is entered in the index only after its
// PARI has been written.
void set_pari(int32_t cvn, uint8_t last) {
  dsCvnSyncObj* o = dsCvn_getSyncObj(cvn);
  const uint8_t pari[5] = {0x1F, 0x10, 0xA2, 0xB3, last};
  memcpy(o->pari, pari, sizeof pari);
  (void)dsUtl_insertCvnPari(__FILE__, __LINE__, o);
}

// What DS holds about user 12 and device 40 after a change; the two counts are the numbers of
// sites whose maps still contain them.
struct Known {
  bool user, device, permanentMark;
  int sitesOfUser, sitesOfDevice;
};
// Reads everything in one step on the DS task, which owns the store and the maps.
Known known() {
  Known k{};
  on_ds_task([&] {
    const dsGlobalUsrEntry* u = dsDB_usrEntry(12);
    // Both ways to the user must lead to the same entry. After a number change from 100 to 101
    // this is false although the entry remains, because the index no longer finds it under 100.
    k.user = u->uid == 12 && dsDB_store()->usersByNumber->find("100") == u;
    k.permanentMark = u->flags & DS_USR_PERMANENT;
    k.device = dsDB_devEntry(40)->ppn == 40 && dsDB_store()->devicesByIpei->find(kIpei);
    // Sites 1 to 10 take in each site that the tests here connect.
    for (int32_t cvn = 1; cvn <= 10; ++cvn) {
      k.sitesOfUser += dsUtl_findMapCvnGlobUID(cvn, 12).global == 12;
      k.sitesOfDevice += dsUtl_findMapCvnGlobPPN(cvn, 40).global == 40;
    }
  });
  return k;
}

// Clears the store before DS is set up and again after it is torn down, so that no test starts
// from another's records. Sites 3, 5, 7 and 9 are connected; site 4 is left out on purpose, so
// that it can be the one that was away.
class DsCentralChange : public DsStarted {
 protected:
  void SetUp() override {
    clear_store();
    DsStarted::SetUp();
    for (int32_t cvn : {3, 5, 7, 9}) connect_quiet(cvn);
  }
  void TearDown() override {
    DsStarted::TearDown();
    clear_store();
  }
};

TEST_F(DsCentralChange, EachKindOfChangeReachesTheSitesThatHoldTheRecord) {
  ScopedLevel level(SPY_FUNC);
  // One central change: `setup` builds the maps, `signo`, `record` and `words` form the
  // notification, and the rest is what must follow from it.
  struct Case {
    const char* name;
    std::function<void()> setup;  // on the DS task
    uint32_t signo;
    DsPp record;
    std::vector<uint32_t> words;  // user 0..2, device 0..1
    // Sorted, so the order of posting does not matter. Each text gives the site, the request and
    // the ids: in "3 SetPP U4/12-~ P8/40-~" site 3 has local user 4 for global 12 and local device
    // 8 for global 40, "-" marks a deletion and "~" an unbound part.
    std::vector<std::string> requests;
    Known after;
    const char* line;  // a line the case logs, or NULL
  };
  auto both_at_3_and_5 = [] {
    enter(pair_record());
    hold(3, 4, 8);
    hold(5, 6, 9);
  };
  DsPp unbound = pair_record(false, PP_REL_UNBOUND);
  DsPp unboundPermanent = pair_record(true, PP_REL_UNBOUND);
  DsPp noPpn = pair_record();
  // Keeps the IPEI and the user's link, but leaves DS no global PPN to look up, so the whole
  // notification must be without effect.
  noPpn.dev.ppn = 0;
  DsPp numberChanged = pair_record(true);
  // The set-up enters the user under 100, so DS sees the change by comparing its own entry with
  // this record.
  strcpy(numberChanged.usr.number, "101");
  DsPp roaming = pair_record();
  roaming.dev.roaming_state = 1;
  const uint8_t at3[4] = {0x10, 0xA2, 0xB3, 0x03}, at5[4] = {0x10, 0xA2, 0xB3, 0x05};
  // The device's location and its acknowledged location name different sites, 3 and 5. Both count
  // as places where it roams, so the user has to stay at both.
  memcpy(roaming.dev.cvn_id, at3, 4);
  memcpy(roaming.dev.cvn_id_ack, at5, 4);
  DsPp locatedAt7 = pair_record(false, PP_REL_UNBOUND);
  const uint8_t at7[4] = {0x10, 0xA2, 0xB3, 0x07};
  memcpy(locatedAt7.dev.cvn_id, at7, 4);
  const Case cases[] = {
      {"a user deleted: only where its map knows it",
       [&] {
         both_at_3_and_5();
         // Site 9 must get no request, as its map lacks user 12. It still counts as a site of the
         // device, hence 3 sites for the device and 0 for the user.
         hold(9, 0, 2);  // the device alone
       },
       DS_PP_DELETE,
       pair_record(),
       {0x2, 0, 0, 0, 0},
       {"3 SetPP U4/12-", "5 SetPP U6/12-"},
       {false, true, false, 0, 3},
       nullptr},
      {"user and device deleted", both_at_3_and_5, DS_PP_DELETE, pair_record(),
       {0x2, 0, 0, 0x2, 0}, {"3 SetPP U4/12- P8/40-", "5 SetPP U6/12- P9/40-"},
       {false, false, false, 0, 0}, nullptr},
      {"a deleted device without a PPN changes nothing", both_at_3_and_5, DS_PP_DELETE, noPpn,
       {0x2, 0, 0, 0x2, 0}, {}, {true, true, false, 2, 2},
       "QCNF_MOD_PP_DEV_DELETED received but dev.ppn invalid:  PPN[00000]"},
      {"device deleted from an unbound user", both_at_3_and_5, DS_PP_MODIFY, unbound,
       {0x400, 0, 0, 0x2, 0}, {"3 SetPP U4/12-~ P8/40-~", "5 SetPP U6/12-~ P9/40-~"},
       {false, false, false, 0, 0}, nullptr},
      {"device deleted from a permanent user: the user stays unbound",
       [&] {
         both_at_3_and_5();
         // Entered a second time to turn the existing entry into a permanent one. The user then
         // keeps its maps at both sites and is only unbound, while the device goes everywhere.
         enter(pair_record(true));
       },
       DS_PP_MODIFY, unboundPermanent, {0x400, 0, 0, 0x2, 0},
       {"3 SetPP U4/12~ P8/40-~", "5 SetPP U6/12~ P9/40-~"}, {true, false, true, 2, 0}, nullptr},
      {"device deleted while the user is still bound", both_at_3_and_5, DS_PP_MODIFY,
       pair_record(), {0x400, 0, 0, 0x2, 0}, {}, {true, false, false, 2, 0},
       "but usr relation should have changed to unbound / notification not handled!"},
      {"user deleted, its device located at site 7 stays there unbound",
       [&] {
         // Only site 7 gets a PARI that matches the record's location. Site 3 therefore loses the
         // device along with the user, whereas site 7 keeps its device 5, unbound.
         set_pari(7, 0x07);
         enter(pair_record());
         hold(3, 4, 8);
         hold(7, 2, 5);
       },
       DS_PP_MODIFY, locatedAt7, {0x2, 0, 0, 0x2000, 0},
       {"3 SetPP U4/12-~ P8/40-~", "7 SetPP U2/12-~ P5/40~"}, {false, true, false, 0, 1}, nullptr},
      {"an unbound device's attributes: GetPPDev, not where DS deleted it",
       [&] {
         enter(unbound);
         hold(3, 0, 8);
         // Site 9 holds the device too, but the entry made next notes that DS itself deleted it
         // there. The site is then not asked, though its map still counts, which gives 2 sites and
         // one request.
         hold(9, 0, 2);
         (void)dsDB_addSelfDeleted(DsSelfDeleted::devices, 9, 2);
       },
       DS_PP_MODIFY, unbound, {0, 0, 0, 0x8, 0}, {"3 GetPPDev 8"}, {true, true, false, 0, 2},
       nullptr},
      {"a bound user's name: GetPP where it is held", both_at_3_and_5, DS_PP_MODIFY, pair_record(),
       {0x10, 0, 0, 0, 0}, {"3 GetPP 4", "5 GetPP 6"}, {true, true, false, 2, 2}, nullptr},
      // The sites that lack the permanent user are given it as well.
      {"a permanent user's device: asked for by its old number at every connected site",
       [&] {
         // Only site 3 knows the user. Sites 5, 7 and 9 are given it with local UID 0, leaving the
         // choice of the id to the site, and unbound, as the central store holds it without a
         // device.
         enter(pair_record(true));
         hold(3, 4, 8);
       },
       DS_PP_MODIFY, numberChanged, {0x4, 0, 0, 0x8, 0},
       {"3 GetPP 4", "3 GetPPUserByNumber 100", "5 GetPPUserByNumber 100", "5 SetPP U0/12~",
        "7 GetPPUserByNumber 100", "7 SetPP U0/12~", "9 GetPPUserByNumber 100",
        "9 SetPP U0/12~"},
       {false, true, true, 1, 1}, "NUMBER changed from '100'  to  '101'"},
      {"a user no longer permanent stays where its device roams",
       [&] {
         // Sites 3 and 5 match the location and the acknowledged location in the record. Site 7
         // has the pair as well but matches neither, so it is the one where both parts are
         // deleted.
         set_pari(3, 0x03);
         set_pari(5, 0x05);
         enter(pair_record(true));
         hold(3, 4, 8);
         hold(5, 6, 9);
         hold(7, 2, 1);
       },
       DS_PP_MODIFY, roaming, {0, 0x1000000, 0, 0, 0},
       {"3 GetPP 4", "3 SetPP U4/12 P8/40", "5 GetPP 6", "5 SetPP U6/12 P9/40",
        "7 SetPP U2/12- P1/40-"},
       {true, true, false, 2, 2}, nullptr},
      {"a secondary id alone: nothing, no line", both_at_3_and_5, DS_PP_MODIFY, pair_record(),
       {0, 0x2000000, 0, 0, 0}, {}, {true, true, false, 2, 2}, nullptr},
      {"no words at all", both_at_3_and_5, DS_PP_MODIFY, pair_record(), {0, 0, 0, 0, 0}, {},
       {true, true, false, 2, 2}, "NTF pp modified without any MOD flags:  qcnf notification ignored!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a newly started DS, an empty request queue and an empty store, because maps,
    // key indexes and notes about deletions would otherwise carry over from the case before.
    stop_ds();
    inbox().drop(qacl_queue);
    clear_store();
    // The central user, which a permanent user's request reads.
    QcnfPp_t central{};
    central.usr = c.record.usr;
    // Only the user part is stored. It must not refer to a device that the store does not have, so
    // it is unbound here even when the notification carries it bound.
    central.usr.rel_type = PP_REL_UNBOUND;
    central.usr.ppn = 0;
    ASSERT_EQ(qcnf_set_pp(&central, 0, 0, 0, nullptr), RV_OK);
    // The maps and the expected texts are written for UID 12, so the case makes sense only if the
    // store kept that id.
    ASSERT_EQ(central.usr.uid, 12);
    start_ds();
    // The restart dropped the connections the fixture made.
    for (int32_t cvn : {3, 5, 7, 9}) connect_quiet(cvn);
    on_ds_task(c.setup);
    // After the set-up and before the change, so that the line counted below can come only from
    // the change itself.
    hvn_test_log::clear();
    send_ntf(c.signo, c.record, {c.words[0], c.words[1], c.words[2], c.words[3], c.words[4]});
    // Compares the complete list, so a request to a site that should be left alone fails the case
    // as much as a missing one.
    EXPECT_EQ(sorted_requests(), c.requests);
    const Known k = known();
    EXPECT_EQ(k.user, c.after.user);
    EXPECT_EQ(k.device, c.after.device);
    EXPECT_EQ(k.permanentMark, c.after.permanentMark);
    EXPECT_EQ(k.sitesOfUser, c.after.sitesOfUser);
    EXPECT_EQ(k.sitesOfDevice, c.after.sitesOfDevice);
    if (c.line) {
      EXPECT_EQ(count_log(c.line), 1);
    }
  }
}

// Site 4 answers a GetPP with its user `local` that names global user 12 and number "100";
// with `ppn`, bound to its device `ppn` that names global device 40 and kIpei.
void site_answers_user_12(uint16_t local, uint32_t ppn = 0) {
  uint32_t gen = 0;
  on_ds_task([&] { gen = dsCvn_getSyncObj(4)->generation; });
  // The reference ties the answer to a request: the site's current generation on top, the site
  // number from bit 16 and the local UID in the low 16 bits. Site 4 and local user 3 give 0x40003
  // before the generation is added.
  const uint32_t ref = gen << DS_REF_GEN_SHIFT | 4u << 16 | local;
  auto* a = reinterpret_cast<QaclGetPPResponse_t*>(Qacl::alloc_response(
      QACL_GETPP_REQ, 4, static_cast<int32_t>(ref), QaclErrCodeType_t::ENone));
  using U = QaclPPUserType_t;
  U& u = a->ppUserDev.user;
  u.uid = local;
  // The secondary UID carries the global id, which is how the site says that its local user is
  // global user 12.
  u.uidSec = 12;
  strcpy(u.num, "100");
  u.relType = QaclRelationType_t::Unbound;
  // A value alone is not enough, since these fields are optional: each one that is reported needs
  // its presence bit, and so do the user, the device and the pair that contain them.
  for (int b : {U::BIT_uid, U::BIT_uidSec, U::BIT_num, U::BIT_relType})
    Qacl::set_present(u.present, b);
  Qacl::set_present(a->ppUserDev.present, QaclPPUserDevType_t::BIT_user);
  if (ppn) {
    using D = QaclPPDevType_t;
    D& d = a->ppUserDev.pp;
    u.ppn = static_cast<int32_t>(ppn);
    // Replaces the unbound relation set above. Both parts must say the same and name each other by
    // the site's local ids, while the secondary PPN holds the global 40.
    u.relType = d.relType = QaclRelationType_t::Dynamic;
    d.ppn = ppn;
    d.ppnSec = 40;
    d.uid = local;
    strcpy(d.ipei, kIpei);
    Qacl::set_present(u.present, U::BIT_ppn);
    for (int b : {D::BIT_ppn, D::BIT_ppnSec, D::BIT_uid, D::BIT_relType, D::BIT_ipei})
      Qacl::set_present(d.present, b);
    Qacl::set_present(a->ppUserDev.present, QaclPPUserDevType_t::BIT_pp);
  }
  Qacl::set_present(a->present, QaclGetPPResponse_t::BIT_ppUserDev);
  dossSendSignal(ds_queue, a);
  settles();
}

// Gives 0 when the store has no user with this number, so a test can check for "nobody" and for a
// certain user in the same way.
uint32_t central_uid_of(const char* number) {
  QcnfPp_t pp{};
  return qcnf_get_pp_by_number(&pp, number) == RV_OK ? pp.usr.uid : 0;
}

// A user deleted centrally while site 4 was away: when the site reports it again it is
// deleted there, not created again; once the number belongs to another user, the site's
// record is that user's business and nobody is deleted centrally.
TEST_F(DsCentralChange, ARecordDeletedWhileItsSiteWasAwayIsDeletedThere) {
  ScopedLevel level(SPY_NORMAL);
  QcnfPp_t central{};
  central.usr = pair_record(false, PP_REL_UNBOUND).usr;
  ASSERT_EQ(qcnf_set_pp(&central, 0, 0, 0, nullptr), RV_OK);
  // Waits until DS has seen the creation before deleting, so that the two changes reach it one
  // after the other.
  ASSERT_TRUE(wait_log("NTF pp created received"));
  ASSERT_EQ(qcnf_set_pp(&central, 0, 1, 0, nullptr), RV_OK);  // site 4 is not connected
  ASSERT_TRUE(wait_log("NTF pp deleted received"));
  settles();
  // The deletion leaves one tombstone, which is what DS has to recognise the user by when the site
  // reports it later.
  on_ds_task([] { EXPECT_EQ(dsDB_tombstones(DsTombKind::users), 1u); });
  EXPECT_EQ(sorted_requests(), std::vector<std::string>{});

  connect_quiet(4);
  hvn_test_log::clear();
  site_answers_user_12(3);
  // The site is told to delete its local user 3, and the checks below make sure that the user was
  // not created centrally and that no map entry for it remains.
  EXPECT_EQ(sorted_requests(), std::vector<std::string>{"4 SetPP U3/12-~"});
  EXPECT_EQ(central_uid_of("100"), 0u);
  EXPECT_EQ(count_log("deleted in HVN, so deleted at the CVN too"), 1);
  on_ds_task([] { EXPECT_EQ(dsUtl_findMapCvnLocUID(4, 3).global, 0u); });

  // The number given to a new user, permanent, so that it stays at every site.
  QcnfPp_t next{};
  next.usr = central.usr;
  // Same number, new UID: from here on the number 100 leads to user 13, while the site still
  // reports its record as global 12.
  next.usr.uid = 13;
  next.usr.flags |= PP_USR_HVN_PERMANENT;
  ASSERT_EQ(qcnf_set_pp(&next, 0, 0, 0, nullptr), RV_OK);
  ASSERT_TRUE(wait_log("NTF pp created received"));
  settles();
  // The first report has already logged the deletion line once. Cleared here, the count of 0 below
  // concerns the second report only.
  hvn_test_log::clear();
  site_answers_user_12(8);  // another local user: the site's deletion of 3 is still noted
  // Which requests go out is left open; none may contain the deletion mark.
  for (const std::string& r : sorted_requests()) EXPECT_EQ(r.find('-'), std::string::npos) << r;
  EXPECT_EQ(count_log("qcnfUsrDev[0x01] CVNID[004] NUM['100']"), 1);
  EXPECT_EQ(central_uid_of("100"), 13u);
  EXPECT_EQ(count_log("deleted in HVN, so deleted at the CVN too"), 0);
}

// The store keeps a deleted user's subscribed device, unbound: when site 4, away during the
// deletion, reports the pair again, the user's tombstone decides before the device's record
// does, so the user is deleted there and the device stays unbound, not the user created again.
// The per-kind signals have no sender here: each only traces its id, and the record and
// every site stay as they were.
TEST_F(DsCentralChange, PerKindSignalsOnlyTraceTheirId) {
  ScopedLevel level(SPY_INFO);
  const DsPp r = pair_record();
  // One site holds the pair, so an unwanted request or a changed map would have somewhere to show.
  on_ds_task([&] {
    enter(r);
    hold(3, 4, 6);
  });
  const struct {
    uint32_t signo, id;
  } cases[] = {{DS_USR_CREATE, 12}, {DS_USR_DELETE, 12}, {DS_USR_MODIFY, 12},
               {DS_DEV_CREATE, 40}, {DS_DEV_DELETE, 40}, {DS_DEV_MODIFY, 40}};
  hvn_test_log::clear();
  for (const auto& c : cases) {
    auto* s = make<DsNtfRecord_t>(c.signo);
    s->id = c.id;
    // Every signal carries a non-zero flag word, so the absence of any reaction is not due to an
    // empty change.
    s->flags[0] = c.signo == DS_USR_CREATE || c.signo == DS_DEV_CREATE ? 1 : 2;
    s->pp = r;
    dossSendSignal(ds_queue, s);
  }
  settles();
  const std::vector<std::string> want = {"  dsPp_usrCreated() ......   globUID[00012]",
                                         "  dsPp_usrDeleted() ......   globUID[00012]",
                                         "  dsPp_usrModified() ......   globUID[00012]",
                                         "  dsPp_devCreated() ......   globPPN[00040]",
                                         "  dsPp_devDeleted() ......   globPPN[00040]",
                                         "  dsPp_devModified() ......   globPPN[00040]"};
  std::vector<std::string> got;
  // Cuts off whatever the log puts before the function's name, so that only the traced text is
  // compared. The signals are sent in table order and the lines are expected in the same order.
  for (const std::string& l : hvn_test_log::with("......   glob"))
    got.push_back(l.substr(l.find("  dsPp_")));
  EXPECT_EQ(got, want);
  // Six lines in all with this prefix: none of the signals led to a further traced dsPp_ step.
  EXPECT_EQ(hvn_test_log::with("dsPp_").size(), want.size());
  EXPECT_EQ(count_log("not handled yet"), 0);
  EXPECT_TRUE(pump_requests().empty());
  const Known k = known();
  EXPECT_TRUE(k.user);
  EXPECT_TRUE(k.device);
  EXPECT_EQ(k.sitesOfUser, 1);
  EXPECT_EQ(k.sitesOfDevice, 1);
}

// Here a bound pair is stored and only its user is deleted. The site then reports the pair as it
// was, still bound, and the two parts must be treated differently: the user goes, the device
// stays.
TEST_F(DsCentralChange, AUserDeletedWhileAwayIsDeletedThereThoughItsDeviceStays) {
  ScopedLevel level(SPY_NORMAL);
  QcnfPp_t central = pair_record();
  ASSERT_EQ(qcnf_set_pp(&central, 0, 0, 0, nullptr), RV_OK);
  ASSERT_TRUE(wait_log("NTF pp created received"));
  hvn_test_log::clear();
  central.dev.rel_type = PP_REL_UNBOUND;  // the device stays, unbound
  central.dev.uid = 0;
  ASSERT_EQ(qcnf_set_pp(&central, 0, 1, 0, nullptr), RV_OK);  // site 4 is not connected
  // As the device's record remains, DS is told of a modification and not of a deletion, but it
  // must leave a tombstone for the user all the same.
  ASSERT_TRUE(wait_log("NTF pp modified received"));
  settles();
  QcnfPp_t dev{};
  ASSERT_EQ(qcnf_get_pp_by_ipei(&dev, kIpei), RV_OK);
  ASSERT_EQ(dev.dev.rel_type, PP_REL_UNBOUND);
  on_ds_task([] { EXPECT_EQ(dsDB_tombstones(DsTombKind::users), 1u); });
  (void)sorted_requests();

  connect_quiet(4);
  hvn_test_log::clear();
  site_answers_user_12(3, 9);
  // The user part has the deletion mark, the device part only the unbound one.
  EXPECT_EQ(sorted_requests(), std::vector<std::string>{"4 SetPP U3/12-~ P9/40~"});
  EXPECT_EQ(central_uid_of("100"), 0u);
  EXPECT_EQ(count_log("deleted in HVN, so deleted at the CVN too"), 1);
  ASSERT_EQ(qcnf_get_pp_by_ipei(&dev, kIpei), RV_OK);
  // The site's outdated report must not bind the central device to a user again.
  EXPECT_EQ(dev.dev.uid, 0);
  on_ds_task([] {
    // The local user 3 is no longer mapped, while the report has made the site's device 9 known as
    // global 40.
    EXPECT_EQ(dsUtl_findMapCvnLocUID(4, 3).global, 0u);
    EXPECT_EQ(dsUtl_findMapCvnLocPPN(4, 9).global, 40u);
  });
}

// The formatters write into the caller's buffer and return the text, so each case passes its
// buffer through `fmt` and compares the returned string.
TEST(DsFlagTexts, NamesOfTheSetBitsWithTheLastCommaDropped) {
  struct Case {
    const char* name;
    std::function<char*(char*)> fmt;
    std::string text;
  };
  const Case cases[] = {
      {"added and deleted", [](char* b) { return dsPp_fmtUsrFlags(b, 0x3, 0, 0); },
       "-added-,-deleted-"},
      {"a bit without a name", [](char* b) { return dsPp_fmtDevFlags(b, 0, 0x10); }, "???"},
      {"three words", [](char* b) { return dsPp_fmtUsrFlags(b, 0x4, 0x1000, 0x100); },
       "NUMBER,ZCM_DATA_FILE_EXISTS,KEY_LOCK_TIME"},
      {"the file word", [](char* b) { return dsPp_fmtZcmFlags(b, 0x5); },
       "ZCM_FILE_DATA,ZCM_FILE_TS"},
      {"nothing", [](char* b) { return dsPp_fmtDevFlags(b, 0, 0); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char buf[600];
    // Filled with non-zero bytes so that the end of the text must come from the formatter. This
    // matters most when no flag is set: the result must be an empty string, not the old content.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(std::string(c.fmt(buf)), c.text);
  }
  // Every bit of every user word: cut before the room of 599 runs out.
  char buf[600];
  memset(buf, 'x', sizeof buf);
  const std::string all = dsPp_fmtUsrFlags(buf, ~0u, ~0u, ~0u);
  // The lower limit shows that the text really came near the end of the buffer, so that the upper
  // one tests the cut and not merely a short text.
  EXPECT_LE(all.size(), 597u);
  EXPECT_GT(all.size(), 500u);
  // Without a buffer nothing is formatted and the null pointer comes back.
  EXPECT_EQ(dsPp_fmtUsrFlags(nullptr, 1, 0, 0), nullptr);
}

}  // namespace
