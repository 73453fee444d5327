// Checks and single-record changes of the PP database (see qcnf_pp_change.h).
#include "qcnf_pp_change.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>

#include "qcnf_journal.h"
#include "qcnf_pp_index.h"
#include "qcnf_pp_query.h"
#include "qcnf_pp_secret.h"
#include "qcnf_util.h"
#include "spy.h"
#include "value_texts.h"

namespace {

int key() { return qcnf_pp_log_key(); }

// Shared upper limit of ppn_sec and uid_sec, itself allowed: 10000 passes, 10001 is refused.
constexpr uint32_t kMaxSecondary = 10000;
constexpr int kNumberChars = 31;

// Looks for the NUL inside the N bytes of the field only. A plain strlen on a field that is full
// would run on into the next member of the record.
template <size_t N>
bool terminated(const char (&text)[N]) {
  return memchr(text, '\0', N) != nullptr;
}

// Copies at most N - 1 bytes and fills the rest with zeros, so the result always ends inside buf
// and nothing of a longer old text stays behind it. Writing "12" over "12345" in a 9-byte field
// leaves two digits and seven zero bytes. The source is read for N - 1 bytes at most, so it need
// not be terminated, but it must not overlap buf.
template <size_t N>
void copy_text(char (&buf)[N], const char* text) {
  size_t n = strnlen(text, N - 1);
  memcpy(buf, text, n);
  memset(buf + n, 0, N - n);
}

// The limits of the text fields count characters while the buffers are sized in bytes, so a text
// needs both this count and a terminator check. Twenty two-byte characters fill 40 of the 41 bytes
// of a name and fit; twenty three-byte characters pass the count but have no room for their NUL.
size_t chars(const char* text) { return qcnf_util_utf8_len(text); }

// Gives 0 when the request carries no device part. Ids start at 1, so as the except argument of
// qcnf_pp_device_naming_uid that 0 exempts no device at all.
uint32_t present_ppn(const QcnfPp_t& req) {
  return qcnf_pp_in_use(req.dev.flags) ? req.dev.ppn : 0;
}
uint32_t present_uid(const QcnfPp_t& req) {
  return qcnf_pp_in_use(req.usr.flags) ? req.usr.uid : 0;
}

// ---- the change log line ("changed PPN(%05X):%s") ----
class ChangeText {
 public:
  // With `on` false, add returns before any formatting and text() stays empty, so a change whose
  // log line nobody wants doesn't pay for building it. The rules call add either way.
  explicit ChangeText(bool on) : on_(on) {}
  // The attribute counts the hidden this pointer as argument 1, hence 2 for fmt and 3 for the
  // first value. It lets the compiler check calls with a literal format; formats that come out of
  // the rule tables escape that check.
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (!on_ || len_ + 1 >= sizeof buf_) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf_ + len_, sizeof buf_ - len_, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the whole text would have had, not what it wrote, so the sum is
    // capped at 2047. With len_ at 2040 and a 20-character piece, 7 characters and the NUL are
    // written, 20 comes back and len_ becomes 2047 instead of 2060. From then on add returns at
    // once and later pieces are dropped.
    if (n > 0) len_ = std::min(sizeof buf_ - 1, len_ + static_cast<size_t>(n));
  }
  const char* text() const { return buf_; }

 private:
  bool on_;
  char buf_[2048] = "";
  size_t len_ = 0;
};

// One comparable field of a record: which word and bit report it, how to compare it,
// how to store the request's value into the slot (keeping indexes and counters), and
// what the change line says (from the stored record before and the request).
template <class R>
struct FieldRule {
  // Index into the words array given to apply_rules, which must be at least that large: device
  // rules use kDevWord in an array of one, user rules kA, kB and kC in an array of three.
  int word;
  // Several rules may share a bit. A device's subscr_state and uak both report
  // QCNF_MOD_PP_DEV_SUBSCRIPTION, so the word alone doesn't tell which of them changed, while the
  // change line does.
  uint32_t bit;
  bool (*differs)(const R& stored, const R& req);
  // A field that an index or a counter depends on needs a function that goes through the
  // slot-level calls. A plain store there would leave the index or counter at the old value.
  void (*take)(R& stored, const R& req);
  void (*say)(ChangeText& t, const char* fmt, const R& before, const R& req);
  // Must hold the conversions that `say` supplies values for. It reaches add as a variable, so a
  // mismatch isn't caught when compiling.
  const char* fmt;
};

// The member pointer is a template argument, so each field gets an ordinary function of its own,
// whose address can stand in a constant table.
template <class R, auto M>
bool value_differs(const R& s, const R& r) {
  return s.*M != r.*M;
}
template <class R, auto M>
void value_take(R& s, const R& r) {
  s.*M = r.*M;
}
// strncmp stops at the NUL, so whatever follows it in either buffer doesn't count as a change:
// "12" followed by blanks equals "12" followed by zeros. The size limit keeps the comparison
// inside a field that has no NUL.
template <class R, auto M>
bool text_differs(const R& s, const R& r) {
  return strncmp(s.*M, r.*M, sizeof(s.*M)) != 0;
}
template <class R, auto M>
void text_take(R& s, const R& r) {
  copy_text(s.*M, r.*M);
}
// For binary fields, where zero is an ordinary byte. A text comparison would stop at it and take
// 00 12 34 56 and 00 99 34 56 for equal.
template <class R, auto M>
bool bytes_differs(const R& s, const R& r) {
  return memcmp(s.*M, r.*M, sizeof(s.*M)) != 0;
}
template <class R, auto M>
void bytes_take(R& s, const R& r) {
  memcpy(s.*M, r.*M, sizeof(s.*M));
}
template <class R, uint32_t Mask>
bool bit_differs(const R& s, const R& r) {
  return ((s.flags ^ r.flags) & Mask) != 0;
}
// Replaces just the bits in Mask and leaves the others, the in-use bit among them, as stored. A
// flag for which the table has no rule therefore can't be changed by a request; PP_DEV_AUTO_CREATE
// is such a one.
template <class R, uint32_t Mask>
void bit_take(R& s, const R& r) {
  s.flags = (s.flags & ~Mask) | (r.flags & Mask);
}

// The rule's text is the argument here and not the format, so it is written as it stands. Used for
// fields whose value is too sensitive or not worth showing.
template <class R>
void say_plain(ChangeText& t, const char* fmt, const R&, const R&) {
  t.add("%s", fmt);
}
// Prints the request's text with %s, so the text must end inside its field; check_pp_usr tests
// that for the user's fields. A rule text without a conversion, such as the one for
// service_user_name, just ignores the extra argument and names the field only.
template <class R, auto M>
void say_text(ChangeText& t, const char* fmt, const R&, const R& r) {
  t.add(fmt, r.*M);
}
// A secret (the authentication code): its length, never its digits.
template <class R, auto M>
void say_length(ChangeText& t, const char* fmt, const R&, const R& r) {
  t.add(fmt, strnlen(r.*M, sizeof(r.*M)));
}
// The cast gives fields of different width, the 32-bit ppn_sec and the 16-bit uid_sec, the one
// type that %X expects.
template <class R, auto M>
void say_hex(ChangeText& t, const char* fmt, const R&, const R& r) {
  t.add(fmt, static_cast<unsigned>(r.*M));
}
template <class R, uint32_t Mask>
void say_yes_no(ChangeText& t, const char* fmt, const R&, const R& r) {
  t.add(fmt, (r.flags & Mask) ? "yes" : "no");
}
template <class R, auto M>
void say_glo_off_on(ChangeText& t, const char* fmt, const R&, const R& r) {
  t.add(fmt, libvane_cnf_glo_off_on_str(r.*M));
}

// Stores the value straight into the slot, so it suits only fields that no index, counter or link
// follows. A device's rel_type and a user's ppn have rules of their own for that reason.
template <class R, auto M>
constexpr FieldRule<R> value_rule(int word, uint32_t bit, const char* fmt) {
  return {word, bit, value_differs<R, M>, value_take<R, M>, say_plain<R>, fmt};
}
template <class R, auto M>
constexpr FieldRule<R> hex_rule(int word, uint32_t bit, const char* fmt) {
  return {word, bit, value_differs<R, M>, value_take<R, M>, say_hex<R, M>, fmt};
}
template <class R, auto M>
constexpr FieldRule<R> glo_off_on_rule(int word, uint32_t bit, const char* fmt) {
  return {word, bit, value_differs<R, M>, value_take<R, M>, say_glo_off_on<R, M>, fmt};
}
// A text shown in the change line (fmt holds '%s') or, for secrets, only named.
template <class R, auto M>
constexpr FieldRule<R> text_rule(int word, uint32_t bit, const char* fmt) {
  return {word, bit, text_differs<R, M>, text_take<R, M>, say_text<R, M>, fmt};
}
template <class R, auto M>
constexpr FieldRule<R> secret_rule(int word, uint32_t bit, const char* fmt) {
  return {word, bit, text_differs<R, M>, text_take<R, M>, say_plain<R>, fmt};
}
template <class R, auto M>
constexpr FieldRule<R> bytes_rule(int word, uint32_t bit, const char* fmt) {
  return {word, bit, bytes_differs<R, M>, bytes_take<R, M>, say_plain<R>, fmt};
}
// Mask is the flag's bit in the record, `bit` the one that reports it in the change word. The two
// are numbered independently and are easily mixed up.
template <class R, uint32_t Mask>
constexpr FieldRule<R> bit_rule(int word, uint32_t bit, const char* fmt) {
  return {word, bit, bit_differs<R, Mask>, bit_take<R, Mask>, say_yes_no<R, Mask>, fmt};
}

// Applies the rules in order: every difference is stored, reported in its word and
// named in the change line.
template <class R, size_t N>
void apply_rules(const FieldRule<R> (&rules)[N], R& slot, const R& req, uint32_t* words,
                 ChangeText& text) {
  for (const FieldRule<R>& rule : rules) {
    // Equal fields are skipped, so a request that matches the slot leaves the words as they came
    // in. The words are only ever added to: the caller has to pass them zeroed, and the change
    // functions read all-zero words as no change.
    if (!rule.differs(slot, req)) continue;
    // Has to run before take. Once the slot holds the new value, say_ipei could no longer tell a
    // replaced IPEI from one that was empty before.
    rule.say(text, rule.fmt, slot, req);
    rule.take(slot, req);
    words[rule.word] |= rule.bit;
  }
}

// ---- device rules, in the order the change compares them ----
using Dev = QcnfPpDev_t;
constexpr int kDevWord = 0;

