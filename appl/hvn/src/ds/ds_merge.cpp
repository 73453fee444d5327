// Field groups of the PP records as rows: each field names its attribute kind, the name
// the comparators print, where it lives in the record and how it compares. The
// comparators, copies and merges of every group walk the same rows.
#include "ds_merge.h"

#include <cstddef>
#include <cstring>

#include "ds_attr.h"
#include "ds_internal.h"
#include "qcnf_pp.h"

namespace {

// credential: a text the store never keeps empty (it gives new users a default); an empty
// one is a value the site left out or that did not decipher: never compared nor copied.
enum class FK : uint8_t { num, text, credential, flag, forward, uak, coa };

// The offset counts from the start of the whole record, not from its device or user half, so
// compare() and copy() need not know which half a row belongs to. The kind is the number asked of
// dsSyncAttr_isEnabled(); a row whose kind is switched off takes no part.
struct Field {
  int kind;
  const char* name;
  uint16_t off, size;  // within QcnfPp_t
  FK fk;
  uint32_t flag;  // FK::flag
};

// The offset is the place of dev in the record plus the place of the field in dev. The size comes
// from the field's own type, so a text row covers its whole array. The last argument is the bare
// name of an FK value.
#define DEVF(kind, name, field, fk)                                                            \
  Field {                                                                                      \
    kind, name, static_cast<uint16_t>(offsetof(QcnfPp_t, dev) + offsetof(QcnfPpDev_t, field)), \
        sizeof(QcnfPpDev_t::field), FK::fk, 0                                                  \
  }
#define USRF(kind, name, field, fk)                                                            \
  Field {                                                                                      \
    kind, name, static_cast<uint16_t>(offsetof(QcnfPp_t, usr) + offsetof(QcnfPpUsr_t, field)), \
        sizeof(QcnfPpUsr_t::field), FK::fk, 0                                                  \
  }
// The # operator takes the argument unexpanded, so the traces print the bit's name and not its
// value. Device flag rows share one offset, that of the flags word, and differ only in their mask.
#define DEVBIT(kind, bit)                                                                         \
  Field {                                                                                         \
    kind, #bit, static_cast<uint16_t>(offsetof(QcnfPp_t, dev) + offsetof(QcnfPpDev_t, flags)), 4, \
        FK::flag, bit                                                                             \
  }
// The same for the user's flags word. One list must not mix DEVBIT and USRBIT rows, because copy()
// gathers a single mask for a single word.
#define USRBIT(kind, bit)                                                                         \
  Field {                                                                                         \
    kind, #bit, static_cast<uint16_t>(offsetof(QcnfPp_t, usr) + offsetof(QcnfPpUsr_t, flags)), 4, \
        FK::flag, bit                                                                             \
  }
// The index is written out because it does not follow from the row's position: kind 87 has index
// 10 and so lies 4 * 10 = 40 bytes into monitor_state.
#define ZMON(kind, i, name)                                                                    \
  Field {                                                                                      \
    kind, "zmon_type[" name "]",                                                               \
        static_cast<uint16_t>(offsetof(QcnfPp_t, usr) + offsetof(QcnfPpUsr_t, monitor_state) + \
                              4 * (i)),                                                        \
        4, FK::num, 0                                                                          \
  }

// Device groups; the group's stamp comes first.
const Field kDevPpn[] = {DEVF(2, "ppn", ppn, num)};
const Field kDevUid[] = {DEVF(7, "uid", uid, num)};
// The ids have lists of their own, apart from the groups, so that a caller can leave them out with
// its skip argument and still handle the rest of the group.
const Field kDevPpnUid[] = {DEVF(2, "ppn", ppn, num), DEVF(7, "uid", uid, num)};
const Field kDevTs[] = {DEVF(1, "time_stamp", ts, num)};
// With the stamp among the rows, a copy carries the winner's stamp along with its data. Both sides
// then hold the same stamp, and a later merge sees the group as settled, as long as the stamp's
// attribute is switched on.
const Field kDevAdmin[] = {
    DEVF(4, "time_stamp_admin", ts_admin, num),
    DEVF(19, "ipei", ipei, text),
    DEVF(20, "ac", ac, text),
    DEVBIT(21, PP_ENCRYPTION),
    DEVBIT(22, PP_CAP_MESSAGING),
    DEVBIT(23, PP_CAP_MESSAGING_HQA),
    DEVBIT(24, PP_CAP_ENHANCED_LOCATING),
    DEVBIT(26, PP_CAP_ZCM_PROFILE),
    DEVBIT(27, PP_DEV_ZCM_DATA_LOADED_CFG),
    DEVBIT(28, PP_DEV_SUBSCRIBE_TO_PARI_ONLY),
    DEVBIT(29, PP_DEV_AUTO_CREATE),
    DEVF(25, "hw_type", hw_type, num),
};
// The stamp must stay in the first row: cmpDev_SUBSCR_Only() leaves it out by starting at the
// second.
const Field kDevSubscr[] = {
    DEVF(14, "time_stamp_subscription", ts_subscr, num),
    DEVF(15, "subscribed", subscr_state, num),
    DEVF(16, "uak", uak, uak),
    DEVF(17, "dect_ie_fixed_id", fixed_id, num),
    DEVF(18, "subscrId", subscr_id, num),
};
const Field kDevRelation[] = {
    DEVF(5, "time_stamp_relation", ts_relation, num),
    DEVF(6, "usr_rel", rel_type, num),
};
// The roaming group has its state first and the stamp second, as it compares them.
const Field kDevRoaming[] = {
    DEVF(11, "roaming", roaming_state, num), DEVF(8, "time_stamp_roaming", ts_roaming, num),
    DEVF(12, "type", modic_type, num),       DEVF(13, "location_data", location_data, num),
    DEVF(9, "cvn_id", cvn_id, num),          DEVF(10, "cvn_id_ack", cvn_id_ack, num),
};

const Field kUsrUid[] = {USRF(31, "uid", uid, num)};
const Field kUsrPpn[] = {USRF(99, "ppn", ppn, num)};
const Field kUsrUidPpn[] = {USRF(31, "uid", uid, num), USRF(99, "ppn", ppn, num)};
const Field kUsrTs[] = {USRF(30, "time_stamp", ts, num)};
// Kind 93 stands in two rows, the file-exists bit and the ppData text, so one switch governs both.
// The ppData row has offset 0 because compare() and copy() reach coa_data by name and never use
// its offset.
const Field kUsrAdmin[] = {
    USRF(33, "time_stamp_admin", ts_admin, num),
    USRF(34, "name", name, text),
    USRF(35, "number", number, text),
    USRF(36, "hierarchy[0]", hierarchy1, text),
    USRF(37, "hierarchy[1]", hierarchy2, text),
    USRF(38, "additional_id", add_id, text),
    USRF(39, "pin", pin, credential),
    USRF(40, "sip_user", sip_user, text),
    USRF(41, "sip_passwd", sip_password, text),
    USRF(42, "sos_number", sos_number, text),
    USRF(43, "voice_mail_number", voice_mail_number, text),
    USRF(44, "mandown_number", man_down_number, text),
    USRF(45, "sip_call_forward.mode", cf_mode, forward),
    USRF(46, "sip_call_forward.rings", cf_time, num),
    USRF(47, "sip_call_forward.number", cf_dest, text),
    USRF(48, "lang", language, num),
    USRF(49, "sip_hold_ring_back", hold_ring_back, num),
    USRF(50, "auto_answer", icom_auto_answer, num),
    USRF(51, "microphone_mute", icom_mic_mute, num),
    USRF(52, "warning_tone", icom_warning_tone, num),
    USRF(53, "allow_barge_in", icom_barge_in, num),
    USRF(55, "service_use_sip_usr_name", use_sip_user_name, num),
    USRF(56, "service_use_sip_authentication", use_sip_auth, num),
    USRF(57, "service_user_name", service_user_name, text),
    USRF(58, "service_authentication_name", service_auth_name, text),
    USRF(59, "service_password", service_password, credential),
    USRF(60, "sip_call_waiting_off", call_waiting_off, num),
    USRBIT(54, PP_USR_HOT_DESKING_SUPPORTED),
    USRBIT(61, PP_USR_AUTO_LOGOUT_ON_CHARGING),
    USRBIT(62, PP_USR_AUTHENTICATE_LOGOUT),
    USRBIT(63, PP_USR_HVN_PERMANENT),
    USRBIT(64, PP_USR_EXTERNAL_USER_DATA),
    USRBIT(65, PP_USR_LIVE_TRACKING),
    USRBIT(66, PP_USR_LOCATABLE),
    USRBIT(67, PP_USR_ALLOW_LOCALIZATION),
    USRBIT(68, PP_USR_ALLOW_MESSAGE_SEND),
    USRBIT(69, PP_USR_ALLOW_DIRECTORY_SEND),
    USRBIT(70, PP_USR_ALLOW_DIRECTORY_RECEIVE),
    USRBIT(71, PP_USR_KEEP_LOCAL_TB),
    USRBIT(72, PP_USR_VIP),
    USRBIT(73, PP_USR_REGISTER_CHECK),
    USRBIT(74, PP_USR_ZCM_DATA_LOADED_CFG),
    USRF(75, "conf_srv_mode", conf_server_mode, num),
    USRF(76, "conf_ext_srv_uri", conf_server_uri, text),
    USRF(77, "monitoring_mode", monitoring_mode, num),
    ZMON(78, 0, "CNF_ZMON_COMBINED_STATE"),
    ZMON(79, 1, "CNF_ZMON_DEV_ASSIGNMENT_STATE"),
    ZMON(80, 2, "CNF_ZMON_DEV_SUBSCRIPTION_STATE"),
    ZMON(81, 3, "CNF_ZMON_DEV_REGISTRATION_STATE"),
    ZMON(82, 4, "CNF_ZMON_DEV_ACTIVITY_STATE"),
    ZMON(83, 5, "CNF_ZMON_SIP_REGISTRATION_STATE"),
    ZMON(84, 6, "CNF_ZMON_SILENT_CHARGING_STATE"),
    ZMON(85, 7, "CNF_ZMON_CALL_DIVERSION_STATE"),
    ZMON(86, 8, "CNF_ZMON_DEV_BATTERY_STATE"),
    ZMON(87, 10, "CNF_ZMON_DEV_SOFTWARE_STATE"),
    USRF(88, "credential_passwd", credential_password, text),
    USRF(89, "zcm_profile_id", zcm_profile_id, num),
    USRF(90, "port_fixed", fixed_sip_port, num),
    USRF(91, "port_calculated", conf_port, num),
    USRF(92, "ppn_old", ppn_old, num),
    USRF(94, "key_lock.pin", key_lock_pin, credential),
    USRF(95, "key_lock.time", key_lock_time, num),
    USRF(96, "key_lock.enable", key_lock_enable, num),
    USRBIT(93, PP_USR_ZCM_DATA_FILE_EXISTS),
    Field{93, "ppData", 0, QCNF_PP_COA_SIZE, FK::coa, 0},
};
// The stamp of the user's relation is kept in ts_roaming, though the traces call it
// time_stamp_relation. dsUtl_mergeUsrRelation() decides by the same field, and the two have to
// stay together.
const Field kUsrRelation[] = {
    USRF(97, "time_stamp_relation", ts_roaming, num),
    USRF(98, "dev_rel", rel_type, num),
};

// A view of one of the constant tables above, which live as long as the program; nothing is owned
// or freed.
struct Rows {
  const Field* rows;
  size_t n;
};
// The length is deduced from the array, so a row added to a table is walked without a count to
// adjust.
template <size_t N>
constexpr Rows rows(const Field (&f)[N]) {
  return {f, N};
}

// The cast to QcnfPp_t comes first because the offsets count from that part of the record,
// wherever it lies within DsPp.
const uint8_t* at(const DsPp* r, const Field& f) {
  return reinterpret_cast<const uint8_t*>(static_cast<const QcnfPp_t*>(r)) + f.off;
}
uint8_t* at(DsPp* r, const Field& f) {
  return reinterpret_cast<uint8_t*>(static_cast<QcnfPp_t*>(r)) + f.off;
}
// Reads four bytes whatever the row's size says, so it fits only fields of that width. Going
// through memcpy() avoids any assumption about alignment or type.
int32_t word(const DsPp* r, const Field& f) {
  int32_t v;
  memcpy(&v, at(r, f), 4);
  return v;
}

// A site text the store keeps adapted (a trailing blank, a control character, one character
// beyond its limit) is the same as its adapted form: the site keeps its own.
bool same_as_stored(const DsPp* cvn, const DsPp* hvn, const Field& f) {
  // Works on a copy, so the site's record stays as it was received. Copying and normalising a
  // whole record for one field is costly, which is why compare() tries this only after the plain
  // texts have turned out different.
  QcnfPp_t adapted = *cvn;
  dsUtl_normalisePpTexts(&adapted);
  return strncmp(reinterpret_cast<const char*>(&adapted) + f.off,
                 reinterpret_cast<const char*>(at(hvn, f)), f.size) == 0;
}

// The first switched-on field of the rows that differs; traced.
int compare(const char* who, Rows list, const DsPp* cvn, const DsPp* hvn) {
  for (size_t i = 0; i < list.n; ++i) {
    const Field& f = list.rows[i];
    // A difference in a switched-off attribute is passed over in silence, so a result of 0 means
    // equal in the switched-on fields only.
    if (!dsSyncAttr_isEnabled(f.kind)) continue;
    bool same = true;
    // Within this switch, break goes on to the shared check and trace below, while continue moves
    // on to the next row. The flag and forward cases write their own traces and so return or
    // continue by themselves.
    switch (f.fk) {
      case FK::num:
        same = memcmp(at(cvn, f), at(hvn, f), f.size) == 0;
        break;
      case FK::credential:
        // An empty one tells nothing about the site's value.
        if (*reinterpret_cast<const char*>(at(cvn, f)) == '\0') continue;
        [[fallthrough]];
      case FK::text:
        // strncmp() stops at the terminator, so bytes left behind a shorter text do not count as a
        // difference, as they would with memcmp().
        same = strncmp(reinterpret_cast<const char*>(at(cvn, f)),
                       reinterpret_cast<const char*>(at(hvn, f)), f.size) == 0 ||
               same_as_stored(cvn, hvn, f);
        break;
      case FK::flag:
        // The exclusive or leaves the bits in which the two words differ, and the mask picks this
        // row's. Words 0110 and 0011 give 0101: a row with mask 0100 differs, one with mask 0010
        // is the same.
        same = ((word(cvn, f) ^ word(hvn, f)) & f.flag) == 0;
        if (!same)
          DS_TRACE(SPY_FUNC, ({}), "  !!!! %s() different:  %s->%s:%s != %s->%s:%s", who, "pCvn",
                   "flags", f.name, "pHvn", "flags", f.name);
        if (!same) return 1;
        continue;
      case FK::forward: {
        // Off and "not set" are the same mode.
        const int32_t a = word(cvn, f), b = word(hvn, f);
        // Modes 0 and 1 count as equal to each other. 0 against 1 is the same, 1 against 2
        // differs, and -1 against 0 differs because negative values are kept out of the rule.
        same = a == b || (a <= 1 && b <= 1 && a >= 0 && b >= 0);
        if (!same)
          DS_TRACE(SPY_FUNC, ({}),
                   "  !!!! cmpUsr_ADMIN_Only() different ( pCvn->sip_call_forward.mode: %d  != "
                   "pHvn->sip_call_forward.mode: %d )",
                   a, b);
        if (!same) return 1;
        continue;
      }
      // This exception holds for comparing only. copy() has no case for the key and takes it like
      // a number, whatever the subscription state.
      case FK::uak:
        // A key matters only while the central device is subscribed.
        same = hvn->dev.subscr_state == 0 || memcmp(at(cvn, f), at(hvn, f), f.size) == 0;
        break;
      case FK::coa:
        same = strncmp(cvn->coa_data, hvn->coa_data, sizeof cvn->coa_data) == 0;
        break;
    }
    if (same) continue;
    DS_TRACE(SPY_FUNC, ({}), "  !!!! %s() different:  %s->%s != %s->%s", who, "pCvn", f.name,
             "pHvn", f.name);
    return 1;
  }
  return 0;
}

// Copies the switched-on fields; flag bits are gathered into one mask so that the flag
// word is rebuilt once: the source's in-use bit and switched-on bits, the destination's
// other bits (switched-off attributes and bits no attribute governs) kept.
void copy(Rows list, const DsPp* src, DsPp* dst) {
  uint32_t mask = 0;
  uint8_t* flags = nullptr;
  const uint8_t* srcFlags = nullptr;
  for (size_t i = 0; i < list.n; ++i) {
    const Field& f = list.rows[i];
    // A switched-off attribute leaves the destination's value as it is, for plain fields and flag
    // bits alike.
    if (!dsSyncAttr_isEnabled(f.kind)) continue;
    switch (f.fk) {
      case FK::flag:
        // Only the addresses of the last flag row are kept. That is enough because the flag rows
        // of one list all point to the same word.
        mask |= f.flag;
        flags = at(dst, f);
        srcFlags = at(src, f);
        break;
      case FK::credential:
        // Leaves the switch, not the loop: the destination keeps the credential it has and the
        // next row follows.
        if (*reinterpret_cast<const char*>(at(src, f)) == '\0') break;
        [[fallthrough]];
      case FK::text:
        dsUtl_cutText(reinterpret_cast<char*>(at(dst, f)), f.size,
                      reinterpret_cast<const char*>(at(src, f)));
        break;
      case FK::coa:
        dsUtl_cutText(dst->coa_data, sizeof dst->coa_data, src->coa_data);
        break;
      // Numbers, the forward mode and the key are copied byte for byte. Modes 0 and 1 compare as
      // equal, yet a copy still carries over the exact one.
      default:
        memcpy(at(dst, f), at(src, f), f.size);
    }
  }
  // A group without a switched-on flag row ends here, so copying the stamp, subscription, roaming
  // or relation rows never touches the in-use bit.
  if (!flags) return;
  uint32_t d, s;
  memcpy(&d, flags, 4);
  memcpy(&s, srcFlags, 4);
  mask |= QCNF_PP_IN_USE;
  // With mask 0110, destination 1011 and source 0100, the kept part is 1001, the taken part is
  // 0100, and the new word is 1101.
  d = (d & ~mask) | (s & mask);
  memcpy(flags, &d, 4);
}

// The identifiers keep their place unless a copy is told to take them.
void copy_ids(Rows ids, bool skip, const DsPp* src, DsPp* dst) {
  if (!skip) copy(ids, src, dst);
}

const char* skip_text(bool skip) { return skip ? " [skip IDs]" : ""; }

// The format must match the extra argument: two %c for the direction, then a %s only when extra is
// given, then two %d. The ids shown are those of the source record.
void trace_dev(const char* fmt, char dir, const DsPp* src, const char* extra = nullptr) {
  const int ppn = static_cast<int>(src->dev.ppn), sec = static_cast<int>(src->dev.ppn_sec);
  if (extra)
    DS_TRACE(SPY_FUNC, ({.gppn = ppn}), fmt, dir, dir, extra, ppn, sec);
  else
    DS_TRACE(SPY_FUNC, ({.gppn = ppn}), fmt, dir, dir, ppn, sec);
}
void trace_usr(const char* fmt, char dir, const DsPp* src, const char* extra = nullptr) {
  const int uid = src->usr.uid, sec = src->usr.uid_sec;
  if (extra)
    DS_TRACE(SPY_FUNC, ({.guid = uid}), fmt, dir, dir, extra, uid, sec);
  else
    DS_TRACE(SPY_FUNC, ({.guid = uid}), fmt, dir, dir, uid, sec);
}

// One group merge: the newer stamp wins; equal stamps with a difference go to the centre.
template <class CopyFn>
int merge(int32_t cvnStamp, int32_t hvnStamp, bool differ, const DsPp* cvn, const DsPp* hvn,
          DsPp* toCvn, DsPp* toHvn, CopyFn copyFn) {
  // Stamps of 100 at the site and 120 at the centre give DS_MERGE_SITE, 120 against 100 gives
  // DS_MERGE_CENTRAL, and equal stamps give 0 unless differ is set. The result names the side that
  // has to change. It does not depend on the targets, so a caller can pass null for them and learn
  // the direction without copying.
  if (hvnStamp > cvnStamp || (hvnStamp == cvnStamp && differ)) {
    if (toCvn) copyFn(hvn, toCvn, '<');
    return DS_MERGE_SITE;
  }
  if (hvnStamp < cvnStamp) {
    if (toHvn) copyFn(cvn, toHvn, '>');
    return DS_MERGE_CENTRAL;
  }
  return 0;
}

// The same range as DS_MAX_LOCAL_ID in ds_map.h, written here as a number; the two have to be
// changed together.
bool valid_id(int64_t id) { return id >= 1 && id <= 50000; }

}  // namespace

