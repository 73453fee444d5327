// The attribute sync table and the converters between central and site records. Every
// attribute is one row (kind, site field with its presence bit, central field, how the
// value converts); both directions and the room comparison walk the rows.
#include "ds_attr.h"

#include <cctype>
#include <cstring>

#include "ds_internal.h"
#include "qcnf_bf.h"
#include "record_field.h"

// Converts user, device and conference room records between a site's form and the central form,
// with a switch for each attribute kind. The switches live in dsSyncAttrTable, indexed by kind: a
// nonzero value means on, and the default filter sync_enabled reads it for every row. The init
// converters clear their target, let to_central_rows or to_site_rows walk the row arrays, then add
// by hand what depends on several fields: the in-use flag, the UAK and the configuration text. The
// dsAttr functions share these walkers but ignore the switches or take the caller's filter. The
// normalise functions stand apart and bring central records within the length and id limits set
// here.
DsSyncAttrRow dsSyncAttrTable[DS_SYNC_ATTR_COUNT];

namespace {

// The position of a name is its kind, so the order must match the kind numbers in the row arrays.
// A name missing from the list would shift all later ones and leave a null pointer at the end,
// which dsSyncAttr_kindOf would pass to strcmp.
const char* const kNames[DS_SYNC_ATTR_COUNT] = {"NO_SYNC_ATTR",
                                                "DEV_timeStamp",
                                                "DEV_ppn",
                                                "DEV_ppnSec",
                                                "DEV_timeStampAdmin",
                                                "DEV_timeStampRelation",
                                                "DEV_relType",
                                                "DEV_uid",
                                                "DEV_timeStampRoaming",
                                                "DEV_cvnId",
                                                "DEV_cvnIdAck",
                                                "DEV_roaming",
                                                "DEV_modicType",
                                                "DEV_locationData",
                                                "DEV_timeStampSubscription",
                                                "DEV_s",
                                                "DEV_uak",
                                                "DEV_dectIeFixedId",
                                                "DEV_subscriptionId",
                                                "DEV_ipei",
                                                "DEV_ac",
                                                "DEV_encrypt",
                                                "DEV_capMessaging",
                                                "DEV_capMessagingForInternalUse",
                                                "DEV_capEnhLocating",
                                                "DEV_hwType",
                                                "DEV_ppProfileCapability",
                                                "DEV_ppDefaultProfileLoaded",
                                                "DEV_subscribeToPARIOnly",
                                                "DEV_autoCreate",
                                                "USR_timeStamp",
                                                "USR_uid",
                                                "USR_uidSec",
                                                "USR_timeStampAdmin",
                                                "USR_name",
                                                "USR_num",
                                                "USR_hierarchy1",
                                                "USR_hierarchy2",
                                                "USR_addId",
                                                "USR_pin",
                                                "USR_sipAuthId",
                                                "USR_sipPw",
                                                "USR_sosNum",
                                                "USR_voiceboxNum",
                                                "USR_manDownNum",
                                                "USR_forwardState",
                                                "USR_forwardTime",
                                                "USR_forwardDest",
                                                "USR_lang",
                                                "USR_holdRingBackTime",
                                                "USR_autoAnswer",
                                                "USR_microphoneMute",
                                                "USR_warningTone",
                                                "USR_allowBargeIn",
                                                "USR_hotDeskingSupport",
                                                "USR_useSIPUserName",
                                                "USR_useSIPUserAuthentication",
                                                "USR_serviceUserName",
                                                "USR_serviceAuthName",
                                                "USR_serviceAuthPassword",
                                                "USR_callWaitingDisabled",
                                                "USR_autoLogoutOnCharge",
                                                "USR_authenticateLogout",
                                                "USR_permanent",
                                                "USR_external",
                                                "USR_trackingActive",
                                                "USR_locatable",
                                                "USR_locRight",
                                                "USR_msgRight",
                                                "USR_sendVcardRight",
                                                "USR_recvVcardRight",
                                                "USR_keepLocalPB",
                                                "USR_vip",
                                                "USR_sipRegisterCheck",
                                                "USR_configurationDataLoaded",
                                                "USR_conferenceServerType",
                                                "USR_conferenceServerURI",
                                                "USR_monitoringMode",
                                                "USR_CUS",
                                                "USR_HAS",
                                                "USR_HSS",
                                                "USR_HRS",
                                                "USR_HCS",
                                                "USR_SRS",
                                                "USR_SCS",
                                                "USR_CDS",
                                                "USR_HBS",
                                                "USR_SWS",
                                                "USR_credentialPw",
                                                "USR_ppProfileId",
                                                "USR_fixedSipPort",
                                                "USR_calculatedSipPort",
                                                "USR_ppnOld",
                                                "USR_ppData",
                                                "USR_keyLockPin",
                                                "USR_keyLockTime",
                                                "USR_KeyLockEnable",
                                                "USR_timeStampRelation",
                                                "USR_relType",
                                                "USR_ppn",
                                                "CR_timeStamp",
                                                "CR_id",
                                                "CR_idSec",
                                                "CR_cvnId",
                                                "CR_name",
                                                "CR_conferenceId",
                                                "CR_sipAuthId",
                                                "CR_sipPw",
                                                "CR_fixedSipPort",
                                                "CR_calculatedSipPort"};

// Off at a process start: the profile mark, the ten service states, the calculated ports,
// the previous PPN and the configuration text.
bool off_by_default(int kind) {
  // Only the starting state: dsSyncAttr_enable can switch each of these on later, and
  // dsSyncAttr_reset brings this choice back. Kinds 88 to 90 lie between two of the ranges and
  // start switched on.
  return kind == 27 || (kind >= 78 && kind <= 87) || (kind >= 91 && kind <= 93) || kind == 109;
}

// An enumeration of the site and its central values: {site, central} pairs, the first
// match wins; a value without a pair takes the other side's default.
struct EnumMap {
  // Points at one of the constant arrays below and owns nothing, so the array must have static
  // storage.
  const int32_t (*pairs)[2];
  int n;
  int32_t siteDefault, centralDefault;
};
// N is deduced from the array, so adding a pair needs no count to be kept in step.
template <int N>
constexpr EnumMap make_map(const int32_t (&p)[N][2], int32_t site, int32_t central) {
  return {p, N, site, central};
}
constexpr int32_t kRel[][2] = {{0, 0}, {1, 20}, {2, 22}};
// Idle comes before None, so that central idle reaches the site as RoamingIdle.
constexpr int32_t kRoaming[][2] = {{3, 0}, {4, 1}, {1, 2}, {2, 3}, {0, 0}};
constexpr int32_t kSubscr[][2] = {{1, 1}, {3, 3}};
constexpr int32_t kForward[][2] = {{1, 3}, {2, 4}, {3, 5}, {4, 2}, {0, 1}};
// Central 0, as in a cleared record, goes to the site as 2, while a site value without a pair
// comes in as central 1. The two defaults are therefore not each other's counterpart.
constexpr int32_t kOffOnGlobal[][2] = {{0, 1}, {1, 2}, {2, 0}};
// Site value 4 has no pair on purpose of the defaults: it comes in as central 0, and 0, which has
// no pair either, goes out as 4 again.
constexpr int32_t kConfServer[][2] = {{0, 62}, {1, 57}, {2, 53}, {3, 50}};
constexpr int32_t kMonitoring[][2] = {{1, 64}, {2, 49}, {0, 0}};
// The values 1 to 4 pass unchanged; anything else becomes 0 in both directions.
constexpr int32_t kService[][2] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}};
constexpr EnumMap kRelMap = make_map(kRel, 0, 0), kRoamingMap = make_map(kRoaming, 3, 0),
                  kSubscrMap = make_map(kSubscr, 0, 0), kForwardMap = make_map(kForward, 0, 1),
                  kOffOnGlobalMap = make_map(kOffOnGlobal, 0, 1),
                  kConfServerMap = make_map(kConfServer, 4, 0),
                  kMonitoringMap = make_map(kMonitoring, 0, 0),
                  kServiceMap = make_map(kService, 0, 0);