// Takes its wording from both records and ignores the rule's fmt, which is empty in the table. An
// empty request value counts as a deletion, since the rule only gets here when the two differ.
void say_ipei(ChangeText& t, const char*, const Dev& before, const Dev& req) {
  if (req.ipei[0] == '\0')
    t.add(" deleted ipei,");
  else if (before.ipei[0] == '\0')
    t.add(" changed ipei = '%.15s' (formerly empty),", req.ipei);
  else
    t.add(" changed ipei = '%.15s',", req.ipei);
}
void take_ipei(Dev& s, const Dev& r) {
  // The UAK text follows once the subscription fields are taken too.
  char ipei[16];
  // The slot-level call takes a C string, so it gets a copy that is sure to end, cut to 15
  // characters if the request's field has no NUL.
  copy_text(ipei, r.ipei);
  (void)qcnf_pp_dev_set_ipei(s.ppn, ipei, false);
}
// Goes through the slot-level call because the counter of linked PPs depends on the relation type.
// Storing the field directly would leave that counter off.
void take_dev_rel_type(Dev& s, const Dev& r) { (void)qcnf_pp_dev_set_rel_type(s.ppn, r.rel_type); }
// The link index answers which device names a user, and check_pp_usr relies on it, so the uid may
// not be written past it.
void take_dev_uid(Dev& s, const Dev& r) { (void)qcnf_pp_dev_set_uid(s.ppn, r.uid); }
// Reads exactly four bytes, so it may be used only with the four-byte PARI fields, whose formats
// print all of them.
template <auto M>
void say_pari(ChangeText& t, const char* fmt, const Dev&, const Dev& r) {
  const uint8_t* p = r.*M;
  t.add(fmt, p[0], p[1], p[2], p[3]);
}
void say_roaming(ChangeText& t, const char* fmt, const Dev&, const Dev& r) {
  t.add(fmt, qcnf_pp_roaming_state_name(r.roaming_state));
}

// The row order is the order in which fields are stored and appear in the change line. The time
// stamps have no rows: chg_pp_dev handles them after the rules, when it knows what changed. Nor
// has subscr_reset, which travels with a request but isn't part of the stored record.
const FieldRule<Dev> kDevRules[] = {
    hex_rule<Dev, &Dev::ppn_sec>(kDevWord, QCNF_MOD_PP_DEV_PPN_SEC, " ppn sec = %05X"),
    {kDevWord, QCNF_MOD_PP_DEV_IPEI, text_differs<Dev, &Dev::ipei>, take_ipei, say_ipei, ""},
    {kDevWord, QCNF_MOD_PP_DEV_AC, text_differs<Dev, &Dev::ac>, text_take<Dev, &Dev::ac>,
     say_length<Dev, &Dev::ac>, " new ac (%zu digits),"},
    bit_rule<Dev, PP_ENCRYPTION>(kDevWord, QCNF_MOD_PP_DEV_ENCRYPTION, " encryption = %s,"),
    bit_rule<Dev, PP_DEV_ZCM_DATA_LOADED_CFG>(kDevWord, QCNF_MOD_PP_DEV_ZCM_DATA_LOADED,
                                              " zcm (dev) data loaded = %s,"),
    bit_rule<Dev, PP_DEV_SUBSCRIBE_TO_PARI_ONLY>(kDevWord, QCNF_MOD_PP_DEV_PARI_ONLY,
                                                 " subscribe to pari only = %s,"),
    value_rule<Dev, &Dev::subscr_state>(kDevWord, QCNF_MOD_PP_DEV_SUBSCRIPTION,
                                        " subscription state,"),
    bytes_rule<Dev, &Dev::uak>(kDevWord, QCNF_MOD_PP_DEV_SUBSCRIPTION, " uak,"),
    {kDevWord, QCNF_MOD_PP_DEV_REL_TYPE, value_differs<Dev, &Dev::rel_type>, take_dev_rel_type,
     say_plain<Dev>, " usr_rel,"},
    {kDevWord, QCNF_MOD_PP_DEV_UID, value_differs<Dev, &Dev::uid>, take_dev_uid, say_plain<Dev>,
     " uid,"},
    value_rule<Dev, &Dev::hw_type>(kDevWord, QCNF_MOD_PP_DEV_HW_TYPE, " hw type,"),
    value_rule<Dev, &Dev::modic_type>(kDevWord, QCNF_MOD_PP_DEV_MODIC_TYPE, " modic type,"),
    bytes_rule<Dev, &Dev::location_data>(kDevWord, QCNF_MOD_PP_DEV_LOCATION, " location data,"),
    bit_rule<Dev, PP_CAP_MESSAGING>(kDevWord, QCNF_MOD_PP_DEV_CAP_MESSAGING,
                                    " cap. messaging = %s,"),
    bit_rule<Dev, PP_CAP_MESSAGING_HQA>(kDevWord, QCNF_MOD_PP_DEV_CAP_MESSAGING_HQA,
                                        " cap. messaging Hqa = %s,"),
    bit_rule<Dev, PP_CAP_ENHANCED_LOCATING>(kDevWord, QCNF_MOD_PP_DEV_CAP_ENH_LOCATING,
                                            " cap. enh. locating = %s,"),
    bit_rule<Dev, PP_CAP_ZCM_PROFILE>(kDevWord, QCNF_MOD_PP_DEV_CAP_ZCM, " cap. zcm = %s,"),
    {kDevWord, QCNF_MOD_PP_DEV_CVN_ID, bytes_differs<Dev, &Dev::cvn_id>,
     bytes_take<Dev, &Dev::cvn_id>, say_pari<&Dev::cvn_id>, " cvn_id = %02X%02X%02X%02X,"},
    {kDevWord, QCNF_MOD_PP_DEV_CVN_ID_ACK, bytes_differs<Dev, &Dev::cvn_id_ack>,
     bytes_take<Dev, &Dev::cvn_id_ack>, say_pari<&Dev::cvn_id_ack>,
     " cvn_id_ack = %02X%02X%02X%02X,"},
    {kDevWord, QCNF_MOD_PP_DEV_ROAMING_STATE, value_differs<Dev, &Dev::roaming_state>,
     value_take<Dev, &Dev::roaming_state>, say_roaming, " roaming = %s,"},
    bytes_rule<Dev, &Dev::fixed_id>(kDevWord, QCNF_MOD_PP_DEV_FIXED_ID, " dect_ie_fixed_id,"),
    bytes_rule<Dev, &Dev::subscr_id>(kDevWord, QCNF_MOD_PP_DEV_SUBSCR_ID, " subscrId,"),
};

// ---- user rules, in the order the change compares them ----
using Usr = QcnfPpUsr_t;
// Indexes of the three change words that chg_pp_usr hands back as word_a, word_b and word_c. A
// rule that names the wrong one would report its bit as some other field's.
constexpr int kA = 0, kB = 1, kC = 2;

// Goes through the slot-level call to keep the number index in step. The number is also the key of
// the user's enciphered secrets, so chg_pp_usr marks all four texts stale after it.
void take_number(Usr& s, const Usr& r) {
  char number[63];
  copy_text(number, r.number);
  (void)qcnf_pp_usr_set_number(s.uid, number);
}
void take_add_id(Usr& s, const Usr& r) {
  char add_id[129];
  copy_text(add_id, r.add_id);
  (void)qcnf_pp_usr_set_add_id(s.uid, add_id);
}
// Setting the flag directly would leave the permanent-user counter behind, and check_pp_usr
// compares that counter with QCNF_PP_MAX_PERMANENT.
void take_permanent(Usr& s, const Usr& r) {
  (void)qcnf_pp_usr_set_permanent(s.uid, (r.flags & PP_USR_HVN_PERMANENT) != 0);
}
// Keeps the link index by which check_pp_dev finds the users that name a device.
void take_usr_ppn(Usr& s, const Usr& r) { (void)qcnf_pp_usr_set_ppn(s.uid, r.ppn); }
// Both hierarchy texts share one report bit, so they are compared and stored as one field: a
// change in either of them writes both.
bool hierarchy_differs(const Usr& s, const Usr& r) {
  return text_differs<Usr, &Usr::hierarchy1>(s, r) || text_differs<Usr, &Usr::hierarchy2>(s, r);
}
void take_hierarchy(Usr& s, const Usr& r) {
  copy_text(s.hierarchy1, r.hierarchy1);
  copy_text(s.hierarchy2, r.hierarchy2);
}
// Mode, time and destination make up a single reported change; a difference in one of them stores
// all three.
bool call_forward_differs(const Usr& s, const Usr& r) {
  return s.cf_mode != r.cf_mode || s.cf_time != r.cf_time || text_differs<Usr, &Usr::cf_dest>(s, r);
}
void take_call_forward(Usr& s, const Usr& r) {
  s.cf_mode = r.cf_mode;
  s.cf_time = r.cf_time;
  copy_text(s.cf_dest, r.cf_dest);
}
// Shows the mode as a character, value + '0': 0 gives '0', 49 gives 'a' and 64 gives 'p'.
void say_monitoring(ChangeText& t, const char* fmt, const Usr&, const Usr& r) {
  t.add(fmt, static_cast<char>(r.monitoring_mode + '0'));
}
void say_conf_mode(ChangeText& t, const char* fmt, const Usr&, const Usr& r) {
  t.add(fmt, libvane_cnf_conf_server_mode_str(r.conf_server_mode));
}
template <int I>
bool monitor_differs(const Usr& s, const Usr& r) {
  return s.monitor_state[I] != r.monitor_state[I];
}
template <int I>
void monitor_take(Usr& s, const Usr& r) {
  s.monitor_state[I] = r.monitor_state[I];
}
template <int I>
void say_monitor(ChangeText& t, const char* fmt, const Usr&, const Usr&) {
  t.add(fmt, qcnf_pp_monitor_state_names[I]);
}
// One rule per monitoring state, with the state's index as the template argument because the
// function pointers in a rule have no room for an index. The table has to list every index from 0
// to QCNF_PP_MONITOR_STATES - 1; a state left out would never be taken from a request.
template <int I>
constexpr FieldRule<Usr> monitor_rule() {
  return {kB,
          qcnf_mod_pp_usr_monitor_state(I),
          monitor_differs<I>,
          monitor_take<I>,
          say_monitor<I>,
          " zmo '%s',"};
}