// ---- comparators

int cmpDev_TS(const DsPp* cvn, const DsPp* hvn) {
  // The comparators return 1 for a difference and 0 for none. A null record also gives 0, so 0
  // does not prove that both records exist.
  return cvn && hvn ? compare("cmpDev_TS", rows(kDevTs), cvn, hvn) : 0;
}
int cmpDev_ADMIN_Only(const DsPp* cvn, const DsPp* hvn, bool skip) {
  if (!cvn || !hvn) return 0;
  const char* who = "cmpDev_ADMIN_Only";
  // Evaluation stops at the first difference, so one call traces one differing field at most.
  return (!skip && compare(who, rows(kDevPpnUid), cvn, hvn)) ||
         compare(who, rows(kDevAdmin), cvn, hvn);
}
int cmpDev_SUBSCR_Only(const DsPp* cvn, const DsPp* hvn, bool skipStamp) {
  if (!cvn || !hvn) return 0;
  const Rows r = rows(kDevSubscr);
  // Leaving out the stamp turns the five rows into the four that start with subscribed, for a
  // caller that wants to know whether the data differ whatever their age.
  return compare("cmpDev_SUBSCR_Only", skipStamp ? Rows{r.rows + 1, r.n - 1} : r, cvn, hvn);
}
int cmpDev_RELATION_Only(const DsPp* cvn, const DsPp* hvn, bool skip) {
  if (!cvn || !hvn) return 0;
  const char* who = "cmpDev_RELATION_Only";
  return (!skip && compare(who, rows(kDevUid), cvn, hvn)) ||
         compare(who, rows(kDevRelation), cvn, hvn);
}
int cmpDev_ROAMING_Only(const DsPp* cvn, const DsPp* hvn) {
  return cvn && hvn ? compare("cmpDev_ROAMING_Only", rows(kDevRoaming), cvn, hvn) : 0;
}
int cmpDev_ALL(const DsPp* cvn, const DsPp* hvn, bool skip) {
  if (!cvn || !hvn) return 0;
  // The skip flag is handed on to the group comparators because they would otherwise look at the
  // ids themselves. The ids come first here so that a difference in them is traced under this
  // function's name.
  return (!skip && compare("cmpDev_ALL", rows(kDevPpnUid), cvn, hvn)) || cmpDev_TS(cvn, hvn) ||
         cmpDev_ADMIN_Only(cvn, hvn, skip) || cmpDev_RELATION_Only(cvn, hvn, skip) ||
         cmpDev_ROAMING_Only(cvn, hvn) || cmpDev_SUBSCR_Only(cvn, hvn, false);
}
int cmpUsr_TS(const DsPp* cvn, const DsPp* hvn) {
  return cvn && hvn ? compare("cmpUsr_TS", rows(kUsrTs), cvn, hvn) : 0;
}
int cmpUsr_ADMIN_Only(const DsPp* cvn, const DsPp* hvn, bool skip) {
  if (!cvn || !hvn) return 0;
  const char* who = "cmpUsr_ADMIN_Only";
  // Only the uid belongs to this group's ids; the user's ppn is compared and copied with the
  // relation.
  return (!skip && compare(who, rows(kUsrUid), cvn, hvn)) ||
         compare(who, rows(kUsrAdmin), cvn, hvn);
}
int cmpUsr_RELATION_Only(const DsPp* cvn, const DsPp* hvn, bool skip) {
  if (!cvn || !hvn) return 0;
  const char* who = "cmpUsr_RELATION_Only";
  return (!skip && compare(who, rows(kUsrPpn), cvn, hvn)) ||
         compare(who, rows(kUsrRelation), cvn, hvn);
}
int cmpUsr_ALL(const DsPp* cvn, const DsPp* hvn, bool skip) {
  if (!cvn || !hvn) return 0;
  return (!skip && compare("cmpUsr_ALL", rows(kUsrUidPpn), cvn, hvn)) || cmpUsr_TS(cvn, hvn) ||
         cmpUsr_ADMIN_Only(cvn, hvn, skip) || cmpUsr_RELATION_Only(cvn, hvn, skip);
}