// With kRel, site value 1 gives 20 and 2 gives 22; a value such as 5 matches no pair and gives the
// central default 0.
int32_t to_central(const EnumMap& m, int32_t v) {
  for (int i = 0; i < m.n; ++i)
    if (m.pairs[i][0] == v) return m.pairs[i][1];
  return m.centralDefault;
}
// The pair order matters when a central value occurs twice. In kRoaming central 0 stands in {3, 0}
// and {0, 0}: the first wins, so a site's 0 comes in as 0 and goes back as 3.
int32_t to_site(const EnumMap& m, int32_t v) {
  for (int i = 0; i < m.n; ++i)
    if (m.pairs[i][1] == v) return m.pairs[i][0];
  return m.siteDefault;
}

// Says how a walker copies the field. The walkers treat port like num and pass over uak and
// ppData, which the init converters handle after the walk.
enum class Conv : uint8_t { num, text, bytes, flag, map, uak, ppData, port };

// Describes one attribute for both directions by byte offsets and sizes, so the walkers need no
// knowledge of the record types. A row must only be used with the two types its macro names.
struct Row {
  int kind;
  int siteBit;  // -1: a field of the structure that no message carries
  uint16_t siteOff, siteSize;
  uint16_t cenOff, cenSize;
  Conv conv;
  uint32_t flag;  // Conv::flag: the central bit
  const EnumMap* map;
};

// Offsets and sizes come from the members themselves, so a changed field width is picked up here.
// The braces refuse narrowing of constants: an offset above 65535 does not compile instead of
// being cut to 16 bits.
#define ROW(S, C, kind, sm, cm, conv, flag, map)                                                   \
  Row {                                                                                            \
    kind, S::BIT_##sm, offsetof(S, sm), sizeof(S::sm), offsetof(C, cm), sizeof(C::cm), Conv::conv, \
        flag, map                                                                                  \
  }
#define D(kind, sm, cm, conv) ROW(QaclPPDevType_t, QcnfPpDev_t, kind, sm, cm, conv, 0, nullptr)
#define DM(kind, sm, cm, m) ROW(QaclPPDevType_t, QcnfPpDev_t, kind, sm, cm, map, 0, &m##Map)
// The central side of a flag row is always the whole flags word; the row's bit selects the part
// that belongs to this kind.
#define DF(kind, sm, bit) ROW(QaclPPDevType_t, QcnfPpDev_t, kind, sm, flags, flag, bit, nullptr)
#define U(kind, sm, cm, conv) ROW(QaclPPUserType_t, QcnfPpUsr_t, kind, sm, cm, conv, 0, nullptr)
#define UM(kind, sm, cm, m) ROW(QaclPPUserType_t, QcnfPpUsr_t, kind, sm, cm, map, 0, &m##Map)
#define UF(kind, sm, bit) ROW(QaclPPUserType_t, QcnfPpUsr_t, kind, sm, flags, flag, bit, nullptr)
// The ten service states sit in the central array monitor_state, 4 bytes each, and i is the slot:
// SWS with slot 10 lies 40 bytes behind the start. Slot 9 has no row, so the conversions leave it
// alone.
#define US(kind, sm, i)                                                                         \
  Row {                                                                                         \
    kind, QaclPPUserType_t::BIT_##sm, offsetof(QaclPPUserType_t, sm), 4,                        \
        static_cast<uint16_t>(offsetof(QcnfPpUsr_t, monitor_state) + 4 * (i)), 4, Conv::map, 0, \
        &kServiceMap                                                                            \
  }
