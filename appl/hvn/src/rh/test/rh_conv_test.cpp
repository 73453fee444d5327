// RH's conversions: the PARI of a cloud id, the roaming and relation mappings, and the site
// forms of central devices and users both ways.
#include "rh_conv.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ds.h"
#include "qcnf_bf.h"
#include "qcnf_pp_coa.h"
#include "rh_test_env.h"
#include "rh_trans.h"

using namespace rhtest;
using Qacl::is_present;
using Dev = QaclPPDevType_t;
using Usr = QaclPPUserType_t;

namespace {

// The four bytes come from the last eight of exactly twelve hexadecimal digits, in either case:
// "001B0A0B0C0D" gives 0A 0B 0C 0D. A wrong length or a character that is no hexadecimal digit
// refuses the id.
TEST(RhConv, PariFromCloudId) {
  const struct {
    const char* cloudId;
    bool ok;
    uint8_t pari[4];
  } kCases[] = {
      {"001B0A0B0C0D", true, {0x0A, 0x0B, 0x0C, 0x0D}},
      {"001BFFEE0180", true, {0xFF, 0xEE, 0x01, 0x80}},
      {"001bffee0180", true, {0xFF, 0xEE, 0x01, 0x80}},
      {"001B0A0B0C0G", false, {}},  // not hexadecimal: no site
      {"001B0A0B0C 1", false, {}},
      {"001B0A0B0C", false, {}},  // short
      {"001B0A0B0C0D0", false, {}},
      {"", false, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.cloudId);
    // Filled with 9 so that a refused id shows what happens to the output: the refused rows expect
    // four zero bytes, so the function must clear the buffer and not just return false.
    uint8_t pari[4] = {9, 9, 9, 9};
    EXPECT_EQ(rh_util_pariFromCloudId(c.cloudId, pari), c.ok);
    EXPECT_EQ(memcmp(pari, c.pari, 4), 0);
  }
  uint8_t pari[4] = {1, 1, 1, 1};
  EXPECT_FALSE(rh_util_pariFromCloudId(nullptr, pari));
}

TEST(RhConv, SitePariFromTheStore) {
  start_rh();
  const int id = add_site("001B0A0B0C33");
  uint8_t pari[4]{};
  // The PARI is not stored with this call's arguments but follows from the cloud id the site was
  // added with, so its last four bytes are expected here.
  EXPECT_TRUE(rh_util_getCvnPari(static_cast<uint32_t>(id), pari));
  const uint8_t want[4] = {0x0A, 0x0B, 0x0C, 0x33};
  EXPECT_EQ(memcmp(pari, want, 4), 0);
  EXPECT_TRUE(rh_util_getCvnPari(2, pari));
  EXPECT_EQ(pari[3], 2);
  // The way back: the four bytes lead to the same site id again.
  EXPECT_EQ(rh_util_getCvnIdByPari(want), static_cast<uint32_t>(id));
  // Nothing was added under the next id, and 0 and 501 are refused as site ids too. None of these
  // may be answered with another site's PARI.
  EXPECT_FALSE(rh_util_getCvnPari(static_cast<uint32_t>(id + 1), pari));
  EXPECT_FALSE(rh_util_getCvnPari(0, pari));
  EXPECT_FALSE(rh_util_getCvnPari(501, pari));
}

// Each known value is mapped in both directions, so the two functions must stay inverse to each
// other for these rows.
TEST(RhConv, RoamingAndRelationMappings) {
  using R = QaclRoamingStateType_t;
  const struct {
    int32_t central;
    R site;
  } kRoaming[] = {{RH_ROAMING_IDLE, R::RoamingIdle},
                  {RH_ROAMING_INIT, R::RoamingInit},
                  {RH_ROAMING_ACK, R::RoamingAck},
                  {RH_ROAMING_COMPLETE, R::RoamingComplete}};
  for (const auto& c : kRoaming) {
    SCOPED_TRACE(c.central);
    EXPECT_EQ(rh_roamingToQacl(c.central), c.site);
    EXPECT_EQ(rh_roamingFromQacl(c.site), c.central);
  }
  // Unknown input has a defined result instead of an error: a central state outside the table
  // becomes idle, and the site's None does as well. None therefore does not survive a round trip.
  EXPECT_EQ(rh_roamingToQacl(7), R::RoamingIdle);
  EXPECT_EQ(rh_roamingFromQacl(R::None), RH_ROAMING_IDLE);
  using T = QaclRelationType_t;
  const struct {
    int32_t central;
    T site;
  } kRel[] = {{PP_REL_UNBOUND, T::Unbound}, {PP_REL_DYNAMIC, T::Dynamic}, {PP_REL_FIXED, T::Fixed}};
  for (const auto& c : kRel) {
    SCOPED_TRACE(c.central);
    EXPECT_EQ(rh_relToQacl(c.central), c.site);
    EXPECT_EQ(rh_relFromQacl(c.site), c.central);
  }
  // A relation value outside the three known ones counts as unbound.
  EXPECT_EQ(rh_relToQacl(21), T::Unbound);
}

// A central device whose fields hold different values, so that a conversion that mixes up two of
// them is noticed: the time stamps run from 100 to 104, and ppn, ppn_sec and uid all differ.
// PP_CAP_MESSAGING is left out of the flags on purpose, to have a capability that converts to 0.
// Tests get a copy and may change it.
QcnfPpDev_t device() {
  QcnfPpDev_t d{};
  d.ppn = 4711;
  d.ppn_sec = 12;
  d.uid = 33;
  d.rel_type = PP_REL_FIXED;
  d.ts = 100;
  d.ts_admin = 101;
  d.ts_relation = 102;
  d.ts_roaming = 103;
  d.ts_subscr = 104;
  snprintf(d.ipei, sizeof d.ipei, "00077 0000001 7");
  snprintf(d.ac, sizeof d.ac, "1234");
  for (int i = 0; i < 16; ++i) d.uak[i] = static_cast<uint8_t>(0x10 + i);
  d.flags = QCNF_PP_IN_USE | PP_ENCRYPTION | PP_CAP_ZCM_PROFILE | PP_DEV_ZCM_DATA_LOADED_CFG;
  d.hw_type = 5;
  d.roaming_state = RH_ROAMING_ACK;
  // The two site ids differ only in the last byte, which is enough to tell from byte 3 which one
  // was copied.
  const uint8_t at[4] = {0x0A, 0x0B, 0x0C, 1}, ack[4] = {0x0A, 0x0B, 0x0C, 2};
  memcpy(d.cvn_id, at, 4);
  memcpy(d.cvn_id_ack, ack, 4);
  d.location_data[0] = 7;
  d.modic_type = 3;
  return d;
}

// The central PPN travels as ppnSec, while the site's own ppn and uid go out as 0: the central
// ppn_sec 12 and uid 33 must not turn up in the site form.
TEST(RhConv, CentralDeviceToTheSiteForm) {
  const QcnfPpDev_t d = device();
  Dev pp;
  rh_util_qacl_createDevice(&pp, d);
  EXPECT_EQ(pp.ppn, 0u);
  EXPECT_EQ(pp.ppnSec, 4711u);
  EXPECT_EQ(pp.uid, 0);
  EXPECT_EQ(pp.relType, QaclRelationType_t::Fixed);
  EXPECT_EQ(pp.roaming, QaclRoamingStateType_t::RoamingAck);
  EXPECT_EQ(pp.timeStampRoaming, 103);
  EXPECT_EQ(pp.timeStampSubscription, 104);
  EXPECT_STREQ(pp.ipei, "00077 0000001 7");
  EXPECT_STREQ(pp.ac, "1234");
  EXPECT_EQ(pp.encrypt, 1);
  EXPECT_EQ(pp.capMessaging, 0);
  EXPECT_EQ(pp.ppProfileCapability, 1);
  EXPECT_EQ(pp.ppDefaultProfileLoaded, 1);
  EXPECT_EQ(pp.cvnIdAck[3], 2);
  EXPECT_EQ(pp.locationData[0], 7);
  // The key enciphered with the IPEI text.
  uint8_t key[16]{};
  // The IPEI text has 15 characters, so the 16th byte of the key stays 0. The expected text is
  // computed here with the same cipher call; 16 bytes give 32 hexadecimal digits and the
  // terminating zero.
  memcpy(key, d.ipei, 15);
  char uak[33];
  qcnf_util_encrypt_hex16(key, d.uak, uak);
  EXPECT_STREQ(pp.uak, uak);
  // Walks the presence bits as a range, so it depends on the enumerators between these two being
  // consecutive. Fields sent as 0, such as ppn, must be marked present too.
  for (int bit = Dev::BIT_ppn; bit <= Dev::BIT_timeStampSubscription; ++bit)
    EXPECT_TRUE(is_present(pp.present, bit)) << bit;
}

// Central states 0 and 1 are both unconfirmed, 3 is subscribed and 2 is not. Hardware types 1 to
// 17 pass unchanged; a value outside, such as 18 or -1, becomes 0.
TEST(RhConv, SubscriptionAndHardwareOfTheSiteForm) {
  using S = QaclPPSubscribedType_t;
  const struct {
    uint8_t state;
    S s;
  } kSubscr[] = {{0, S::Unconfirmed}, {1, S::Unconfirmed}, {3, S::Yes}, {2, S::No}};
  for (const auto& c : kSubscr) {
    QcnfPpDev_t d = device();
    d.subscr_state = c.state;
    Dev pp;
    rh_util_qacl_createDevice(&pp, d);
    // Printed as int, since a uint8_t would go to the stream as a character.
    EXPECT_EQ(pp.s, c.s) << int(c.state);
  }
  const struct { int32_t hw, site; } kHw[] = {{0, 0}, {1, 1}, {17, 17}, {18, 0}, {-1, 0}};
  for (const auto& c : kHw) {
    QcnfPpDev_t d = device();
    d.hw_type = c.hw;
    Dev pp;
    rh_util_qacl_createDevice(&pp, d);
    EXPECT_EQ(static_cast<int32_t>(pp.hwType), c.site) << c.hw;
  }
}

// Without TLS towards the sites the device key must stay out of the message altogether, both its
// text and its presence bit.
TEST(RhConv, NoDeviceKeyOverPlainTcp) {
  rh_sitesTls = false;
  Dev pp;
  rh_util_qacl_createDevice(&pp, device());
  // Set back before the checks, because the flag is global and later tests expect the key to be
  // sent.
  rh_sitesTls = true;
  EXPECT_FALSE(is_present(pp.present, Dev::BIT_uak));
  EXPECT_STREQ(pp.uak, "");
}

// A central user for the conversions both ways. Fields not set here stay 0, among them the forward
// mode and the warning tone, and the tests rely on what 0 converts to.
QcnfPpUsr_t user() {
  QcnfPpUsr_t u{};
  u.uid = 33;
  u.uid_sec = 5;
  u.ppn = 4711;
  u.rel_type = PP_REL_DYNAMIC;
  u.flags = QCNF_PP_IN_USE | PP_USR_AUTHENTICATE_LOGOUT | PP_USR_VIP | PP_USR_EXTERNAL_USER_DATA;
  snprintf(u.number, sizeof u.number, "4711");
  snprintf(u.name, sizeof u.name, "Anna");
  u.monitoring_mode = 49;
  u.conf_server_mode = 50;
  u.icom_auto_answer = 2;
  u.icom_mic_mute = 1;
  return u;
}

TEST(RhConv, CentralUserToTheSiteForm) {
  Usr site;
  rh_util_qacl_createUser(&site, user());
  // As with devices, the central uid 33 goes out as uidSec, and the site's own uid and ppn are 0;
  // the central uid_sec 5 is not sent.
  EXPECT_EQ(site.uid, 0);
  EXPECT_EQ(site.uidSec, 33);
  EXPECT_EQ(site.ppn, 0);
  EXPECT_EQ(site.relType, QaclRelationType_t::Dynamic);
  EXPECT_STREQ(site.num, "4711");
  EXPECT_EQ(site.vip, 1);
  EXPECT_EQ(site.external, 1);
  EXPECT_EQ(site.forwardState, QaclForwardStateType_t::Off);  // central 0
  EXPECT_EQ(site.monitoringMode, QaclMonitoringModeType_t::Active);
  EXPECT_EQ(site.conferenceServerType, QaclConferenceServerType_t::ExternalBlindTransfer);
  // These three fields cover the whole central scale: 2 is on, 1 is off and 0 means the global
  // setting applies.
  EXPECT_EQ(site.autoAnswer, QaclOffOnGlobalType_t::On);
  EXPECT_EQ(site.microphoneMute, QaclOffOnGlobalType_t::Off);
  EXPECT_EQ(site.warningTone, QaclOffOnGlobalType_t::Global);
  // Set, but never sent.
  EXPECT_FALSE(is_present(site.present, Usr::BIT_authenticateLogout));
  EXPECT_TRUE(is_present(site.present, Usr::BIT_uidSec));
  EXPECT_TRUE(is_present(site.present, Usr::BIT_vip));
  EXPECT_FALSE(is_present(site.present, Usr::BIT_ppData));  // no configuration text
}

TEST(RhConv, SiteDeviceDataIntoTheCentralDevice) {
  start_rh();
  clear_maps();
  // Central user 900 is user 41 at site 7. This is the only mapping, so site user 42 stays
  // unknown.
  map_uid(900, 7, 41);
  struct Case {
    const char* name;
    // The location is taken over only if the site sent it and the caller did not ask to leave it
    // out; otherwise the central byte 7 stays. The linked user follows the map: 41 gives 900, an
    // unknown 42 keeps the old 33, and 0 removes the link.
    bool locationPresent, withoutLocation;
    uint16_t siteUid;
    uint8_t location;  // central location byte after
    uint16_t uid;      // central linked user after
  } kCases[] = {
      {"location given", true, false, 41, 9, 900}, {"location left out", true, true, 41, 7, 900},
      {"no location", false, false, 41, 7, 900},   {"unknown site user", true, false, 42, 9, 33},
      {"no user", true, false, 0, 9, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QcnfPpDev_t d = device();
    Dev pp{};
    pp.ppnSec = 17;
    Qacl::set_present(pp.present, Dev::BIT_ppnSec);
    pp.uid = c.siteUid;
    Qacl::set_present(pp.present, Dev::BIT_uid);
    pp.encrypt = 0;  // cleared
    Qacl::set_present(pp.present, Dev::BIT_encrypt);
    pp.capMessaging = 1;  // set
    Qacl::set_present(pp.present, Dev::BIT_capMessaging);
    pp.relType = QaclRelationType_t::Dynamic;
    Qacl::set_present(pp.present, Dev::BIT_relType);
    pp.roaming = QaclRoamingStateType_t::RoamingInit;  // never taken from here
    Qacl::set_present(pp.present, Dev::BIT_roaming);
    // The byte is filled in for each row, even where the presence bit is missing, to show that the
    // bit decides and not the content.
    pp.locationData[0] = 9;
    if (c.locationPresent) Qacl::set_present(pp.present, Dev::BIT_locationData);
    on_rh([&] { rh_util_qacl_receivedDeviceData(pp, &d, c.withoutLocation, 7); });
    // The site's ppnSec is stored as ppn_sec and must not replace the central ppn, which stays
    // 4711.
    EXPECT_EQ(d.ppn_sec, 17u);
    EXPECT_EQ(d.ppn, 4711u);
    // A field that is present with value 0 clears its flag, whereas an absent field leaves the
    // flag as it was.
    EXPECT_EQ(d.flags & PP_ENCRYPTION, 0u);
    EXPECT_NE(d.flags & PP_CAP_MESSAGING, 0u);
    EXPECT_NE(d.flags & PP_CAP_ZCM_PROFILE, 0u);  // not present: kept
    EXPECT_EQ(d.rel_type, PP_REL_DYNAMIC);
    EXPECT_EQ(d.roaming_state, RH_ROAMING_ACK);
    EXPECT_STREQ(d.ipei, "00077 0000001 7");  // not present: kept
    EXPECT_EQ(d.location_data[0], c.location);
    EXPECT_EQ(d.uid, c.uid);
  }
  clear_maps();
}

TEST(RhConv, SiteUserDataIntoTheCentralUser) {
  QcnfPpUsr_t u = user();
  // Cleared so that the check below proves the conversion itself marks the record as in use.
  u.flags &= ~QCNF_PP_IN_USE;
  Usr site{};
  site.uid = 33;  // global, as converted by the caller
  site.uidSec = 6;
  Qacl::set_present(site.present, Usr::BIT_uid);
  Qacl::set_present(site.present, Usr::BIT_uidSec);
  site.vip = 0;
  Qacl::set_present(site.present, Usr::BIT_vip);
  site.forwardState = QaclForwardStateType_t::All;
  Qacl::set_present(site.present, Usr::BIT_forwardState);
  snprintf(site.ppData, sizeof site.ppData, "[coa]");
  Qacl::set_present(site.present, Usr::BIT_ppData);
  // The old text differs from the one the site sends, so the text must be replaced and the change
  // reported through the flag.
  char coa[QCNF_PP_COA_SIZE] = "old";
  bool changed = false;
  rh_util_qacl_reveivedUserData(site, &u, coa, &changed);
  EXPECT_NE(u.flags & QCNF_PP_IN_USE, 0u);
  EXPECT_EQ(u.uid, 33);
  EXPECT_EQ(u.uid_sec, 6);
  EXPECT_EQ(u.flags & PP_USR_VIP, 0u);
  EXPECT_NE(u.flags & PP_USR_EXTERNAL_USER_DATA, 0u);  // not present: kept
  EXPECT_EQ(u.cf_mode, 2);
  // The number was not marked present, so the central one is kept.
  EXPECT_STREQ(u.number, "4711");
  EXPECT_STREQ(coa, "[coa]");
  EXPECT_TRUE(changed);
}

}  // namespace