// ---- copies

void dsUtl_copyDevTS(const DsPp* src, DsPp* dst, char dir) {
  // In all the copies the direction character serves the trace alone. merge() passes '<' when the
  // centre's data go to the site and '>' for the opposite way.
  if (!src || !dst) return;
  trace_dev("  CVN %c%c HVN copy device TS: ppn=%d, ppnsec=%d", dir, src);
  copy(rows(kDevTs), src, dst);
}
void dsUtl_copyDevAdmin(const DsPp* src, DsPp* dst, bool skip, char dir) {
  if (!src || !dst) return;
  trace_dev("  CVN %c%c HVN copy device admin data only%s: ppn=%d, ppnsec=%d", dir, src,
            skip_text(skip));
  // With skip the destination keeps its own ppn, which matters where the site and the centre
  // number the same device differently. The device's uid is not taken here but travels with the
  // relation.
  copy_ids(rows(kDevPpn), skip, src, dst);
  copy(rows(kDevAdmin), src, dst);
}
void dsUtl_copyDevSubscr(const DsPp* src, DsPp* dst, char dir) {
  if (!src || !dst) return;
  trace_dev("  CVN %c%c HVN copy device subscr data only: ppn=%d, ppnsec=%d", dir, src);
  copy(rows(kDevSubscr), src, dst);
}
void dsUtl_copyDevRelation(const DsPp* src, DsPp* dst, bool skip, char dir) {
  if (!src || !dst) return;
  trace_dev("  CVN %c%c HVN copy device relation data only%s: ppn=%d, ppnsec=%d", dir, src,
            skip_text(skip));
  copy(rows(kDevRelation), src, dst);
  // The uid names the user the device is tied to, so it goes along with the relation data unless
  // the caller keeps the ids apart.
  copy_ids(rows(kDevUid), skip, src, dst);
}
void dsUtl_copyDevRoaming(const DsPp* src, DsPp* dst, char dir) {
  if (!src || !dst) return;
  trace_dev("  CVN %c%c HVN copy device roaming data only: ppn=%d, ppnsec=%d", dir, src);
  copy(rows(kDevRoaming), src, dst);
}
void dsUtl_copyDevAll(const DsPp* src, DsPp* dst, bool skip, char dir) {
  if (!src || !dst) return;
  trace_dev("  CVN %c%c HVN copy device all data%s: ppn=%d, ppnsec=%d", dir, src, skip_text(skip));
  // Calls copy() directly and not the group functions, so the whole copy leaves one trace line. No
  // table has a row for ppn_sec, so even this copy leaves it alone; the merges and
  // dsUtl_fixDevSecId() set it.
  copy(rows(kDevTs), src, dst);
  copy_ids(rows(kDevPpn), skip, src, dst);
  copy(rows(kDevAdmin), src, dst);
  copy(rows(kDevRelation), src, dst);
  copy_ids(rows(kDevUid), skip, src, dst);
  copy(rows(kDevRoaming), src, dst);
  copy(rows(kDevSubscr), src, dst);
}
void dsUtl_copyUsrTS(const DsPp* src, DsPp* dst, char dir) {
  if (!src || !dst) return;
  trace_usr("  CVN %c%c HVN copy user TS: uid=%d, uidsec=%d", dir, src);
  copy(rows(kUsrTs), src, dst);
}
void dsUtl_copyUsrAdmin(const DsPp* src, DsPp* dst, bool skip, char dir) {
  if (!src || !dst) return;
  trace_usr("  CVN %c%c HVN copy plain only user record%s: uid=%d, uidsec=%d", dir, src,
            skip_text(skip));
  copy_ids(rows(kUsrUid), skip, src, dst);
  copy(rows(kUsrAdmin), src, dst);
  // The copy above may have just cleared this bit with the source's value. A text present in the
  // destination sets it again; with an empty text the copied bit stays as it is.
  if (dsSyncAttr_isEnabled(USR_ppData) && dst->coa_data[0] != '\0')
    dst->usr.flags |= PP_USR_ZCM_DATA_FILE_EXISTS;
}
void dsUtl_copyUsrRelation(const DsPp* src, DsPp* dst, bool skip, char dir) {
  if (!src || !dst) return;
  trace_usr("  CVN %c%c HVN copy user to device relation only%s: uid=%d, uidsec=%d", dir, src,
            skip_text(skip));
  copy(rows(kUsrRelation), src, dst);
  copy_ids(rows(kUsrPpn), skip, src, dst);
}
void dsUtl_copyUsrAll(const DsPp* src, DsPp* dst, bool skip, char dir) {
  if (!src || !dst) return;
  trace_usr("  CVN %c%c HVN copy user all data%s: uid=%d, uidsec=%d", dir, src, skip_text(skip));
  copy(rows(kUsrTs), src, dst);
  copy_ids(rows(kUsrUid), skip, src, dst);
  copy(rows(kUsrAdmin), src, dst);
  // Has to follow the admin copy, which rebuilds the flag word. The relation rows after it contain
  // no flags and cannot undo it.
  if (dsSyncAttr_isEnabled(USR_ppData) && dst->coa_data[0] != '\0')
    dst->usr.flags |= PP_USR_ZCM_DATA_FILE_EXISTS;
  copy(rows(kUsrRelation), src, dst);
  copy_ids(rows(kUsrPpn), skip, src, dst);
}