#define C(kind, sm, cm, conv) \
  ROW(QaclConferenceRoomType_t, QcnfConfRoom_t, kind, sm, cm, conv, 0, nullptr)

// Each row writes its own field, apart from the flag rows, which change single bits of one shared
// word. The order of the rows therefore does not affect the result.
constexpr Row kDevRows[] = {
    D(1, timeStamp, ts, num),
    D(2, ppn, ppn, num),
    D(3, ppnSec, ppn_sec, num),
    D(4, timeStampAdmin, ts_admin, num),
    D(5, timeStampRelation, ts_relation, num),
    DM(6, relType, rel_type, kRel),
    D(7, uid, uid, num),
    D(8, timeStampRoaming, ts_roaming, num),
    D(9, cvnId, cvn_id, bytes),
    D(10, cvnIdAck, cvn_id_ack, bytes),
    DM(11, roaming, roaming_state, kRoaming),
    D(12, modicType, modic_type, bytes),
    D(13, locationData, location_data, bytes),
    D(14, timeStampSubscription, ts_subscr, num),
    DM(15, s, subscr_state, kSubscr),
    D(16, uak, uak, uak),
    D(17, dectIeFixedId, fixed_id, bytes),
    D(18, subscriptionId, subscr_id, bytes),
    D(19, ipei, ipei, text),
    D(20, ac, ac, text),
    DF(21, encrypt, PP_ENCRYPTION),
    DF(22, capMessaging, PP_CAP_MESSAGING),
    DF(23, capMessagingForInternalUse, PP_CAP_MESSAGING_HQA),
    DF(24, capEnhLocating, PP_CAP_ENHANCED_LOCATING),
    D(25, hwType, hw_type, num),
    DF(26, ppProfileCapability, PP_CAP_ZCM_PROFILE),
    // 27, ppDefaultProfileLoaded: never converted.
    DF(28, subscribeToPARIOnly, PP_DEV_SUBSCRIBE_TO_PARI_ONLY),
    DF(29, autoCreate, PP_DEV_AUTO_CREATE),
};

// Ids are copied straight across, uid to uid and uidSec to uid_sec, in both directions. The
// walkers never exchange primary and secondary ids; a caller that needs the other side's view must
// swap them itself, as make_pair in ds_pp_bench.cpp does.
constexpr Row kUsrRows[] = {
    U(30, timeStamp, ts, num),
    U(31, uid, uid, num),
    U(32, uidSec, uid_sec, num),
    U(33, timeStampAdmin, ts_admin, num),
    U(34, name, name, text),
    U(35, num, number, text),
    U(36, hierarchy1, hierarchy1, text),
    U(37, hierarchy2, hierarchy2, text),
    U(38, addId, add_id, text),
    U(39, pin, pin, text),
    U(40, sipAuthId, sip_user, text),
    U(41, sipPw, sip_password, text),
    U(42, sosNum, sos_number, text),
    U(43, voiceboxNum, voice_mail_number, text),
    U(44, manDownNum, man_down_number, text),
    UM(45, forwardState, cf_mode, kForward),
    U(46, forwardTime, cf_time, num),
    U(47, forwardDest, cf_dest, text),
    U(48, lang, language, num),
    U(49, holdRingBackTime, hold_ring_back, num),
    UM(50, autoAnswer, icom_auto_answer, kOffOnGlobal),
    UM(51, microphoneMute, icom_mic_mute, kOffOnGlobal),
    UM(52, warningTone, icom_warning_tone, kOffOnGlobal),
    UM(53, allowBargeIn, icom_barge_in, kOffOnGlobal),
    UF(54, hotDeskingSupport, PP_USR_HOT_DESKING_SUPPORTED),
    UM(55, useSIPUserName, use_sip_user_name, kOffOnGlobal),
    UM(56, useSIPUserAuthentication, use_sip_auth, kOffOnGlobal),
    U(57, serviceUserName, service_user_name, text),
    U(58, serviceAuthName, service_auth_name, text),
    U(59, serviceAuthPassword, service_password, text),
    U(60, callWaitingDisabled, call_waiting_off, num),
    UF(61, autoLogoutOnCharge, PP_USR_AUTO_LOGOUT_ON_CHARGING),
    UF(62, authenticateLogout, PP_USR_AUTHENTICATE_LOGOUT),
    UF(63, permanent, PP_USR_HVN_PERMANENT),
    UF(64, external, PP_USR_EXTERNAL_USER_DATA),
    UF(65, trackingActive, PP_USR_LIVE_TRACKING),
    UF(66, locatable, PP_USR_LOCATABLE),
    UF(67, locRight, PP_USR_ALLOW_LOCALIZATION),
    UF(68, msgRight, PP_USR_ALLOW_MESSAGE_SEND),
    UF(69, sendVcardRight, PP_USR_ALLOW_DIRECTORY_SEND),
    UF(70, recvVcardRight, PP_USR_ALLOW_DIRECTORY_RECEIVE),
    UF(71, keepLocalPB, PP_USR_KEEP_LOCAL_TB),
    UF(72, vip, PP_USR_VIP),
    UF(73, sipRegisterCheck, PP_USR_REGISTER_CHECK),
    UF(74, configurationDataLoaded, PP_USR_ZCM_DATA_LOADED_CFG),
    UM(75, conferenceServerType, conf_server_mode, kConfServer),
    U(76, conferenceServerURI, conf_server_uri, text),
    UM(77, monitoringMode, monitoring_mode, kMonitoring),
    US(78, CUS, 0),
    US(79, HAS, 1),
    US(80, HSS, 2),
    US(81, HRS, 3),
    US(82, HCS, 4),
    US(83, SRS, 5),
    US(84, SCS, 6),
    US(85, CDS, 7),
    US(86, HBS, 8),
    US(87, SWS, 10),
    U(88, credentialPw, credential_password, text),
    U(89, ppProfileId, zcm_profile_id, num),
    U(90, fixedSipPort, fixed_sip_port, num),
    Row{91, -1, offsetof(QaclPPUserType_t, calculatedSipPort), 4, offsetof(QcnfPpUsr_t, conf_port),
        2, Conv::port, 0, nullptr},
    U(92, ppnOld, ppn_old, num),
    U(93, ppData, flags, ppData),
    U(94, keyLockPin, key_lock_pin, text),
    U(95, keyLockTime, key_lock_time, num),
    U(96, keyLockEnable, key_lock_enable, num),
    U(97, timeStampRelation, ts_roaming, num),
    UM(98, relType, rel_type, kRel),
    U(99, ppn, ppn, num),
};

