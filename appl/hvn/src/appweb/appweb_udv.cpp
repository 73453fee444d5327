// The users/devices grid: the user/device object over a PP record, the server-wide rows of
// prepared object texts, each session's view of them and the requests getUDv, addUDv,
// chgUDv and delUDv. Under the web mutex.
#include "appweb_udv.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "appweb.h"
#include "appweb_internal.h"
#include "appweb_ws_handlers.h"
#include "qcnf_pp_query.h"
#include "qcnf_pp_set.h"
#include "qcnf_sys.h"
#include "spy.h"

namespace {

// The row ties a JSON key to the offset and size of a record field, so that the generic coders can
// work on a plain record pointer. f may be a nested path such as usr.pin.
#define UDV_MEMBER(key, type, f, mask, rule, names, count, fallback, secret)                   \
  {                                                                                            \
    key, type, offsetof(QcnfPp_t, f), sizeof(QcnfPp_t::f), mask, rule, names, count, fallback, \
        secret                                                                                 \
  }
#define UDV_PLAIN(key, type, f, rule) UDV_MEMBER(key, type, f, 0, rule, nullptr, 0, nullptr, false)
#define UDV_TEXT(key, f) UDV_PLAIN(key, WsType::kText, f, WsRule::kNeeded)
#define UDV_SECRET(key, f) \
  UDV_MEMBER(key, WsType::kText, f, 0, WsRule::kNeeded, nullptr, 0, nullptr, true)
#define UDV_BIT(key, f, bit) \
  UDV_MEMBER(key, WsType::kBit, f, bit, WsRule::kNeeded, nullptr, 0, nullptr, false)
// names has to be a real array in scope here, because std::size counts it; a pointer would not
// compile.
#define UDV_ENUM(key, f, names, fallback, rule) \
  UDV_MEMBER(key, WsType::kEnum, f, 0, rule, names, std::size(names), fallback, false)

const WsEnumName kHardware[] = {
    {"Hqa", 1},  {"Hqb", 2},  {"Hqc", 3},  {"Hqd", 4},  {"Hqe", 5},  {"Hqf", 6},
    {"Hqg", 7},  {"Hqh", 8},  {"Hqi", 9},  {"GAP", 10}, {"Hqj", 11}, {"Hqk", 12},
    {"Hql", 13}, {"Hqm", 14}, {"Hqn", 15}, {"Hqo", 16}, {"Hqp", 17},
};
// The second value is the number kept in the record, not a position in the list: "Off" stands for
// 62.
const WsEnumName kConference[] = {
    {"Global", 0},
    {"Off", 62},
    {"Integrated", 57},
    {"External", 53},
    {"External blind transfer", 50},
};
const WsEnumName kGlobalOffOn[] = {{"Global", 0}, {"Off", 1}, {"On", 2}};
const WsEnumName kMonitoring[] = {{"Off", 0}, {"Passive", 64}, {"Active", 49}};

constexpr uint32_t kInUse = QCNF_PP_IN_USE;
// 60 is not listed because it is the fallback: lock_time() gives 60 for a stored 60 as well as for
// a value outside the list.
constexpr int32_t kLockTimes[] = {0, 10, 20, 30, 90, 120};
constexpr int32_t kLockTimeOther = 60;
constexpr uint8_t kSubscribed = 3;
// Serves both as the buffer size and as the test for the last page in udv_rows_build(), so the two
// must stay the same number.
constexpr int kBatch = 100;       // records a row build reads at a time
constexpr int kMaxTake = 1000;    // rows one getUDv page answers at most
constexpr size_t kMaxTerms = 64;  // terms one filter may hold

using Records = WsWipedRecords<QcnfPp_t>;

using Json = WsJson;

}  // namespace

