// Merges of a site's PP record with the central one, group by group.
#include "ds_merge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "ds_attr.h"
#include "ds_test_env.h"

namespace {

// Starts from two identical copies of one record, changes the site's copy, the central one or
// both, and runs the device and user merges on them. The merges compare the two held records and
// write into two separate work records, so a test sees both the returned direction bits and what
// each side would receive. The attribute switches are state shared by the whole program. They are
// therefore reset before and after each test, and again before each table case.
class DsMerge : public testing::Test {
 protected:
  void SetUp() override { dsSyncAttr_reset(); }
  void TearDown() override { dsSyncAttr_reset(); }
};

// A user 7 with device 9, as both sides hold it after the site record was converted.
DsPp pair() {
  // Zero-initialised, so a field not set below is equal on both sides and cannot cause a
  // difference. The secondary ids equal the record's own ids (9 and 7), which is why the unchanged
  // case yields 0.
  DsPp p{};
  p.dev.ppn = 9;
  p.dev.ppn_sec = 9;
  p.dev.uid = 7;
  p.dev.flags = QCNF_PP_IN_USE | PP_ENCRYPTION;
  // All stamps start at 100, so a case makes a group newer with 101 or 150 and older with 50. A
  // group left alone stays at equal stamps.
  p.dev.ts = p.dev.ts_admin = p.dev.ts_subscr = p.dev.ts_roaming = p.dev.ts_relation = 100;
  p.dev.rel_type = 20;
  p.dev.hw_type = 1;
  strcpy(p.dev.ipei, "00077 0000001 7");
  p.usr.uid = 7;
  p.usr.uid_sec = 7;
  p.usr.ppn = 9;
  p.usr.rel_type = 20;
  p.usr.flags = QCNF_PP_IN_USE | PP_USR_LOCATABLE;
  p.usr.ts = p.usr.ts_admin = p.usr.ts_roaming = 100;
  strcpy(p.usr.name, "Anna");
  strcpy(p.usr.number, "100");
  p.usr.cf_mode = 1;
  return p;
}

// One row of the merge table: `attrs` runs after the switches are reset, `change` edits fresh
// copies, and `want` is the exact OR of both merges' results, so an unexpected extra direction
// fails too.
struct Case {
  const char* what;
  std::function<void()> attrs;  // switches set before the merge
  std::function<void(DsPp& site, DsPp& central)> change;
  int want;
  // Receives the work records, not the records compared, so it sees only what the merges wrote on
  // top of each side's own data.
  std::function<void(const DsPp& toSite, const DsPp& toCentral)> check;
};

TEST_F(DsMerge, EachGroupGoesToTheNewerSideAndEqualStampsToTheCentre) {
  const Case cases[] = {
      {"unchanged: nothing to do", [] {}, [](DsPp&, DsPp&) {}, 0, [](const DsPp&, const DsPp&) {}},
      {"equal admin stamps, another hw_type: the centre's goes to the site", [] {},
       [](DsPp& s, DsPp&) { s.dev.hw_type = 2; }, DS_MERGE_SITE,
       [](const DsPp& ts, const DsPp&) { EXPECT_EQ(ts.dev.hw_type, 1); }},
      {"a newer site admin stamp goes to the centre", [] {},
       [](DsPp& s, DsPp&) {
         // 101 against 100 makes the site's admin group the newer one. The flags drop
         // PP_ENCRYPTION and gain PP_CAP_MESSAGING, so the exact comparison below shows that a
         // cleared bit is carried over as well as a set one.
         s.dev.ts_admin = 101;
         s.dev.hw_type = 2;
         s.dev.flags = QCNF_PP_IN_USE | PP_CAP_MESSAGING;
       },
       DS_MERGE_CENTRAL,
       [](const DsPp&, const DsPp& tc) {
         EXPECT_EQ(tc.dev.hw_type, 2);
         EXPECT_EQ(tc.dev.ts_admin, 101);
         EXPECT_EQ(tc.dev.flags, QCNF_PP_IN_USE | PP_CAP_MESSAGING);
       }},
      {"a switched-off bit of the destination stays (the profile mark)", [] {},
       [](DsPp& s, DsPp& c) {
         s.dev.ts_admin = 101;
         // Only the centre has this bit, and the newer site stamp writes the site's flags over the
         // centre's. The bit has to survive that write, because its attribute is off after the
         // reset.
         c.dev.flags |= PP_DEV_ZCM_DATA_LOADED_CFG;
       },
       DS_MERGE_CENTRAL,
       [](const DsPp&, const DsPp& tc) {
         EXPECT_EQ(tc.dev.flags, QCNF_PP_IN_USE | PP_ENCRYPTION | PP_DEV_ZCM_DATA_LOADED_CFG);
       }},
      {"the configuration-text bit stays while USR_ppData is off", [] {},
       [](DsPp& s, DsPp& c) {
         s.usr.ts_admin = 101;
         c.usr.flags |= PP_USR_ZCM_DATA_FILE_EXISTS;
         // The text goes with the bit: both must still be there after the site's newer admin group
         // has been written to the centre.
         strcpy(c.coa_data, "key=1");
       },
       DS_MERGE_CENTRAL,
       [](const DsPp&, const DsPp& tc) {
         EXPECT_TRUE(tc.usr.flags & PP_USR_ZCM_DATA_FILE_EXISTS);
         EXPECT_STREQ(tc.coa_data, "key=1");
       }},
      {"a newer central relation stamp goes to the site", [] {},
       [](DsPp& s, DsPp& c) {
         // Only the relation stamp differs (150 against 100). The admin stamps stay equal, so the
         // result must be the site direction alone.
         c.dev.ts_relation = 150;
         c.dev.rel_type = 22;
         s.dev.rel_type = 20;
       },
       DS_MERGE_SITE, [](const DsPp& ts, const DsPp&) { EXPECT_EQ(ts.dev.rel_type, 22); }},
      {"a site that lost the permanent mark keeps it (3)", [] {},
       [](DsPp& s, DsPp& c) {
         // The two directions cross here. The site's newer admin stamp sends the name to the
         // centre, while the mark, which the site lacks, goes from the centre to the site, so both
         // direction bits are expected.
         c.usr.flags |= PP_USR_HVN_PERMANENT;
         s.usr.ts_admin = 101;
         strcpy(s.usr.name, "Berta");
       },
       DS_MERGE_SITE | DS_MERGE_CENTRAL,
       [](const DsPp& ts, const DsPp& tc) {
         EXPECT_TRUE(tc.usr.flags & PP_USR_HVN_PERMANENT);
         EXPECT_TRUE(ts.usr.flags & PP_USR_HVN_PERMANENT);
         EXPECT_STREQ(tc.usr.name, "Berta");
       }},
      {"forward modes 0 and 1 are the same", [] {}, [](DsPp& s, DsPp&) { s.usr.cf_mode = 0; }, 0,
       [](const DsPp&, const DsPp&) {}},
      {"forward modes 0 and 2 differ", [] {},
       [](DsPp& s, DsPp& c) { s.usr.cf_mode = 0, c.usr.cf_mode = 2; }, DS_MERGE_SITE,
       [](const DsPp& ts, const DsPp&) { EXPECT_EQ(ts.usr.cf_mode, 2); }},
      {"the key is not compared while the centre is not subscribed", [] {},
       [](DsPp& s, DsPp&) { s.dev.uak[0] = 5; }, 0, [](const DsPp&, const DsPp&) {}},
      {"the key is compared while the centre is subscribed", [] {},
       [](DsPp& s, DsPp& c) { s.dev.uak[0] = 5, s.dev.subscr_state = c.dev.subscr_state = 3; },
       DS_MERGE_SITE, [](const DsPp& ts, const DsPp&) { EXPECT_EQ(ts.dev.uak[0], 0); }},
      {"a wrong secondary UID adds 4", [] {}, [](DsPp& s, DsPp&) { s.usr.uid_sec = 3; },
       DS_MERGE_SEC_ID, [](const DsPp& ts, const DsPp&) { EXPECT_EQ(ts.usr.uid_sec, 7); }},
      {"a missing secondary UID adds 4 also with USR_uidSec off",
       [] { (void)dsSyncAttr_disable(USR_uidSec); }, [](DsPp& s, DsPp&) { s.usr.uid_sec = 0; },
       DS_MERGE_SEC_ID, [](const DsPp& ts, const DsPp&) { EXPECT_EQ(ts.usr.uid_sec, 7); }},
      {"a wrong secondary PPN adds 4", [] {}, [](DsPp& s, DsPp&) { s.dev.ppn_sec = 60000; },
       DS_MERGE_SEC_ID, [](const DsPp& ts, const DsPp&) { EXPECT_EQ(ts.dev.ppn_sec, 9u); }},
      {"with DEV_ppnSec off a wrong secondary PPN is left",
       [] { (void)dsSyncAttr_disable(DEV_ppnSec); }, [](DsPp& s, DsPp&) { s.dev.ppn_sec = 60000; },
       0, [](const DsPp&, const DsPp&) {}},
      {"a switched-off field is neither compared nor written", [] { (void)dsSyncAttr_disable(34); },
       [](DsPp& s, DsPp& c) {
         strcpy(s.usr.name, "Site");
         // 150 against 100 sends the group to the site. The number arrives as 200, while the name,
         // whose field is switched off, keeps the site's own text.
         c.usr.ts_admin = 150;
         strcpy(c.usr.number, "200");
       },
       DS_MERGE_SITE,
       [](const DsPp& ts, const DsPp&) {
         EXPECT_STREQ(ts.usr.name, "Site");
         EXPECT_STREQ(ts.usr.number, "200");
       }},
      {"a switched-off field alone makes no difference", [] { (void)dsSyncAttr_disable(25); },
       [](DsPp& s, DsPp&) { s.dev.hw_type = 2; }, 0, [](const DsPp&, const DsPp&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture resets the switches only once per test. Without this a field disabled by one
    // case would stay disabled in all the later ones.
    dsSyncAttr_reset();
    c.attrs();
    DsPp site = pair(), central = pair();
    c.change(site, central);
    // The work records start as copies of what each side holds.
    DsPp toSite = site, toCentral = central;
    // Both merges write to the same two work records, one the device part and the other the user
    // part. Their results are bits, so OR joins them: a device change for the site and a user
    // change for the centre give DS_MERGE_SITE | DS_MERGE_CENTRAL.
    const int r = dsUtl_mergeDev(&site, &central, &toSite, &toCentral, 9, false) |
                  dsUtl_mergeUsr(&site, &central, &toSite, &toCentral, 7, false);
    EXPECT_EQ(r, c.want);
    c.check(toSite, toCentral);
  }
}

TEST_F(DsMerge, SkipKeepsTheIdentifiersAndTheSecondaryIds) {
  DsPp site = pair(), central = pair();
  // The site's own ids differ from the central 9 and 7 and its secondary ids are missing, so any
  // id overwritten despite the skip argument shows up.
  site.dev.ppn = 3;
  site.dev.ppn_sec = 0;
  // 50 against 100 makes the centre newer, so the device merge has something to send to the site.
  site.dev.ts_admin = 50;
  site.usr.uid = 4;
  site.usr.uid_sec = 0;
  DsPp toSite = site;
  // With skip set, the missing secondary PPN must not add DS_MERGE_SEC_ID, as it would in the
  // table above. Nothing goes to the centre here, so no central work record is given.
  EXPECT_EQ(dsUtl_mergeDev(&site, &central, &toSite, nullptr, 9, true), DS_MERGE_SITE);
  EXPECT_EQ(toSite.dev.ppn, 3u);
  EXPECT_EQ(toSite.dev.ppn_sec, 0u);
  dsUtl_copyUsrAll(&central, &toSite, true, '<');
  EXPECT_EQ(toSite.usr.uid, 4);
  EXPECT_EQ(toSite.usr.uid_sec, 0);
  // The same copy without skip now takes over the central UID 7, which shows that the 4 above was
  // kept because of the argument.
  dsUtl_copyUsrAll(&central, &toSite, false, '<');
  EXPECT_EQ(toSite.usr.uid, 7);
  EXPECT_EQ(toSite.usr.uid_sec, 0);  // only the merges set it
}

// Linking takes each part's id from the other part of the same record: device 12 goes into the
// user and user 5 into the device. Unlinking sets both references back to 0.
TEST_F(DsMerge, RelatingLinksBothPartsAndUnrelatingClearsThem) {
  QcnfPp_t pp{};
  pp.dev.ppn = 12;
  pp.usr.uid = 5;
  dsUtl_relateUsrDev(__FILE__, __LINE__, true, &pp);
  EXPECT_EQ(pp.usr.ppn, 12);
  EXPECT_EQ(pp.dev.uid, 5);
  dsUtl_relateUsrDev(__FILE__, __LINE__, false, &pp);
  EXPECT_EQ(pp.usr.ppn, 0);
  EXPECT_EQ(pp.dev.uid, 0);
}

}  // namespace