// 103 (the reporting site) and 109 (a calculated port no site structure holds) are
// written by hand.
constexpr Row kRoomRows[] = {
    C(100, timeStamp, timestamp, num),  C(101, id, id, num),
    C(102, idSec, idsec, num),          C(104, name, name, text),
    C(105, conferenceId, number, text), C(106, sipAuthId, sipuser, text),
    C(107, sipPw, sippassword, text),   C(108, fixedSipPort, portf, num),
};

// Together with put_int this bridges different widths: a value is read with the size of its source
// field and written with the size of its target field.
int64_t get_int(const uint8_t* p, size_t size) { return vane_field_int(p, size, true); }
void put_int(uint8_t* p, size_t size, int64_t v) { vane_field_put(p, size, v); }

// Judges by the lead byte alone and does not check the bytes that follow. A result of at least 1
// guarantees that the loop in whole_chars moves on.
size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC0 && lead < 0xE0) return 2;
  if (lead >= 0xE0 && lead < 0xF0) return 3;
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  return 1;  // a stray byte counts as one
}

// The bytes of at most maxChars whole characters of text[0..len) that fit into limit.
size_t whole_chars(const char* text, size_t len, size_t limit, size_t maxChars) {
  // A maxChars of 0 means no limit in characters, so only the byte limit counts.
  size_t at = 0, chars = 0;
  while (at < len && (maxChars == 0 || chars < maxChars)) {
    const size_t n = utf8_length(static_cast<unsigned char>(text[at]));
    // Stops before a character that would be split. For a text of one 1-byte and one 2-byte
    // character and a limit of 2, the first gives at = 1, then 1 + 2 exceeds 2 and the result is
    // 1.
    if (at + n > len || at + n > limit) break;
    at += n;
    ++chars;
  }
  return at;
}

void cut(char* dst, size_t size, const char* src, size_t srcSize, size_t maxChars = 0) {
  // One byte is kept for the terminator, so size must be at least 1: with 0 the subtraction would
  // wrap round to a huge limit. The source may fill srcSize bytes without a NUL.
  const size_t n = whole_chars(src, strnlen(src, srcSize), size - 1, maxChars);
  // memmove because normalise_text cuts a field onto itself, where source and target overlap.
  memmove(dst, src, n);
  // Clears the whole rest of the field, which sets the terminator and leaves nothing of a longer
  // earlier text behind it.
  memset(dst + n, 0, size - n);
}

// The 16-byte cipher key of a UAK: the IPEI text, zero padded.
void uak_key(uint8_t key[16], const char* ipei, size_t size) {
  memset(key, 0, 16);
  // At most 16 bytes are taken and no terminator is needed. A 15-character IPEI such as "00077
  // 0000001 9" leaves the last key byte 0.
  memcpy(key, ipei, strnlen(ipei, size < 16 ? size : 16));
}

bool hex32(const char* text) {
  // A shorter text ends the loop at its NUL, which is no hex digit, so nothing behind the
  // terminator is read. The cast is needed because isxdigit is undefined for negative char values.
  for (int i = 0; i < 32; ++i)
    if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
  return text[32] == '\0';
}

bool sync_enabled(int kind) { return dsSyncAttr_isEnabled(kind); }
bool every_kind(int) { return true; }

// Site to central: the kinds taken that the site marks present.
void to_central_rows(const Row* rows, size_t n, const uint8_t* site, const uint8_t* present,
                     uint8_t* cen, DsAttrFilter take = sync_enabled) {
  // A kind that is filtered out or absent leaves its central field as it was. This is what lets
  // callers apply a partial message to a filled record; those that want zeros instead clear the
  // record first.
  for (size_t i = 0; i < n; ++i) {
    const Row& r = rows[i];
    if (!take(r.kind)) continue;
    // A row with siteBit -1 has no presence bit to test, so it is copied whenever its kind is
    // taken.
    if (r.siteBit >= 0 && !Qacl::is_present(present, r.siteBit)) continue;
    const uint8_t* s = site + r.siteOff;
    uint8_t* c = cen + r.cenOff;
    switch (r.conv) {
      case Conv::num:
      case Conv::port:
        put_int(c, r.cenSize, get_int(s, r.siteSize));
        break;
      case Conv::text:
        cut(reinterpret_cast<char*>(c), r.cenSize, reinterpret_cast<const char*>(s), r.siteSize);
        break;
      case Conv::bytes:
        // Copies no more than the shorter side holds; further bytes of a longer central field keep
        // their old content.
        memcpy(c, s, r.cenSize < r.siteSize ? r.cenSize : r.siteSize);
        break;
      case Conv::flag:  // set or cleared: RH writes into a stored record
        // Reads the flags word, changes one bit and writes it back, so the other kinds in it
        // survive. With flags 5 and the row's bit 4, a site value of 0 leaves 1, and any nonzero
        // value leaves 5.
        put_int(c, 4,
                get_int(s, r.siteSize) ? (get_int(c, 4) | r.flag) : (get_int(c, 4) & ~r.flag));
        break;
      case Conv::map:
        put_int(c, r.cenSize, to_central(*r.map, static_cast<int32_t>(get_int(s, r.siteSize))));
        break;
      case Conv::uak:
      case Conv::ppData:
        break;  // by their callers: they need other fields
    }
  }
}