// In the order written.
const WsMember wsUdvMembers[] = {
    UDV_PLAIN("idx", WsType::kCustom, dev.ppn, WsRule::kNeeded),
    UDV_PLAIN("pdRl", WsType::kCustom, dev.rel_type, WsRule::kNeeded),
    UDV_PLAIN("puRl", WsType::kCustom, usr.rel_type, WsRule::kNeeded),
    UDV_PLAIN("dPpn", WsType::kHex, dev.ppn, WsRule::kZeroed),
    UDV_PLAIN("dUid", WsType::kHex, dev.uid, WsRule::kZeroed),
    UDV_BIT("pdVl", dev.flags, kInUse),
    UDV_PLAIN("pdTm", WsType::kI32, dev.ts, WsRule::kShown),
    UDV_BIT("pdPo", dev.flags, PP_DEV_SUBSCRIBE_TO_PARI_ONLY),
    UDV_TEXT("pdIp", dev.ipei),
    UDV_TEXT("pdAc", dev.ac),
    UDV_BIT("pdEn", dev.flags, PP_ENCRYPTION),
    UDV_PLAIN("pdSu", WsType::kCustom, dev.subscr_state, WsRule::kNeeded),
    UDV_ENUM("pdHw", dev.hw_type, kHardware, "Unknown", WsRule::kShown),
    UDV_PLAIN("pdOi", WsType::kCustom, dev.ppn, WsRule::kNeeded),
    UDV_PLAIN("uUid", WsType::kHex, usr.uid, WsRule::kZeroed),
    UDV_PLAIN("uPpn", WsType::kHex, usr.ppn, WsRule::kZeroed),
    UDV_BIT("puVl", usr.flags, kInUse),
    UDV_PLAIN("puTm", WsType::kI32, usr.ts, WsRule::kShown),
    UDV_TEXT("puNu", usr.number),
    UDV_TEXT("puNm", usr.name),
    UDV_TEXT("puAi", usr.add_id),
    UDV_SECRET("puPi", usr.pin),
    UDV_TEXT("puCu", usr.conf_server_uri),
    UDV_ENUM("puCm", usr.conf_server_mode, kConference, "Global", WsRule::kNeeded),
    UDV_BIT("puLo", usr.flags, PP_USR_LOCATABLE),
    UDV_BIT("puLp", usr.flags, PP_USR_ALLOW_LOCALIZATION),
    UDV_BIT("puLt", usr.flags, PP_USR_LIVE_TRACKING),
    UDV_BIT("puMs", usr.flags, PP_USR_ALLOW_MESSAGE_SEND),
    UDV_BIT("puDs", usr.flags, PP_USR_ALLOW_DIRECTORY_SEND),
    UDV_BIT("puDr", usr.flags, PP_USR_ALLOW_DIRECTORY_RECEIVE),
    UDV_TEXT("puH1", usr.hierarchy1),
    UDV_TEXT("puH2", usr.hierarchy2),
    UDV_BIT("puVi", usr.flags, PP_USR_VIP),
    UDV_BIT("puVc", usr.flags, PP_USR_REGISTER_CHECK),
    UDV_BIT("puKd", usr.flags, PP_USR_KEEP_LOCAL_TB),
    UDV_BIT("puAl", usr.flags, PP_USR_AUTO_LOGOUT_ON_CHARGING),
    UDV_BIT("puPm", usr.flags, PP_USR_HVN_PERMANENT),
    UDV_BIT("puEx", usr.flags, PP_USR_EXTERNAL_USER_DATA),
    UDV_BIT("puHd", usr.flags, PP_USR_HOT_DESKING_SUPPORTED),
    UDV_BIT("puAt", usr.flags, PP_USR_AUTHENTICATE_LOGOUT),
    UDV_TEXT("puVm", usr.voice_mail_number),
    UDV_TEXT("puSo", usr.sos_number),
    UDV_TEXT("puMd", usr.man_down_number),
    UDV_PLAIN("puSf", WsType::kU16, usr.fixed_sip_port, WsRule::kNeeded),
    UDV_TEXT("puSi", usr.sip_user),
    UDV_SECRET("puSp", usr.sip_password),
    UDV_PLAIN("puHp", WsType::kU32, usr.zcm_profile_id, WsRule::kNeeded),
    UDV_ENUM("puIa", usr.icom_auto_answer, kGlobalOffOn, "Global", WsRule::kNeeded),
    UDV_ENUM("puIm", usr.icom_mic_mute, kGlobalOffOn, "Global", WsRule::kNeeded),
    UDV_ENUM("puIw", usr.icom_warning_tone, kGlobalOffOn, "Global", WsRule::kNeeded),
    UDV_ENUM("puIb", usr.icom_barge_in, kGlobalOffOn, "Global", WsRule::kNeeded),
    UDV_ENUM("puMo", usr.monitoring_mode, kMonitoring, "Off", WsRule::kNeeded),
    UDV_ENUM("puTu", usr.use_sip_user_name, kGlobalOffOn, "Global", WsRule::kNeeded),
    UDV_ENUM("puTa", usr.use_sip_auth, kGlobalOffOn, "Global", WsRule::kNeeded),
    UDV_TEXT("puSn", usr.service_user_name),
    UDV_TEXT("puSa", usr.service_auth_name),
    UDV_SECRET("puSw", usr.service_password),
    UDV_PLAIN("puKe", WsType::kFlag, usr.key_lock_enable, WsRule::kNeeded),
    UDV_SECRET("puKp", usr.key_lock_pin),
    UDV_PLAIN("puKt", WsType::kCustom, usr.key_lock_time, WsRule::kNeeded),
};
const size_t wsUdvMemberCount = std::size(wsUdvMembers);

namespace {

// A value that is neither dynamic nor fixed reads "Unbound", so the grid gets a text for
// unexpected values too.
const char* relation_text(int32_t rel) {
  return rel == PP_REL_DYNAMIC ? "Dynamic" : rel == PP_REL_FIXED ? "Fixed" : "Unbound";
}

// Used in both directions, so that the grid and the record hold the same set of times: 90 stays
// 90, 45 becomes 60.
int32_t lock_time(int32_t stored) {
  return std::find(std::begin(kLockTimes), std::end(kLockTimes), stored) != std::end(kLockTimes)
             ? stored
             : kLockTimeOther;
}

// A number from a JSON integer or a string's leading decimal number (0 for none).
long long number_of(const json_t* v) {
  // The value has to pass is_number() first: for other JSON types json_string_value() gives a null
  // pointer, which strtoll() must not get.
  return json_is_integer(v) ? json_integer_value(v) : strtoll(json_string_value(v), nullptr, 10);
}

bool is_number(const json_t* v) { return json_is_integer(v) || json_is_string(v); }

// The members written by the object's own code.
void encode_custom(json_t* o, const WsMember& m, const QcnfPp_t& r) {
  const std::string_view key = m.key;
  if (key == "idx") {
    // Ten digits hold the largest 32-bit key, and the leading zeros make the text order of the
    // rows equal to the number order. PPN 1 with UID 2 gives 65538, written "0000065538".
    char idx[16];
    snprintf(idx, sizeof idx, "%010lu", static_cast<unsigned long>(udv_key(r.dev.ppn, r.usr.uid)));
    json_object_set_new(o, m.key, json_string(idx));
  } else if (key == "pdRl" || key == "puRl") {
    // Both members show one text: the device's relation when the record has a device, otherwise
    // the user's. A record of a user alone has PPN 0.
    json_object_set_new(o, m.key,
                        json_string(relation_text(r.dev.ppn ? r.dev.rel_type : r.usr.rel_type)));
  } else if (key == "pdSu") {
    json_object_set_new(o, m.key, json_boolean(r.dev.subscr_state == kSubscribed));
  } else if (key == "pdOi") {
    // Without a device there is nothing to look up, and the member is written as 0.
    json_object_set_new(o, m.key,
                        json_integer(r.dev.ppn ? qcnf_get_last_dev_presence(r.dev.ppn) : 0));
  } else if (key == "puKt") {
    json_object_set_new(o, m.key, json_integer(lock_time(r.usr.key_lock_time)));
  }
}

// Exactly the stored record of a key (the range read gives the next record when it is gone).
bool load_exact(uint32_t key, QcnfPp_t* r) {
  // Splits the key as udv_key() joined it: 65538 gives PPN 1 and UID 2. Comparing both halves
  // afterwards rejects a neighbouring record.
  const uint32_t ppn = key >> 16, uid = key & 0xFFFF;
  return qcnf_get_pp_range(r, ppn, uid, 1) == 1 && r->dev.ppn == ppn && r->usr.uid == uid;
}

// The members read by the object's own code; false when the object cannot be stored.
bool decode_custom(const json_t* o, const WsMember& m, QcnfPp_t* r) {
  const std::string_view key = m.key;
  const json_t* v = json_object_get(o, m.key);
  if (key == "idx") return json_is_string(v);  // loaded before the members
  // Only the type is checked here. decode_relation() applies the texts once the whole record is
  // decoded, and relies on this check when it hands both to strcmp().
  if (key == "pdRl" || key == "puRl") return json_is_string(v);
  // Accepted for its type but not stored, since the value comes from the presence lookup when the
  // object is written.
  if (key == "pdOi") return is_number(v);
  if (key == "pdSu") {
    if (!json_is_boolean(v)) return false;
    // Clearing the box ends a subscription; ticking it never subscribes a device.
    if (json_is_false(v) && r->dev.subscr_state == kSubscribed) r->dev.subscr_reset = 1;
    return true;
  }
  if (key == "puKt") {
    if (!is_number(v)) return false;
    // The number is cut to 16 bits before it is matched with the list, so -1 becomes 65535 and is
    // stored as 60.
    r->usr.key_lock_time = lock_time(static_cast<uint16_t>(number_of(v)));
    return true;
  }
  // A custom member without a branch above makes the decode fail, so a new kCustom row that is not
  // kShown needs one here, and one in encode_custom() to be written.
  return false;
}

// Both relation types follow the texts only when they name one type for a pair that has one.
bool decode_relation(const json_t* o, QcnfPp_t* r) {
  const char* d = json_string_value(json_object_get(o, "pdRl"));
  const char* u = json_string_value(json_object_get(o, "puRl"));
  // Differing texts, or halves without a common type, are no error: the loaded relation stays as
  // it is. This also lets a new object through, whose record has both types at 0.
  if (strcmp(d, u) != 0 || r->usr.rel_type != r->dev.rel_type || r->usr.rel_type == 0) return true;
  int32_t rel;
  if (strcmp(d, "Dynamic") == 0)
    rel = PP_REL_DYNAMIC;
  else if (strcmp(d, "Fixed") == 0)
    rel = PP_REL_FIXED;
  else
    return false;
  // Both halves are set together, so a pair cannot end up dynamic on one side and fixed on the
  // other. A pair that has a type cannot be set to "Unbound" this way; that text was refused
  // above.
  r->usr.rel_type = r->dev.rel_type = rel;
  return true;
}

}  // namespace

