// Every refusal of a PP request: each check's code for a request that breaks it, with the
// database left untouched and nothing announced.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "pp_set_util.h"
#include "qcnf_cr.h"
#include "qcnf_sys.h"

namespace {

// Both pairs are in the store before a test body runs. The tests build their requests from the
// stored form of pair 1 and use pair 2 as the other holder of an IPEI, number or additional id.
class PpCheckTest : public PpSetFixture {
 protected:
  // The base SetUp runs first, so that the pairs go into the store it prepares. The large table
  // test clears the records and stores the pairs again for every case; the test of the limits
  // works on the ones added here.
  void SetUp() override {
    PpSetFixture::SetUp();
    pair1_ = add_pair(1);
    pair2_ = add_pair(2);
  }
  // Reads a pair back by its PPN, so that a request carries everything the store holds and a case
  // has to change just the fields it is about. A failed read is reported but does not end the
  // test: the caller then goes on with what is in pp.
  static QcnfPp_t stored(uint32_t ppn) {
    QcnfPp_t pp{};
    EXPECT_EQ(qcnf_get_pp(&pp, ppn, 0), RV_OK);
    return pp;
  }
  QcnfPp_t pair1_{};
  QcnfPp_t pair2_{};
};

// N is deduced from the array, so the real field size bounds both writes. Clearing first removes
// the stored text and leaves a NUL behind shorter fills: 21 characters in a longer field are
// followed by zeros. With chars equal to N the field has no terminator, which tests that a check
// stops at the end of the field by itself.
template <size_t N>
void fill(char (&field)[N], size_t chars, char c = 'x') {
  memset(field, 0, N);
  memset(field, c, chars < N ? chars : N);  // N characters: no NUL left in the field
}

// Clears the whole device part but leaves the user as stored, still fixed to device 1. That
// remaining link is what the case of a linked user deleted alone needs.
void user_only(QcnfPp_t& r) { r.dev = QcnfPpDev_t{}; }
// The mirror of user_only: the device keeps its fixed link to user 1 while the user part is empty.
void device_only(QcnfPp_t& r) { r.usr = QcnfPpUsr_t{}; }

// Pair 1 (PPN 1 / UID 1, fixed) and pair 2 are stored; each request starts as pair 1 as
// stored. setup runs after the pairs were added.
struct CheckCase {
  const char* name;
  // The exact code expected from qcnf_set_pp. The set of these codes is also compared with the
  // list the checks report, so a wrong code here can fail the test in two places.
  CnfRetValue rv;
  // Edits the request in place, after the state before the call has been recorded. It must not
  // write to the store, or the comparison afterwards would blame the refused request for the
  // change.
  void (*make)(QcnfPp_t& req);
  // Changes the store before the request is built. Null means that the two pairs are the whole
  // state, and the test then also compares it with the state at its start. An ASSERT inside a
  // setup leaves just that function, not the test.
  void (*setup)() = nullptr;
  // Passed on to qcnf_set_pp as its delete switches for the device and the user. With both at 0
  // the request adds or changes records.
  int del_dev = 0;
  int del_usr = 0;
};

// Several cases may share a code, as the many with RV_PP_RELATION_INVALID do, but every code the
// checks can give needs at least one. The order of the cases does not matter, because the store is
// rebuilt before each of them.
const CheckCase kCases[] = {
    {"device table full", RV_PP_DEV_TABLE_FULL, [](QcnfPp_t& r) { r = pp_new_device(9); },
     [] {
       // The pairs hold PPN 1 and 2, so filling 3 up to the maximum leaves no free slot for the
       // new device. The raw records name no user and have no link.
       for (uint32_t ppn = 3; ppn <= QCNF_PP_MAX_PPN; ++ppn) pp_store_device_raw(ppn, 0, 0);
     }},
    {"PPN above 50000", RV_PP_DEV_PPN_INVALID,
     [](QcnfPp_t& r) {
       r = pp_new_device(9);
       // pp_new_device leaves the PPN at 0, which the next case relies on. Here it is set to
       // 50001, one past the highest PPN.
       r.dev.ppn = QCNF_PP_MAX_PPN + 1;
     }},
    {"deleting device PPN 0", RV_PP_DEV_PPN_INVALID, [](QcnfPp_t& r) { r = pp_new_device(9); },
     nullptr, 1, 0},
    {"deleting a linked user alone", RV_PP_DEV_PPN_INVALID, user_only, nullptr, 0, 1},
    {"deleting a pair whose user names another device", RV_PP_DEV_PPN_INVALID,
     [](QcnfPp_t& r) { r.dev.ppn = 9; },
     [] {
       // Device 9 has to exist, so that the refusal comes from the mismatch of the links and not
       // from a missing record.
       pp_store_device_raw(9, 1, PP_REL_FIXED);  // names user 1, which names device 1
     },
     1, 1},
    {"secondary PPN above 10000", RV_PP_DEV_PPN_SEC_INVALID,
     [](QcnfPp_t& r) { r.dev.ppn_sec = 10001; }},
    {"invalid IPEI of a new device", RV_PP_DEV_IPEI_INVALID,
     [](QcnfPp_t& r) {
       r = pp_new_device(9);
       std::string bad = pp_ipei(9);
       // Picks a character that is sure to differ from the right one: a final '1' becomes '2',
       // anything else becomes '1'. The rest of the IPEI stays valid, so the check character alone
       // is at fault.
       bad.back() = bad.back() == '1' ? '2' : '1';  // wrong check character
       snprintf(r.dev.ipei, sizeof r.dev.ipei, "%s", bad.c_str());
     }},
    {"invalid IPEI on a change", RV_PP_DEV_IPEI_INVALID,
     [](QcnfPp_t& r) { snprintf(r.dev.ipei, sizeof r.dev.ipei, "0123456"); }},
    {"IPEI of another device", RV_PP_DEV_IPEI_IN_USE,
     [](QcnfPp_t& r) { snprintf(r.dev.ipei, sizeof r.dev.ipei, "%s", pp_ipei(2).c_str()); }},
    {"IPEI of a new device held by another", RV_PP_DEV_IPEI_IN_USE,
     [](QcnfPp_t& r) {
       r = pp_new_device(9);
       snprintf(r.dev.ipei, sizeof r.dev.ipei, "%s", pp_ipei(1).c_str());
     }},
    {"own IPEI written without blanks", RV_PP_DEV_IPEI_IN_USE,
     [](QcnfPp_t& r) {
       // The device holds this very IPEI, but the text differs from the stored one by its blanks.
       // It therefore does not pass as unchanged, and the expected answer is "in use", not
       // "invalid".
       std::string text = pp_ipei(1);
       text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
       snprintf(r.dev.ipei, sizeof r.dev.ipei, "%s", text.c_str());
     }},
    {"AC of 9 digits", RV_PP_DEV_AC_INVALID, [](QcnfPp_t& r) { fill(r.dev.ac, 9, '7'); }},
    {"AC with a letter", RV_PP_DEV_AC_INVALID,
     [](QcnfPp_t& r) { snprintf(r.dev.ac, sizeof r.dev.ac, "12a4"); }},
    {"number emptied", RV_NUMBER_INVALID, [](QcnfPp_t& r) { r.usr.number[0] = '\0'; }},
    {"number of 32 characters", RV_NUMBER_INVALID,
     [](QcnfPp_t& r) { fill(r.usr.number, 32, '5'); }},
    {"number longer than its field", RV_NUMBER_INVALID,
     [](QcnfPp_t& r) { fill(r.usr.number, sizeof r.usr.number, '5'); }},
    {"number of another user", RV_NUMBER_IN_USE,
     [](QcnfPp_t& r) { snprintf(r.usr.number, sizeof r.usr.number, "%s", pp_number(2).c_str()); }},
    {"number of a new user held by another", RV_NUMBER_IN_USE,
     [](QcnfPp_t& r) {
       // A new user instead of a change to user 1, so the test for a number already held is
       // covered on the way of an added record too.
       r = pp_new_user(9);
       snprintf(r.usr.number, sizeof r.usr.number, "%s", pp_number(1).c_str());
     }},
    {"number beginning with the feature access number", RV_NUMBER_IN_USE,
     [](QcnfPp_t& r) { snprintf(r.usr.number, sizeof r.usr.number, "*8123"); },
     [] { ASSERT_EQ(qcnf_set_fac_number("*8", pp_origin()), RV_OK); }},
    {"number of a conference room", RV_NUMBER_IN_USE,
     [](QcnfPp_t& r) { snprintf(r.usr.number, sizeof r.usr.number, "777"); },
     [] {
       // This room stays after the case has run; the loop removes it with clear_conf_rooms before
       // the next one.
       QcnfConfRoom_t room{};
       room.id = -1;
       snprintf(room.number, sizeof room.number, "777");
       ASSERT_EQ(qcnf_add_conf_room(&room, pp_origin()), RV_OK);
     }},
    {"user table full", RV_PP_USR_TABLE_FULL, [](QcnfPp_t& r) { r = pp_new_user(9); },
     [] {
       // As for the devices: UID 1 and 2 belong to the pairs, and the rest of the table is filled
       // with unlinked users.
       for (uint32_t uid = 3; uid <= QCNF_PP_MAX_UID; ++uid) pp_store_user_raw(uid, 0, 0);
     }},
    {"UID above 50000", RV_PP_USR_UID_INVALID,
     [](QcnfPp_t& r) {
       r = pp_new_user(9);
       // 50001 still fits in 16 bits, so the cast keeps the value and the check sees a UID that is
       // really out of range.
       r.usr.uid = static_cast<uint16_t>(QCNF_PP_MAX_UID + 1);
     }},
    {"deleting user UID 0", RV_PP_USR_UID_INVALID, [](QcnfPp_t& r) { r = pp_new_user(9); }, nullptr,
     0, 1},
    {"deleting a pair whose device names another user", RV_PP_USR_UID_INVALID,
     [](QcnfPp_t& r) { r.usr.uid = 2; }, nullptr, 1, 1},
    {"deleting a device whose user part is another user", RV_PP_USR_UID_INVALID,
     [](QcnfPp_t& r) {
       // The user part is emptied and then marked as in use with nothing but UID 2. The request
       // thus deletes device 1, which names user 1, while carrying a part for a different user.
       r.usr = QcnfPpUsr_t{};
       r.usr.flags = QCNF_PP_IN_USE;
       r.usr.uid = 2;
     },
     nullptr, 1, 0},
    {"secondary UID above 10000", RV_PP_USR_UID_SEC_INVALID,
     [](QcnfPp_t& r) { r.usr.uid_sec = 10001; }},
    {"additional id of 65 characters", RV_PP_USR_ADD_ID_TOO_LONG,
     [](QcnfPp_t& r) { fill(r.usr.add_id, 65); }},
    {"additional id of a new user of 65 characters", RV_PP_USR_ADD_ID_TOO_LONG,
     [](QcnfPp_t& r) {
       r = pp_new_user(9);
       fill(r.usr.add_id, 65);
     }},
    {"additional id of another user", RV_PP_USR_ADD_ID_IN_USE,
     [](QcnfPp_t& r) { snprintf(r.usr.add_id, sizeof r.usr.add_id, "badge-2"); }},
    {"additional id of a new user held by another", RV_PP_USR_ADD_ID_IN_USE,
     [](QcnfPp_t& r) {
       r = pp_new_user(9);
       snprintf(r.usr.add_id, sizeof r.usr.add_id, "badge-1");
     }},
    {"name of 21 characters", RV_PP_USR_NAME_TOO_LONG, [](QcnfPp_t& r) { fill(r.usr.name, 21); }},
    {"PIN emptied", RV_PP_USR_PIN_EMPTY, [](QcnfPp_t& r) { r.usr.pin[0] = '\0'; }},
    {"PIN of 65 characters", RV_PP_USR_PIN_EMPTY, [](QcnfPp_t& r) { fill(r.usr.pin, 65, '1'); }},
    {"PIN filling its field", RV_PP_USR_PIN_EMPTY,
     [](QcnfPp_t& r) { fill(r.usr.pin, sizeof r.usr.pin, '1'); }},
    {"SOS number of 32 characters", RV_PP_USR_SOS_NUMBER_INVALID,
     [](QcnfPp_t& r) { fill(r.usr.sos_number, 32, '1'); }},
    {"man-down number of 32 characters", RV_PP_USR_MAN_DOWN_NUMBER_INVALID,
     [](QcnfPp_t& r) { fill(r.usr.man_down_number, 32, '1'); }},
    {"first hierarchy of 17 characters", RV_PP_USR_HIERARCHY_TOO_LONG,
     [](QcnfPp_t& r) { fill(r.usr.hierarchy1, 17); }},
    {"second hierarchy of 17 characters", RV_PP_USR_HIERARCHY2_TOO_LONG,
     [](QcnfPp_t& r) { fill(r.usr.hierarchy2, 17); }},
    {"voice-mail number of 32 characters", RV_PP_USR_VOICEBOX_NUMBER_INVALID,
     [](QcnfPp_t& r) { fill(r.usr.voice_mail_number, 32, '1'); }},
    {"monitoring mode 50", RV_PP_USR_MONITORING_MODE_INVALID,
     [](QcnfPp_t& r) { r.usr.monitoring_mode = 50; }},
    {"VIP dropped while monitoring", RV_PP_USR_VIP_INVALID,
     [](QcnfPp_t& r) {
       // The setup has already stored mode 49 together with VIP, so dropping the VIP flag is the
       // one real change in this request.
       r.usr.monitoring_mode = 49;
       r.usr.flags &= ~PP_USR_VIP;
     },
     [] {
       QcnfPp_t pp{};
       ASSERT_EQ(qcnf_get_pp(&pp, 1, 0), RV_OK);
       pp.usr.monitoring_mode = 49;  // the store adds VIP
       ASSERT_EQ(qcnf_set_pp(&pp, 0, 0, 0, pp_origin()), RV_OK);
     }},
    {"conference server mode 51", RV_PP_USR_CONF_SERVER_MODE_INVALID,
     [](QcnfPp_t& r) { r.usr.conf_server_mode = 51; }},
    {"conference server mode 306", RV_PP_USR_CONF_SERVER_MODE_INVALID,
     [](QcnfPp_t& r) { r.usr.conf_server_mode = 256 + 50; }},
    {"external conference server without URI", RV_PP_USR_CONF_SERVER_URI_NOT_SET,
     [](QcnfPp_t& r) { r.usr.conf_server_mode = 53; }},
    {"conference server URI filling its field", RV_PP_USR_CONF_SERVER_URI_TOO_LONG,
     [](QcnfPp_t& r) {
       // Mode 53 is the one refused without a URI in the case before. With it set and the URI
       // field filled to the last byte, the length is what remains to be refused.
       r.usr.conf_server_mode = 53;
       fill(r.usr.conf_server_uri, sizeof r.usr.conf_server_uri, 'u');
     }},
    {"directory send without message send", RV_PP_USR_SEND_VCARD_NOT_ALLOWED,
     [](QcnfPp_t& r) {
       // Sets one flag and clears the other, so the forbidden combination does not depend on the
       // flags pp_new_pair happens to give.
       r.usr.flags |= PP_USR_ALLOW_DIRECTORY_SEND;
       r.usr.flags &= ~PP_USR_ALLOW_MESSAGE_SEND;
     }},
    {"https password of 65 characters", RV_PP_USR_CREDENTIAL_PASSWORD_TOO_LONG,
     [](QcnfPp_t& r) { fill(r.usr.credential_password, 65); }},
    {"ZCM profile 22", RV_PP_USR_PROFILE_ID_INVALID,
     [](QcnfPp_t& r) { r.usr.zcm_profile_id = 22; }},
    {"intercom auto answer 3", RV_PP_USR_AUTO_ANSWER_INVALID,
     [](QcnfPp_t& r) { r.usr.icom_auto_answer = 3; }},
    {"intercom microphone mute 3", RV_PP_USR_MICROPHONE_MUTE_INVALID,
     [](QcnfPp_t& r) { r.usr.icom_mic_mute = 3; }},
    {"intercom warning tone -1", RV_PP_USR_WARNING_TONE_INVALID,
     [](QcnfPp_t& r) { r.usr.icom_warning_tone = -1; }},
    {"intercom barge in 3", RV_PP_USR_ALLOW_BARGE_IN_INVALID,
     [](QcnfPp_t& r) { r.usr.icom_barge_in = 3; }},
    {"permanent external user", RV_PP_USR_PERMANENT_NOT_ALLOWED,
     [](QcnfPp_t& r) { r.usr.flags |= PP_USR_HVN_PERMANENT | PP_USR_EXTERNAL_USER_DATA; }},
    {"513th permanent user", RV_PP_USR_PERMANENT_LIMIT,
     [](QcnfPp_t& r) { r.usr.flags |= PP_USR_HVN_PERMANENT; },
     [] {
       // Adds exactly as many permanent users as are allowed, from UID 100 on and so clear of
       // users 1 and 2. With a limit of 512 they take UID 100 to 611, and user 1 asking for the
       // flag would be the 513th.
       for (uint32_t uid = 100; uid < 100 + QCNF_PP_MAX_PERMANENT; ++uid)
         pp_store_user_raw(uid, 0, 0, PP_USR_HVN_PERMANENT);
     }},
    {"SIP name of 64 characters", RV_PP_USR_SIP_NAME_INVALID,
     [](QcnfPp_t& r) { fill(r.usr.sip_user, 64); }},
    {"SIP password of 33 characters", RV_PP_USR_SIP_PASSWORD_TOO_LONG,
     [](QcnfPp_t& r) { fill(r.usr.sip_password, 33); }},
    {"SIP password filling its field", RV_PP_USR_SIP_PASSWORD_TOO_LONG,
     [](QcnfPp_t& r) { fill(r.usr.sip_password, sizeof r.usr.sip_password); }},
    {"fixed SIP port 1023", RV_PP_USR_FIXED_SIP_PORT_INVALID,
     [](QcnfPp_t& r) { r.usr.fixed_sip_port = 1023; }},
    {"service user name of 64 characters", RV_PP_USR_SERVICE_USER_NAME_TOO_LONG,
     [](QcnfPp_t& r) { fill(r.usr.service_user_name, 64); }},
    {"service authentication name of 64 characters", RV_PP_USR_SERVICE_AUTH_NAME_TOO_LONG,
     [](QcnfPp_t& r) { fill(r.usr.service_auth_name, 64); }},
    {"service password emptied", RV_PP_USR_SERVICE_PASSWORD_EMPTY,
     [](QcnfPp_t& r) { r.usr.service_password[0] = '\0'; }},
    {"service password of 33 characters", RV_PP_USR_SERVICE_PASSWORD_EMPTY,
     [](QcnfPp_t& r) { fill(r.usr.service_password, 33); }},
    {"service password filling its field", RV_PP_USR_SERVICE_PASSWORD_EMPTY,
     [](QcnfPp_t& r) { fill(r.usr.service_password, sizeof r.usr.service_password); }},
    {"key-lock PIN with a letter", RV_PP_USR_KEY_LOCK_PIN_INVALID,
     [](QcnfPp_t& r) { snprintf(r.usr.key_lock_pin, sizeof r.usr.key_lock_pin, "12a4"); }},
    {"key-lock PIN of 3 digits", RV_PP_USR_KEY_LOCK_PIN_INVALID,
     [](QcnfPp_t& r) { snprintf(r.usr.key_lock_pin, sizeof r.usr.key_lock_pin, "123"); }},
    {"key-lock PIN filling its field", RV_PP_USR_KEY_LOCK_PIN_INVALID,
     [](QcnfPp_t& r) { fill(r.usr.key_lock_pin, sizeof r.usr.key_lock_pin, '1'); }},
    {"key-lock time 15", RV_PP_USR_KEY_LOCK_TIME_INVALID,
     [](QcnfPp_t& r) { r.usr.key_lock_time = 15; }},
    {"user part alone with a fixed link", RV_PP_RELATION_INVALID,
     [](QcnfPp_t& r) {
       r = pp_new_user(9);
       r.usr.rel_type = PP_REL_FIXED;
     }},
    {"user part alone naming a device", RV_PP_RELATION_INVALID,
     [](QcnfPp_t& r) {
       r = pp_new_user(9);
       // Device 2 exists, but naming it is refused even so, because the request brings no device
       // part to go with the link.
       r.usr.ppn = 2;
     }},
    {"device part alone with a fixed link", RV_PP_RELATION_INVALID, device_only},
    {"device part alone naming a user", RV_PP_RELATION_INVALID,
     [](QcnfPp_t& r) {
       r = pp_new_device(9);
       r.dev.uid = 2;
     }},
    {"bound device with an unbound user", RV_PP_RELATION_INVALID,
     [](QcnfPp_t& r) { r.usr.rel_type = PP_REL_UNBOUND; }},
    {"unbound device with a bound user", RV_PP_RELATION_INVALID,
     [](QcnfPp_t& r) { r.dev.rel_type = PP_REL_UNBOUND; }},
    {"unbound device still naming its user", RV_PP_RELATION_INVALID,
     [](QcnfPp_t& r) {
       // Both sides become unbound and the user lets go of its device, so the device's remaining
       // UID 1 is the single leftover of the old link. The next case leaves the opposite one.
       r.dev.rel_type = r.usr.rel_type = PP_REL_UNBOUND;
       r.usr.ppn = 0;
     }},
    {"unbound user still naming its device", RV_PP_RELATION_INVALID,
     [](QcnfPp_t& r) {
       r.dev.rel_type = r.usr.rel_type = PP_REL_UNBOUND;
       r.dev.uid = 0;
     }},
    {"fixed device with a dynamic user", RV_PP_RELATION_INVALID,
     [](QcnfPp_t& r) { r.usr.rel_type = PP_REL_DYNAMIC; }},
    {"device naming another user", RV_PP_RELATION_INVALID, [](QcnfPp_t& r) { r.dev.uid = 2; }},
    {"user naming another device", RV_PP_RELATION_INVALID, [](QcnfPp_t& r) { r.usr.ppn = 2; }},
    {"dynamic to fixed with an external user", RV_PP_RELATION_INVALID,
     [](QcnfPp_t& r) {
       r.dev.rel_type = r.usr.rel_type = PP_REL_FIXED;
       r.usr.flags |= PP_USR_EXTERNAL_USER_DATA;
     },
     [] {  // pair 1 dynamic first
       // The pairs are stored as fixed, so the change from dynamic to fixed can be asked for only
       // after this step. The request is read back later and therefore starts out dynamic.
       QcnfPp_t pp{};
       ASSERT_EQ(qcnf_get_pp(&pp, 1, 0), RV_OK);
       pp.dev.rel_type = pp.usr.rel_type = PP_REL_DYNAMIC;
       ASSERT_EQ(qcnf_set_pp(&pp, 0, 0, 0, pp_origin()), RV_OK);
     }},
    {"fixed to dynamic while not subscribed", RV_PP_RELATION_INVALID,
     [](QcnfPp_t& r) {
       r.dev.rel_type = r.usr.rel_type = PP_REL_DYNAMIC;
       r.dev.subscr_state = 0;
     }},
    {"PPN named by another user", RV_PP_RELATION_INVALID,
     [](QcnfPp_t& r) { snprintf(r.usr.name, sizeof r.usr.name, "renamed"); },
     [] { pp_store_user_raw(9, 1, PP_REL_FIXED); }},
    {"UID named by another device", RV_PP_RELATION_INVALID,
     [](QcnfPp_t& r) { snprintf(r.usr.name, sizeof r.usr.name, "renamed"); },
     [] { pp_store_device_raw(9, 1, PP_REL_UNBOUND); }},
    {"deleting an unbound pair together", RV_PP_RELATION_INVALID,
     [](QcnfPp_t& r) {
       // Just the ids move to 9; the links in the request are still those of pair 1. The stored
       // records name each other, but the device is unbound and the user fixed.
       r.dev.ppn = 9;
       r.usr.uid = 9;
     },
     [] {
       pp_store_device_raw(9, 9, PP_REL_UNBOUND);
       pp_store_user_raw(9, 9, PP_REL_FIXED);
     },
     1, 1},
    {"deleting a pair whose user is unbound", RV_PP_RELATION_INVALID,
     [](QcnfPp_t& r) {
       r.dev.ppn = 9;
       r.usr.uid = 9;
     },
     [] {
       // The reverse of the case before: here the device is fixed and the user unbound. The raw
       // helpers store such a half-bound pair directly.
       pp_store_device_raw(9, 9, PP_REL_FIXED);
       pp_store_user_raw(9, 9, PP_REL_UNBOUND);
     },
     1, 1},
    {"deleting a user whose device part stays bound", RV_PP_RELATION_INVALID, [](QcnfPp_t&) {},
     nullptr, 0, 1},
    {"deleting a user whose device part still names it", RV_PP_RELATION_INVALID,
     [](QcnfPp_t& r) { r.dev.rel_type = PP_REL_UNBOUND; }, nullptr, 0, 1},
    {"deleting a device whose user part stays bound", RV_PP_RELATION_INVALID, [](QcnfPp_t&) {},
     nullptr, 1, 0},
    {"deleting a device whose user part still names it", RV_PP_RELATION_INVALID,
     [](QcnfPp_t& r) { r.usr.rel_type = PP_REL_UNBOUND; }, nullptr, 1, 0},
    {"deleting a linked device alone", RV_PP_DEV_PPN_INVALID, device_only, nullptr, 1, 0},
    {"deleting a device that does not exist", RV_NOT_FOUND,
     [](QcnfPp_t& r) {
       // Nothing is stored at PPN 77, so the answer is RV_NOT_FOUND, whereas the existing device 1
       // in the same form of request gives RV_PP_DEV_PPN_INVALID.
       device_only(r);
       r.dev.ppn = 77;
     },
     nullptr, 1, 0},
    {"empty request", RV_NOT_FOUND, [](QcnfPp_t& r) { r = QcnfPp_t{}; }},
};

// Works in two steps: the codes in the table are compared with those the checks report, then every
// case is run on a freshly built store. A wrong result is an EXPECT, so the remaining cases still
// run; failing to store the two pairs ends the test, since no case would mean anything without
// them.
TEST_F(PpCheckTest, EveryCheckRefusesAndLeavesTheDatabaseAlone) {
  // The table holds a case for every code the checks can refuse with (as the checks name
  // them), and no other: a check that gets a new code needs its case here.
  std::set<std::string> covered, refusals;
  // Names instead of numbers make a mismatch readable in the output. The sets merge cases that
  // share a code and are sorted, which std::set_difference requires of both its inputs.
  for (const CheckCase& c : kCases) covered.insert(cnf_ret_value_name(c.rv));
  for (CnfRetValue rv : qcnf_pp_refusal_codes()) refusals.insert(cnf_ret_value_name(rv));
  std::vector<std::string> without_case, given_by_none;
  std::set_difference(refusals.begin(), refusals.end(), covered.begin(), covered.end(),
                      std::back_inserter(without_case));
  // The same difference the other way round: it finds a case whose expected code is no longer on
  // the list of the checks.
  std::set_difference(covered.begin(), covered.end(), refusals.begin(), refusals.end(),
                      std::back_inserter(given_by_none));
  EXPECT_EQ(without_case, std::vector<std::string>{}) << "refusal codes without a case";
  EXPECT_EQ(given_by_none, std::vector<std::string>{}) << "cases whose code no check gives";
  // Taken from the pairs that SetUp stored, before the loop clears anything. It is the reference
  // for every case without a setup.
  const uint64_t base = snapshot();
  for (const CheckCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the two stored pairs alone.
    qcnf_pp_clear_all();
    (void)qcnf_set_fac_number("", pp_origin());  // RV_NO_CHANGE unless a case set it
    // A room left over from an earlier case would keep its number 777 taken, and later cases would
    // not start from the same state.
    clear_conf_rooms();
    // Stored in this order into empty tables, the pairs are the records 1 and 2 that the cases and
    // their setups refer to.
    QcnfPp_t p1 = pp_new_pair(1), p2 = pp_new_pair(2);
    ASSERT_EQ(set(p1), RV_OK);
    ASSERT_EQ(set(p2), RV_OK);
    // Has to follow the pairs, because some setups change pair 1 and others fill the slots from 3
    // on.
    if (c.setup) c.setup();
    // Discards what storing the pairs and the setup announced, so that the second call below sees
    // the notes of the refused request alone.
    take_notes();
    // Recorded after the setup, so the records it added belong to the state that the refusal must
    // leave as it is.
    const uint64_t before = snapshot();
    const int devices = qcnf_pp_dev_count(), users = qcnf_pp_usr_count();
    // Read after the setup, so the request includes what that changed in pair 1, such as the
    // dynamic link or monitoring mode 49.
    QcnfPp_t req = stored(1);
    c.make(req);
    EXPECT_EQ(qcnf_set_pp(&req, c.del_dev, c.del_usr, 0, pp_origin()), c.rv);
    EXPECT_TRUE(take_notes().empty());
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(qcnf_pp_dev_count(), devices);
    EXPECT_EQ(qcnf_pp_usr_count(), users);
    // A setup alters the store on purpose, so its state cannot equal base. For the other cases a
    // difference shows that an earlier case left something behind.
    if (!c.setup) {
      EXPECT_EQ(before, base);  // the same two pairs every time
    }
  }
}

// The checks that pass the boundary: the request is stored.
TEST_F(PpCheckTest, ValuesAtTheLimitsAreStored) {
  struct Case {
    const char* name;
    void (*make)(QcnfPp_t& req);
  } const cases[] = {
      {"AC of 8 digits", [](QcnfPp_t& r) { fill(r.dev.ac, 8, '7'); }},
      {"empty AC", [](QcnfPp_t& r) { r.dev.ac[0] = '\0'; }},
      {"number of 31 characters", [](QcnfPp_t& r) { fill(r.usr.number, 31, '5'); }},
      {"name of 20 two-byte characters",
       [](QcnfPp_t& r) {
         std::string name;
         // Each step adds one character of two bytes in UTF-8, so the name has 20 characters in 40
         // bytes. It is accepted while 21 single-byte characters are refused: the limit counts
         // characters, not bytes.
         for (int i = 0; i < 20; ++i) name += "\xC3\xA4";
         snprintf(r.usr.name, sizeof r.usr.name, "%s", name.c_str());
       }},
      {"PIN of 64 characters", [](QcnfPp_t& r) { fill(r.usr.pin, 64, '1'); }},
      {"SIP password of 32 characters", [](QcnfPp_t& r) { fill(r.usr.sip_password, 32); }},
      {"fixed SIP port 1024", [](QcnfPp_t& r) { r.usr.fixed_sip_port = 1024; }},
      {"key-lock time 120", [](QcnfPp_t& r) { r.usr.key_lock_time = 120; }},
      {"ZCM profile 21", [](QcnfPp_t& r) { r.usr.zcm_profile_id = 21; }},
      {"monitoring passive", [](QcnfPp_t& r) { r.usr.monitoring_mode = 64; }},
      {"external conference server with URI",
       [](QcnfPp_t& r) {
         // The counterpart of the refused case without a URI: the same mode 53 is stored once a
         // URI comes with it.
         r.usr.conf_server_mode = 53;
         snprintf(r.usr.conf_server_uri, sizeof r.usr.conf_server_uri, "sip:conf@example.org");
       }},
      {"number of a feature access code owner once the code is gone",
       [](QcnfPp_t& r) { snprintf(r.usr.number, sizeof r.usr.number, "*8123"); }},
  };
  // The store is not reset between these cases, so the changes add up on pair 1: the 31-character
  // number stays until the last case replaces it. A new case must be valid on top of all those
  // before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QcnfPp_t req = stored(1);
    c.make(req);
    EXPECT_EQ(set(req), RV_OK);
  }
}

// Calls the check directly, without a request or the store. An empty code is allowed and 8 digits
// are the longest; a blank or a sign is refused, so a number parser that accepts "-1" could not
// stand in for the digit test.
TEST_F(PpCheckTest, AcCheck) {
  struct Case {
    const char* ac;
    CnfRetValue rv;
  } const cases[] = {
      {"", RV_OK},
      {"0", RV_OK},
      {"12345678", RV_OK},
      {"123456789", RV_PP_DEV_AC_INVALID},
      {"1 2", RV_PP_DEV_AC_INVALID},
      {"-1", RV_PP_DEV_AC_INVALID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ac);
    EXPECT_EQ(qcnf_check_ac(c.ac), c.rv);
  }
}

}  // namespace