// Central to site: every kind taken is written and marked present.
void to_site_rows(const Row* rows, size_t n, const uint8_t* cen, uint8_t* site, uint8_t* present,
                  DsAttrFilter take = sync_enabled) {
  // There is no presence test in this direction: zeros and empty texts are sent as values too.
  // Only the filter keeps a kind out of the message.
  for (size_t i = 0; i < n; ++i) {
    const Row& r = rows[i];
    if (!take(r.kind)) continue;
    const uint8_t* c = cen + r.cenOff;
    uint8_t* s = site + r.siteOff;
    switch (r.conv) {
      case Conv::num:
      case Conv::port:
        put_int(s, r.siteSize, get_int(c, r.cenSize));
        break;
      case Conv::text:
        cut(reinterpret_cast<char*>(s), r.siteSize, reinterpret_cast<const char*>(c), r.cenSize);
        break;
      case Conv::bytes:
        memcpy(s, c, r.cenSize < r.siteSize ? r.cenSize : r.siteSize);
        break;
      case Conv::flag:
        // The site gets exactly 0 or 1, whatever the position of the bit in the central word.
        put_int(s, r.siteSize, (get_int(c, 4) & r.flag) ? 1 : 0);
        break;
      case Conv::map:
        put_int(s, r.siteSize, to_site(*r.map, static_cast<int32_t>(get_int(c, r.cenSize))));
        break;
      case Conv::uak:
      case Conv::ppData:
        // Must be continue and not break: break would reach the line that sets the presence bit
        // and announce a value that has not been written. The caller sets the bit once it has
        // filled the field.
        continue;
    }
    // A kind without a presence bit is still written to the structure, but nothing marks it for
    // the message.
    if (r.siteBit >= 0) Qacl::set_present(present, r.siteBit);
  }
}

// Two overloads keep constness: a const record gives a read-only byte view, any other a writable
// one, as the walkers' parameters require.
template <class T>
const uint8_t* bytes(const T* p) {
  return reinterpret_cast<const uint8_t*>(p);
}
template <class T>
uint8_t* bytes(T* p) {
  return reinterpret_cast<uint8_t*>(p);
}

// Tests only the range, not the switch, despite its name. Kind 0 is refused, so the NO_SYNC_ATTR
// entry can never be switched on.
bool enabled_kind(int64_t kind) { return kind >= 1 && kind < DS_SYNC_ATTR_COUNT; }

// Indexes the table without a check of its own; callers must have passed kind through enabled_kind
// first.
void set_kind(int64_t kind, uint32_t value) {
  dsSyncAttrTable[kind].value = value;
  spy_log(dsLogKey, SPY_CONSOLE, "  %d, \"%s\"", static_cast<int>(value),
          dsSyncAttrTable[kind].name);
}

// Two limits apply at once: size is the field's capacity in bytes including the terminator, chars
// the allowed number of characters. The one reached first ends the text, so multi-byte characters
// may hit the byte limit earlier.
struct TextLimit {
  uint16_t off, size, chars;
  bool trim;  // secrets keep their blanks
};
#define UT(field, chars, trim) \
  TextLimit { offsetof(QcnfPpUsr_t, field), sizeof(QcnfPpUsr_t::field), chars, trim }
constexpr TextLimit kUsrTexts[] = {
    UT(name, 20, true),
    UT(number, 31, true),
    UT(sip_user, 63, true),
    UT(sip_password, 32, false),
    UT(add_id, 64, true),
    UT(sos_number, 31, true),
    UT(man_down_number, 31, true),
    UT(pin, 64, false),
    UT(cf_dest, 31, true),
    UT(hierarchy1, 16, true),
    UT(hierarchy2, 16, true),
    UT(voice_mail_number, 31, true),
    UT(conf_server_uri, 512, true),
    UT(credential_password, 128, false),
    UT(service_user_name, 63, true),
    UT(service_auth_name, 63, true),
    UT(service_password, 32, false),
    UT(key_lock_pin, 4, false),
};
#define DT(field, chars) \
  TextLimit { offsetof(QcnfPpDev_t, field), sizeof(QcnfPpDev_t::field), chars, true }
constexpr TextLimit kDevTexts[] = {DT(ipei, 15), DT(ac, 8)};
#define CT(field, chars, trim) \
  TextLimit { offsetof(QcnfConfRoom_t, field), sizeof(QcnfConfRoom_t::field), chars, trim }
constexpr TextLimit kRoomTexts[] = {
    CT(name, QCNF_CONF_ROOM_NAME_CHARS, true),
    CT(number, QCNF_CONF_ROOM_NUMBER_CHARS, true),
    CT(sipuser, QCNF_CONF_ROOM_SIP_USER_CHARS, true),
    CT(sippassword, QCNF_CONF_ROOM_SIP_PASSWORD_CHARS, false),
};