// Rows run in table order, which is also the order in the change line. Secrets use secret_rule, so
// the log names them but never shows them; a new secret field must do the same. Fields that an
// index or counter follows (number, add_id, ppn and the permanent flag) have their own take
// functions. Time stamps are left to chg_pp_usr.
const FieldRule<Usr> kUsrRules[] = {
    hex_rule<Usr, &Usr::uid_sec>(kB, QCNF_MOD_PP_USR_UID_SEC, " uid sec = %05X"),
    text_rule<Usr, &Usr::name>(kA, QCNF_MOD_PP_USR_NAME, " name = '%s',"),
    {kA, QCNF_MOD_PP_USR_NUMBER, text_differs<Usr, &Usr::number>, take_number,
     say_text<Usr, &Usr::number>, " number = '%s',"},
    {kA, QCNF_MOD_PP_USR_ADD_ID, text_differs<Usr, &Usr::add_id>, take_add_id,
     say_text<Usr, &Usr::add_id>, " additional id = '%s',"},
    text_rule<Usr, &Usr::sos_number>(kA, QCNF_MOD_PP_USR_SOS_NUMBER, " sos = '%s',"),
    text_rule<Usr, &Usr::man_down_number>(kA, QCNF_MOD_PP_USR_MAN_DOWN_NUMBER,
                                          " mand down = '%s',"),
    text_rule<Usr, &Usr::voice_mail_number>(kA, QCNF_MOD_PP_USR_VOICE_MAIL_NUMBER,
                                            " voice mail = '%s',"),
    secret_rule<Usr, &Usr::pin>(kA, QCNF_MOD_PP_USR_PIN, " pin,"),
    text_rule<Usr, &Usr::sip_user>(kA, QCNF_MOD_PP_USR_SIP_USER, " sip user = '%s',"),
    secret_rule<Usr, &Usr::sip_password>(kA, QCNF_MOD_PP_USR_SIP_PASSWORD, " sip password,"),
    bit_rule<Usr, PP_USR_REGISTER_CHECK>(kB, QCNF_MOD_PP_USR_REGISTER_CHECK,
                                         " use for reg. check=%s,"),
    bit_rule<Usr, PP_USR_ALLOW_LOCALIZATION>(kA, QCNF_MOD_PP_USR_ALLOW_LOCALIZATION,
                                             " allow loc.=%s,"),
    bit_rule<Usr, PP_USR_LOCATABLE>(kA, QCNF_MOD_PP_USR_LOCATABLE, " locatable=%s,"),
    bit_rule<Usr, PP_USR_LIVE_TRACKING>(kA, QCNF_MOD_PP_USR_LIVE_TRACKING, " tracked=%s,"),
    bit_rule<Usr, PP_USR_ALLOW_DIRECTORY_SEND>(kA, QCNF_MOD_PP_USR_ALLOW_DIRECTORY_SEND,
                                               " allow dir. send=%s,"),
    bit_rule<Usr, PP_USR_ALLOW_DIRECTORY_RECEIVE>(kA, QCNF_MOD_PP_USR_ALLOW_DIRECTORY_RECEIVE,
                                                  " allow dir. recv.=%s,"),
    bit_rule<Usr, PP_USR_KEEP_LOCAL_TB>(kA, QCNF_MOD_PP_USR_KEEP_LOCAL_TB,
                                        " keep local telbook.=%s,"),
    bit_rule<Usr, PP_USR_ALLOW_MESSAGE_SEND>(kA, QCNF_MOD_PP_USR_ALLOW_MESSAGE_SEND,
                                             " allow msg send=%s,"),
    bit_rule<Usr, PP_USR_EXTERNAL_USER_DATA>(kA, QCNF_MOD_PP_USR_EXTERNAL_USER_DATA,
                                             " ext. user data=%s,"),
    {kA, QCNF_MOD_PP_USR_MONITORING_MODE, value_differs<Usr, &Usr::monitoring_mode>,
     value_take<Usr, &Usr::monitoring_mode>, say_monitoring, " user monit.=%c,"},
    bit_rule<Usr, PP_USR_VIP>(kA, QCNF_MOD_PP_USR_VIP, " vip=%s,"),
    {kA, QCNF_MOD_PP_USR_CONF_SERVER_MODE, value_differs<Usr, &Usr::conf_server_mode>,
     value_take<Usr, &Usr::conf_server_mode>, say_conf_mode, " conf. srv. mode=%s,"},
    text_rule<Usr, &Usr::conf_server_uri>(kA, QCNF_MOD_PP_USR_CONF_SERVER_URI,
                                          " conf. ext. srv. uri = '%s',"),
    {kA, QCNF_MOD_PP_USR_HIERARCHY, hierarchy_differs, take_hierarchy, say_plain<Usr>,
     " description,"},
    bit_rule<Usr, PP_USR_ZCM_DATA_FILE_EXISTS>(kB, QCNF_MOD_PP_USR_ZCM_DATA_FILE_EXISTS,
                                               " zcm data file exists=%s,"),
    bit_rule<Usr, PP_USR_ZCM_DATA_LOADED_CFG>(kB, QCNF_MOD_PP_USR_ZCM_DATA_LOADED,
                                              " zcm data file exists=%s,"),
    {kB, QCNF_MOD_PP_USR_HVN_PERMANENT, bit_differs<Usr, PP_USR_HVN_PERMANENT>, take_permanent,
     say_yes_no<Usr, PP_USR_HVN_PERMANENT>, " hvn permanent=%s,"},
    bit_rule<Usr, PP_USR_AUTO_LOGOUT_ON_CHARGING>(kB, QCNF_MOD_PP_USR_AUTO_LOGOUT_ON_CHARGING,
                                                  " auto logout on charging=%s,"),
    bit_rule<Usr, PP_USR_HOT_DESKING_SUPPORTED>(kB, QCNF_MOD_PP_USR_HOT_DESKING_SUPPORTED,
                                                " hot desking supported=%s,"),
    bit_rule<Usr, PP_USR_AUTHENTICATE_LOGOUT>(kC, QCNF_MOD_PP_USR_AUTHENTICATE_LOGOUT,
                                              " authenticate logout=%s,"),
    secret_rule<Usr, &Usr::credential_password>(kB, QCNF_MOD_PP_USR_CREDENTIAL_PASSWORD,
                                                " https password,"),
    value_rule<Usr, &Usr::zcm_profile_id>(kB, QCNF_MOD_PP_USR_ZCM_PROFILE_ID, " zcm profile id,"),
    value_rule<Usr, &Usr::fixed_sip_port>(kB, QCNF_MOD_PP_USR_FIXED_SIP_PORT, " sip fixed port,"),
    glo_off_on_rule<Usr, &Usr::icom_auto_answer>(kB, QCNF_MOD_PP_USR_ICOM_AUTO_ANSWER,
                                                 " intercom auto answer=%s,"),
    glo_off_on_rule<Usr, &Usr::icom_mic_mute>(kB, QCNF_MOD_PP_USR_ICOM_MIC_MUTE,
                                              " intercom microphone mute in=%s,"),
    glo_off_on_rule<Usr, &Usr::icom_warning_tone>(kB, QCNF_MOD_PP_USR_ICOM_WARNING_TONE,
                                                  " intercom warning tone=%s,"),
    glo_off_on_rule<Usr, &Usr::icom_barge_in>(kB, QCNF_MOD_PP_USR_ICOM_BARGE_IN,
                                              " intercom allow barge in=%s,"),
    value_rule<Usr, &Usr::language>(kA, QCNF_MOD_PP_USR_LANGUAGE, " language,"),
    value_rule<Usr, &Usr::hold_ring_back>(kA, QCNF_MOD_PP_USR_HOLD_RING_BACK, " hold ring back,"),
    value_rule<Usr, &Usr::call_waiting_off>(kA, QCNF_MOD_PP_USR_CALL_WAITING_OFF,
                                            " call wait. off,"),
    {kA, QCNF_MOD_PP_USR_CALL_FORWARD, call_forward_differs, take_call_forward, say_plain<Usr>,
     " call forward,"},
    value_rule<Usr, &Usr::rel_type>(kA, QCNF_MOD_PP_USR_REL_TYPE, " dev. rel.,"),
    {kA, QCNF_MOD_PP_USR_PPN, value_differs<Usr, &Usr::ppn>, take_usr_ppn, say_plain<Usr>,
     " rel. ppn,"},
    value_rule<Usr, &Usr::ppn_old>(kB, QCNF_MOD_PP_USR_PPN_OLD, " rel. ppn old,"),
    monitor_rule<0>(),
    monitor_rule<1>(),
    monitor_rule<2>(),
    monitor_rule<3>(),
    monitor_rule<4>(),
    monitor_rule<5>(),
    monitor_rule<6>(),
    monitor_rule<7>(),
    monitor_rule<8>(),
    monitor_rule<9>(),
    monitor_rule<10>(),
    glo_off_on_rule<Usr, &Usr::use_sip_user_name>(kC, QCNF_MOD_PP_USR_USE_SIP_USER_NAME,
                                                  " use sip user name=%s,"),
    glo_off_on_rule<Usr, &Usr::use_sip_auth>(kC, QCNF_MOD_PP_USR_USE_SIP_AUTH,
                                             " use sip authentication=%s,"),
    text_rule<Usr, &Usr::service_user_name>(kC, QCNF_MOD_PP_USR_SERVICE_USER_NAME,
                                            " service user name,"),
    text_rule<Usr, &Usr::service_auth_name>(kC, QCNF_MOD_PP_USR_SERVICE_AUTH_NAME,
                                            " service authentication name,"),
    secret_rule<Usr, &Usr::service_password>(kC, QCNF_MOD_PP_USR_SERVICE_PASSWORD,
                                             " service password,"),
    value_rule<Usr, &Usr::key_lock_enable>(kC, QCNF_MOD_PP_USR_KEY_LOCK_ENABLE,
                                           " key lock enable,"),
    secret_rule<Usr, &Usr::key_lock_pin>(kC, QCNF_MOD_PP_USR_KEY_LOCK_PIN, " key lock pin,"),
    value_rule<Usr, &Usr::key_lock_time>(kC, QCNF_MOD_PP_USR_KEY_LOCK_TIME, " key lock time,"),
};

// ---- time stamps ----
// Applies one time stamp's mode; true when the stored stamp was set.
bool stamp(int32_t& req, int32_t& stored, bool changed, uint32_t mode_word, QcnfPpTsShift shift) {
  // The shared helper works on unsigned stamps, so both values go through copies and are written
  // back afterwards, whether or not a stamp was set. The request's stamp can therefore change here
  // too. Callers pass masked change words as `changed`; any bit left makes it true.
  auto r = static_cast<uint32_t>(req);
  auto s = static_cast<uint32_t>(stored);
  int set = qcnf_util_update_time_stamp(&r, &s, changed, qcnf_pp_ts_mode(mode_word, shift));
  req = static_cast<int32_t>(r);
  stored = static_cast<int32_t>(s);
  return set != 0;
}

// A zero time stamp of a new record becomes the current time.
bool default_stamp(int32_t& ts, const char* fn, const char* what) {
  // A stamp the caller supplied is kept, as for a record that already has its history. The result
  // tells the add functions whether they filled in something themselves.
  if (ts != 0) return false;
  ts = static_cast<int32_t>(qcnf_util_now());
  SPY_LOG(key(), SPY_INFO, "%s(): set time stamp%s", fn, what);
  return true;
}