// The PPN fills the upper 16 bits and the UID the lower: PPN 3 with UID 5 gives 196613. A user
// without device has a key below 65536, a device without user a multiple of 65536, and 0 names no
// record.
uint32_t udv_key(uint32_t ppn, uint32_t uid) { return ppn * 65536u + (uid & 0xFFFFu); }

// Walks the member table one row at a time, so that custom members and generic ones come out
// interleaved in table order.
void encode_user_dev_data(json_t* object, const QcnfPp_t& record) {
  if (!object) return;
  for (size_t i = 0; i < wsUdvMemberCount; ++i) {
    const WsMember& m = wsUdvMembers[i];
    if (m.type == WsType::kCustom)
      encode_custom(object, m, record);
    else
      ws_encode_members(object, &record, &m, 1);
  }
}

// Lays the request's members over the stored record named by idx, so fields that are not taken
// from the request keep their stored values. On false the record may be partly filled and must not
// be stored. On true too_long may still be set, and the caller has to look at it before storing.
bool decode_user_dev_data(const json_t* object, QcnfPp_t* r, const WsMember** too_long) {
  SPY_LOG(appweb_key(), SPY_FUNC, "decode_user_dev_data");
  // The record starts at zero for a new object, and nothing of its former content can remain in
  // fields the request does not set.
  OPENSSL_cleanse(r, sizeof *r);
  const json_t* idx = json_object_get(object, "idx");
  if (!json_is_string(idx)) return false;
  const char* text = json_string_value(idx);
  // strtoull() would accept blanks and a sign, so the text must consist of digits alone. At most
  // ten of them cannot overflow the 64-bit result; 9999999999 is then refused by the 32-bit check.
  const size_t digits = strspn(text, "0123456789");
  if (digits == 0 || text[digits] != '\0' || digits > 10) return false;
  const unsigned long long key = strtoull(text, nullptr, 10);
  if (key > UINT32_MAX) return false;
  // Key 0 means a new object and leaves the record at zero. For another key the record must still
  // exist, so a change to a row deleted meanwhile fails here.
  if (key != 0 && !load_exact(static_cast<uint32_t>(key), r)) return false;
  for (size_t i = 0; i < wsUdvMemberCount; ++i) {
    const WsMember& m = wsUdvMembers[i];
    // Members that are for display are not read back, and a request may leave them out.
    if (m.rule == WsRule::kShown) continue;
    const bool ok = m.type == WsType::kCustom
                        ? decode_custom(object, m, r)
                        : ws_decode_members(object, r, &m, 1, m.rule, too_long);
    if (!ok) return false;
  }
  // Comes last, because it needs the stored relation types in the record and both texts already
  // checked.
  return decode_relation(object, r);
}

// Filters, sorts and the change check in udv_rows_changed() work on this text, not on the record.
// They rely on a value following directly after its key and colon.
std::string udv_row_text(const QcnfPp_t& record) {
  Json o(json_object());
  encode_user_dev_data(o.get(), record);
  return ws_dump(o.get());
}

// ---------------------------------------------------------------- value texts