void normalise_text(char* field, const TextLimit& t) {
  // Control characters become blanks, in secrets too. The cast keeps UTF-8 bytes from 0x80 up out
  // of the test; as negative char values they would count as below 0x20 and be overwritten.
  for (size_t i = 0; i < t.size && field[i]; ++i)
    if (static_cast<unsigned char>(field[i]) < 0x20 || field[i] == 0x7F) field[i] = ' ';
  // The cut comes before the trimming because it can leave a blank at the new end. A name with a
  // blank as its 20th character is cut to 20, and the loop below then shortens it to 19. The cut
  // also guarantees the terminator that strlen relies on.
  cut(field, t.size, field, t.size, t.chars);
  if (!t.trim) return;
  // Only trailing blanks go, including those that were control characters a moment ago; leading
  // ones stay. A text of nothing but blanks becomes empty.
  for (size_t n = strlen(field); n > 0 && field[n - 1] == ' '; --n) field[n - 1] = '\0';
}

template <size_t N>
void normalise_texts(uint8_t* record, const TextLimit (&limits)[N]) {
  for (const TextLimit& t : limits) normalise_text(reinterpret_cast<char*>(record + t.off), t);
}

// The store keeps site-local secondary ids of 0..10000 only.
constexpr uint32_t kMaxSecondaryId = 10000;
template <class T>
void fit_secondary(T& id, const char* what) {
  // 10000 itself is kept, 10001 becomes 0. The message is logged before the id is cleared, so it
  // still shows the refused value.
  if (id <= kMaxSecondaryId) return;
  DS_MINOR("secondary %s %u above %u is not written centrally: 0 instead\n", what,
           static_cast<unsigned>(id), static_cast<unsigned>(kMaxSecondaryId));
  id = 0;
}

}  // namespace

// Puts every switch back to its default and so drops all changes made by enable and disable. It
// first runs while static objects are initialised, through kTableReady; kNames holds only literals
// and is already filled by then.
void dsSyncAttr_reset() {
  for (int k = 0; k < DS_SYNC_ATTR_COUNT; ++k)
    dsSyncAttrTable[k] = {k == 0 || off_by_default(k) ? 0u : static_cast<uint32_t>(k), kNames[k]};
}

// The table is ready before any module's init runs.
[[maybe_unused]] const bool kTableReady = (dsSyncAttr_reset(), true);

// Any 64-bit number may be passed: the range test comes first, so a kind outside the table reads
// as off and is never used as an index.
bool dsSyncAttr_isEnabled(int64_t kind) {
  return enabled_kind(kind) && dsSyncAttrTable[kind].value != 0;
}

// Returns false and changes nothing for kind 0 or one outside the table. The value stored is the
// kind's own number, the same as dsSyncAttr_reset writes. Switching on a kind without a row, such
// as 27, succeeds but adds nothing to the conversions here.
bool dsSyncAttr_enable(int64_t kind) {
  if (!enabled_kind(kind)) return false;
  set_kind(kind, static_cast<uint32_t>(kind));
  return true;
}

// From the next call on, the init converters skip the kind: its field stays zero in the new record
// and, towards a site, is not marked present. The dsAttr functions do not look at this switch.
bool dsSyncAttr_disable(int64_t kind) {
  if (!enabled_kind(kind)) return false;
  set_kind(kind, 0);
  return true;
}

// Takes the table as a parameter, so a copy can be printed as well. A shorter table must end with
// a row whose name is null.
void dsSyncAttr_dump(const DsSyncAttrRow* table) {
  spy_log(dsLogKey, SPY_CONSOLE, "attribute sync setting");
  for (int k = 0; k < DS_SYNC_ATTR_COUNT && table[k].name; ++k)
    spy_log(dsLogKey, SPY_CONSOLE, "  %3d:  %d, \"%s\"", k, static_cast<int>(table[k].value),
            table[k].name);
}

// The comparison is exact, including case, and name must not be null. The first name gives 0,
// which dsSyncAttr_enable and dsSyncAttr_disable refuse, so a result above 0 is what makes a
// usable kind.
int dsSyncAttr_kindOf(const char* name) {
  for (int k = 0; k < DS_SYNC_ATTR_COUNT; ++k)
    if (strcmp(kNames[k], name) == 0) return k;
  return -1;
}

// Stores text in a field of size bytes without splitting a UTF-8 character and zeroes the rest. A
// null text empties the field, and maxChars 0 leaves only the byte limit.
void dsUtl_cutText(char* field, size_t size, const char* text, size_t maxChars) {
  if (!field || size == 0) return;
  // SIZE_MAX means the source length is unknown, so text has to be NUL-terminated.
  cut(field, size, text ? text : "", SIZE_MAX, maxChars);
}

// With a null dev the output stays untouched, unlike in the user converter, which clears its part
// first.
void initQacl2Qcnf_Dev(QcnfPpDev_t* out, const QaclPPDevType_t* dev) {
  if (!out || !dev) return;
  DS_TRACE(SPY_FUNC, ({.gppn = dev->ppnSec, .lppn = dev->ppn}), "    initQacl2Qcnf_Dev() [%d/%d]",
           static_cast<int>(dev->ppn), static_cast<int>(dev->ppnSec));
  *out = QcnfPpDev_t{};
  // Has to run before the steps below, which read out->ppn and out->subscr_state. If the
  // subscription state is switched off, absent or has no pair in kSubscr, it stays 0 and the UAK
  // is not taken.
  to_central_rows(kDevRows, std::size(kDevRows), bytes(dev), dev->present, bytes(out));
  using B = QaclPPDevType_t;
  // The in-use flag has no row; it follows from a PPN that was really taken over and lies in the
  // central range. A PPN of 0 leaves the record marked as not in use.
  if (dsSyncAttr_isEnabled(DEV_ppn) && Qacl::is_present(dev->present, B::BIT_ppn) &&
      out->ppn >= 1 && out->ppn <= QCNF_PP_MAX_PPN)
    out->flags |= QCNF_PP_IN_USE;
  // The key is deciphered with the IPEI as its key, only for a subscribed device.
  if (dsSyncAttr_isEnabled(16) && Qacl::is_present(dev->present, B::BIT_ipei) &&
      Qacl::is_present(dev->present, B::BIT_uak) && out->subscr_state != 0) {
    // The decryption expects 32 hex digits, the text of 16 bytes. Any other text is reported and
    // leaves the central key zero, while the rest of the device is still converted.
    if (hex32(dev->uak)) {
      uint8_t key[16];
      // Uses the site's IPEI and not out->ipei, which stays empty when the IPEI attribute is
      // switched off.
      uak_key(key, dev->ipei, sizeof dev->ipei);
      qcnf_util_decrypt_hex16(key, dev->uak, out->uak);
    } else {
      DS_MINOR("device PPN[%05u]: the site's UAK is no 32-digit hex text; not taken\n",
               static_cast<unsigned>(dev->ppn));
    }
  }
}