// ---- user text fields that must end inside their buffers ----
// A text column of the PPU, CF or PPCO line must come back from the file as it was: no
// control character (it would split the line) and no blank at its end (the reader strips
// it). The enciphered fields are written as hex digits and may hold any character.
struct TextField {
  // Offset and size let one loop walk arrays of different lengths, for which a member pointer type
  // would differ from field to field.
  size_t offset;
  size_t size;
  PpRefusal rv;
  const char* name;
  bool column;  // written as a text column
};
// Builds a row from a single field name, so that the offset, the size and the name shown in the
// log can't drift apart.
#define PP_USR_TEXT(field, rv, column) \
  { offsetof(Usr, field), sizeof(Usr::field), pp_refusal<rv>, #field, column }
// The PIN, the SIP password, the service password and the key-lock PIN are missing here because
// kUsrChecks has terminator checks with their own messages for them. A new text field of the user
// needs a row here or such a check.
const TextField kUsrTexts[] = {
    PP_USR_TEXT(name, RV_PP_USR_NAME_TOO_LONG, true),
    PP_USR_TEXT(number, RV_NUMBER_INVALID, true),
    PP_USR_TEXT(sip_user, RV_PP_USR_SIP_NAME_INVALID, true),
    PP_USR_TEXT(add_id, RV_PP_USR_ADD_ID_TOO_LONG, true),
    PP_USR_TEXT(sos_number, RV_PP_USR_SOS_NUMBER_INVALID, true),
    PP_USR_TEXT(man_down_number, RV_PP_USR_MAN_DOWN_NUMBER_INVALID, true),
    PP_USR_TEXT(hierarchy1, RV_PP_USR_HIERARCHY_TOO_LONG, true),
    PP_USR_TEXT(hierarchy2, RV_PP_USR_HIERARCHY2_TOO_LONG, true),
    PP_USR_TEXT(voice_mail_number, RV_PP_USR_VOICEBOX_NUMBER_INVALID, true),
    PP_USR_TEXT(conf_server_uri, RV_PP_USR_CONF_SERVER_URI_TOO_LONG, true),
    PP_USR_TEXT(credential_password, RV_PP_USR_CREDENTIAL_PASSWORD_TOO_LONG, false),
    PP_USR_TEXT(service_user_name, RV_PP_USR_SERVICE_USER_NAME_TOO_LONG, true),
    PP_USR_TEXT(service_auth_name, RV_PP_USR_SERVICE_AUTH_NAME_TOO_LONG, true),
    // The call forwarding destination has no result code of its own; it is a number.
    PP_USR_TEXT(cf_dest, RV_NUMBER_INVALID, true),
};
#undef PP_USR_TEXT

// Runs early in check_pp_usr because later rules count characters or print these fields with %s,
// which would read past a field without a NUL. The first field at fault ends the walk, and the
// refusal is logged here with the field's name.
CnfRetValue check_texts_terminated(const Usr& u) {
  const auto* base = reinterpret_cast<const char*>(&u);
  for (const TextField& f : kUsrTexts) {
    const char* text = base + f.offset;
    if (memchr(text, '\0', f.size) == nullptr)
      return qcnf_pp_refuse(f.rv, "Changing UID(%05X) failed: %s longer than its field", u.uid,
                            f.name);
    // Comes after the terminator check, as this call gets only a pointer and no size. The text
    // itself isn't logged, since a control character in it would garble the log line as well.
    if (f.column && !qcnf_util_column_safe(text))
      return qcnf_pp_refuse(f.rv,
                            "Changing UID(%05X) failed: %s holds a control character or ends "
                            "with a blank",
                            u.uid, f.name);
  }
  return RV_OK;
}

// Number check of an optional number field (length only).
bool optional_number_invalid(const char* number) {
  // An empty optional number is fine and never reaches the shared check. The user's own number
  // goes through number_invalid instead, which doesn't let an empty one by.
  return number[0] != '\0' && qcnf_util_check_number(number, 0, kNumberChars) != RV_OK;
}

// Finds the first of three faults and logs it; the rule that calls this then logs the general
// refusal. "12345" fills all 5 bytes without a NUL and is too long, "12a" has an invalid digit at
// 3, "12" is too short. An empty PIN has 0 digits and counts as too short.
bool key_lock_pin_invalid(const Usr& u) {
  const char* why = nullptr;
  size_t n = strnlen(u.key_lock_pin, sizeof u.key_lock_pin);
  if (n == sizeof u.key_lock_pin) {
    SPY_LOG(key(), SPY_MINOR, "key lock pin is too long");
    why = "long";
  } else {
    for (size_t i = 0; i < n && !why; ++i)
      if (!isdigit(static_cast<unsigned char>(u.key_lock_pin[i]))) {
        SPY_LOG(key(), SPY_MINOR, "key lock pin invalid digit at %zu", i + 1);
        why = "digit";
      }
    if (!why && n != 4) {
      SPY_LOG(key(), SPY_MINOR, "key lock pin is too short: %zu digits", n);
      why = "short";
    }
  }
  return why != nullptr;
}

bool key_lock_time_valid(int32_t t) {
  static const int32_t kTimes[] = {0, 10, 20, 30, 60, 90, 120};
  for (int32_t v : kTimes)
    if (t == v) return true;
  return false;
}

// The relation type is shown as the character the file uses, value + '0': 20 gives 'D', 22 gives
// 'F' and unbound gives '0'.
void log_new_user_texts(const Usr& u) {
  SPY_LOG(key(), SPY_NORMAL,
          "UID(%05X) added: Number = '%s' Name = '%s' Additional id = '%s' Rel = '%c'", u.uid,
          u.number, u.name, u.add_id, static_cast<char>(u.rel_type + '0'));
}

// The codes of the shared checks as refusals; a code they might give one day that is not
// taken here becomes the field's general refusal.
PpRefusal number_refusal(CnfRetValue rv) {
  return rv == RV_NUMBER_IN_USE ? pp_refusal<RV_NUMBER_IN_USE> : pp_refusal<RV_NUMBER_INVALID>;
}
PpRefusal conf_server_refusal(CnfRetValue rv) {
  switch (rv) {
    case RV_PP_USR_CONF_SERVER_URI_NOT_SET:
      return pp_refusal<RV_PP_USR_CONF_SERVER_URI_NOT_SET>;
    case RV_PP_USR_CONF_SERVER_URI_TOO_LONG:
      return pp_refusal<RV_PP_USR_CONF_SERVER_URI_TOO_LONG>;
    default:
      return pp_refusal<RV_PP_USR_CONF_SERVER_MODE_INVALID>;
  }
}

// A static inside the function is built on first use, so codes can be entered during the start-up
// of any source file, whatever order those start in. A set at namespace scope might not exist yet
// at that point.
std::set<CnfRetValue>& refusal_codes() {
  static std::set<CnfRetValue> codes;  // filled before main, read afterwards
  return codes;
}

}  // namespace

// ---- refusals ----
bool qcnf_pp_enter_refusal(CnfRetValue code) { return refusal_codes().insert(code).second; }

// Returns a copy in ascending order of the codes, as the set keeps them, each code once.
std::vector<CnfRetValue> qcnf_pp_refusal_codes() {
  return {refusal_codes().begin(), refusal_codes().end()};
}

// The log line is formatted only when its level is enabled, but the code is returned in either
// case, so a caller can log and leave in one return statement. It takes a PpRefusal and not a bare
// code, so the code comes from a value made for refusals.
CnfRetValue qcnf_pp_refuse(PpRefusal refusal, const char* fmt, ...) {
  if (spy_enabled(qcnf_pp_log_key(), SPY_MINOR)) {
    va_list ap;
    va_start(ap, fmt);
    spy_vlog(qcnf_pp_log_key(), SPY_MINOR, fmt, ap);
    va_end(ap);
  }
  return refusal.code();
}

// ---- checks ----
CnfRetValue qcnf_check_ac(const char* ac) {
  // No code given is not an error, and neither is an empty one.
  if (ac == nullptr) return RV_OK;
  // Looks at nine bytes at most, the size of the field. A result of 9 means there was no NUL among
  // them, so the code is longer than the eight digits allowed. "1234" and "" pass, "12a" and any
  // nine characters are refused. The message gives the length only, as the code is a secret.
  size_t n = strnlen(ac, 9);
  bool ok = n < 9;
  for (size_t i = 0; i < n && i < 8; ++i) ok = ok && isdigit(static_cast<unsigned char>(ac[i]));
  if (ok) return RV_OK;
  return qcnf_pp_refuse(pp_refusal<RV_PP_DEV_AC_INVALID>, "AC of %zu characters is invalid", n);
}