std::string json_text_value(std::string_view text, std::string_view pattern) {
  // The limit counts the characters as they stand in the text, escapes included. A longer value
  // gives an empty result, as a missing one does. From {"puNm":"Ann","puKt":60} the pattern
  // "puNm": gives Ann and "puKt": gives 60.
  constexpr size_t kMax = 511;
  if (text.empty() || pattern.empty()) return {};
  size_t from = 0;
  for (;;) {
    // memmem skips the many quotes of a row faster than a search for the first character.
    const void* hit =
        memmem(text.data() + from, text.size() - from, pattern.data(), pattern.size());
    if (!hit) return {};
    const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    const size_t p = at + pattern.size();
    if (p < text.size() && text[p] == '"') {
      // A quote ends the string unless an odd number of backslashes escapes it.
      size_t q = p + 1;
      bool closed = false;
      while (q < text.size()) {
        q = text.find('"', q);
        if (q == std::string_view::npos) break;
        // In ab\"c" the first quote follows one backslash and is passed over; in ab\\" it follows
        // two and ends the value. The count stops at the value's opening quote.
        size_t slashes = 0;
        while (q - slashes > p + 1 && text[q - slashes - 1] == '\\') ++slashes;
        if (slashes % 2 == 0) {
          closed = true;
          break;
        }
        ++q;
      }
      // Without a closing quote the hit is no value. The search goes on one character behind its
      // start, so it moves forward and comes to an end.
      if (!closed) {
        from = at + 1;
        continue;
      }
      if (q - (p + 1) > kMax) return {};
      std::string out;
      out.reserve(q - (p + 1));
      // Escaped quotes and backslashes compare as the characters they stand for.
      for (size_t i = p + 1; i < q; ++i) {
        // Other escapes stay as written: a line break remains a backslash and an n in the result.
        if (text[i] == '\\' && i + 1 < q && (text[i + 1] == '"' || text[i + 1] == '\\')) ++i;
        out += text[i];
      }
      return out;
    }
    // An unquoted value, such as a number or true, runs to the next comma or closing bracket, or
    // to the end of the text.
    const size_t end = std::min(text.find_first_of(",}]", p), text.size());
    if (end - p > kMax) return {};
    return std::string(text.substr(p, end - p));
  }
}

// ---------------------------------------------------------------- filters

namespace {

struct OpName {
  const char* name;
  UdvOp op;
};
const OpName kOps[] = {
    {"eq", UdvOp::kEq},
    {"neq", UdvOp::kNeq},
    {"gt", UdvOp::kGt},
    {"gte", UdvOp::kGte},
    {"lt", UdvOp::kLt},
    {"lte", UdvOp::kLte},
    {"contains", UdvOp::kContains},
    {"doesnotcontain", UdvOp::kNotContains},
    {"endswith", UdvOp::kEndsWith},
    {"startswith", UdvOp::kStartsWith},
    {"isnull", UdvOp::kIsNull},
    {"isnotnull", UdvOp::kIsNotNull},
    {"isempty", UdvOp::kIsEmpty},
    {"isnotempty", UdvOp::kIsNotEmpty},
};

// The pattern of a field name: its first 10 characters in quotes and a colon.
std::string field_pattern(std::string_view field) {
  // The opening quote keeps a name from matching the tail of a longer one. The cut does not touch
  // the grid's own keys, which have at most four characters.
  return "\"" + std::string(field.substr(0, 10)) + "\":";
}

// A term without text for field and operator, or with a value that is neither text nor boolean,
// returns before valid is set and then excludes no row. This holds for operators such as isempty
// too, although they do not use the value.
UdvTerm compile_term(const json_t* t) {
  UdvTerm term;
  const json_t* field = json_object_get(t, "field");
  const json_t* op = json_object_get(t, "operator");
  const json_t* value = json_object_get(t, "value");
  if (!json_is_string(field) || !json_is_string(op) ||
      !(json_is_string(value) || json_is_boolean(value)))
    return term;
  term.valid = true;
  term.pattern = field_pattern(json_string_value(field));
  for (const OpName& o : kOps)
    if (strcmp(o.name, json_string_value(op)) == 0) term.op = o.op;
  // Booleans become the words that stand unquoted in a row's text, so that they compare with what
  // json_text_value() returns.
  term.value =
      json_is_string(value) ? json_string_value(value) : (json_is_true(value) ? "true" : "false");
  return term;
}

}  // namespace

// Gives nullopt only when the filter has too many terms; entries of the wrong shape are dropped.
// The result no longer refers to the JSON, so a view can keep it between requests.
std::optional<UdvFilter> udv_filter_compile(const json_t* filters, bool all) {
  UdvFilter f;
  f.all = all;
  size_t terms = 0;
  size_t i;
  const json_t* e;
  json_array_foreach(filters, i, e) {
    if (!json_is_object(e)) continue;
    UdvElement el;
    if (const json_t* logic = json_object_get(e, "logic")) {
      const json_t* inner = json_object_get(e, "filters");
      if (!json_is_string(logic) || !json_is_array(inner)) continue;
      el.group = true;
      // A logic text other than "and" is taken as or.
      el.groupAnd = strcmp(json_string_value(logic), "and") == 0;
      size_t j;
      const json_t* t;
      json_array_foreach(inner, j, t) el.terms.push_back(compile_term(t));
    } else {
      // An element outside a group holds exactly one term, and element_excludes() reads terms[0]
      // on that ground.
      el.terms.push_back(compile_term(e));
    }
    // An empty group counts as one term, so the limit bounds the number of elements as well. 64
    // terms pass, 65 are refused.
    terms += std::max<size_t>(el.terms.size(), 1);
    if (terms > kMaxTerms) return std::nullopt;
    f.elements.push_back(std::move(el));
  }
  return f;
}