// The output is cleared before dev is tested, so a null dev gives an empty record with no presence
// bit set.
void initQcnf2Qacl_Dev(QaclPPDevType_t* out, const QcnfPpDev_t* dev) {
  if (!out) return;
  *out = QaclPPDevType_t{};
  if (!dev) return;
  DS_TRACE(SPY_FUNC, ({.gppn = dev->ppn, .lppn = dev->ppn_sec}), "    initQcnf2Qacl_Dev() [%d/%d]",
           static_cast<int>(dev->ppn), static_cast<int>(dev->ppn_sec));
  to_site_rows(kDevRows, std::size(kDevRows), bytes(dev), bytes(out), out->present);
  // The UAK is enciphered with the central IPEI as its key, so a device without an IPEI sends
  // none. The presence bit is set only here, after the text has been written.
  if (dsSyncAttr_isEnabled(16) && dev->ipei[0] != '\0' && dev->uak[0] != 0) {
    uint8_t key[16];
    uak_key(key, dev->ipei, sizeof dev->ipei);
    qcnf_util_encrypt_hex16(key, dev->uak, out->uak);
    Qacl::set_present(out->present, QaclPPDevType_t::BIT_uak);
  }
}

void initQacl2Qcnf_Usr(QcnfPpCoa_t* out, const QaclPPUserType_t* usr) {
  if (!out) return;
  // Clears only the user part and the configuration text. out->dev is left alone because callers
  // fill it separately in the same record, as ds_qcnf_bench.cpp does with initQacl2Qcnf_Dev just
  // before; clearing all of out would lose that device.
  out->usr = QcnfPpUsr_t{};
  memset(out->coa_data, 0, sizeof out->coa_data);
  if (!usr) return;
  DS_TRACE(SPY_FUNC, ({.guid = usr->uidSec, .luid = usr->uid}), "    initQacl2Qcnf_Usr() [%d/%d]",
           static_cast<int>(usr->uid), static_cast<int>(usr->uidSec));
  to_central_rows(kUsrRows, std::size(kUsrRows), bytes(usr), usr->present, bytes(&out->usr));
  if (dsSyncAttr_isEnabled(USR_ppData) &&
      Qacl::is_present(usr->present, QaclPPUserType_t::BIT_ppData)) {
    // The text lives outside the user record, in coa_data, which is why the row walker cannot copy
    // it. The flag is raised only if some text remains, so a present but empty text does not claim
    // that data exists.
    cut(out->coa_data, sizeof out->coa_data, usr->ppData, sizeof usr->ppData);
    if (out->coa_data[0] != '\0') out->usr.flags |= PP_USR_ZCM_DATA_FILE_EXISTS;
  }
  // Works as for the device's PPN: only a UID that is switched on, present and in the central
  // range marks the user as in use.
  if (dsSyncAttr_isEnabled(31) && Qacl::is_present(usr->present, QaclPPUserType_t::BIT_uid) &&
      out->usr.uid >= 1 && out->usr.uid <= QCNF_PP_MAX_UID)
    out->usr.flags |= QCNF_PP_IN_USE;
}

void initQcnf2Qacl_Usr(QaclPPUserType_t* out, const QcnfPpCoa_t* pp) {
  if (!out) return;
  *out = QaclPPUserType_t{};
  if (!pp) return;
  DS_TRACE(SPY_FUNC, ({.guid = pp->usr.uid, .luid = pp->usr.uid_sec}),
           "    initQcnf2Qacl_Usr() [%d/%d]", static_cast<int>(pp->usr.uid),
           static_cast<int>(pp->usr.uid_sec));
  to_site_rows(kUsrRows, std::size(kUsrRows), bytes(&pp->usr), bytes(out), out->present);
  // The text is marked present even when it is empty, so the site is told that there is none. The
  // UAK differs: it is marked only when a key was written.
  if (dsSyncAttr_isEnabled(USR_ppData)) {
    cut(out->ppData, sizeof out->ppData, pp->coa_data, sizeof pp->coa_data);
    Qacl::set_present(out->present, QaclPPUserType_t::BIT_ppData);
  }
}

void syncQacl2Qcnf_ConfRoom(QcnfConfRoom_t* inout, const QaclConferenceRoomType_t* room,
                            int64_t cvnId) {
  // Updates the room in place: attributes the site did not send keep the value inout had before,
  // apart from the two set below.
  if (!inout || !room) return;
  DS_TRACE(SPY_FUNC, ({.gcr = room->idSec, .lcr = room->id}),
           "    syncQacl2Qcnf_ConfRoom() [%d/%d]", static_cast<int>(room->id),
           static_cast<int>(room->idSec));
  to_central_rows(kRoomRows, std::size(kRoomRows), bytes(room), room->present, bytes(inout));
  // A missing secondary id is stored as the largest 32-bit value, which keeps it apart from a
  // reported 0 and from an old id left in inout.
  if (dsSyncAttr_isEnabled(CR_idSec) &&
      !Qacl::is_present(room->present, QaclConferenceRoomType_t::BIT_idSec))
    inout->idsec = static_cast<uint32_t>(-1);
  // The site's message does not supply this field through a row; the number of the reporting site
  // is entered from the argument instead.
  if (dsSyncAttr_isEnabled(103)) inout->cvnid = static_cast<uint32_t>(cvnId);
}