// Checks a device request against the tables without changing them, but it does change the
// request: a new IPEI is replaced by its canonical text, which the later add or change then
// stores. Whether the request adds or changes is decided by the slot, not by the caller.
CnfRetValue check_pp_dev(QcnfPp_t* req) {
  static const char* const fn = "check_pp_dev";
  QcnfPpDev_t& d = req->dev;
  // PPN 0 passes on purpose. It has no slot, so it is treated as an add, and add_pp_dev assigns a
  // PPN later.
  if (d.ppn > QCNF_PP_MAX_PPN)
    return qcnf_pp_refuse(pp_refusal<RV_PP_DEV_PPN_INVALID>, "%s(): ppn invalid", fn);
  const QcnfPpDev_t* stored = qcnf_pp_dev_used(d.ppn);
  char canonical[16];
  if (stored == nullptr) {
    if (qcnf_pp_dev_count() >= static_cast<int>(QCNF_PP_MAX_PPN))
      return qcnf_pp_refuse(pp_refusal<RV_PP_DEV_TABLE_FULL>,
                            "Adding PPN(%05X) failed: System is completely configured", d.ppn);
    if (d.ipei[0] != '\0') {
      if (qcnf_pp_canonical_ipei(d.ipei, canonical) != RV_OK)
        return qcnf_pp_refuse(pp_refusal<RV_PP_DEV_IPEI_INVALID>,
                              "%s(): PPN(%05X) invalid IPEI '%.15s' (add)", fn, d.ppn, d.ipei);
      // The canonical form has to be in place before the index lookup, because stored IPEIs are
      // kept in that form. The same handset written in another way would otherwise not be found.
      copy_text(d.ipei, canonical);
      if (qcnf_pp_dev_by_ipei(d.ipei))
        return qcnf_pp_refuse(pp_refusal<RV_PP_DEV_IPEI_IN_USE>,
                              "%s(): PPN(%05X) IPEI '%s' already in use (add)", fn, d.ppn, d.ipei);
    }
    if (CnfRetValue rv = qcnf_check_ac(d.ac); rv != RV_OK) return rv;
  } else {
    // An empty IPEI in a change request needs no check: it removes the stored one. An unchanged
    // IPEI is skipped as well, or the lookup below would find the device itself and refuse it.
    if (d.ipei[0] != '\0' && strncmp(d.ipei, stored->ipei, sizeof d.ipei) != 0) {
      if (qcnf_pp_canonical_ipei(d.ipei, canonical) != RV_OK)
        return qcnf_pp_refuse(pp_refusal<RV_PP_DEV_IPEI_INVALID>,
                              "Changing PPN(%05X) failed: Invalid IPEI '%.15s'", d.ppn, d.ipei);
      copy_text(d.ipei, canonical);
      if (qcnf_pp_dev_by_ipei(d.ipei))
        return qcnf_pp_refuse(pp_refusal<RV_PP_DEV_IPEI_IN_USE>,
                              "%s(): PPN(%05X) IPEI '%s' already in use (change)", fn, d.ppn,
                              d.ipei);
    }
    // Only an AC that differs from the stored one is checked, so a change to some other field
    // isn't held up by the code already there.
    if (strncmp(d.ac, stored->ac, sizeof d.ac) != 0)
      if (CnfRetValue rv = qcnf_check_ac(d.ac); rv != RV_OK) return rv;
    // The external flag counts only when the request really carries a user part.
    bool external = qcnf_pp_in_use(req->usr.flags) && (req->usr.flags & PP_USR_EXTERNAL_USER_DATA);
    if (stored->rel_type == PP_REL_DYNAMIC && d.rel_type == PP_REL_FIXED && external)
      return qcnf_pp_refuse(
          pp_refusal<RV_PP_RELATION_INVALID>,
          "%s(): PPN(%05X) cannot be changed from dynamic to fixed relation - has "
          "external usr",
          fn, d.ppn);
    if (stored->rel_type == PP_REL_FIXED && d.rel_type == PP_REL_DYNAMIC && d.subscr_state == 0)
      return qcnf_pp_refuse(
          pp_refusal<RV_PP_RELATION_INVALID>,
          "%s(): PPN(%05X) cannot be changed from fixed to dynamic relation - not "
          "subscribed",
          fn, d.ppn);
  }
  if (d.ppn_sec > kMaxSecondary)
    return qcnf_pp_refuse(pp_refusal<RV_PP_DEV_PPN_SEC_INVALID>, "%s(): ppn secondary invalid", fn);
  // Linked-user uniqueness through the link index (the lowest other UID, as a scan in UID
  // order would find).
  if (d.ppn != 0) {
    // The request's own user is exempt. With PPN 5 and UID 7 in one request, UID 7 may already
    // name PPN 5, but UID 9 naming it refuses the request. Without a user part, any user naming
    // the PPN does.
    if (uint32_t other = qcnf_pp_user_naming_ppn(d.ppn, present_uid(*req)); other != 0) {
      // Both branches give the same code. They differ in the log text, which tells a device linked
      // twice from an unbound device that some user still names.
      if (d.rel_type != PP_REL_UNBOUND)
        return qcnf_pp_refuse(pp_refusal<RV_PP_RELATION_INVALID>,
                              "%s(): PPN(%05X) is referenced in UID(%05X) as well", fn, d.ppn,
                              other);
      return qcnf_pp_refuse(pp_refusal<RV_PP_RELATION_INVALID>,
                            "%s(): PPN(%05X) with relation type unbound is referenced in UID(%05X)",
                            fn, d.ppn, other);
    }
  }
  return RV_OK;
}

