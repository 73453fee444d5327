// Record conversion between site and central forms, the attribute sync table and the
// normalisation of site texts before a central write.
#include "ds_attr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ds_test_env.h"
#include "hvn_test_support.h"

using namespace dstest;

namespace {

using B = QaclPPDevType_t;
using UB = QaclPPUserType_t;

// The switches that say which attributes are synchronised are shared by the whole process. They
// are put back to their defaults before and after each test, so a kind one test switches on or off
// does not change the conversions in the next. These tests call the conversions directly, without
// a running DS.
class DsAttr : public testing::Test {
 protected:
  void SetUp() override {
    dsSyncAttr_reset();
    hvn_test_log::clear();
  }
  void TearDown() override { dsSyncAttr_reset(); }
};

// One attribute row case: what the site sends (presence set by the case), what the
// central record must hold, and what the site record built back from it must hold.
struct DevCase {
  // Shown by SCOPED_TRACE, so a failure inside one of the functions names its row.
  const char* what;
  std::function<void(QaclPPDevType_t&)> site;
  std::function<void(const QcnfPpDev_t&)> central;
  // Checks the record built from the central one, not from the first site record. It can differ
  // from what the site sent, as with values that are folded into a default.
  std::function<void(const QaclPPDevType_t&)> back;
};

template <class T>
void present(T& rec, int bit) {
  Qacl::set_present(rec.present, bit);
}

TEST_F(DsAttr, DeviceRowsConvertBothWaysWithTheirEnumerationsAndFlags) {
  using R = QaclRoamingStateType_t;
  // Each row goes from site to central and back. The way back does not always return the value
  // that came in: roaming None and the unknown value 9 both become 0 centrally, and 0 is
  // RoamingIdle for the site.
  const DevCase cases[] = {
      {"Fixed is 22 centrally and Fixed again",
       [](B& d) { d.relType = QaclRelationType_t::Fixed, present(d, B::BIT_relType); },
       [](const QcnfPpDev_t& c) { EXPECT_EQ(c.rel_type, 22); },
       [](const B& d) { EXPECT_EQ(d.relType, QaclRelationType_t::Fixed); }},
      {"Dynamic is 20",
       [](B& d) { d.relType = QaclRelationType_t::Dynamic, present(d, B::BIT_relType); },
       [](const QcnfPpDev_t& c) { EXPECT_EQ(c.rel_type, 20); },
       [](const B& d) { EXPECT_EQ(d.relType, QaclRelationType_t::Dynamic); }},
      {"roaming None is idle centrally, RoamingIdle back",
       [](B& d) { d.roaming = R::None, present(d, B::BIT_roaming); },
       [](const QcnfPpDev_t& c) { EXPECT_EQ(c.roaming_state, 0); },
       [](const B& d) { EXPECT_EQ(d.roaming, R::RoamingIdle); }},
      {"RoamingInit is 1", [](B& d) { d.roaming = R::RoamingInit, present(d, B::BIT_roaming); },
       [](const QcnfPpDev_t& c) { EXPECT_EQ(c.roaming_state, 1); },
       [](const B& d) { EXPECT_EQ(d.roaming, R::RoamingInit); }},
      {"RoamingAck is 2", [](B& d) { d.roaming = R::RoamingAck, present(d, B::BIT_roaming); },
       [](const QcnfPpDev_t& c) { EXPECT_EQ(c.roaming_state, 2); },
       [](const B& d) { EXPECT_EQ(d.roaming, R::RoamingAck); }},
      {"RoamingComplete is 3",
       [](B& d) { d.roaming = R::RoamingComplete, present(d, B::BIT_roaming); },
       [](const QcnfPpDev_t& c) { EXPECT_EQ(c.roaming_state, 3); },
       [](const B& d) { EXPECT_EQ(d.roaming, R::RoamingComplete); }},
      {"a roaming value out of range is idle",
       [](B& d) { d.roaming = static_cast<R>(9), present(d, B::BIT_roaming); },
       [](const QcnfPpDev_t& c) { EXPECT_EQ(c.roaming_state, 0); },
       [](const B& d) { EXPECT_EQ(d.roaming, R::RoamingIdle); }},
      {"subscription Yes passes",
       [](B& d) { d.s = QaclPPSubscribedType_t::Yes, present(d, B::BIT_s); },
       [](const QcnfPpDev_t& c) { EXPECT_EQ(c.subscr_state, 3); },
       [](const B& d) { EXPECT_EQ(d.s, QaclPPSubscribedType_t::Yes); }},
      {"a subscription value out of range is 0",
       [](B& d) { d.s = static_cast<QaclPPSubscribedType_t>(2), present(d, B::BIT_s); },
       [](const QcnfPpDev_t& c) { EXPECT_EQ(c.subscr_state, 0); },
       [](const B& d) { EXPECT_EQ(d.s, QaclPPSubscribedType_t::No); }},
      {"boolean attributes are their bits",
       [](B& d) {
         // All three are marked present but just two are 1. The flags are compared as a whole, so
         // an additional bit would fail the row.
         d.encrypt = 1, d.capMessagingForInternalUse = 1, d.autoCreate = 0;
         present(d, B::BIT_encrypt), present(d, B::BIT_capMessagingForInternalUse);
         present(d, B::BIT_autoCreate);
       },
       [](const QcnfPpDev_t& c) { EXPECT_EQ(c.flags, PP_ENCRYPTION | PP_CAP_MESSAGING_HQA); },
       [](const B& d) {
         EXPECT_EQ(d.encrypt, 1);
         EXPECT_EQ(d.capMessagingForInternalUse, 1);
         EXPECT_EQ(d.autoCreate, 0);
         // A boolean that is 0 still goes back marked as present, so the site is told that it is
         // off and does not keep an old value.
         EXPECT_TRUE(Qacl::is_present(d.present, B::BIT_autoCreate));
       }},
      {"the profile mark is never converted",
       [](B& d) { d.ppDefaultProfileLoaded = 1, present(d, B::BIT_ppDefaultProfileLoaded); },
       [](const QcnfPpDev_t& c) { EXPECT_EQ(c.flags, 0u); },
       [](const B& d) {
         // Left out in both directions: no central flag comes from it, and the site does not get
         // the attribute back.
         EXPECT_FALSE(Qacl::is_present(d.present, B::BIT_ppDefaultProfileLoaded));
       }},
      {"a PPN in range marks the record in use",
       [](B& d) { d.ppn = 50000, present(d, B::BIT_ppn); },
       [](const QcnfPpDev_t& c) {
         // The in-use mark is not sent by the site; the conversion adds it because a valid ppn is
         // present. 50000 is still in range, while the answer tests refuse 50001.
         EXPECT_EQ(c.flags, QCNF_PP_IN_USE);
         EXPECT_EQ(c.ppn, 50000u);
       },
       [](const B& d) { EXPECT_EQ(d.ppn, 50000u); }},
      {"an absent attribute leaves the central field cleared",
       [](B& d) { d.ppn = 17, d.hwType = static_cast<QaclHwType_t>(3); },
       [](const QcnfPpDev_t& c) {
         EXPECT_EQ(c.ppn, 0u);
         EXPECT_EQ(c.hw_type, 0);
       },
       [](const B& d) { EXPECT_TRUE(Qacl::is_present(d.present, B::BIT_hwType)); }},
      {"bytes and texts",
       [](B& d) {
         // The location data is compared as six raw bytes, the IPEI as text.
         memcpy(d.locationData, "\1\2\3\4\5\6", 6), strcpy(d.ipei, "00077 0000001 7");
         present(d, B::BIT_locationData), present(d, B::BIT_ipei);
       },
       [](const QcnfPpDev_t& c) {
         EXPECT_EQ(memcmp(c.location_data, "\1\2\3\4\5\6", 6), 0);
         EXPECT_STREQ(c.ipei, "00077 0000001 7");
       },
       [](const B& d) { EXPECT_STREQ(d.ipei, "00077 0000001 7"); }},
  };
  for (const DevCase& c : cases) {
    SCOPED_TRACE(c.what);
    B site{};
    c.site(site);
    // Starts zeroed, so a field the conversion does not write reads as 0 in the checks.
    QcnfPpDev_t central{};
    initQacl2Qcnf_Dev(&central, &site);
    c.central(central);
    B back{};
    // Takes the central record alone as its source, so whatever was lost in the first step cannot
    // reappear here.
    initQcnf2Qacl_Dev(&back, &central);
    c.back(back);
  }
}

TEST_F(DsAttr, CentralValuesOutOfRangeReachTheSiteAsTheOtherRow) {
  QcnfPpDev_t dev{};
  // 21 lies between the two known values, 20 for Dynamic and 22 for Fixed, and must not be taken
  // for a neighbour. It gives Unbound, as 5 gives idle and 2 gives not subscribed.
  dev.rel_type = 21;
  dev.roaming_state = 5;
  dev.subscr_state = 2;
  B site{};
  initQcnf2Qacl_Dev(&site, &dev);
  EXPECT_EQ(site.relType, QaclRelationType_t::Unbound);
  EXPECT_EQ(site.roaming, QaclRoamingStateType_t::RoamingIdle);
  EXPECT_EQ(site.s, QaclPPSubscribedType_t::No);

  QcnfPpCoa_t pp{};
  // Unknown numbers fall back to Off for forwarding, auto answer and monitoring, but to Global for
  // the conference server, where 1 is none of the known values.
  pp.usr.cf_mode = 7;
  pp.usr.icom_auto_answer = 9;
  pp.usr.conf_server_mode = 1;
  pp.usr.monitoring_mode = 3;
  UB u{};
  initQcnf2Qacl_Usr(&u, &pp);
  EXPECT_EQ(u.forwardState, QaclForwardStateType_t::Off);
  EXPECT_EQ(u.autoAnswer, QaclOffOnGlobalType_t::Off);
  EXPECT_EQ(u.conferenceServerType, QaclConferenceServerType_t::Global);
  EXPECT_EQ(u.monitoringMode, QaclMonitoringModeType_t::Off);
}

struct UsrCase {
  const char* what;
  std::function<void(UB&)> site;
  // Takes the larger central form, because the configuration text lies beside the user in coa_data
  // and not in usr.
  std::function<void(const QcnfPpCoa_t&)> central;
  std::function<void(const UB&)> back;
};

TEST_F(DsAttr, UserRowsConvertBothWays) {
  using F = QaclForwardStateType_t;
  using O = QaclOffOnGlobalType_t;
  using CS = QaclConferenceServerType_t;
  // The central numbers are not those of a plain count: forwarding uses 1 for off, 2, 3 and 5,
  // on/off settings use 0 for Global, 1 and 2, and the conference server 0, 50 and 62. An unknown
  // site value becomes 1, off, for forwarding and on/off settings.
  const UsrCase cases[] = {
      {"forward Busy is 3",
       [](UB& u) { u.forwardState = F::Busy, present(u, UB::BIT_forwardState); },
       [](const QcnfPpCoa_t& c) { EXPECT_EQ(c.usr.cf_mode, 3); },
       [](const UB& u) { EXPECT_EQ(u.forwardState, F::Busy); }},
      {"forward All is 2", [](UB& u) { u.forwardState = F::All, present(u, UB::BIT_forwardState); },
       [](const QcnfPpCoa_t& c) { EXPECT_EQ(c.usr.cf_mode, 2); },
       [](const UB& u) { EXPECT_EQ(u.forwardState, F::All); }},
      {"forward BusyNoAnswer is 5",
       [](UB& u) { u.forwardState = F::BusyNoAnswer, present(u, UB::BIT_forwardState); },
       [](const QcnfPpCoa_t& c) { EXPECT_EQ(c.usr.cf_mode, 5); },
       [](const UB& u) { EXPECT_EQ(u.forwardState, F::BusyNoAnswer); }},
      {"a forward value out of range is off (1)",
       [](UB& u) { u.forwardState = static_cast<F>(9), present(u, UB::BIT_forwardState); },
       [](const QcnfPpCoa_t& c) { EXPECT_EQ(c.usr.cf_mode, 1); },
       [](const UB& u) { EXPECT_EQ(u.forwardState, F::Off); }},
      {"Global is 0", [](UB& u) { u.warningTone = O::Global, present(u, UB::BIT_warningTone); },
       [](const QcnfPpCoa_t& c) { EXPECT_EQ(c.usr.icom_warning_tone, 0); },
       [](const UB& u) { EXPECT_EQ(u.warningTone, O::Global); }},
      {"On is 2", [](UB& u) { u.useSIPUserName = O::On, present(u, UB::BIT_useSIPUserName); },
       [](const QcnfPpCoa_t& c) { EXPECT_EQ(c.usr.use_sip_user_name, 2); },
       [](const UB& u) { EXPECT_EQ(u.useSIPUserName, O::On); }},
      {"an off/on value out of range is off (1)",
       [](UB& u) { u.allowBargeIn = static_cast<O>(5), present(u, UB::BIT_allowBargeIn); },
       [](const QcnfPpCoa_t& c) { EXPECT_EQ(c.usr.icom_barge_in, 1); },
       [](const UB& u) { EXPECT_EQ(u.allowBargeIn, O::Off); }},
      {"ExternalBlindTransfer is 50",
       [](UB& u) {
         u.conferenceServerType = CS::ExternalBlindTransfer;
         present(u, UB::BIT_conferenceServerType);
       },
       [](const QcnfPpCoa_t& c) { EXPECT_EQ(c.usr.conf_server_mode, 50); },
       [](const UB& u) { EXPECT_EQ(u.conferenceServerType, CS::ExternalBlindTransfer); }},
      {"conference server None is 62",
       [](UB& u) { u.conferenceServerType = CS::None, present(u, UB::BIT_conferenceServerType); },
       [](const QcnfPpCoa_t& c) { EXPECT_EQ(c.usr.conf_server_mode, 62); },
       [](const UB& u) { EXPECT_EQ(u.conferenceServerType, CS::None); }},
      {"conference server Global is 0",
       [](UB& u) { u.conferenceServerType = CS::Global, present(u, UB::BIT_conferenceServerType); },
       [](const QcnfPpCoa_t& c) { EXPECT_EQ(c.usr.conf_server_mode, 0); },
       [](const UB& u) { EXPECT_EQ(u.conferenceServerType, CS::Global); }},
      {"monitoring Active is 49",
       [](UB& u) {
         u.monitoringMode = QaclMonitoringModeType_t::Active, present(u, UB::BIT_monitoringMode);
       },
       [](const QcnfPpCoa_t& c) { EXPECT_EQ(c.usr.monitoring_mode, 49); },
       [](const UB& u) { EXPECT_EQ(u.monitoringMode, QaclMonitoringModeType_t::Active); }},
      {"the service states are off by default",
       [](UB& u) { u.CUS = QaclServiceStateType_t::Escalated, present(u, UB::BIT_CUS); },
       [](const QcnfPpCoa_t& c) { EXPECT_EQ(c.usr.monitor_state[0], 0); },
       [](const UB& u) { EXPECT_FALSE(Qacl::is_present(u.present, UB::BIT_CUS)); }},
      {"the configuration text is off by default",
       [](UB& u) { strcpy(u.ppData, "key=1"), present(u, UB::BIT_ppData); },
       [](const QcnfPpCoa_t& c) {
         // With its kind off, neither the text nor the flag that says a text exists may be set; a
         // flag without a text would announce data that is not there.
         EXPECT_EQ(c.usr.flags & PP_USR_ZCM_DATA_FILE_EXISTS, 0u);
         EXPECT_STREQ(c.coa_data, "");
       },
       [](const UB& u) { EXPECT_FALSE(Qacl::is_present(u.present, UB::BIT_ppData)); }},
      {"permanent and locatable are bits",
       [](UB& u) {
         u.permanent = 1, u.locatable = 1, present(u, UB::BIT_permanent);
         present(u, UB::BIT_locatable);
       },
       [](const QcnfPpCoa_t& c) {
         EXPECT_EQ(c.usr.flags, PP_USR_HVN_PERMANENT | PP_USR_LOCATABLE);
       },
       [](const UB& u) {
         EXPECT_EQ(u.permanent, 1);
         EXPECT_EQ(u.vip, 0);
       }},
      {"relation and identifiers",
       [](UB& u) {
         // All four identifiers are taken as they are, and the valid uid sets the in-use mark. The
         // secondary id 40000 passes here because the limit of 10000 is applied later, by
         // dsUtl_normalisePp.
         u.uid = 7, u.uidSec = 40000, u.ppn = 9, u.relType = QaclRelationType_t::Dynamic;
         present(u, UB::BIT_uid), present(u, UB::BIT_uidSec), present(u, UB::BIT_ppn);
         present(u, UB::BIT_relType);
       },
       [](const QcnfPpCoa_t& c) {
         EXPECT_EQ(c.usr.uid, 7);
         EXPECT_EQ(c.usr.uid_sec, 40000);
         EXPECT_EQ(c.usr.ppn, 9);
         EXPECT_EQ(c.usr.rel_type, 20);
         EXPECT_EQ(c.usr.flags, QCNF_PP_IN_USE);
       },
       [](const UB& u) {
         EXPECT_EQ(u.uidSec, 40000);
         EXPECT_EQ(u.relType, QaclRelationType_t::Dynamic);
       }},
  };
  for (const UsrCase& c : cases) {
    SCOPED_TRACE(c.what);
    UB site{};
    c.site(site);
    QcnfPpCoa_t central{};
    initQacl2Qcnf_Usr(&central, &site);
    c.central(central);
    UB back{};
    // As for devices, the way back starts from the central record alone.
    initQcnf2Qacl_Usr(&back, &central);
    c.back(back);
  }
}

TEST_F(DsAttr, SwitchedOnKindsCarryServiceStatesAndTheConfigurationText) {
  // Kind 78 covers CUS, kept in monitor_state[0], and 87 covers SWS in monitor_state[10]. Both are
  // off by default, as is the configuration text.
  ASSERT_TRUE(dsSyncAttr_enable(78));
  ASSERT_TRUE(dsSyncAttr_enable(87));
  ASSERT_TRUE(dsSyncAttr_enable(USR_ppData));
  UB site{};
  site.CUS = QaclServiceStateType_t::Escalated;
  site.SWS = static_cast<QaclServiceStateType_t>(7);  // out of range: Unknown
  strcpy(site.ppData, "key=1");
  present(site, UB::BIT_CUS), present(site, UB::BIT_SWS), present(site, UB::BIT_ppData);
  QcnfPpCoa_t c{};
  initQacl2Qcnf_Usr(&c, &site);
  // Escalated is stored as 4. The value 7 for SWS is no known state and is stored as 0.
  EXPECT_EQ(c.usr.monitor_state[0], 4);
  EXPECT_EQ(c.usr.monitor_state[10], 0);
  EXPECT_STREQ(c.coa_data, "key=1");
  // Taking over the text also sets the flag for it. No uid was sent, so the in-use mark must be
  // missing from this exact comparison.
  EXPECT_EQ(c.usr.flags, PP_USR_ZCM_DATA_FILE_EXISTS);
  // With the ppn's kind off, a ppn that is present and valid is not converted. The in-use mark
  // depends on it and stays clear too.
  ASSERT_TRUE(dsSyncAttr_disable(DEV_ppn));
  B dev{};
  dev.ppn = 5;
  present(dev, B::BIT_ppn);
  QcnfPpDev_t d{};
  initQacl2Qcnf_Dev(&d, &dev);
  EXPECT_EQ(d.ppn, 0u);
  EXPECT_EQ(d.flags & QCNF_PP_IN_USE, 0u);
}

TEST_F(DsAttr, TheKeyTravelsEncipheredWithTheIpeiAndComesBackWhole) {
  QcnfPpDev_t dev{};
  strcpy(dev.ipei, "00077 0000001 7");
  // Sixteen different bytes, A0 to AF, so a part of the plain key would be recognisable in the
  // text sent to the site.
  for (int i = 0; i < 16; ++i) dev.uak[i] = static_cast<uint8_t>(0xA0 + i);
  // 3 is the subscribed state. The device has to be subscribed for the key to be taken back below.
  dev.subscr_state = 3;
  B site{};
  initQcnf2Qacl_Dev(&site, &dev);
  ASSERT_TRUE(Qacl::is_present(site.present, B::BIT_uak));
  // Two upper-case hex digits for each of the 16 bytes.
  EXPECT_EQ(strlen(site.uak), 32u);
  EXPECT_EQ(std::string(site.uak).find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(std::string(site.uak).find("A0A1A2"), std::string::npos);  // not the plain key
  QcnfPpDev_t back{};
  initQacl2Qcnf_Dev(&back, &site);
  // The IPEI went along in the same record, so the receiving side has what it needs to get the key
  // back.
  EXPECT_EQ(memcmp(back.uak, dev.uak, 16), 0);

  // Another IPEI as the key gives another key.
  B other = site;
  // The text of the key is unchanged and just the IPEI differs, so the other result shows that the
  // IPEI goes into the cipher.
  strcpy(other.ipei, "00077 0000002 5");
  initQacl2Qcnf_Dev(&back, &other);
  EXPECT_NE(memcmp(back.uak, dev.uak, 16), 0);

  // Not subscribed: no key is taken; an empty central key is not sent.
  B unsub = site;
  unsub.s = QaclPPSubscribedType_t::No;
  // `back` is used again without being cleared, so the conversion must empty the key field itself
  // when it takes no key.
  initQacl2Qcnf_Dev(&back, &unsub);
  EXPECT_EQ(back.uak[0], 0);
  QcnfPpDev_t empty = dev;
  memset(empty.uak, 0, 16);
  // `site` still has the key's presence bit from the first conversion, so this conversion has to
  // clear the bit and not merely leave it unset.
  initQcnf2Qacl_Dev(&site, &empty);
  EXPECT_FALSE(Qacl::is_present(site.present, B::BIT_uak));

  // A key that is no hex text is refused with a line that does not show it.
  B bad{};
  strcpy(bad.ipei, "00077 0000001 7");
  strcpy(bad.uak, "ZZ-not-a-key");
  bad.s = QaclPPSubscribedType_t::Yes;
  // IPEI and subscription are present and valid, so the text of the key is the one reason left for
  // refusing it.
  present(bad, B::BIT_ipei), present(bad, B::BIT_uak), present(bad, B::BIT_s);
  initQacl2Qcnf_Dev(&back, &bad);
  EXPECT_EQ(back.uak[0], 0);
  EXPECT_EQ(count_log("UAK is no 32-digit hex text"), 1);
  // Key material must not get into the log, not even when it is malformed.
  EXPECT_EQ(count_log("ZZ-not-a-key"), 0);
}

TEST_F(DsAttr, RoomsConvertAndCompareWithoutTheirIds) {
  QaclConferenceRoomType_t site{};
  site.id = 4;
  strcpy(site.name, "Board");
  strcpy(site.conferenceId, "7001");
  site.timeStamp = 100;
  present(site, QaclConferenceRoomType_t::BIT_id),
      present(site, QaclConferenceRoomType_t::BIT_name);
  present(site, QaclConferenceRoomType_t::BIT_conferenceId);
  present(site, QaclConferenceRoomType_t::BIT_timeStamp);
  QcnfConfRoom_t c{};
  // The site number is given as an argument, since the site's room record does not say where it
  // comes from; it ends up in cvnid.
  initQacl2Qcnf_ConfRoom(&c, &site, 12);
  EXPECT_EQ(c.id, 4);
  // A missing idSec becomes -1 and not 0, so "none given" stays apart from a real id.
  EXPECT_EQ(c.idsec, static_cast<uint32_t>(-1));  // no idSec from the site
  EXPECT_EQ(c.cvnid, 12u);
  EXPECT_STREQ(c.name, "Board");
  EXPECT_STREQ(c.number, "7001");

  QcnfConfRoom_t other = c;
  // Both ids are changed and the rooms must still compare as equal: the comparison asks whether
  // the contents differ, and ids do not belong to that.
  other.idsec = 3;
  other.id = 9;
  EXPECT_EQ(cmp_ConfRoom(&c, &other), 0);
  // A comparison looks just at kinds that are switched on. The same port difference gives 0 here
  // and 1 once kind 109 is enabled.
  other.portc = 5000;  // the calculated port is off by default
  EXPECT_EQ(cmp_ConfRoom(&c, &other), 0);
  ASSERT_TRUE(dsSyncAttr_enable(109));
  EXPECT_EQ(cmp_ConfRoom(&c, &other), 1);
  // Copied afresh, which takes back the changed ids and the port; 109 is still on and would report
  // a difference otherwise.
  other = c;
  // A shortened text, so a comparison that stopped at the end of the shorter name would miss it.
  strcpy(other.name, "Boar");
  EXPECT_EQ(cmp_ConfRoom(&c, &other), 1);
  // 104 is the room's name. Switched off, it no longer counts as a difference, and below it is not
  // sent to the site either.
  ASSERT_TRUE(dsSyncAttr_disable(104));
  EXPECT_EQ(cmp_ConfRoom(&c, &other), 0);

  QaclConferenceRoomType_t back{};
  initQcnf2Qacl_ConfRoom(&back, &c);
  EXPECT_STREQ(back.conferenceId, "7001");
  EXPECT_FALSE(Qacl::is_present(back.present, QaclConferenceRoomType_t::BIT_name));
}

TEST_F(DsAttr, SiteTextsAreMadeFitForTheStore) {
  struct Case {
    const char* what;
    const char* name;
    const char* number;
    const char* wantName;
    const char* wantNumber;
  };
  // 20 euro signs of three bytes each, 60 bytes. They are within the 20 characters allowed but do
  // not fit the field's size in bytes.
  const std::string euro20 = [] {
    std::string s;
    for (int i = 0; i < 20; ++i) s += "\xE2\x82\xAC";
    return s;
  }();
  // 39 bytes are 13 whole characters. A fourteenth would need 42, so the text must end before it
  // and not within it.
  const std::string euro13 = euro20.substr(0, 39);
  // Control characters become blanks and a trailing blank is dropped. The number with \x7F is
  // written as two literals, because a 2 directly behind it would be read as part of the hex
  // escape.
  const Case cases[] = {
      {"a trailing blank goes", "Anna ", "100", "Anna", "100"},
      {"a TAB becomes a blank", "An\tna",
       "1\x7F"
       "2",
       "An na", "1 2"},
      {"a number of 32 characters keeps 31", "N", "12345678901234567890123456789012", "N",
       "1234567890123456789012345678901"},
      {"21 characters keep 20", "abcdefghijklmnopqrstu", "1", "abcdefghijklmnopqrst", "1"},
      {"a character the field cannot hold whole is left out", euro20.c_str(), "1", euro13.c_str(),
       "1"},
      {"two-byte characters count once", "\xC3\xA4\xC3\xB6\xC3\xBC", "1",
       "\xC3\xA4\xC3\xB6\xC3\xBC", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UB site{};
    // The site's fields are wider than the store's.
    strcpy(site.name, c.name);
    strcpy(site.num, c.number);
    present(site, UB::BIT_name), present(site, UB::BIT_num);
    QcnfPpCoa_t pp{};
    initQacl2Qcnf_Usr(&pp, &site);
    // Works on the central record after the conversion, so the order of these two calls matters.
    dsUtl_normalisePp(&pp);
    EXPECT_STREQ(pp.usr.name, c.wantName);
    EXPECT_STREQ(pp.usr.number, c.wantNumber);
  }
}

TEST_F(DsAttr, ASecondaryIdAboveTenThousandIsWrittenAsZero) {
  QcnfPp_t pp{};
  // One step above the limit and one exactly on it. 10001 is replaced by 0 and logged, 10000 is
  // kept without a line.
  pp.usr.uid_sec = 10001;
  pp.dev.ppn_sec = 10000;
  dsUtl_normalisePp(&pp);
  EXPECT_EQ(pp.usr.uid_sec, 0);
  EXPECT_EQ(pp.dev.ppn_sec, 10000u);
  EXPECT_EQ(count_log("secondary UID 10001 above 10000 is not written centrally"), 1);
  EXPECT_EQ(count_log("secondary PPN"), 0);
}

TEST_F(DsAttr, TheTableStartsWithItsKindsOffAndTakesOnlyKindsOneTo109) {
  std::vector<int> off;
  // Kind 0 stands for no attribute, so the real kinds begin at 1.
  for (int k = 1; k < DS_SYNC_ATTR_COUNT; ++k)
    if (!dsSyncAttr_isEnabled(k)) off.push_back(k);
  // These are the kinds that have to be switched on before anything is transferred for them. A new
  // table row that is off by default, or a shifted row, shows up in this list.
  EXPECT_EQ(off, (std::vector<int>{27, 78, 79, 80, 81, 82, 83, 84, 85, 86, 87, 91, 92, 93, 109}));
  EXPECT_FALSE(dsSyncAttr_isEnabled(0));
  // Kind 0 can be named but not switched on; the check after it makes sure the refused call
  // changed nothing.
  EXPECT_FALSE(dsSyncAttr_enable(0));
  EXPECT_FALSE(dsSyncAttr_isEnabled(0));
  EXPECT_FALSE(dsSyncAttr_enable(110));
  EXPECT_FALSE(dsSyncAttr_disable(-1));
  // Kinds are positions in the table. Checking two names near and at its end catches a row that
  // was added or removed before them.
  EXPECT_STREQ(dsSyncAttrTable[96].name, "USR_KeyLockEnable");
  EXPECT_STREQ(dsSyncAttrTable[109].name, "CR_calculatedSipPort");
  EXPECT_EQ(dsSyncAttr_kindOf("USR_ppData"), 93);
}

// Adds a running DS, which the console commands need. The commands change the same switches as the
// direct calls, so the base class's reset covers them too.
class DsAttrConsole : public DsAttr {
 protected:
  void SetUp() override {
    // The switches are reset before DS starts, so it begins with the defaults.
    DsAttr::SetUp();
    start_ds();
  }
  void TearDown() override {
    // DS is stopped first, so the table is not reset while DS is still running.
    stop_ds();
    DsAttr::TearDown();
  }
};

TEST_F(DsAttrConsole, DosyncAndNosyncChangeOneKindAndTheDumpShowsIt) {
  std::vector<std::string> lines = hvn_test_key_lines(console("ds dump as"), "DS");
  // One heading and the 110 kinds from 0 to 109, so kind k stands in lines[k + 1].
  ASSERT_EQ(lines.size(), 111u);
  EXPECT_EQ(lines[0], "attribute sync setting");
  EXPECT_EQ(lines[1], "    0:  0, \"NO_SYNC_ATTR\"");
  // The second column is 0 for a kind that is off and the kind's own number for one that is on, as
  // for 34 below.
  EXPECT_EQ(lines[94], "   93:  0, \"USR_ppData\"");
  EXPECT_EQ(lines[35], "   34:  34, \"USR_name\"");

  // The change, then the whole table.
  EXPECT_EQ(hvn_test_key_lines(console("ds dosync 93"), "DS").front(), "  93, \"USR_ppData\"");
  EXPECT_EQ(hvn_test_key_lines(console("ds nosync USR_name"), "DS").front(),
            "  0, \"USR_name\"");
  // "d" is accepted as the short form of "dump"; the table must show both changes together.
  lines = hvn_test_key_lines(console("ds d as"), "DS");
  ASSERT_EQ(lines.size(), 111u);
  EXPECT_EQ(lines[94], "   93:  93, \"USR_ppData\"");
  EXPECT_EQ(lines[35], "   34:  0, \"USR_name\"");

  // Kinds out of range change nothing and say so.
  for (const char* bad : {"ds nosync 0", "ds dosync 110", "ds dosync -3"}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(console(bad).find("attribute out of range 1..109"), std::string::npos);
  }
  // Compared with the table taken before the refused commands, so a change made in spite of the
  // message would be noticed.
  EXPECT_EQ(hvn_test_key_lines(console("ds d as"), "DS"), lines);
  EXPECT_EQ(hvn_test_key_lines(console("ds dosync"), "DS"), lines);  // the table alone
  // A word that is neither a number nor a known name gets the usage text and not the range
  // message.
  EXPECT_NE(console("ds dosync x1").find("usage"), std::string::npos);
}

}  // namespace