// ---- merges

int dsUtl_mergeDevTS(const DsPp* cvn, const DsPp* hvn, DsPp* toCvn, DsPp* toHvn) {
  if (!cvn || !hvn) return 0;
  // The stamp is all there is in this group, so equal stamps leave nothing to compare and differ
  // is simply false.
  return merge(cvn->dev.ts, hvn->dev.ts, false, cvn, hvn, toCvn, toHvn, dsUtl_copyDevTS);
}
int dsUtl_mergeDevAdmin(const DsPp* cvn, const DsPp* hvn, DsPp* toCvn, DsPp* toHvn, bool skip) {
  if (!cvn || !hvn) return 0;
  // The fields are compared only when the stamps are equal. Otherwise the newer stamp decides
  // alone, and walking the rows would only add traces of differences.
  const bool differ = cvn->dev.ts_admin == hvn->dev.ts_admin && cmpDev_ADMIN_Only(cvn, hvn, skip);
  // merge() calls its copy function with source, destination and direction; the lambda adds the
  // skip flag that this group's copy needs as well.
  return merge(cvn->dev.ts_admin, hvn->dev.ts_admin, differ, cvn, hvn, toCvn, toHvn,
               [skip](const DsPp* s, DsPp* d, char dir) { dsUtl_copyDevAdmin(s, d, skip, dir); });
}
int dsUtl_mergeDevSubscr(const DsPp* cvn, const DsPp* hvn, DsPp* toCvn, DsPp* toHvn) {
  if (!cvn || !hvn) return 0;
  const bool differ =
      cvn->dev.ts_subscr == hvn->dev.ts_subscr && cmpDev_SUBSCR_Only(cvn, hvn, false);
  return merge(cvn->dev.ts_subscr, hvn->dev.ts_subscr, differ, cvn, hvn, toCvn, toHvn,
               dsUtl_copyDevSubscr);
}
int dsUtl_mergeDevRoaming(const DsPp* cvn, const DsPp* hvn, DsPp* toCvn, DsPp* toHvn) {
  if (!cvn || !hvn) return 0;
  const bool differ = cvn->dev.ts_roaming == hvn->dev.ts_roaming && cmpDev_ROAMING_Only(cvn, hvn);
  return merge(cvn->dev.ts_roaming, hvn->dev.ts_roaming, differ, cvn, hvn, toCvn, toHvn,
               dsUtl_copyDevRoaming);
}
int dsUtl_mergeDevRelation(const DsPp* cvn, const DsPp* hvn, DsPp* toCvn, DsPp* toHvn, bool skip) {
  if (!cvn || !hvn) return 0;
  // Equal stamps with different relation data are settled in favour of the centre, as in the other
  // groups. With skip, a differing uid does not count as a difference.
  const bool differ =
      cvn->dev.ts_relation == hvn->dev.ts_relation && cmpDev_RELATION_Only(cvn, hvn, skip);
  return merge(
      cvn->dev.ts_relation, hvn->dev.ts_relation, differ, cvn, hvn, toCvn, toHvn,
      [skip](const DsPp* s, DsPp* d, char dir) { dsUtl_copyDevRelation(s, d, skip, dir); });
}
int dsUtl_mergeUsrTS(const DsPp* cvn, const DsPp* hvn, DsPp* toCvn, DsPp* toHvn) {
  if (!cvn || !hvn) return 0;
  return merge(cvn->usr.ts, hvn->usr.ts, false, cvn, hvn, toCvn, toHvn, dsUtl_copyUsrTS);
}
int dsUtl_mergeUsrAdmin(const DsPp* cvn, const DsPp* hvn, DsPp* toCvn, DsPp* toHvn, bool skip) {
  if (!cvn || !hvn) return 0;
  const bool differ = cvn->usr.ts_admin == hvn->usr.ts_admin && cmpUsr_ADMIN_Only(cvn, hvn, skip);
  // The correction below runs after this merge because the copy to the centre may have just
  // cleared the permanent bit in toHvn. It reads the bit from hvn, so toHvn has to be a separate
  // record.
  int r = merge(cvn->usr.ts_admin, hvn->usr.ts_admin, differ, cvn, hvn, toCvn, toHvn,
                [skip](const DsPp* s, DsPp* d, char dir) { dsUtl_copyUsrAdmin(s, d, skip, dir); });
  // A user HVN made permanent stays permanent whatever a site reports.
  if (r == DS_MERGE_CENTRAL && dsSyncAttr_isEnabled(USR_permanent) &&
      (hvn->usr.flags & PP_USR_HVN_PERMANENT) && !(cvn->usr.flags & PP_USR_HVN_PERMANENT)) {
    // Say the site has stamp 120 without the bit and the centre 100 with it. The site's data go to
    // the centre, the bit is put back there and also set at the site, and the result names both
    // sides as changed.
    if (toHvn) toHvn->usr.flags |= PP_USR_HVN_PERMANENT;
    if (toCvn) toCvn->usr.flags |= PP_USR_HVN_PERMANENT;
    r = DS_MERGE_SITE | DS_MERGE_CENTRAL;
  }
  return r;
}
int dsUtl_mergeUsrRelation(const DsPp* cvn, const DsPp* hvn, DsPp* toCvn, DsPp* toHvn, bool skip) {
  if (!cvn || !hvn) return 0;
  const bool differ =
      cvn->usr.ts_roaming == hvn->usr.ts_roaming && cmpUsr_RELATION_Only(cvn, hvn, skip);
  return merge(
      cvn->usr.ts_roaming, hvn->usr.ts_roaming, differ, cvn, hvn, toCvn, toHvn,
      [skip](const DsPp* s, DsPp* d, char dir) { dsUtl_copyUsrRelation(s, d, skip, dir); });
}