namespace {

// ---- the checks of a user record, one rule a row ----
// What the rules of a user record look at, and what a refusing check found for its text.
struct UsrCheck {
  // References into the caller's request, so the structure must not outlive the check. They are
  // const: unlike check_pp_dev, the user rules leave the request as it is.
  const QcnfPp_t& req;
  const Usr& u;
  const Usr* stored;         // null: the request adds the user
  int count = 0;             // a count of characters, a mode or a time the text shows
  uint32_t other = 0;        // the other record that names this one
  CnfRetValue code = RV_OK;  // a shared check's code, the refusal's source
  char why[80] = "";
};

enum class UsrCase : uint8_t { kAlways, kAdd, kChange };

// One refusal: when `check` finds the fault, the request is refused with `code` (or with
// `code_of` the shared check's code) and the log line `text`. The text shows the UID and
// then one value: `field` of the record for "%s", else what the check found. Without a
// text the refusal is not logged; without a code the check refused and logged for itself.
struct UsrCheckRule {
  // kChange rows may use c.stored without a test, as it is set whenever they run. A kAlways row
  // has to allow for null.
  UsrCase when;
  const char* (*field)(const Usr& u);
  // May leave a count, another id, a code or a reason in the UsrCheck for the refusal text. Those
  // stay there for the rows that follow, so a check sets what its own text shows.
  bool (*check)(UsrCheck& c);
  std::optional<PpRefusal> code;
  const char* text;
  PpRefusal (*code_of)(CnfRetValue found) = nullptr;
};

// The conversion character of a text's n-th conversion (0 when it has fewer).
constexpr char conversion(const char* text, int n) {
  // For "UID(%05X) number '%s'" n = 0 skips the digits of the width and gives 'X', n = 1 gives 's'
  // and n = 2 gives 0. Only digits are skipped, so a precision comes back as '.' and "%%" as '%';
  // usr_text_fits rejects both.
  for (; *text; ++text) {
    if (*text != '%') continue;
    ++text;
    while (*text == '0' || (*text >= '1' && *text <= '9')) ++text;
    if (n-- == 0) return *text;
  }
  return 0;
}

// A rule's text shows nothing, or the UID ("%05X") and at most one value after it.
constexpr bool usr_text_fits(const UsrCheckRule& r) {
  // refuse passes the UID and at most one value by hand, and printf can't tell when their types
  // don't match the text. This is the condition under which those calls are right.
  if (r.text == nullptr || conversion(r.text, 0) == 0) return true;
  const char v = conversion(r.text, 1);
  const bool value_ok = v == 0 || v == 'd' || v == 'c' || v == 'X' || v == 's';
  return conversion(r.text, 0) == 'X' && value_ok && conversion(r.text, 2) == 0;
}

// The field checks the rows name with the field: its text, its length in characters, ...
template <auto M>
const char* text(const Usr& u) {
  return u.*M;
}
template <auto M, size_t N>
bool longer(UsrCheck& c) {
  // N itself is still allowed: a name of 20 characters passes, one of 21 is refused. The field
  // must be known to be terminated, so a row with this check comes after the one that tests that.
  return chars(c.u.*M) > N;
}
template <auto M>
bool empty(UsrCheck& c) {
  return (c.u.*M)[0] == '\0';
}
template <auto M>
bool unterminated(UsrCheck& c) {
  return !terminated(c.u.*M);
}
template <auto M>
bool bad_number(UsrCheck& c) {
  return optional_number_invalid(c.u.*M);
}

constexpr uint32_t kNumberMode = QCNF_NUM_MANDATORY | QCNF_NUM_EXACT;

// Leaves the shared check's code in c.code, from which number_refusal tells a number already in
// use from one that is malformed.
bool number_invalid(UsrCheck& c) {
  c.code = qcnf_util_check_number(c.u.number, kNumberMode, kNumberChars);
  return c.code != RV_OK;
}
bool add_id_too_long(UsrCheck& c) {
  // Kept for the %d of the refusal text. An id of 64 characters passes, one of 65 is refused.
  c.count = static_cast<int>(chars(c.u.add_id));
  return c.count > 64;
}
// In a change this runs only after add_id_changed said yes. The user's own stored id is then a
// different one, so any record found belongs to somebody else.
bool add_id_in_use(UsrCheck& c) { return qcnf_pp_usr_by_add_id(c.u.add_id) != nullptr; }
bool number_changed(const UsrCheck& c) {
  return strncmp(c.u.number, c.stored->number, sizeof c.u.number) != 0;
}
bool add_id_changed(const UsrCheck& c) {
  return strncmp(c.u.add_id, c.stored->add_id, sizeof c.u.add_id) != 0;
}
// Another device linked to this user, found through the link index.
bool linked_elsewhere(UsrCheck& c) {
  // UID 0 is still to be assigned, so no device can name it and the lookup is skipped. The device
  // that comes in the same request is exempt, which lets both sides of one link be sent together.
  if (c.u.uid != 0) c.other = qcnf_pp_device_naming_uid(c.u.uid, present_ppn(c.req));
  return c.other != 0;
}
// A hierarchy is checked when it is new or changed.
template <auto H>
bool hierarchy_too_long(UsrCheck& c) {
  // The test for a missing stored record comes first and guards the comparison behind it. An
  // unchanged hierarchy isn't measured again.
  const bool changed = !c.stored || strncmp(c.u.*H, c.stored->*H, sizeof(c.u.*H)) != 0;
  return changed && chars(c.u.*H) > 16;
}
bool conf_server_invalid(UsrCheck& c) {
  const Usr& u = c.u;
  // Preset for the branch below that never calls the shared check; the other branch overwrites it.
  c.code = RV_PP_USR_CONF_SERVER_MODE_INVALID;
  // The shared check takes the mode as one character, so a larger value would lose its upper bits
  // on the way: 306 (0x132) would arrive as 0x32, which is 50 and a valid mode. Such values are
  // refused before the cast.
  if (u.conf_server_mode < 0 || u.conf_server_mode > 0x7F)  // no mode outside one character
    snprintf(c.why, sizeof c.why, "conference server mode 'x%02x' is invalid",
             static_cast<unsigned>(u.conf_server_mode) & 0xFF);
  else
    c.code = check_conf_server(static_cast<char>(u.conf_server_mode), u.conf_server_uri, c.why,
                               sizeof c.why);
  return c.code != RV_OK;
}
template <auto M>
bool intercom_invalid(UsrCheck& c) {
  // The cast to unsigned covers both ends with one comparison, since -1 becomes 4294967295 and is
  // above 2 as well.
  return static_cast<uint32_t>(c.u.*M) > 2;
}
bool key_lock_time_invalid(UsrCheck& c) {
  if (key_lock_time_valid(c.u.key_lock_time)) return false;
  SPY_LOG(key(), SPY_INFO, "key lock time is invalid");
  c.count = c.u.key_lock_time;
  return true;
}

using enum UsrCase;
// Rows are tried from top to bottom and the first fault decides the refusal, so the order matters.
// The UID range and the terminators come first, because later rows count or print the texts. For
// the PIN and the two passwords, the unterminated row stands before the one that counts
// characters. The unbound link row relies on the row above it having taken the other relation
// types.
constexpr UsrCheckRule kUsrChecks[] = {
    {kAlways, nullptr, [](UsrCheck& c) { return c.u.uid > QCNF_PP_MAX_UID; },
     pp_refusal<RV_PP_USR_UID_INVALID>, "check_pp_usr(): uid invalid"},
    {kAlways, nullptr, [](UsrCheck& c) { return (c.code = check_texts_terminated(c.u)) != RV_OK; },
     std::nullopt, nullptr},
    {kChange, text<&Usr::number>,
     [](UsrCheck& c) { return number_changed(c) && number_invalid(c); },
     pp_refusal<RV_NUMBER_INVALID>, "check_pp_usr(): UID(%05X) number '%s' invalid (change)",
     number_refusal},
    {kChange, nullptr, [](UsrCheck& c) { return add_id_changed(c) && add_id_too_long(c); },
     pp_refusal<RV_PP_USR_ADD_ID_TOO_LONG>,
     "check_pp_usr(): UID(%05X) addid too many utf8 characters: %d (change)"},
    {kChange, text<&Usr::add_id>, [](UsrCheck& c) { return add_id_changed(c) && add_id_in_use(c); },
     pp_refusal<RV_PP_USR_ADD_ID_IN_USE>,
     "check_pp_usr(): UID(%05X) addid '%s' already in use (change)"},
    {kAdd, nullptr,
     [](UsrCheck&) { return qcnf_pp_usr_count() >= static_cast<int>(QCNF_PP_MAX_UID); },
     pp_refusal<RV_PP_USR_TABLE_FULL>,
     "Adding usr UID(%05X) failed: System is completely configured"},
    {kAdd, text<&Usr::number>, number_invalid, pp_refusal<RV_NUMBER_INVALID>,
     "check_pp_usr(): UID(%05X) number '%s' invalid (add)", number_refusal},
    {kAdd, nullptr, add_id_too_long, pp_refusal<RV_PP_USR_ADD_ID_TOO_LONG>,
     "check_pp_usr(): UID(%05X) addid too many utf8 characters: %d (add)"},
    {kAdd, text<&Usr::add_id>, add_id_in_use, pp_refusal<RV_PP_USR_ADD_ID_IN_USE>,
     "check_pp_usr(): UID(%05X) addid '%s' already in use (add)"},
    {kAlways, nullptr, [](UsrCheck& c) { return c.u.uid_sec > kMaxSecondary; },
     pp_refusal<RV_PP_USR_UID_SEC_INVALID>, "check_pp_usr(): uid secondary invalid"},
    {kAlways, nullptr,
     [](UsrCheck& c) { return linked_elsewhere(c) && c.u.rel_type != PP_REL_UNBOUND; },
     pp_refusal<RV_PP_RELATION_INVALID>,
     "check_pp_usr(): UID(%05X) is referenced in PPN(%05X) as well"},
    {kAlways, nullptr, linked_elsewhere, pp_refusal<RV_PP_RELATION_INVALID>,
     "check_pp_usr(): UID(%05X) with relation type unbound is referenced in PPN(%05X)"},
    {kAlways, text<&Usr::name>, longer<&Usr::name, 20>, pp_refusal<RV_PP_USR_NAME_TOO_LONG>,
     "Changing UID(%05X) failed: name '%s' too long"},
    {kAlways, nullptr, empty<&Usr::pin>, pp_refusal<RV_PP_USR_PIN_EMPTY>,
     "Changing UID(%05X) failed: pin empty"},
    {kAlways, nullptr, unterminated<&Usr::pin>, pp_refusal<RV_PP_USR_PIN_EMPTY>,
     "Changing UID(%05X) failed: pin is too long"},
    {kAlways, nullptr, longer<&Usr::pin, 64>, pp_refusal<RV_PP_USR_PIN_EMPTY>,
     "Changing UID(%05X) failed: pin too many utf8 characters"},
    {kAlways, nullptr, bad_number<&Usr::sos_number>, pp_refusal<RV_PP_USR_SOS_NUMBER_INVALID>,
     nullptr},
    {kAlways, nullptr, bad_number<&Usr::man_down_number>,
     pp_refusal<RV_PP_USR_MAN_DOWN_NUMBER_INVALID>, nullptr},
    {kAlways, text<&Usr::sip_user>, longer<&Usr::sip_user, 63>,
     pp_refusal<RV_PP_USR_SIP_NAME_INVALID>,
     "Changing UID(%05X) failed: SIP name '%s' is invalid or too long"},
    {kAlways, nullptr, unterminated<&Usr::sip_password>,
     pp_refusal<RV_PP_USR_SIP_PASSWORD_TOO_LONG>,
     "Changing UID(%05X) failed: SIP password is too long"},
    {kAlways, nullptr, longer<&Usr::sip_password, 32>, pp_refusal<RV_PP_USR_SIP_PASSWORD_TOO_LONG>,
     "Changing UID(%05X) failed: SIP password too many utf8 characters"},
    {kAlways, text<&Usr::hierarchy1>, hierarchy_too_long<&Usr::hierarchy1>,
     pp_refusal<RV_PP_USR_HIERARCHY_TOO_LONG>,
     "Changing UID(%05X) failed: hierachy '%s' is invalid"},
    {kAlways, text<&Usr::hierarchy2>, hierarchy_too_long<&Usr::hierarchy2>,
     pp_refusal<RV_PP_USR_HIERARCHY2_TOO_LONG>,
     "Changing UID(%05X) failed: hierachy '%s' is invalid"},
    {kAlways, nullptr, bad_number<&Usr::voice_mail_number>,
     pp_refusal<RV_PP_USR_VOICEBOX_NUMBER_INVALID>, nullptr},
    {kAlways, nullptr,
     [](UsrCheck& c) {
       const int32_t mode = c.u.monitoring_mode;
       // The character for the message's %c, value + '0', so that 49 would show as 'a'. It is set
       // in any case but used only when the mode is refused.
       c.count = static_cast<char>(mode + '0');
       return mode != 0 && mode != 49 && mode != 64;
     },
     pp_refusal<RV_PP_USR_MONITORING_MODE_INVALID>,
     "Changing UID(%05X) failed: monitoring mode '%c' is invalid"},
    {kAlways, nullptr,
     [](UsrCheck& c) {
       // Refuses only to take the VIP flag from a stored user while monitoring is on. A stored
       // user who never had the flag passes here, and chg_pp_usr then sets it on its own.
       return c.u.monitoring_mode != 0 && !(c.u.flags & PP_USR_VIP) && c.stored &&
              (c.stored->flags & PP_USR_VIP);
     },
     pp_refusal<RV_PP_USR_VIP_INVALID>,
     "Changing UID(%05X) failed: vip flag can not be disabled if umon mode != off"},
    {kAlways, nullptr, conf_server_invalid, pp_refusal<RV_PP_USR_CONF_SERVER_MODE_INVALID>,
     "Changing UID(%05X) failed: %s", conf_server_refusal},
    {kAlways, nullptr,
     [](UsrCheck& c) {
       return (c.u.flags & PP_USR_ALLOW_DIRECTORY_SEND) && !(c.u.flags & PP_USR_ALLOW_MESSAGE_SEND);
     },
     pp_refusal<RV_PP_USR_SEND_VCARD_NOT_ALLOWED>,
     "Changing UID(%05X) failed: PP_USR_ALLOW_DIRECTORY_SEND set without "
     "PP_USR_ALLOW_MESSAGE_SEND"},
    {kAlways, nullptr, longer<&Usr::credential_password, 64>,
     pp_refusal<RV_PP_USR_CREDENTIAL_PASSWORD_TOO_LONG>,
     "Changing UID(%05X) failed: https password too long"},
    {kAlways, nullptr, [](UsrCheck& c) { return static_cast<uint32_t>(c.u.zcm_profile_id) > 21; },
     pp_refusal<RV_PP_USR_PROFILE_ID_INVALID>,
     "Changing UID(%05X) failed: zcm profile id out of range"},
    {kAlways, nullptr, [](UsrCheck& c) { return !qcnf_util_port_allowed(c.u.fixed_sip_port); },
     pp_refusal<RV_PP_USR_FIXED_SIP_PORT_INVALID>,
     "Changing UID(%05X) failed: fixed sip port out of range"},
    {kAlways, nullptr, intercom_invalid<&Usr::icom_auto_answer>,
     pp_refusal<RV_PP_USR_AUTO_ANSWER_INVALID>,
     "Changing UID(%05X) failed: intercom auto answer invalid"},
    {kAlways, nullptr, intercom_invalid<&Usr::icom_mic_mute>,
     pp_refusal<RV_PP_USR_MICROPHONE_MUTE_INVALID>,
     "Changing UID(%05X) failed: intercom microphone mute invalid"},
    {kAlways, nullptr, intercom_invalid<&Usr::icom_warning_tone>,
     pp_refusal<RV_PP_USR_WARNING_TONE_INVALID>,
     "Changing UID(%05X) failed: intercom warning tone invalid"},
    {kAlways, nullptr, intercom_invalid<&Usr::icom_barge_in>,
     pp_refusal<RV_PP_USR_ALLOW_BARGE_IN_INVALID>,
     "Changing UID(%05X) failed: intercom allow barge in invalid"},
    {kAlways, nullptr,
     [](UsrCheck& c) {
       return (c.u.flags & PP_USR_HVN_PERMANENT) && (c.u.flags & PP_USR_EXTERNAL_USER_DATA);
     },
     pp_refusal<RV_PP_USR_PERMANENT_NOT_ALLOWED>,
     "Changing UID(%05X) failed: external user can not be hvn permanent"},
    {kAlways, nullptr,
     [](UsrCheck& c) {
       // Only a user who becomes permanent counts against the limit. With 512 permanent users in
       // the store, each of them can still be changed, while a 513th is refused.
       const bool newly = (c.u.flags & PP_USR_HVN_PERMANENT) &&
                          (!c.stored || !(c.stored->flags & PP_USR_HVN_PERMANENT));
       return newly && qcnf_pp_permanent_count() >= static_cast<int>(QCNF_PP_MAX_PERMANENT);
     },
     pp_refusal<RV_PP_USR_PERMANENT_LIMIT>,
     "Changing UID(%05X) failed: max number of permanent hvn users already reached"},
    {kAlways, text<&Usr::service_user_name>, longer<&Usr::service_user_name, 63>,
     pp_refusal<RV_PP_USR_SERVICE_USER_NAME_TOO_LONG>,
     "Changing UID(%05X) failed: service user name '%s' is too long"},
    {kAlways, text<&Usr::service_auth_name>, longer<&Usr::service_auth_name, 63>,
     pp_refusal<RV_PP_USR_SERVICE_AUTH_NAME_TOO_LONG>,
     "Changing UID(%05X) failed: service authentication name '%s' is too long"},
    {kAlways, nullptr, empty<&Usr::service_password>, pp_refusal<RV_PP_USR_SERVICE_PASSWORD_EMPTY>,
     "Changing UID(%05X) failed: service password is empty"},
    {kAlways, nullptr, unterminated<&Usr::service_password>,
     pp_refusal<RV_PP_USR_SERVICE_PASSWORD_EMPTY>,
     "Changing UID(%05X) failed: service password is too long"},
    {kAlways, nullptr, longer<&Usr::service_password, 32>,
     pp_refusal<RV_PP_USR_SERVICE_PASSWORD_EMPTY>,
     "Changing UID(%05X) failed: service password too many utf8 characters"},
    {kAlways, nullptr, [](UsrCheck& c) { return key_lock_pin_invalid(c.u); },
     pp_refusal<RV_PP_USR_KEY_LOCK_PIN_INVALID>,
     "Changing UID(%05X) failed: key lock pin is invalid"},
    {kAlways, nullptr, key_lock_time_invalid, pp_refusal<RV_PP_USR_KEY_LOCK_TIME_INVALID>,
     "Changing UID(%05X) failed: key lock time '%d' is invalid"},
};
// Checks every row's text while compiling. A row with "%.20s" or with two values after the UID
// doesn't build, rather than printing garbage when its refusal first occurs.
static_assert(std::ranges::all_of(kUsrChecks, usr_text_fits));

CnfRetValue refuse(const UsrCheckRule& r, const UsrCheck& c) {
  // The check has already refused and logged for itself; a second log line here would only repeat
  // it.
  if (!r.code) return c.code;
  const PpRefusal code = r.code_of ? r.code_of(c.code) : *r.code;
  if (r.text == nullptr) return code.code();
  const unsigned uid = c.u.uid;
  // The second conversion picks the argument, because a value of the wrong type would be undefined
  // behaviour in printf. The character for %c travels as an int like the %d value, so both share a
  // branch. In the default case a text without any conversion ignores the UID it is given.
  switch (conversion(r.text, 1)) {
    case 's':
      // The rule's field if it names one, else the reason the check wrote into `why`.
      return qcnf_pp_refuse(code, r.text, uid, r.field ? r.field(c.u) : c.why);
    case 'd':
    case 'c':
      return qcnf_pp_refuse(code, r.text, uid, c.count);
    case 'X':
      return qcnf_pp_refuse(code, r.text, uid, c.other);
    default:
      return qcnf_pp_refuse(code, r.text, uid);
  }
}

}  // namespace