// The answer is reversed: true means the row fails the term, so each case tests the opposite of
// its operator. A field missing from the row compares as an empty value.
bool udv_filter_term_excludes(std::string_view row, const UdvTerm& t) {
  if (!t.valid) return false;
  const std::string v = json_text_value(row, t.pattern);
  const std::string& p = t.value;
  switch (t.op) {
    case UdvOp::kEq:
      return v != p;
    case UdvOp::kNeq:
      return v == p;
    // The order is that of texts, not of numbers: "10" sorts before "9", so gt "9" leaves out a
    // row with 10.
    case UdvOp::kGt:
      return v <= p;
    case UdvOp::kGte:
      return v < p;
    case UdvOp::kLt:
      return v >= p;
    case UdvOp::kLte:
      return v > p;
    case UdvOp::kContains:
      return v.find(p) == std::string::npos;
    case UdvOp::kNotContains:
      return v.find(p) != std::string::npos;
    case UdvOp::kEndsWith:
      // The length is checked first, because the subtraction would wrap when the value is shorter
      // than the pattern.
      return v.size() < p.size() || v.compare(v.size() - p.size(), p.size(), p) != 0;
    case UdvOp::kStartsWith:
      // compare() takes no more characters than the value has, so a value shorter than the pattern
      // is unequal and no length check is needed.
      return v.compare(0, p.size(), p) != 0;
    case UdvOp::kIsNull:
      // No row counts as null, so isnull hides each row and isnotnull keeps it.
      return true;
    case UdvOp::kIsNotNull:
      return false;
    case UdvOp::kIsEmpty:
      return !v.empty();
    case UdvOp::kIsNotEmpty:
      return v.empty();
    case UdvOp::kOther:
      return false;
  }
  return false;
}

namespace {

// An and group drops the row as soon as one term does; an or group drops it when none of its terms
// keeps it.
bool element_excludes(std::string_view row, const UdvElement& e) {
  if (!e.group) return udv_filter_term_excludes(row, e.terms[0]);
  if (e.groupAnd)
    return std::any_of(e.terms.begin(), e.terms.end(),
                       [&](const UdvTerm& t) { return udv_filter_term_excludes(row, t); });
  return std::all_of(e.terms.begin(), e.terms.end(),
                     [&](const UdvTerm& t) { return udv_filter_term_excludes(row, t); });
}

}  // namespace

bool udv_filter_excludes(std::string_view row, const UdvFilter& f) {
  if (f.all)
    return std::any_of(f.elements.begin(), f.elements.end(),
                       [&](const UdvElement& e) { return element_excludes(row, e); });
  // Needed because all_of is true for an empty list: an or filter without elements would otherwise
  // hide each row.
  if (f.elements.empty()) return false;
  return std::all_of(f.elements.begin(), f.elements.end(),
                     [&](const UdvElement& e) { return element_excludes(row, e); });
}

// ---------------------------------------------------------------- rows

namespace {

// Both lists have the same length and order, so an insertion or removal must touch both. Session
// views hold positions in them, not keys, and follow() has to correct those after a removal.
struct Rows {
  std::vector<std::string> text;
  std::vector<uint32_t> key;  // udv_key of each row, beside its text
};
Rows g_rows;

}  // namespace

const std::vector<std::string>& udv_rows() { return g_rows.text; }

// clear() alone keeps the lists' memory; shrink_to_fit() asks for it to be given back. Positions
// held by session views mean nothing once the rows are gone.
void udv_rows_free() {
  g_rows.text.clear();
  g_rows.text.shrink_to_fit();
  g_rows.key.clear();
  g_rows.key.shrink_to_fit();
}

size_t udv_rows_build() {
  udv_rows_free();
  Records batch(kBatch);
  uint32_t ppn = 0, uid = 0;
  for (;;) {
    const int n = qcnf_get_pp_range(batch.recs.data(), ppn, uid, kBatch);
    for (int i = 0; i < n; ++i) {
      const QcnfPp_t& r = batch.recs[static_cast<size_t>(i)];
      g_rows.text.push_back(udv_row_text(r));
      g_rows.key.push_back(udv_key(r.dev.ppn, r.usr.uid));
    }
    // A page that is not full is the last one, and a negative or zero count ends the loop too.
    // When the records fill the last page exactly, one more read finds nothing.
    if (n < kBatch) break;
    // The next page starts after the last record: its PPN, and the UID after its user's.
    // The store takes no UID cursor behind the highest user of the users without device:
    // the devices follow from PPN 1 on.
    const QcnfPp_t& last = batch.recs[kBatch - 1];
    ppn = last.dev.ppn;
    // After a last record with PPN 0 and UID 120 the next read starts at 0 and 121; after PPN 7
    // without a user it starts at 7 and 1.
    uid = (last.usr.uid + 1u) & 0xFFFFu;
    if (ppn == 0 && uid > QCNF_PP_MAX_UID) {
      ppn = 1;
      uid = 0;
    }
  }
  SPY_LOG(appweb_key(), SPY_NORMAL, "user/device rows: %zu", g_rows.text.size());
  return g_rows.text.size();
}

int64_t udv_row_find(uint32_t key) {
  // A linear search, because later additions go to the end and the keys do not stay sorted.
  const auto it = std::find(g_rows.key.begin(), g_rows.key.end(), key);
  return it == g_rows.key.end() ? -1 : it - g_rows.key.begin();
}

// ---------------------------------------------------------------- sorts

UdvSort udv_sort_of(std::string_view sort_text) {
  // Takes the first field and dir found in the text, so one sort level counts.
  // [{"field":"puNm","dir":"desc"}] gives the pattern "puNm": in descending order. If either is
  // missing the pattern stays empty, which means no sort.
  UdvSort s;
  const std::string field = json_text_value(sort_text, "\"field\":");
  const std::string dir = json_text_value(sort_text, "\"dir\":");
  if (field.empty() || dir.empty()) return s;
  s.pattern = field_pattern(field);
  s.ascending = dir != "desc";
  return s;
}

// The sort is stable, so rows with equal values keep the order they had in the view.
void udv_view_sort(std::vector<uint32_t>& view, const UdvSort& sort) {
  if (sort.pattern.empty() || view.size() < 2) return;
  // Each row's value is extracted once; the sort compares the extracted texts only.
  struct Keyed {
    std::string value;
    uint32_t index;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(view.size());
  for (uint32_t i : view) keyed.push_back({json_text_value(g_rows.text[i], sort.pattern), i});
  if (sort.ascending)
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const Keyed& a, const Keyed& b) { return a.value < b.value; });
  else
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const Keyed& a, const Keyed& b) { return b.value < a.value; });
  for (size_t i = 0; i < view.size(); ++i) view[i] = keyed[i].index;
}