// No stamp takes part, because the site's second id simply has to equal the central ppn. With
// central ppn 7, a site value of 0 becomes 7 and gives DS_MERGE_SEC_ID; a site value of 7 gives 0.
// A null toCvn only reports the need.
int dsUtl_fixDevSecId(const DsPp* cvn, const DsPp* hvn, DsPp* toCvn) {
  if (!cvn || !hvn || !dsSyncAttr_isEnabled(DEV_ppnSec) || cvn->dev.ppn_sec == hvn->dev.ppn)
    return 0;
  if (toCvn) toCvn->dev.ppn_sec = hvn->dev.ppn;
  return DS_MERGE_SEC_ID;
}
int dsUtl_fixUsrSecId(const DsPp* cvn, const DsPp* hvn, DsPp* toCvn) {
  if (!cvn || !hvn || !dsSyncAttr_isEnabled(USR_uidSec) || cvn->usr.uid_sec == hvn->usr.uid)
    return 0;
  if (toCvn) toCvn->usr.uid_sec = hvn->usr.uid;
  return DS_MERGE_SEC_ID;
}

// The groups are judged one by one, each by its own stamp, so the result can name both sides:
// newer admin data at the site and a newer subscription at the centre give DS_MERGE_CENTRAL |
// DS_MERGE_SITE. A result of 0 means that nothing has to be written.
int dsUtl_mergeDev(const DsPp* cvn, const DsPp* hvn, DsPp* toCvn, DsPp* toHvn, int64_t globPPN,
                   bool skip) {
  if (!cvn || !hvn) return 0;
  int r = dsUtl_mergeDevTS(cvn, hvn, toCvn, toHvn);
  r |= dsUtl_mergeDevAdmin(cvn, hvn, toCvn, toHvn, skip);
  r |= dsUtl_mergeDevSubscr(cvn, hvn, toCvn, toHvn);
  r |= dsUtl_mergeDevRoaming(cvn, hvn, toCvn, toHvn);
  r |= dsUtl_mergeDevRelation(cvn, hvn, toCvn, toHvn, skip);
  const int64_t sec = cvn->dev.ppn_sec;
  // The range test catches the case where both values are 0 and would compare equal. The check
  // uses globPPN but the value written is hvn->dev.ppn, so callers need to pass the same id, or
  // the next merge would find the difference again.
  if (!skip && dsSyncAttr_isEnabled(DEV_ppnSec) && (!valid_id(sec) || sec != globPPN)) {
    if (toCvn) toCvn->dev.ppn_sec = hvn->dev.ppn;
    r |= DS_MERGE_SEC_ID;
  }
  return r;
}