void initQacl2Qcnf_ConfRoom(QcnfConfRoom_t* out, const QaclConferenceRoomType_t* room,
                            int64_t cvnId) {
  if (!out) return;
  *out = QcnfConfRoom_t{};
  // Nothing is carried over from the old content of out. With a null room this call returns at
  // once, so the result is all zero and holds no site number either.
  syncQacl2Qcnf_ConfRoom(out, room, cvnId);
}

void initQcnf2Qacl_ConfRoom(QaclConferenceRoomType_t* out, const QcnfConfRoom_t* room) {
  if (!out) return;
  *out = QaclConferenceRoomType_t{};
  if (!room) return;
  to_site_rows(kRoomRows, std::size(kRoomRows), bytes(room), bytes(out), out->present);
}

// Returns 1 at the first difference and 0 when none is found; a null argument also counts as no
// difference. The ids are not in the field list, so rooms that differ only in id or idsec compare
// as equal.
int cmp_ConfRoom(const QcnfConfRoom_t* cvn, const QcnfConfRoom_t* hvn) {
  if (!cvn || !hvn) return 0;
  struct Field {
    int kind;
    const char* name;
    uint16_t off, size;
    bool text;
  };
#define F(kind, name, field, text) \
  Field { kind, name, offsetof(QcnfConfRoom_t, field), sizeof(QcnfConfRoom_t::field), text }
  static constexpr Field kFields[] = {
      F(100, "time_stamp", timestamp, false),
      F(103, "cvn_conn_id", cvnid, false),
      F(104, "name", name, true),
      F(105, "number", number, true),
      F(106, "sip_user", sipuser, true),
      F(107, "sip_passwd", sippassword, true),
      F(108, "port_fixed", portf, false),
      F(109, "port_calculated", portc, false),
  };
#undef F
  for (const Field& f : kFields) {
    // A difference in an attribute that is switched off is ignored. The calculated port is off by
    // default and counts only after it has been enabled.
    if (!dsSyncAttr_isEnabled(f.kind)) continue;
    const char* a = reinterpret_cast<const char*>(cvn) + f.off;
    const char* b = reinterpret_cast<const char*>(hvn) + f.off;
    // Texts are compared up to their terminator, so bytes behind it make no difference; numbers
    // are compared over their full width.
    if (f.text ? strncmp(a, b, f.size) == 0 : memcmp(a, b, f.size) == 0) continue;
    // The trace names the differing field but not its contents, since a SIP password is among the
    // compared fields.
    DS_TRACE(SPY_FUNC, ({.gcr = hvn->id}), "  !!!! %s() different:  %s->%s != %s->%s",
             "cmp_ConfRoom", "pCvn", f.name, "pHvn", f.name);
    return 1;
  }
  return 0;
}

void dsAttr_devToSite(QaclPPDevType_t* out, const QcnfPpDev_t& dev) {
  *out = QaclPPDevType_t{};
  // Takes every kind whatever the switches say. The UAK is passed over by the walker, so neither
  // its field nor its presence bit is set.
  to_site_rows(kDevRows, std::size(kDevRows), bytes(&dev), bytes(out), out->present, every_kind);
}

void dsAttr_usrToSite(QaclPPUserType_t* out, const QcnfPpUsr_t& usr) {
  *out = QaclPPUserType_t{};
  // As for the device, but the field left out is the configuration text: this function receives
  // only the user record, which does not hold it.
  to_site_rows(kUsrRows, std::size(kUsrRows), bytes(&usr), bytes(out), out->present, every_kind);
}

void dsAttr_devToCentral(QcnfPpDev_t* inout, const QaclPPDevType_t& dev, DsAttrFilter take) {
  // Writes into an existing record without clearing it, and a null filter means every kind. Only
  // present attributes are applied; the UAK and the in-use flag are left to the caller.
  to_central_rows(kDevRows, std::size(kDevRows), bytes(&dev), dev.present, bytes(inout),
                  take ? take : every_kind);
}

void dsAttr_usrToCentral(QcnfPpUsr_t* inout, const QaclPPUserType_t& usr, DsAttrFilter take) {
  // Same rules as for the device. The configuration text and the flag that announces it are not
  // touched, as both are set only in initQacl2Qcnf_Usr.
  to_central_rows(kUsrRows, std::size(kUsrRows), bytes(&usr), usr.present, bytes(inout),
                  take ? take : every_kind);
}

void dsUtl_normalisePpTexts(QcnfPp_t* pp) {
  // Changes texts only and leaves ids as they are; dsUtl_normalisePp adds the limit on the
  // secondary ids.
  if (!pp) return;
  normalise_texts(bytes(&pp->usr), kUsrTexts);
  normalise_texts(bytes(&pp->dev), kDevTexts);
}

void dsUtl_normalisePp(QcnfPp_t* pp) {
  if (!pp) return;
  dsUtl_normalisePpTexts(pp);
  // Replaces an id that is too large by 0 instead of refusing the whole record, so the other data
  // can still be stored.
  fit_secondary(pp->usr.uid_sec, "UID");
  fit_secondary(pp->dev.ppn_sec, "PPN");
}

void dsUtl_normaliseRoom(QcnfConfRoom_t* room) {
  // Cleans the four room texts in place. The secondary id is not limited here, unlike that of
  // users and devices.
  if (room) normalise_texts(bytes(room), kRoomTexts);
}