// Runs the rows that fit the request and returns the first refusal. A slot in use makes it a
// change; a free slot, UID 0 or a UID beyond the table gives no stored record and makes it an add,
// where the first row then refuses a UID that is too large.
CnfRetValue check_pp_usr(QcnfPp_t* req) {
  UsrCheck c{*req, req->usr, qcnf_pp_usr_if_used(req->usr.uid)};
  const UsrCase now = c.stored ? UsrCase::kChange : UsrCase::kAdd;
  for (const UsrCheckRule& r : kUsrChecks)
    if ((r.when == UsrCase::kAlways || r.when == now) && r.check(c)) return refuse(r, c);
  return RV_OK;
}

// ---- identifiers ----
// A free id whose record was deleted while a site may still name it is given out only when
// no other is free: a site naming it would take the new record for the deleted one.
uint32_t pp_next_free_ppn() {
  uint32_t last = qcnf_last_ppn;
  // No PPN assigned yet since the start: continue after the highest one in use, so that gaps below
  // it are reused only after the upper range has run out.
  if (last == 0) {
    for (uint32_t ppn = QCNF_PP_MAX_PPN; ppn >= 1 && last == 0; --ppn)
      if (qcnf_pp_dev_used(ppn)) last = ppn;
    if (last == 0) last = QCNF_PP_MAX_PPN;  // no device at all: from 1 on
  }
  // From last + 1 upwards, wrapping to 1, ending with last itself.
  for (bool any : {false, true}) {
    for (uint32_t i = 1; i <= QCNF_PP_MAX_PPN; ++i) {
      // Maps the step to 1..50000 with wrap-around. With last = 7, i = 1 gives 8 and i = 50000
      // gives 7 again; with last = 50000, i = 1 gives 1.
      uint32_t ppn = (last - 1 + i) % QCNF_PP_MAX_PPN + 1;
      if (!qcnf_pp_dev_used(ppn) && (any || !qcnf_journal_held_back('D', ppn))) return ppn;
    }
  }
  // No PPN is free. 0 is never a valid id, so callers use it as the sign of a full table.
  return 0;
}

uint32_t pp_next_free_uid() {
  // A value outside the table, whatever it came from, restarts the search at 1 and keeps the
  // arithmetic below in range.
  uint32_t start = qcnf_last_uid < 1 || qcnf_last_uid > QCNF_PP_MAX_UID ? 1 : qcnf_last_uid;
  // From qcnf_last_uid itself upwards, wrapping; a slot without number is free.
  for (bool any : {false, true}) {
    for (uint32_t i = 0; i < QCNF_PP_MAX_UID; ++i) {
      // i starts at 0, so the last UID is itself the first one tried, unlike in pp_next_free_ppn.
      // That way UID 1 is handed out first although qcnf_last_uid starts at 1.
      uint32_t uid = (start - 1 + i) % QCNF_PP_MAX_UID + 1;
      const QcnfPpUsr_t* slot = qcnf_pp_usr_slot_peek(uid);
      // A null slot means the table was never written, so the UID is free. Otherwise the slot must
      // be out of use and its number empty as well.
      if ((slot == nullptr || (slot->number[0] == '\0' && !qcnf_pp_in_use(slot->flags))) &&
          (any || !qcnf_journal_held_back('U', uid)))
        return uid;
    }
  }
  return 0;
}

// ---- changes ----
CnfRetValue add_pp_dev(QcnfPpDev_t* dev) {
  // PPN 0 asks for an assignment, and the caller finds the PPN chosen in its own record
  // afterwards.
  if (dev->ppn == 0) {
    uint32_t ppn = pp_next_free_ppn();
    if (ppn == 0) {
      SPY_LOG(key(), SPY_MAJOR, "Adding PPN(%05X) failed: System is completely configured",
              dev->ppn);
      return RV_PP_DEV_TABLE_FULL;
    }
    dev->ppn = ppn;
    qcnf_last_ppn = ppn;
    SPY_LOG(key(), SPY_NORMAL, "PPN(%05X) assigned", ppn);
  } else if (dev->ppn != qcnf_last_ppn) {
    SPY_LOG(key(), SPY_NORMAL, "qcnf_last_ppn set from PPN(%05X) to PPN(%05X)", qcnf_last_ppn,
            dev->ppn);
    // A PPN given by the caller becomes the new starting point of the search: after PPN 200 was
    // added by hand, the next one assigned is 201 if that is free.
    qcnf_last_ppn = dev->ppn;
  }
  bool stamped = default_stamp(dev->ts, __func__, "");
  // The call stands before the ||. The other way round, a ts that was just set would cut the
  // expression short and leave ts_admin at zero.
  stamped = default_stamp(dev->ts_admin, __func__, " admin") || stamped;
  // A stamp filled in here is data the caller didn't supply, so the store counts as changed.
  if (stamped) qcnf_mark_changed();
  dev->flags |= QCNF_PP_IN_USE;
  dev->subscr_reset = 0;
  PpSlotResult r = qcnf_pp_dev_insert(*dev);
  if (r != PpSlotResult::kOk) {
    SPY_LOG(key(), SPY_MAJOR, "Adding PPN(%05X) failed: %s", dev->ppn, pp_slot_result_name(r));
    // An IPEI conflict keeps its own code; every other failure of the insert is about the slot and
    // is reported as an invalid PPN.
    return r == PpSlotResult::kIpeiInUse ? RV_PP_DEV_IPEI_IN_USE : RV_PP_DEV_PPN_INVALID;
  }
  // The authentication code is a secret: only its length is logged.
  SPY_LOG(key(), SPY_NORMAL,
          "PPN(%05X) added: IPEI = '%s' Type = '%02X' AC = (%zu digits) Rel = '%c'", dev->ppn,
          dev->ipei, dev->modic_type, strnlen(dev->ac, sizeof dev->ac),
          static_cast<char>(dev->rel_type + '0'));
  return RV_OK;
}

CnfRetValue add_pp_usr(QcnfPpUsr_t* usr, bool loading) {
  // A UID chosen here moves qcnf_last_uid on. A UID given by the caller leaves it alone, unlike a
  // given PPN in add_pp_dev.
  if (usr->uid == 0) {
    uint32_t uid = pp_next_free_uid();
    if (uid == 0) {
      SPY_LOG(key(), SPY_MAJOR, "Adding usr PP failed: System is completely configured");
      return RV_PP_USR_TABLE_FULL;
    }
    usr->uid = static_cast<uint16_t>(uid);
    qcnf_last_uid = uid;
    SPY_LOG(key(), SPY_NORMAL, "UID(%05X) assigned", uid);
  }
  // An added user always starts with these; the file reader sets them from its own line.
  usr->hold_ring_back = 3;
  usr->call_waiting_off = 0;
  bool stamped = default_stamp(usr->ts, __func__, "");
  stamped = default_stamp(usr->ts_admin, __func__, " admin") || stamped;
  if (stamped) qcnf_mark_changed();
  usr->flags |= QCNF_PP_IN_USE;
  PpSlotResult r = qcnf_pp_usr_insert(*usr, loading);
  if (r != PpSlotResult::kOk) {
    SPY_LOG(key(), SPY_MAJOR, "Adding usr UID(%05X) failed: %s", usr->uid, pp_slot_result_name(r));
    // The index refuses an empty number and one already held by another user; both come back as an
    // invalid number. A slot that is in use or out of range gives RV_PP_USR_UID_INVALID.
    return r == PpSlotResult::kNumberInUse || r == PpSlotResult::kNumberEmpty ? RV_NUMBER_INVALID
           : r == PpSlotResult::kAddIdInUse ? RV_PP_USR_ADD_ID_IN_USE
                                            : RV_PP_USR_UID_INVALID;
  }
  const QcnfPpUsr_t* slot = qcnf_pp_usr_used(usr->uid);
  usr->flags = slot->flags;  // the rules of the store may have added flags
  log_new_user_texts(*slot);
  return RV_OK;
}