// Moves one entry to its place while the others are already sorted, which costs a binary search
// instead of a full sort. If B in A, B, C changes to D, it is taken out, put behind C, and 2 is
// returned.
size_t udv_view_place(std::vector<uint32_t>& view, size_t position, const UdvSort& sort) {
  if (sort.pattern.empty() || position >= view.size()) return position;
  const uint32_t moving = view[position];
  // Taken out before the search: with its new value it could stand out of order, and
  // partition_point needs a sorted list.
  view.erase(view.begin() + static_cast<std::ptrdiff_t>(position));
  const std::string value = json_text_value(g_rows.text[moving], sort.pattern);
  // In front of the first entry that does not come before it.
  const auto at = std::partition_point(view.begin(), view.end(), [&](uint32_t i) {
    const std::string v = json_text_value(g_rows.text[i], sort.pattern);
    return sort.ascending ? v < value : value < v;
  });
  const auto placed = view.insert(at, moving);
  return static_cast<size_t>(placed - view.begin());
}

// ---------------------------------------------------------------- requests

namespace {

WsUdvView& view_of(WsSession& s) {
  if (!s.udv) s.udv = std::make_shared<WsUdvView>();
  return *s.udv;
}

// The rows a filter keeps, in row order.
void rebuild(WsUdvView& v) {
  const int key = appweb_key();
  SPY_LOG(key, SPY_NORMAL, "filter/sort changed - create new JSON data");
  v.indexes.resize(g_rows.text.size());
  for (size_t i = 0; i < v.indexes.size(); ++i) v.indexes[i] = static_cast<uint32_t>(i);
  // The forgotten sort text makes handleGetUDvReq() sort again after a new filter, even when the
  // request's sort is the one used before.
  v.sortText.reset();
  v.sort = UdvSort{};
  // The indexes now ascend, and removing rows keeps them so; follow() may use a binary search
  // while this is set.
  v.rowOrder = true;
  SPY_LOG(key, SPY_NORMAL, "JSON data ready - use filters");
  if (v.filter)
    std::erase_if(v.indexes,
                  [&](uint32_t i) { return udv_filter_excludes(g_rows.text[i], *v.filter); });
  SPY_LOG(key, SPY_NORMAL, "filtered!");
}

void resort(WsUdvView& v, std::optional<std::string> sort_text) {
  const int key = appweb_key();
  SPY_LOG(key, SPY_NORMAL, "use quicksort");
  v.sortText = std::move(sort_text);
  v.sort = v.sortText ? udv_sort_of(*v.sortText) : UdvSort{};
  if (!v.sort.pattern.empty()) {
    if (v.indexes.size() > g_rows.text.size() || g_rows.text.empty() || v.indexes.empty())
      SPY_LOG(key, SPY_NORMAL, "Wrong JSON string index array size or user/device DB is empty!");
    else
      udv_view_sort(v.indexes, v.sort);
    v.rowOrder = false;
  }
  SPY_LOG(key, SPY_NORMAL, "sorted!");
}

}  // namespace

// The session keeps its filtered and sorted indexes, so paging through an unchanged grid just cuts
// out the next slice. Filter and sort are recognised as unchanged by comparing their dumped texts.
int handleGetUDvReq(WsCall& c) {
  SPY_LOG(appweb_key(), SPY_FUNC, "handleGetUDvReq");
  if (!c.session) return RV_NOT_FOUND;
  WsUdvView& v = view_of(*c.session);
  std::optional<std::string> new_sort, new_filter;
  if (const json_t* s = json_object_get(c.request, "sort"); json_is_array(s)) new_sort = ws_dump(s);
  bool all = false;
  const json_t* filters = nullptr;
  if (const json_t* f = json_object_get(c.request, "filter"); json_is_object(f)) {
    const json_t* logic = json_object_get(f, "logic");
    all = !(json_is_string(logic) && strcmp(json_string_value(logic), "or") == 0);
    filters = json_object_get(f, "filters");
    if (json_is_array(filters))
      new_filter = ws_dump(filters);
    else
      filters = nullptr;
  }
  // An empty view is built again even for the same filter: it may be new, or rows may have been
  // built since.
  if (new_filter != v.filterText || v.indexes.empty() || all != v.filterAnd) {
    std::optional<UdvFilter> compiled;
    // Compiled before the view is touched, so a refused filter leaves the previous view usable.
    if (filters && !(compiled = udv_filter_compile(filters, all))) {
      c.error = "Function parameter problem!";
      return RV_NOT_FOUND;
    }
    v.filterAnd = all;
    v.filterText = std::move(new_filter);
    v.filter = std::move(compiled);
    rebuild(v);
  }
  if (new_sort != v.sortText) resort(v, std::move(new_sort));
  if (c.cnt < 1) {
    c.error = "Function parameter problem!";
    return RV_NOT_FOUND;
  }
  if (c.idx < 0 || static_cast<size_t>(c.idx) >= v.indexes.size()) return RV_NOT_FOUND;
  const size_t first = static_cast<size_t>(c.idx);
  // With 250 entries, idx 200 and cnt 100 the page ends at 250 and holds 50 rows; a cnt of 5000 is
  // cut to 1000.
  const size_t end = std::min(v.indexes.size(), first + std::min(c.cnt, kMaxTake));
  json_t* list = json_array();
  for (size_t i = first; i < end; ++i) {
    const std::string& row = g_rows.text[v.indexes[i]];
    json_error_t err;
    // The answer is a JSON tree, so the row's text is parsed back. A row that fails to parse is
    // logged and left out, and the page is then shorter.
    if (json_t* o = json_loadb(row.data(), row.size(), 0, &err))
      json_array_append_new(list, o);
    else
      SPY_LOG(appweb_key(), SPY_MINOR, "Internal JSON error %d %d %d\n%s", err.line, err.column,
              err.position, row.c_str());
  }
  json_object_set_new(c.answer, "udvs", list);
  // Counts the rows the filter keeps, not those in this page.
  json_object_set_new(c.answer, "total", json_integer(static_cast<json_int_t>(v.indexes.size())));
  return RV_OK;
}