int dsUtl_mergeUsr(const DsPp* cvn, const DsPp* hvn, DsPp* toCvn, DsPp* toHvn, int64_t globUID,
                   bool skip) {
  if (!cvn || !hvn) return 0;
  int r = dsUtl_mergeUsrTS(cvn, hvn, toCvn, toHvn);
  r |= dsUtl_mergeUsrAdmin(cvn, hvn, toCvn, toHvn, skip);
  r |= dsUtl_mergeUsrRelation(cvn, hvn, toCvn, toHvn, skip);
  // Always checked: a site user must name its central user.
  const int64_t sec = cvn->usr.uid_sec;
  // Unlike the device's second id, this one has no attribute switch; only skip turns the check
  // off.
  if (!skip && (!valid_id(sec) || sec != globUID)) {
    if (toCvn) toCvn->usr.uid_sec = hvn->usr.uid;
    r |= DS_MERGE_SEC_ID;
  }
  return r;
}

// Sets or clears both directions together, so that the user and the device of one record never
// disagree. With dev.ppn 7 and usr.uid 12, linking gives usr.ppn 7 and dev.uid 12, and unlinking
// sets both to 0. The relation types and the stamps are not changed here, so a caller that wants
// the change to win a merge must set the stamp itself.
void dsUtl_relateUsrDev(const char* file, int line, bool link, QcnfPp_t* pp) {
  if (!pp) {
    dossLogMajorKey(dsLogKey, file, line, "pp pointer NULL: unable to relate user/device");
    return;
  }
  pp->usr.ppn = link ? static_cast<int32_t>(pp->dev.ppn) : 0;
  pp->dev.uid = link ? pp->usr.uid : 0;
}

// Takes the stamp only if the site's message marks it as present, since an absent field carries no
// value to rely on; the old stamp then stays. Attribute 1 is the kind of the stamp's row in
// kDevTs, so the same switch governs this and the copies.
void dsUtl_takeDevTimeStamp(QcnfPpDev_t* dev, const QaclPPDevType_t* site) {
  if (dev && site && dsSyncAttr_isEnabled(1) &&
      Qacl::is_present(site->present, QaclPPDevType_t::BIT_timeStamp))
    dev->ts = site->timeStamp;
}
