// RH's outgoing requests: one table over the request kinds (what reaches the QACL queue or
// DS's queue, with which head), and the central writes with their time-stamp modes.
#include "rh_request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ds.h"
#include "qacl.h"
#include "qacl_msg_pp.h"
#include "qacl_msg_settings.h"
#include "qacl_names.h"
#include "qcnf_pp_query.h"
#include "qcnf_pp_set.h"
#include "rh_container.h"
#include "rh_test_env.h"
#include "rh_trans.h"

using namespace rhtest;
using Qacl::is_present;
using Dev = QaclPPDevType_t;
using Usr = QaclPPUserType_t;
using SetPP = QaclSetPPRequest_t;

namespace {

// A transaction that only sends: no states of its own.
class Sender : public rhClssTrans {
 public:
  // key() is static because it is called to build the base class, before any member of Sender
  // itself exists. The refused-write test later finds this identity in the log as 4711 and 02.
  Sender() : rhClssTrans(rhTransType::ATTACH, key(), rhRoamingData{}, kPari) {}

 private:
  static constexpr uint8_t kPari[4] = {0x0A, 0x0B, 0x0C, 0x02};
  // k{} zeroes the fields not set here, so the key holds just the global PPN 4711, the global UID
  // 33 and the IPEI text.
  static rhTransKeyData key() {
    rhTransKeyData k{};
    k.globPPN = 4711;
    k.globUID = 33;
    snprintf(k.ipei, sizeof k.ipei, "ipei-4711");
    return k;
  }
  // With no rows of its own, a Sender changes state only through the base class, as when a refused
  // write puts it into TIMEOUT.
  std::span<const StateRow> stateTable() const override { return {}; }
};

// The store and maps of every row: 4711 with dynamic user 33 (site 2 knows them as 11 and
// 21); 4712 without user; 4713 with fixed user 34 (secondary ids 7 and 8, no map); 4714
// with the external user 35.
void fixture() {
  // Records and maps are emptied first, so that an id left by an earlier test cannot answer a
  // lookup a row expects to fail.
  clear_pp();
  clear_maps();
  // The two relation stamps differ so that the unlink row can tell which side a stamp came from:
  // 1000 must arrive in the device part, 2000 in the user part. The roaming state row reads back
  // INIT and the site number 2 set here.
  put_pp(4711, 33, PP_REL_DYNAMIC, [](QcnfPp_t& pp) {
    pp.dev.ts_relation = 1000;
    pp.usr.ts_roaming = 2000;  // the user's relation stamp
    pp.dev.roaming_state = RH_ROAMING_INIT;
    pp.dev.cvn_id[3] = 2;
  });
  put_pp(4712, 0, 0);
  // The secondary ids 7 and 8 differ from the global 4713 and 34, so a row that falls back on them
  // for a site without a map can be told from one that sends the global ids.
  put_pp(4713, 34, PP_REL_FIXED, [](QcnfPp_t& pp) {
    pp.dev.ppn_sec = 7;
    pp.usr.uid_sec = 8;
  });
  // The external flag alone turns a user creation for this pair into a plain write at the site.
  put_pp(4714, 35, PP_REL_DYNAMIC, [](QcnfPp_t& pp) { pp.usr.flags |= PP_USR_EXTERNAL_USER_DATA; });
  // The arguments are global id, site and local id. Site 3 gets no map here, which the rows for an
  // unmapped site rely on.
  map_ppn(4711, 2, 11);
  map_uid(33, 2, 21);
}

// One expected signal. The queue also decides whether the head is compared: for DS's signals cvn
// and ref are not read, so their rows just hold 0 there.
struct Sent {
  XqId_t* queue;
  uint32_t signo;
  int32_t cvn;  // QACL requests only
  int32_t ref;  // QACL requests only
  std::function<void(const void*)> check;
};

// The cast checks nothing. The caller must have compared the signal number first, as the loop over
// the rows does before it calls check.
template <class T>
const T& as(const void* s) {
  return *static_cast<const T*>(s);
}

// One request kind: act makes the request on a fresh Sender, and sent lists the signals in the
// order they are compared, QACL's before DS's.
struct Row {
  const char* name;
  std::function<void(Sender&)> act;
  std::vector<Sent> sent;
  const char* line;  // a trace that must be written, or NULL
};

class RhRequest : public testing::Test {
 protected:
  // The queues and the log are emptied last, so that signals and traces from starting RH or
  // loading the fixture are not counted for the first row.
  void SetUp() override {
    start_rh();
    fixture();
    inbox().drop(qacl_queue);
    inbox().drop(ds_queue);
    hvn_test_log::clear();
  }
  void TearDown() override {
    clear_maps();
    clear_pp();
  }
};

// The fixture is loaded once for the whole table and not for each row. A new row that changes the
// store or the maps would therefore be felt by the rows after it.
TEST_F(RhRequest, EachRequestKindReachesItsQueueWithItsHead) {
  // The last byte is the site number: the deregistration row passes this PARI and expects the
  // request at site 2. The row's lambda holds the array by reference, so it must outlive the loop
  // below.
  const uint8_t site2[4] = {0x0A, 0x0B, 0x0C, 0x02};
  const Row kRows[] = {
      {"create device",
       [](Sender& t) { t.qaclRequestCreateDevice(4712, 2); },
       {{&qacl_queue, QACL_CREATEPPDEV_REQ, 2, 4712,
         [](const void* s) {
           // The site has yet to give the device a local PPN, so ppn goes out as 0 and the global
           // 4712 travels as the secondary id.
           const auto& r = as<QaclCreatePPDevRequest_t>(s);
           EXPECT_TRUE(is_present(r.present, QaclCreatePPDevRequest_t::BIT_pp));
           EXPECT_EQ(r.pp.ppn, 0u);
           EXPECT_EQ(r.pp.ppnSec, 4712u);
           EXPECT_EQ(r.pp.relType, QaclRelationType_t::Unbound);
         }}},
       nullptr},
      {"create user: the previous device of a dynamic user",
       [](Sender& t) { t.qaclRequestCreateUserOnCvn(4711, 33, 2); },
       {{&qacl_queue, QACL_CREATEPPUSER_REQ, 2, 4711,
         [](const void* s) {
           // The new user has no local UID yet, hence uid 0 with the global 33 as the secondary
           // id. ppnOld names the device the dynamic user was on.
           const auto& r = as<QaclCreatePPUserRequest_t>(s);
           EXPECT_EQ(r.user.uid, 0);
           EXPECT_EQ(r.user.uidSec, 33);
           EXPECT_EQ(r.user.ppnOld, 4711);
           EXPECT_EQ(r.user.relType, QaclRelationType_t::Unbound);
           EXPECT_STREQ(r.user.num, "100033");
           EXPECT_FALSE(is_present(r.user.present, Usr::BIT_authenticateLogout));
         }}},
       nullptr},
      {"create user: an external user is written, not created",
       [](Sender& t) { t.qaclRequestCreateUserOnCvn(4714, 35, 2); },
       {{&qacl_queue, QACL_SETPP_REQ, 2, 4714,
         [](const void* s) {
           // The signal number is already that of a write; the presence bits show that it carries
           // the user part alone.
           const auto& r = as<SetPP>(s);
           EXPECT_TRUE(is_present(r.present, SetPP::BIT_user));
           EXPECT_FALSE(is_present(r.present, SetPP::BIT_pp));
           EXPECT_EQ(r.user.uidSec, 35);
         }}},
       "QACL_CREATEPPUSER_REQ: is an external user"},
      {"create user: unknown user",
       [](Sender& t) { t.qaclRequestCreateUserOnCvn(4711, 99, 2); },
       {},
       "rhClssTrans::qaclRequestCreateUserOnCvn: user data not found, id = 99"},
      {"all data of a dynamic pair",
       [](Sender& t) { t.qaclRequestSetAllData(4711, 2); },
       {{&qacl_queue, QACL_SETPP_REQ, 2, 4711,
         [](const void* s) {
           // Neither deletion flag may be present in a full write. The links pp.uid and user.ppn
           // go out as 0 although site 2 has maps for both ids; the pair is recognised by the
           // global 4711 and 33 in the secondary fields.
           const auto& r = as<SetPP>(s);
           EXPECT_TRUE(is_present(r.present, SetPP::BIT_user));
           EXPECT_TRUE(is_present(r.present, SetPP::BIT_pp));
           EXPECT_FALSE(is_present(r.present, SetPP::BIT_deletedDev));
           EXPECT_FALSE(is_present(r.present, SetPP::BIT_deletedUser));
           EXPECT_EQ(r.pp.relType, QaclRelationType_t::Dynamic);
           EXPECT_EQ(r.pp.uid, 0);
           EXPECT_EQ(r.pp.ppnSec, 4711u);
           EXPECT_EQ(r.user.ppn, 0);
           EXPECT_EQ(r.user.uidSec, 33);
         }}},
       nullptr},
      {"all data of a fixed pair",
       [](Sender& t) { t.qaclRequestSetAllData(4713, 3); },
       {{&qacl_queue, QACL_SETPP_REQ, 3, 4713,
         [](const void* s) { EXPECT_EQ(as<SetPP>(s).pp.relType, QaclRelationType_t::Fixed); }}},
       nullptr},
      {"device removed: local PPN from DS",
       [](Sender& t) { t.qaclRequestRemoveDevFromCvn(4711, 0, 2); },
       {{&ds_queue, DS_RH_DELETE_DEV_REQUEST, 0, 0,
         [](const void* s) {
           // The request passes 0 as the local PPN, so it is looked up: 4711 at site 2 gives 11.
           // The next row passes 55 for site 3, which has no map, so 55 can come from the argument
           // alone.
           const auto& r = as<DsRhDeleteDevRequest_t>(s);
           EXPECT_EQ(r.cvnId, 2u);
           EXPECT_EQ(r.locPPN, 11u);
           EXPECT_EQ(r.globPPN, 4711u);
           EXPECT_STREQ(r.ipei, get_pp(4711).dev.ipei);
         }}},
       nullptr},
      {"device removed: local PPN given",
       [](Sender& t) { t.qaclRequestRemoveDevFromCvn(4711, 55, 3); },
       {{&ds_queue, DS_RH_DELETE_DEV_REQUEST, 0, 0,
         [](const void* s) { EXPECT_EQ(as<DsRhDeleteDevRequest_t>(s).locPPN, 55u); }}},
       nullptr},
      {"device removed: unknown device",
       [](Sender& t) { t.qaclRequestRemoveDevFromCvn(4799, 0, 2); },
       {},
       "rhClssTrans::qaclRequestRemoveDevFromCvn failed"},
      {"user removed",
       [](Sender& t) { t.qaclRequestRemoveUserFromCvn(4711, 33, 2); },
       {{&ds_queue, DS_RH_DELETE_USR_REQUEST, 0, 0,
         [](const void* s) {
           // The call takes no local UID; 21 comes from the map of user 33 at site 2.
           const auto& r = as<DsRhDeleteUsrRequest_t>(s);
           EXPECT_EQ(r.cvnId, 2u);
           EXPECT_EQ(r.locUID, 21);
           EXPECT_EQ(r.globUID, 33);
           EXPECT_STREQ(r.number, "100033");
         }}},
       nullptr},
      {"fixed user removed: the secondary ids without a map",
       [](Sender& t) { t.qaclRequestRemoveUserFixedFromCvn(4713, 0, 0, 3); },
       {{&ds_queue, DS_RH_DELETE_USR_FIXED_REQUEST, 0, 0,
         [](const void* s) {
           // Both local ids are passed as 0 and site 3 has no map for this pair, so the secondary
           // ids 7 and 8 of the central record are used.
           const auto& r = as<DsRhDeleteUsrFixedRequest_t>(s);
           EXPECT_EQ(r.cvnId, 3u);
           EXPECT_EQ(r.locPPN, 7u);
           EXPECT_EQ(r.locUID, 8);
           EXPECT_EQ(r.globPPN, 4713u);
           EXPECT_EQ(r.globUID, 34);
         }}},
       nullptr},
      {"dynamic pair removed: user, then device",
       [](Sender& t) { t.qaclRequestRemoveDynPpFromCvn(4711, 0, 0, 2); },
       {{&ds_queue, DS_RH_DELETE_USR_REQUEST, 0, 0,
         [](const void* s) { EXPECT_EQ(as<DsRhDeleteUsrRequest_t>(s).locUID, 21); }},
        {&ds_queue, DS_RH_DELETE_DEV_REQUEST, 0, 0,
         [](const void* s) { EXPECT_EQ(as<DsRhDeleteDevRequest_t>(s).locPPN, 11u); }}},
       nullptr},
      {"unlink: each side its own relation stamp",
       [](Sender& t) { t.qaclRequestUnLinkUser(4711, 33, 2); },
       {{&qacl_queue, QACL_SETPP_REQ, 2, 4711,
         [](const void* s) {
           // Presence bits are checked besides the values, because a field left out and a field
           // sent as zero look the same in the struct.
           const auto& r = as<SetPP>(s);
           EXPECT_EQ(r.pp.timeStampRelation, 1000);
           EXPECT_EQ(r.user.timeStampRelation, 2000);
           EXPECT_EQ(r.pp.ppn, 11u);
           EXPECT_EQ(r.user.uid, 21);
           EXPECT_EQ(r.pp.relType, QaclRelationType_t::Unbound);
           EXPECT_EQ(r.user.relType, QaclRelationType_t::Unbound);
           EXPECT_TRUE(is_present(r.pp.present, Dev::BIT_uid));
           EXPECT_FALSE(is_present(r.pp.present, Dev::BIT_ipei));
         }}},
       nullptr},
      {"roaming state: reference 0, the site's local PPN",
       [](Sender& t) { EXPECT_TRUE(t.qaclRequestSetRoamingState(4711, 0, 2)); },
       {{&qacl_queue, QACL_SETPP_REQ, 2, 0,
         [](const void* s) {
           // The roaming state and the site in cvnId come from the central record, the local PPN
           // from the map. The same call for site 3, where 4711 has no local PPN, returns false
           // and sends nothing.
           const auto& r = as<SetPP>(s);
           EXPECT_FALSE(is_present(r.present, SetPP::BIT_user));
           EXPECT_EQ(r.pp.ppn, 11u);
           EXPECT_EQ(r.pp.ppnSec, 4711u);
           EXPECT_EQ(r.pp.roaming, QaclRoamingStateType_t::RoamingInit);
           EXPECT_EQ(r.pp.cvnId[3], 2);
           EXPECT_FALSE(is_present(r.pp.present, Dev::BIT_ipei));
         }}},
       nullptr},
      {"roaming state: the site holds no local PPN",
       [](Sender& t) { EXPECT_FALSE(t.qaclRequestSetRoamingState(4711, 0, 3)); },
       {},
       nullptr},
      {"SIP deregistration at the site of the PARI",
       [&](Sender& t) { t.qaclRequestPpSipDeregister(4711, 33, site2); },
       {{&qacl_queue, QACL_PPSIPDEREGISTER_REQ, 2, 4711,
         [](const void* s) {
           // Local ids go into uid and ppn, global ids into the secondary fields: 33 becomes 21
           // and 4711 becomes 11 at site 2.
           const auto& r = as<QaclPPSIPDeregisterRequest_t>(s);
           EXPECT_EQ(r.uid, 21);
           EXPECT_EQ(r.ppn, 11);
           EXPECT_EQ(r.uidSec, 33);
           EXPECT_EQ(r.ppnSec, 4711);
         }}},
       nullptr},
      {"global user id",
       [](Sender& t) { t.qaclRequestSetGlobalUserId(4713, get_pp(4713).usr, 3); },
       {{&qacl_queue, QACL_SETPP_REQ, 3, 4713,
         [](const void* s) {
           const auto& r = as<SetPP>(s);
           EXPECT_EQ(r.user.uid, 8);  // no map at site 3: the secondary UID
           EXPECT_EQ(r.user.uidSec, 34);
           EXPECT_FALSE(is_present(r.present, SetPP::BIT_pp));
         }}},
       nullptr},
      {"subscription refused",
       [](Sender& t) { t.qaclRequestSubscribeReject("00077 0000001 7", 1); },
       {{&qacl_queue, QACL_DECTSUBSCRIBEREJECT_REQ, 1, 0,
         [](const void* s) {
           // A refused handset is named by its IPEI only, so the head carries reference 0 instead
           // of a PPN.
           EXPECT_STREQ(as<QaclDECTSubscribeRejectRequest_t>(s).ipei, "00077 0000001 7");
         }}},
       nullptr},
      {"locate refused",
       [](Sender& t) { t.qaclRequestLocateReject("00077 0000001 7", 1); },
       {{&qacl_queue, QACL_DECTLOCATEREJECT_REQ, 1, 0,
         [](const void* s) {
           EXPECT_STREQ(as<QaclDECTLocateRejectRequest_t>(s).ipei, "00077 0000001 7");
         }}},
       nullptr},
      {"DS reads a device again",
       [](Sender&) { rh_util_dsReadDevRequest(4711); },
       {{&ds_queue, DS_RH_READ_DEV_REQUEST, 0, 0,
         [](const void* s) { EXPECT_EQ(as<DsRhReadDevRequest_t>(s).globPPN, 4711u); }}},
       nullptr},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // The log is cleared for each row, so that the count of exactly one below belongs to this
    // row's request.
    hvn_test_log::clear();
    // The Sender is created, used and destroyed inside the call, so no transaction is carried from
    // one row to the next.
    on_rh([&] {
      Sender t;
      row.act(t);
    });
    // The two queues are drained one after the other and joined, so order is checked within a
    // queue but not between them. The dynamic pair row depends on this: the user's deletion must
    // precede the device's on DS's queue.
    std::vector<Sig> got = drain(qacl_queue);
    std::vector<Sig> ds = drain(ds_queue);
    for (Sig& s : ds) got.push_back(std::move(s));
    // This must stop the test on a mismatch, because the loop below uses the same index for both
    // lists.
    ASSERT_EQ(got.size(), row.sent.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const Sent& want = row.sent[i];
      // Also fatal, since the casts that follow are valid only for the expected signal type.
      ASSERT_EQ(dossSignalNo(got[i].get()), want.signo) << i;
      // DS's signals do not begin with a QACL request header, so the head is read for QACL's queue
      // alone.
      if (*want.queue == qacl_queue) {
        const auto& h = *static_cast<const QaclRequestHeader_t*>(got[i].get());
        EXPECT_EQ(h.cvn_id, want.cvn);
        EXPECT_EQ(h.app_ref, want.ref);
        EXPECT_EQ(h.reply_queue, rh_queue);
        EXPECT_STREQ(h.sender_name, "RH");
      }
      want.check(got[i].get());
    }
    if (row.line) {
      EXPECT_EQ(count_log(row.line), 1) << row.line;
    }
  }
}

// The central writes: each with its time-stamp mode, normalised first, and a refused write
// ending the transaction.
TEST_F(RhRequest, CentralWritesKeepOrTakeTheirStamps) {
  // A copy taken before the writes; the last check uses it to show that the stamp 1234 was not
  // there already.
  const QcnfPp_t before = get_pp(4711);
  rhTimeStamps ts{};
  // Only the device's roaming stamp is filled in; the others stay 0.
  ts.w[rhTimeStamps::devRoaming] = 1234;
  rhRoamingData r{{0x0A, 0x0B, 0x0C, 3}, {0x0A, 0x0B, 0x0C, 3}, RH_ROAMING_ACK};
  on_rh([&] {
    Sender t;
    // Taken as given.
    EXPECT_TRUE(t.cnfRequestDevStateUpdate(4711, r, false, ts));
    // With the flag false the stamp passed in is stored unchanged. The flag is true in the second
    // update, where the same 1234 is passed and must not be kept.
    EXPECT_EQ(get_pp(4711).dev.ts_roaming, 1234);
    EXPECT_EQ(get_pp(4711).dev.roaming_state, RH_ROAMING_ACK);
    EXPECT_EQ(get_pp(4711).dev.cvn_id_ack[3], 3);
    // The roaming stamp set anew when the roaming data change.
    r.state = RH_ROAMING_COMPLETE;
    EXPECT_TRUE(t.cnfRequestDevStateUpdate(4711, r, true, ts));
    EXPECT_NE(get_pp(4711).dev.ts_roaming, 1234);
    EXPECT_EQ(get_pp(4711).dev.roaming_state, RH_ROAMING_COMPLETE);
    // Local ids keep every stamp; a site's local PPN the store cannot keep becomes 0.
    const int32_t stamp = get_pp(4711).dev.ts;
    // 20000 is the PPN that cannot be kept, yet the call still succeeds and the local UID 23 is
    // stored with it.
    EXPECT_TRUE(t.cnfRequestSetCvnLocalId(4711, 20000, 23, rhTimeStamps_none()));
    EXPECT_EQ(get_pp(4711).dev.ppn_sec, 0u);
    EXPECT_EQ(get_pp(4711).usr.uid_sec, 23);
    EXPECT_EQ(get_pp(4711).dev.ts, stamp);
    // A local UID of 0 leaves the stored one alone: the PPN changes from 0 to 12 while the UID
    // stays 23.
    EXPECT_TRUE(t.cnfRequestSetCvnLocalId(4711, 12, 0, rhTimeStamps_none()));
    EXPECT_EQ(get_pp(4711).dev.ppn_sec, 12u);
    EXPECT_EQ(get_pp(4711).usr.uid_sec, 23);
    // Accepted writes leave the transaction's state as it was, unlike the refused write in the
    // next test.
    EXPECT_EQ(t.state(), rhTransState::IDLE);
    // The subscription state is reset only from 1.
    EXPECT_TRUE(t.cnfRequestDevResetSubscrState(4712));
    // The call reports success although nothing is reset: the state is 3, not 1.
    EXPECT_EQ(get_pp(4712).dev.subscr_state, 3);
    // Both relation stamps given: both taken; one: the store stamps both itself.
    QcnfPp_t lone{};
    // A user without a device is needed, because 33, 34 and 35 are already linked to theirs and
    // 4712 has none.
    lone.usr.uid = 36;
    lone.usr.flags = QCNF_PP_IN_USE;
    snprintf(lone.usr.number, sizeof lone.usr.number, "100036");
    ASSERT_EQ(qcnf_set_pp(&lone, 0, 0, 0, nullptr), RV_OK);
    rhTimeStamps rel{};
    rel.w[rhTimeStamps::devRelation] = 500;
    rel.w[rhTimeStamps::usrRelation] = 600;
    EXPECT_TRUE(t.cnfRequestLinkUser(4712, 36, 0, rel));
    EXPECT_EQ(get_pp(4712).dev.ts_relation, 500);
    // The user's relation stamp is stored in ts_roaming of the user part, so 600 is looked for
    // there.
    EXPECT_EQ(get_pp(4712).usr.ts_roaming, 600);
    EXPECT_EQ(get_pp(4712).dev.uid, 36);
    // Unlinking first lets the second link start from a device without a user, like the first one
    // did.
    EXPECT_TRUE(t.cnfRequestUnLinkUser(4712, 36, rhTimeStamps_none()));
    EXPECT_EQ(get_pp(4712).dev.uid, 0);
    // With the user's stamp back at 0 just one of the two is given, so the 500 still in rel must
    // not be taken.
    rel.w[rhTimeStamps::usrRelation] = 0;
    EXPECT_TRUE(t.cnfRequestLinkUser(4712, 36, 9, rel));
    EXPECT_NE(get_pp(4712).dev.ts_relation, 500);
    EXPECT_EQ(get_pp(4712).usr.uid_sec, 9);
  });
  EXPECT_NE(before.dev.ts_roaming, 1234);
}

TEST_F(RhRequest, ARefusedWriteEndsTheTransactionInTimeout) {
  // The container takes ownership of the transaction, so this pointer is good only until RH
  // removes it. It is not used after settle().
  rhClssTrans* t = nullptr;
  on_rh([&] {
    // This Sender goes into the container, unlike those on the stack above, so that its removal
    // can be seen through findTrans.
    t = rhTransContainer.addTrans(std::make_unique<Sender>());
    ASSERT_NE(t, nullptr);
    // The IPEI of another device: the store refuses.
    EXPECT_FALSE(t->cnfRequestPpAddIpeiAddId(4711, get_pp(4712).dev.ipei, nullptr));
    EXPECT_EQ(t->state(), rhTransState::TIMEOUT);
  });
  EXPECT_EQ(count_log("cnfRequestPpAddIpeiAddId: central write refused"), 1);
  EXPECT_EQ(count_log("[4711][02|00] TIMEOUT!!"), 1);
  // The transaction is still there in TIMEOUT right after the refusal; RH has to work off what it
  // posted before the container lets it go.
  settle();
  on_rh([] { EXPECT_EQ(rhTransContainer.findTrans(4711, 0), rhTransType::NONE); });
  // The refused IPEI must not have reached the store: the two devices still differ.
  EXPECT_STRNE(get_pp(4711).dev.ipei, get_pp(4712).dev.ipei);
}

}  // namespace