namespace {

enum class Change { kAdd, kChg, kDel };

// What delUDv deletes follows the grid the browser shows: its devices view keeps the user
// of a dynamic pair, its users view the device.
constexpr char kDevicesView[] = R"({"field":"dPpn","operator":"neq","value":"0x0000"})";
// Both patterns are searched as plain text in the dumped filter, so key order and the absence of
// blanks must match what ws_dump() writes.
constexpr char kUsersView[] = R"({"field":"uUid","operator":"neq","value":"0x0000"})";

CnfRetValue delete_row(const WsSession& s, const QcnfPp_t& r, XqId_t origin) {
  const std::string filter = s.udv && s.udv->filterText ? *s.udv->filterText : std::string();
  Records copy(1);
  QcnfPp_t& pp = copy.recs[0];
  // Works on a copy, because change_udv() still writes the caller's record into the answer.
  pp = r;
  if (filter.find(kDevicesView) != std::string::npos && r.dev.rel_type == PP_REL_DYNAMIC) {
    pp.usr.rel_type = 0;
    pp.usr.ppn = 0;
    return qcnf_set_pp(&pp, static_cast<int>(r.dev.ppn), 0, 0, origin);
  }
  if (filter.find(kUsersView) != std::string::npos && r.usr.rel_type == PP_REL_DYNAMIC) {
    pp.dev.rel_type = 0;
    pp.dev.uid = 0;
    return qcnf_set_pp(&pp, 0, r.usr.uid, 0, origin);
  }
  return qcnf_set_pp(&pp, static_cast<int>(r.dev.ppn), r.usr.uid, 0, origin);
}

int change_udv(WsCall& c, Change kind) {
  Records one(1);
  QcnfPp_t& r = one.recs[0];
  const json_t* o = json_object_get(c.request, "udv");
  const WsMember* too_long = nullptr;
  if (!o || !decode_user_dev_data(o, &r, &too_long)) return RV_NOT_FOUND;
  const bool fresh = r.dev.ppn == 0 && r.usr.uid == 0;
  // An add needs a decoded record with neither PPN nor UID; a change or delete needs at least one
  // of them.
  if ((kind == Change::kAdd) != fresh) return RV_NOT_FOUND;
  // Goes along with the store's write, so that a change made by a web request can be told from one
  // made elsewhere, as on_change() does.
  const XqId_t origin = ws_origin(c.socket);
  int result = 0;
  if (kind == Change::kDel)
    result = delete_row(*c.session, r, origin);
  else if (too_long)
    result = ws_refuse_too_long(c, *too_long);  // never stored cut or replaced
  else
    result = qcnf_set_pp(&r, 0, 0, 0, origin);
  // The object is answered whatever the result was, as the record stands after the store call.
  json_t* list = json_array();
  json_t* object = json_object();
  encode_user_dev_data(object, r);
  json_array_append_new(list, object);
  json_object_set_new(c.answer, "udvs", list);
  return result;
}

}  // namespace

int handleAddUDvReq(WsCall& c) {
  SPY_LOG(appweb_key(), SPY_FUNC, "handleAddUDvReq");
  return change_udv(c, Change::kAdd);
}
int handleChgUDvReq(WsCall& c) {
  SPY_LOG(appweb_key(), SPY_FUNC, "handleChgUDvReq");
  return change_udv(c, Change::kChg);
}
int handleDelUDvReq(WsCall& c) {
  SPY_LOG(appweb_key(), SPY_FUNC, "handleDelUDvReq");
  return change_udv(c, Change::kDel);
}

// ---------------------------------------------------------------- pushes

namespace {

// The values index kEventNames, so both must keep the same order.
enum class RowEvent { kAdd, kChg, kDel };
const char* const kEventNames[] = {"addUDvEvt", "chgUDvEvt", "delUDvEvt"};

// One session's view after a row event; the event the session is to see, if any. A deleted
// row leaves the view, and the rows behind it in the list move up by one.
std::optional<RowEvent> follow(WsUdvView& v, RowEvent e, uint32_t index, std::string_view row) {
  const auto it = v.rowOrder ? std::lower_bound(v.indexes.begin(), v.indexes.end(), index)
                             : std::find(v.indexes.begin(), v.indexes.end(), index);
  // lower_bound() gives the next larger index when the row is not in the view, hence the
  // comparison.
  const bool found = it != v.indexes.end() && *it == index;
  if (e == RowEvent::kDel) {
    if (found) v.indexes.erase(it);
    // Views that did not show the row are corrected too. When row 4 goes, the indexes 2, 4, 7
    // become 2, 6.
    for (uint32_t& i : v.indexes)
      if (i > index) --i;
    return found ? std::optional(RowEvent::kDel) : std::nullopt;
  }
  // A view without a filter holds every row.
  const bool inside = !v.filter || !udv_filter_excludes(row, *v.filter);
  if (found) {
    // An edit can move a row across the filter's border: the session then sees a deletion here, or
    // an addition below when the row starts to match.
    if (!inside) {
      v.indexes.erase(it);
      return RowEvent::kDel;
    }
    (void)udv_view_place(v.indexes, static_cast<size_t>(it - v.indexes.begin()), v.sort);
    return RowEvent::kChg;
  }
  if (!inside) return std::nullopt;
  // When a changed row 3 enters a view of 1 and 5, the list becomes 1, 5, 3 and is no longer
  // ascending. A newly added row has the highest index and keeps the order.
  if (!v.indexes.empty() && v.indexes.back() > index) v.rowOrder = false;
  v.indexes.push_back(index);
  (void)udv_view_place(v.indexes, v.indexes.size() - 1, v.sort);
  return RowEvent::kAdd;
}

// Every session with a view follows the event; those that see it get the row's object.
void update_sessions(RowEvent e, uint32_t index, const std::string& row, web::SocketId origin) {
  SPY_LOG(appweb_key(), SPY_FUNC, "updateClientsOnUdvChange");
  const bool quiet = qcnf_get_web_client_no_notify() != QCNF_WEB_NOTIFY_ALL;
  std::string texts[std::size(kEventNames)];  // each event's message, made once for all
  for (auto& [id, s] : appweb_ws_open_sessions()) {
    if (!s.udv) continue;  // never asked for the grid
    const std::optional<RowEvent> seen = follow(*s.udv, e, index, row);
    // Tested after follow(), because the indexes must keep up with the rows even in sessions that
    // get no message.
    if (!seen || quiet || id == origin) continue;
    std::string& text = texts[static_cast<int>(*seen)];
    if (text.empty())
      text = R"({"udvs":[)" + row + R"(],"do":")" + kEventNames[static_cast<int>(*seen)] + "\"}";
    (void)appweb_ws_push_to(id, s, text);
  }
}