// Takes the differences into the slot, then sets the stamps that follow from them, then copies the
// slot back, so the caller holds the complete stored record afterwards. The values aren't checked
// again here: that is the job of check_pp_dev, which has to come first.
CnfRetValue chg_pp_dev(QcnfPp_t* req, uint32_t ts_mode, uint32_t* dev_word, uint32_t* ts_word) {
  QcnfPpDev_t& r = req->dev;
  QcnfPpDev_t* slot = qcnf_pp_dev_if_used(r.ppn);
  *dev_word = *ts_word = 0;
  if (slot == nullptr) {
    SPY_LOG(key(), SPY_MAJOR, "%s(): PPN(%05X) not found in database", __func__, r.ppn);
    return RV_NO_CHANGE;
  }
  (void)qcnf_pp_plain(*slot);  // compared with the request's values below
  ChangeText text(spy_enabled(key(), SPY_NORMAL));
  uint32_t words[1] = {0};
  apply_rules(kDevRules, *slot, r, words, text);
  uint32_t w = words[0];
  // Done once after all rules, because the text depends on the IPEI as its key and on the
  // subscription fields. Refreshing it inside take_ipei would work with a UAK that a later rule
  // may still replace.
  if (w & (QCNF_MOD_PP_DEV_IPEI | QCNF_MOD_PP_DEV_SUBSCRIPTION)) qcnf_pp_refresh_uak(*slot);
  uint32_t t = 0;
  if (stamp(r.ts_roaming, slot->ts_roaming, w & QCNF_MOD_PP_DEV_SITE, ts_mode,
            QCNF_PP_TS_DEV_ROAMING)) {
    t |= QCNF_MOD_PP_DEV_TS_ROAMING;
    text.add(" time stamp roaming,");
  }
  uint32_t subscr =
      QCNF_MOD_PP_DEV_SUBSCRIPTION | QCNF_MOD_PP_DEV_FIXED_ID | QCNF_MOD_PP_DEV_SUBSCR_ID;
  if (stamp(r.ts_subscr, slot->ts_subscr, w & subscr, ts_mode, QCNF_PP_TS_DEV_SUBSCR)) {
    t |= QCNF_MOD_PP_DEV_TS_SUBSCR;
    text.add(" time stamp subscription,");
  }
  if (stamp(r.ts_relation, slot->ts_relation, w & QCNF_MOD_PP_DEV_REL_TYPE, ts_mode,
            QCNF_PP_TS_DEV_RELATION)) {
    t |= QCNF_MOD_PP_DEV_TS_RELATION;
    text.add(" time stamp relation,");
  }
  // Changes confined to these bits don't move the administrative stamp: subscription, relation
  // type and bits 20 to 25 of the device word, which the constant covers.
  uint32_t not_admin = QCNF_MOD_PP_DEV_SUBSCRIPTION | QCNF_MOD_PP_DEV_REL_TYPE | 0x3F00000;
  if (stamp(r.ts_admin, slot->ts_admin, w & ~not_admin, ts_mode, QCNF_PP_TS_DEV_ADMIN)) {
    t |= QCNF_MOD_PP_DEV_TS_ADMIN;
    text.add(" time stamp admin,");
  }
  // Comes last and covers every change but that of the secondary PPN. A request that changes only
  // ppn_sec is stored and reported, yet doesn't count as a change of the record for its stamp.
  if (stamp(r.ts, slot->ts, w & ~QCNF_MOD_PP_DEV_PPN_SEC, ts_mode, QCNF_PP_TS_RECORD)) {
    w |= QCNF_MOD_PP_DEV_TIME_STAMP;
    text.add(" time stamp");
  }
  *dev_word = w;
  *ts_word = t;
  // A stamp taken over without any field change still counts as a change, so both words have to be
  // zero here.
  if (w == 0 && t == 0) {
    SPY_LOG(key(), SPY_INFO, "%s(): PPN(%05X) no change", __func__, r.ppn);
    return RV_NO_CHANGE;
  }
  // The copy of the slot below would overwrite this flag, which exists only in the request, so it
  // is carried around the copy.
  const uint8_t reset = r.subscr_reset;
  r = *slot;
  r.subscr_reset = reset;
  SPY_LOG(key(), SPY_NORMAL, "changed PPN(%05X):%s", r.ppn, text.text());
  return RV_OK;
}

// Works like chg_pp_dev with three change words, except that the stored record isn't copied back:
// the request keeps its own values apart from the corrections made below. It relies on
// check_pp_usr having passed, because the rules print the texts with %s.
CnfRetValue chg_pp_usr(QcnfPpUsr_t* req, uint32_t ts_mode, uint32_t* word_a, uint32_t* word_b,
                       uint32_t* word_c) {
  QcnfPpUsr_t& r = *req;
  QcnfPpUsr_t* slot = qcnf_pp_usr_if_used(r.uid);
  *word_a = *word_b = *word_c = 0;
  if (slot == nullptr) {
    SPY_LOG(key(), SPY_MAJOR, "%s(): UID(%05X) not found in database", __func__, r.uid);
    return RV_NO_CHANGE;
  }
  (void)qcnf_pp_plain(*slot);  // compared with the request's values below
  // Done before the rules run, so that the flag is compared, stored and reported like one the
  // request had set itself.
  if (r.monitoring_mode != 0 && !(r.flags & PP_USR_VIP)) {
    r.flags |= PP_USR_VIP;
    SPY_LOG(key(), SPY_NORMAL, "Changing PP usr: set PP_USR_VIP because monitoring mode is active");
  }
  // Also before the comparison: if the stored mode is already 0, such a request then gives no
  // difference instead of a change to a forwarding without time or destination.
  if (r.cf_mode == 1 && r.cf_time == 0 && r.cf_dest[0] == '\0') {
    r.cf_mode = 0;
    SPY_LOG(key(), SPY_FUNC, "Changing UID(%05X) set call forward mode none", r.uid);
  }
  ChangeText text(spy_enabled(key(), SPY_NORMAL));
  uint32_t w[3] = {0, 0, 0};
  apply_rules(kUsrRules, *slot, r, w, text);
  const uint32_t link = QCNF_MOD_PP_USR_REL_TYPE | QCNF_MOD_PP_USR_PPN;
  if (stamp(r.ts_roaming, slot->ts_roaming, w[kA] & link, ts_mode, QCNF_PP_TS_USR_ROAMING)) {
    w[kB] |= QCNF_MOD_PP_USR_TS_ROAMING;
    text.add(" time stamp relation,");
  }
  // Link changes, the secondary UID and the roaming stamp set just above don't count as
  // administrative. Without that last exclusion, a mere change of the linked device would move the
  // administrative stamp too.
  bool admin =
      (w[kA] & ~link) || (w[kB] & ~(QCNF_MOD_PP_USR_UID_SEC | QCNF_MOD_PP_USR_TS_ROAMING)) || w[kC];
  if (stamp(r.ts_admin, slot->ts_admin, admin, ts_mode, QCNF_PP_TS_USR_ADMIN)) {
    w[kB] |= QCNF_MOD_PP_USR_TS_ADMIN;
    text.add(" time stamp admin,");
  }
  // By now w[kB] also holds the stamp bits set above, so a stamp that was set moves the record's
  // stamp with it. For a change of ppn alone, the roaming and record stamps see a change and the
  // administrative one doesn't.
  bool any = w[kA] || (w[kB] & ~QCNF_MOD_PP_USR_UID_SEC) || w[kC];
  if (stamp(r.ts, slot->ts, any, ts_mode, QCNF_PP_TS_RECORD)) {
    w[kB] |= QCNF_MOD_PP_USR_TIME_STAMP;
    text.add(" time stamp");
  }
  // The enciphered texts the change made stale.
  unsigned secrets = 0;
  // The number is the key of all four enciphered texts, so a new number makes every one stale even
  // though the secrets themselves stayed the same.
  bool number = w[kA] & QCNF_MOD_PP_USR_NUMBER;
  if (number || (w[kA] & QCNF_MOD_PP_USR_SIP_PASSWORD)) secrets |= PP_SECRET_SIP;
  if (number || (w[kA] & QCNF_MOD_PP_USR_PIN)) secrets |= PP_SECRET_PIN;
  if (number || (w[kC] & QCNF_MOD_PP_USR_SERVICE_PASSWORD)) secrets |= PP_SECRET_SERVICE;
  if (number || (w[kC] & QCNF_MOD_PP_USR_KEY_LOCK_PIN)) secrets |= PP_SECRET_KEY_LOCK;
  if (secrets) qcnf_pp_refresh_secrets(*slot, secrets);
  *word_a = w[kA];
  *word_b = w[kB];
  *word_c = w[kC];
  if ((w[kA] | w[kB] | w[kC]) == 0) {
    SPY_LOG(key(), SPY_INFO, "%s(): UID(%05X) no change", __func__, r.uid);
    return RV_NO_CHANGE;
  }
  SPY_LOG(key(), SPY_NORMAL, "changed UID(%05X):%s", r.uid, text.text());
  return RV_OK;
}

// The request needs only the PPN; it gets the full stored record back, so the caller can still
// report what was deleted. When the device isn't found, neither the request nor dev_word is
// written, so the caller has to set the word beforehand.
void del_pp_dev(QcnfPp_t* req, uint32_t* dev_word) {
  QcnfPpDev_t* slot = qcnf_pp_dev_if_used(req->dev.ppn);
  if (slot == nullptr) {
    SPY_LOG(key(), SPY_MAJOR, "%s(): PPN(%05X) not found in database", __func__, req->dev.ppn);
    return;
  }
  // Copied before the erase, as qcnf_pp_plain gives a reference to the stored record itself. It
  // goes through that call so that the copy holds the UAK in plain form.
  req->dev = qcnf_pp_plain(*slot);
  (void)qcnf_pp_dev_erase(req->dev.ppn);
  *dev_word = QCNF_MOD_PP_DEV_DELETED;
  SPY_LOG(key(), SPY_NORMAL, "PPN(%05X) deleted", req->dev.ppn);
}

// Same contract as del_pp_dev: word_a stays as the caller set it when the user isn't found.
void del_pp_usr(QcnfPp_t* req, uint32_t* word_a) {
  QcnfPpUsr_t* slot = qcnf_pp_usr_if_used(req->usr.uid);
  if (slot == nullptr) {
    SPY_LOG(key(), SPY_MAJOR, "%s(): UID(%05X) not found in database", __func__, req->usr.uid);
    return;
  }
  SPY_LOG(key(), SPY_NORMAL, "UID(%05X) deleted", req->usr.uid);
  // The copy must be taken while the slot is still filled; it holds the secrets deciphered, and
  // its uid is the one the erase then uses.
  req->usr = qcnf_pp_plain(*slot);
  (void)qcnf_pp_usr_erase(req->usr.uid);
  *word_a = QCNF_MOD_PP_USR_DELETED;
}