void add_unique(std::vector<uint32_t>& ids, uint32_t id) {
  // 0 stands for no device or no user, so it must not enter the lists; otherwise touches() would
  // match unrelated single rows.
  if (id != 0 && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

}  // namespace

// Compares the store with the rows for each key the change can concern, then applies the
// differences and tells the sessions. Linking device 3 with user 5 removes the rows 196608 and 5
// and adds 196613. A call without a real difference changes and sends nothing.
void udv_rows_changed(uint32_t ppn, uint32_t dev_uid, uint32_t uid, uint32_t usr_ppn,
                      web::SocketId origin) {
  const int log = appweb_key();
  SPY_LOG(log, SPY_NORMAL, "action: dPpn: %u, dUid: %u, uPpn: %u, uUid: %u", ppn, dev_uid, usr_ppn,
          uid);
  // The devices and users touched: those named, their partners now and their partners in
  // the rows (a link made or broken leaves rows of both).
  std::vector<uint32_t> devs, usrs;
  add_unique(devs, ppn);
  add_unique(devs, usr_ppn);
  add_unique(usrs, uid);
  add_unique(usrs, dev_uid);
  for (size_t n = devs.size(), i = 0; i < n; ++i) {
    QcnfPpDev_t d{};
    if (qcnf_get_pp_dev(&d, devs[i]) == RV_OK) add_unique(usrs, d.uid);
  }
  // The count is taken after the first loop, so users found there are looked up as well. Devices
  // added here are not looked up again.
  for (size_t n = usrs.size(), i = 0; i < n; ++i) {
    QcnfPpUsr_t u{};
    if (qcnf_get_pp_usr(&u, usrs[i]) == RV_OK) add_unique(devs, static_cast<uint32_t>(u.ppn));
    // The user record carries the PIN and passwords, which should not stay on the stack.
    ws_wipe(&u, sizeof u);
  }
  const auto touches = [&](uint32_t key) {
    return std::find(devs.begin(), devs.end(), key >> 16) != devs.end() ||
           std::find(usrs.begin(), usrs.end(), key & 0xFFFF) != usrs.end();
  };
  // The lists grow during this pass, so a row already passed may match later. The second pass
  // below, with the complete lists, collects it.
  for (uint32_t key : g_rows.key) {
    if (!touches(key)) continue;
    add_unique(devs, key >> 16);
    add_unique(usrs, key & 0xFFFF);
  }
  // Every row key that any of them has now or had: the store decides which exist.
  std::vector<uint32_t> keys;
  for (uint32_t key : g_rows.key)
    if (touches(key)) keys.push_back(key);
  Records r(1);
  for (uint32_t d : devs) {
    if (qcnf_get_pp(&r.recs[0], d, 0) == RV_OK) keys.push_back(udv_key(d, r.recs[0].usr.uid));
    keys.push_back(udv_key(d, 0));
  }
  for (uint32_t u : usrs) keys.push_back(udv_key(0, u));
  std::sort(keys.begin(), keys.end());
  // A key left in twice would be recorded as two additions, because the rows are not changed until
  // the differences are complete.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  // Hides the enum of the same name within this function.
  struct Change {
    uint32_t key;
    RowEvent event;
    std::string text;
  };
  std::vector<Change> changes;
  for (uint32_t key : keys) {
    const int64_t at = udv_row_find(key);
    const bool stored = load_exact(key, &r.recs[0]);
    if (at >= 0 && !stored) {
      changes.push_back({key, RowEvent::kDel, {}});
    } else if (stored) {
      std::string text = udv_row_text(r.recs[0]);
      if (at < 0)
        changes.push_back({key, RowEvent::kAdd, std::move(text)});
      else if (g_rows.text[static_cast<size_t>(at)] != text)
        changes.push_back({key, RowEvent::kChg, std::move(text)});
    }
  }
  // Deletions first, so that a pair replaces its single rows (and they it) in that order.
  std::stable_partition(changes.begin(), changes.end(),
                        [](const Change& c) { return c.event == RowEvent::kDel; });
  for (Change& c : changes) {
    // Looked up again, because deletions applied before have moved the later rows. It is found for
    // deletions and changes, which are recorded just for keys that have a row.
    const int64_t at = udv_row_find(c.key);
    switch (c.event) {
      case RowEvent::kDel: {
        SPY_LOG(log, SPY_NORMAL, "DEL");
        const auto i = static_cast<size_t>(at);
        // Saved before the erase, because the sessions' message still carries the deleted row's
        // object.
        const std::string old = std::move(g_rows.text[i]);
        g_rows.text.erase(g_rows.text.begin() + static_cast<std::ptrdiff_t>(i));
        g_rows.key.erase(g_rows.key.begin() + static_cast<std::ptrdiff_t>(i));
        update_sessions(RowEvent::kDel, static_cast<uint32_t>(i), old, origin);
        break;
      }
      case RowEvent::kChg:
        SPY_LOG(log, SPY_NORMAL, "CHG");
        // Stored before the sessions follow, because udv_view_place() reads the new value from the
        // rows.
        g_rows.text[static_cast<size_t>(at)] = c.text;
        update_sessions(RowEvent::kChg, static_cast<uint32_t>(at), c.text, origin);
        break;
      case RowEvent::kAdd:
        SPY_LOG(log, SPY_NORMAL, "ADD");
        g_rows.text.push_back(c.text);
        g_rows.key.push_back(c.key);
        update_sessions(RowEvent::kAdd, static_cast<uint32_t>(g_rows.text.size() - 1), c.text,
                        origin);
        break;
    }
  }
}
