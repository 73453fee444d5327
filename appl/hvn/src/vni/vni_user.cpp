// Handset user requests of the QAXI task and the reader of the "user" element.
#include "vni_user.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "qcnf_coa.h"
#include "qcnf_core.h"
#include "qcnf_pp_change.h"
#include "qcnf_pp_query.h"
#include "qcnf_pp_set.h"
#include "qcnf_sf.h"
#include "qcnf_sys.h"
#include "spy.h"
#include "utf8.h"
#include "vni_attr.h"
#include "vni_connection.h"
#include "vni_element.h"
#include "vni_event.h"
#include "vni_request.h"
#include "vni_task.h"

namespace Vni {

namespace {

int key() { return vni_state.key; }

// A new user's flag word: messaging right, send-vCard right, authenticate logout.
constexpr uint32_t kNewUserFlags =
    PP_USR_ALLOW_MESSAGE_SEND | PP_USR_ALLOW_DIRECTORY_SEND | PP_USR_AUTHENTICATE_LOGOUT;
// Put into the time stamps before a change is read: a stamp still holding it was not given.
constexpr int32_t kTsMarker = 1608;
constexpr int kMaxRecords = 20;  // users of one GetPPUser
constexpr size_t kNameChars = 20;
constexpr size_t kLongNameChars = 204;  // a name that is cut when names are truncated
constexpr size_t kLongNameSize = 410;
constexpr size_t kCoaTextBytes = 4095;

// ---------------------------------------------------------------- the "user" element

// How a row of the user reader ends the reading: after its own refusal (a value outside
// its list or range), or after it when any error is recorded so far.
enum class Stop : uint8_t { own, any };
const struct {
  const char* row;
  Stop stop;
} kStops[] = {
    {"uid", Stop::own},
    {"permanent", Stop::any},  // the last of the flag group
    {"holdRingBackTime", Stop::any},
    {"ppProfileId", Stop::own},
    {"keyLockTime", Stop::own},
};

bool stops_after(const Request& r, const ReadRow& row, bool failed_here) {
  if (r.err_code == kNoError) return false;
  // A wrong enumeration value ends the reading; a value that is too long does not.
  if (row.kind == ReadKind::Names) return failed_here && r.err_code == EInval;
  for (const auto& s : kStops)
    if (strcmp(s.row, row.name) == 0) return s.stop == Stop::any || failed_here;
  return false;
}

// The names of the relation types a synchronising client may give.
constexpr ElemName kRelTypeRows[] = {{20, "Dynamic"}, {22, "Fixed"}, {0, "Unbound"}};
const ElemNames kRelTypes{kRelTypeRows, nullptr};

#define RD(f) static_cast<uint16_t>(offsetof(QcnfPpUsr_t, f)), sizeof(QcnfPpUsr_t::f)
using R = ReadKind;
// What only a synchronising client sets: the secondary UID after the flag group, the
// portal's stamps and the device link after "keyLockTime".
const ReadRow kSyncUid[] = {{"uidSec", R::U16, RD(uid_sec), 0, 0}};
const ReadRow kSyncTail[] = {
    {"timeStampAdmin", R::Int, RD(ts_admin), 0, 0},
    {"timeStampRelation", R::Int, RD(ts_roaming), 0, 0},
    {"ppnOld", R::UInt, RD(ppn_old), 0, 0},
    {"ppn", R::UInt, RD(ppn), 0, 0},
    {"relType", R::Names, RD(rel_type), 0, 0, Needed::never, &kRelTypes},
};
#undef RD

// The bytes of the first n characters of a UTF-8 text.
size_t prefix_bytes(const char* s, size_t n) {
  size_t i = 0;
  for (size_t chars = 0; s[i] && chars <= n; ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && ++chars > n) break;
  return i;
}

// "name" under the additional setting "truncate PP user names": a longer name is cut to
// what fits, at a character boundary. False when the reading is to stop.
bool read_name(Request& r, pugi::xml_node e, const ReadRow& row, QcnfPpUsr_t& u, bool create) {
  QcnfAddSet_t as{};
  if (const CnfRetValue rv = qcnf_get_add_set(&as); rv != RV_OK) {
    EvalCnfRetValue(r, rv);
    if (r.err_code != kNoError) return false;
  }
  if (!(as.flags & QCNF_ADD_SET_TRUNCATE_PP_USER_NAME)) {
    ReadElement(r, e, std::span(&row, 1), &u, create);
    return true;
  }
  char text[kLongNameSize];
  if (!GetAttrText(r, text, sizeof text, kLongNameChars, row.name, false, e)) return true;
  size_t n = strlen(text);
  if (guihlp_utf8_strlen(text) > kNameChars - 1 || n >= sizeof u.name)
    for (size_t chars = kNameChars; (n = prefix_bytes(text, chars)) >= sizeof u.name;) --chars;
  memcpy(u.name, text, n);
  u.name[n] = '\0';
  return true;
}

bool sync_client(const Request& r) { return r.connection && vniMayReplaceData(*r.connection); }

// Reads rows and tells whether the reading goes on.
bool read_rows(Request& r, pugi::xml_node e, std::span<const ReadRow> rows, QcnfPpUsr_t& u,
               bool create) {
  for (const ReadRow& row : rows) {
    const char* bad_before = r.bad;
    const int32_t err_before = r.err_code;
    if (strcmp(row.name, "name") == 0) {
      if (!read_name(r, e, row, u, create)) return false;
    } else {
      ReadElement(r, e, std::span(&row, 1), &u, create);
    }
    const bool failed_here = r.err_code != err_before || r.bad != bad_before;
    if (stops_after(r, row, failed_here)) return false;
    if (!sync_client(r)) continue;
    if (strcmp(row.name, "permanent") == 0 && !read_rows(r, e, kSyncUid, u, create)) return false;
    if (strcmp(row.name, "keyLockTime") == 0) {
      SPY_LOG(key(), SPY_INFO, "%s: isZDSorHVN=%d isHVN=%d", "ParsePpUserElement", 1, 1);
      if (!read_rows(r, e, kSyncTail, u, create)) return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------- store calls

}  // namespace

VniChangeTag* vniPpTag(const Request& r, int32_t count) {
  VniChangeTag* t = vniCreateChangeTag();
  t->sock = r.connection ? r.connection->sock() : 0;
  t->seq = r.has_seq ? atoi(r.seq.c_str()) : 0;
  t->count = count;
  return t;
}

bool vniStorePp(Request& r, QcnfPp_t& pp, int del_dev, int del_usr, uint32_t ts_mode,
                int32_t count) {
  VniChangeTag* tag = vniPpTag(r, count);
  const CnfRetValue rv = qcnf_set_pp(&pp, del_dev, del_usr, ts_mode, vniTagHandle(tag));
  EvalCnfRetValue(r, rv);
  if (r.err_code != kNoError || rv == RV_NO_CHANGE) vniDestroyChangeTag(tag);
  return r.err_code == kNoError;
}

namespace {

// The user of uid with its linked device.
bool read_pp(Request& r, QcnfPp_t& pp, uint32_t uid) {
  EvalCnfRetValue(r, qcnf_get_pp(&pp, 0, uid));
  return r.err_code == kNoError;
}

bool read_user(Request& r, QcnfPpUsr_t& u, uint32_t uid) {
  EvalCnfRetValue(r, qcnf_get_pp_usr(&u, uid));
  return r.err_code == kNoError;
}

void answer_user(Request& r, const QcnfPpUsr_t& u) {
  AddPPUserElement(r.connection, r.answer, kWholeMask, 0xFFFFFFFF, 0xFFFFFFFF, 0, u);
}

// Reads the user back by UID and answers it.
void answer_stored_user(Request& r, uint32_t uid) {
  auto u = std::make_unique<QcnfPpUsr_t>();
  if (read_user(r, *u, uid)) answer_user(r, *u);
}

// A start record of a new user: the installation's defaults; the store gives it the
// default credentials.
std::unique_ptr<QcnfPp_t> new_user() {
  auto pp = std::make_unique<QcnfPp_t>();
  pp->usr.flags = kNewUserFlags;
  pp->usr.key_lock_enable = 1;
  return pp;
}

// The time-stamp mode of a change whose stamps were given where they no longer hold the
// marker; the others get the stored stamp back.
uint32_t restore_stamps(QcnfPpUsr_t& u, const QcnfPpUsr_t& stored) {
  const struct {
    const char* label;
    int32_t QcnfPpUsr_t::*field;
    QcnfPpTsShift shift;
  } kStamps[] = {
      {"timeStampUsr:        ", &QcnfPpUsr_t::ts, QCNF_PP_TS_RECORD},
      {"timeStampAdminUsr:   ", &QcnfPpUsr_t::ts_admin, QCNF_PP_TS_USR_ADMIN},
      {"timeStampRelationUsr:", &QcnfPpUsr_t::ts_roaming, QCNF_PP_TS_USR_ROAMING},
  };
  uint32_t mode = 0;
  for (const auto& s : kStamps) {
    const bool given = u.*s.field != kTsMarker;
    SPY_LOG(key(), SPY_INFO, "%s old=%ld new=%ld set=%s", s.label,
            static_cast<long>(stored.*s.field), static_cast<long>(u.*s.field),
            given ? "true" : "false");
    if (given)
      mode |= static_cast<uint32_t>(QCNF_TS_CALLER) << s.shift;
    else
      u.*s.field = stored.*s.field;
  }
  return mode;
}

// Deletes the user of pp (as read with its device): a fixed device goes with it, a dynamic
// one stays unbound. The time stamps are kept.
bool delete_user(Request& r, QcnfPp_t& pp) {
  const int32_t rel = pp.usr.rel_type;
  const bool linked = rel == PP_REL_DYNAMIC || rel == PP_REL_FIXED;
  if (rel == PP_REL_DYNAMIC) {
    pp.dev.rel_type = PP_REL_UNBOUND;
    pp.dev.uid = 0;
  }
  return vniStorePp(r, pp, rel == PP_REL_FIXED, 1, QCNF_TS_KEEP, linked ? 2 : 1);
}

// A create that the store refused, retried as a change of the user the element names;
// first.usr becomes the user stored.
void replace_user(Request& r, QcnfPp_t& first, CnfRetValue rv) {
  const QcnfPpUsr_t& given = first.usr;
  const bool has_uid = given.uid != 0;
  auto pp = std::make_unique<QcnfPp_t>();
  if (has_uid && !given.number[0] && !given.sip_user[0]) {
    // The UID alone: a user in its place is deleted and a placeholder made new.
    if (qcnf_get_pp(pp.get(), 0, given.uid) == RV_OK && !delete_user(r, *pp)) return;
    const uint16_t uid = given.uid;
    pp = new_user();
    pp->usr.uid = uid;
    ParsePpUserElement(r, pp->usr, true);
    if (r.err_code != kNoError) return;
    snprintf(pp->usr.number, sizeof pp->usr.number, "uid%d", uid);
    pp->usr.flags = QCNF_PP_IN_USE;
    if (vniStorePp(r, *pp, 0, 0, 0, 1)) first.usr = pp->usr;
    return;
  }
  if (!has_uid && !given.number[0]) return EvalCnfRetValue(r, rv);
  const uint32_t uid = has_uid ? given.uid : qcnf_get_uid_by_number(given.number);
  if (uid == 0) return EvalCnfRetValue(r, RV_NOT_FOUND);
  if (!read_pp(r, *pp, uid)) return;
  const int32_t stored_ts = pp->usr.ts;
  ParsePpUserElement(r, pp->usr, !has_uid);
  if (r.err_code != kNoError) return;
  // Only the user changes: the device half stays out of the request.
  pp->dev = {};
  const uint32_t mode = pp->usr.ts != stored_ts ? QCNF_TS_CALLER : QCNF_TS_IF_CHANGED;
  if (vniStorePp(r, *pp, 0, 0, mode, 1)) first.usr = pp->usr;
}

}  // namespace

// ---------------------------------------------------------------- reader and COA text

void ParsePpUserElement(Request& r, QcnfPpUsr_t& u, bool create) {
  const pugi::xml_node e = r.root.child("user");
  if (!e) {
    r.err_code = EMissing;
    r.bad = "user";
    return;
  }
  (void)read_rows(r, e, vniUserReadRows(), u, create);
}

std::string vniCompactCoaText(const std::string& text) {
  std::string out = text;
  for (size_t pos = 0; pos < out.size(); ++pos)
    for (int n = 0; n < COA_OPTION_COUNT; ++n) {
      const size_t len = strlen(coaOptionNames[n]);
      if (out.compare(pos, len, coaOptionNames[n]) != 0) continue;
      const std::string number = std::to_string(n) + "=";
      out.replace(pos, len, number);
      pos += number.size() - 1;
      break;
    }
  return out;
}

bool vniCoaTextAccepted(Request& r, const std::string& text, pugi::xml_node e) {
  const std::optional<std::string> refused = vniCheckCoaConfig(text.c_str());
  if (!refused) return true;
  r.AddErrorInfo("Invalid COA configuration line - could not be parsed", refused->c_str(), e);
  r.err_code = EInval;
  r.bad = "ppData";
  return false;
}

void HandleUserCoaData(Request& r, const QcnfPpUsr_t& u) {
  const pugi::xml_node e = r.root.child("user");
  if (!e || !e.attribute("ppData")) return;
  std::string text;
  if (!GetAttrStringBytes(r, text, kCoaTextBytes, "ppData", true, e)) return;
  QcnfFileContent_t file{};
  (void)GetAttrInt(r, file.timestamp, "timeStamp", false, e);
  file.id = CNF_FILE_USR_COA_BASE + u.uid;
  snprintf(file.name, sizeof file.name, "USR-PP-Config-%d.coa", u.uid);
  const int mode = file.timestamp == u.ts ? QCNF_TS_IF_CHANGED : QCNF_TS_CALLER;
  if (text.empty()) {
    const CnfRetValue rv = qcnf_set_file_content(&file, mode, nullptr);
    if (rv != RV_OK && rv != RV_NO_CHANGE && rv != RV_NOT_FOUND)
      r.Fail("internal error during file delete", EFailed, "ppData", e);
    return;
  }
  if (!vniCoaTextAccepted(r, text, e)) return;
  std::string compact = vniCompactCoaText(text);
  file.length = static_cast<int32_t>(compact.size());
  file.content = reinterpret_cast<uint8_t*>(compact.data());
  EvalCnfRetValue(r, qcnf_set_file_content(&file, mode, nullptr));
}

// ---------------------------------------------------------------- the requests

void RequestCreatePPUser(Request& r) {
  std::unique_ptr<QcnfPp_t> pp = new_user();
  ParsePpUserElement(r, pp->usr, true);
  if (r.err_code != kNoError) return;
  uint8_t replace = 0;
  (void)GetAttrBool(r, replace, "replaceData", false);
  if (r.err_code != kNoError) return;
  const bool replacing = replace && vniMayReplaceData(*r.connection);
  pp->usr.flags |= QCNF_PP_IN_USE;
  if (!replacing) {
    if (!vniStorePp(r, *pp, 0, 0, 0, 1)) return;
  } else {
    // Refusals of the first try are expected: the store keeps them out of its log.
    const int kq = qcnf_get_log_module();
    const int level = spy_get_level(kq);
    spy_set_level(kq, SPY_FATAL);
    auto first = std::make_unique<QcnfPp_t>(*pp);
    VniChangeTag* tag = vniPpTag(r, 1);
    const CnfRetValue rv = qcnf_set_pp(first.get(), 0, 0, 0, vniTagHandle(tag));
    spy_set_level(kq, level);
    EvalCnfRetValue(r, rv);
    if (r.err_code == kNoError && rv != RV_NO_CHANGE) {
      *pp = *first;
    } else {
      vniDestroyChangeTag(tag);
      r.err_code = kNoError;
      r.bad = nullptr;
      replace_user(r, *pp, rv);
      if (r.err_code != kNoError) return;
    }
  }
  HandleUserCoaData(r, pp->usr);
  if (r.err_code != kNoError) return;
  answer_stored_user(r, pp->usr.uid);
}

void RequestSetPPUser(Request& r) {
  const pugi::xml_node e = r.root.child("user");
  if (!e) {
    // Nothing names a user: the lookup of UID 0 finds none.
    r.err_code = ENoEnt;
    return;
  }
  uint32_t uid = 0;
  if (!GetAttrUInt(r, uid, "uid", true, e)) return;
  if (uid == 0 || uid > QCNF_PP_MAX_UID) {
    r.err_code = EInval;
    r.bad = "uid";
    return;
  }
  // The user with its device, so that the device link stays as it is.
  auto pp = std::make_unique<QcnfPp_t>();
  if (!read_pp(r, *pp, uid)) return;
  const auto stored = std::make_unique<QcnfPpUsr_t>(pp->usr);
  QcnfPpUsr_t& u = pp->usr;
  u.ts = u.ts_admin = u.ts_roaming = kTsMarker;
  ParsePpUserElement(r, u, false);
  if (r.err_code != kNoError) return;
  const uint32_t mode = restore_stamps(u, *stored);
  if ((stored->flags & PP_USR_EXTERNAL_USER_DATA) && (u.flags & PP_USR_EXTERNAL_USER_DATA)) {
    // An external user changes only together with the clearing of its mark.
    r.err_code = EForbidden;
    return;
  }
  if (vniStorePp(r, *pp, 0, 0, mode, 1)) answer_stored_user(r, uid);
}

void RequestDeletePPUser(Request& r) {
  uint32_t uid = 0;
  if (!GetAttrUInt(r, uid, "uid", true)) return;
  auto pp = std::make_unique<QcnfPp_t>();
  if (uid == 0 || uid > QCNF_PP_MAX_UID || qcnf_get_pp(pp.get(), 0, uid) != RV_OK ||
      !qcnf_pp_in_use(pp->usr.flags)) {
    r.err_code = ENoEnt;
    return;
  }
  const bool linked = pp->usr.rel_type == PP_REL_DYNAMIC || pp->usr.rel_type == PP_REL_FIXED;
  if (linked && !qcnf_pp_in_use(pp->dev.flags)) {
    r.err_code = ENoEnt;
    return;
  }
  if (!delete_user(r, *pp)) return;
  int32_t length = 0;
  if (qcnf_get_file_length(CNF_FILE_USR_COA_BASE + uid, &length) == RV_OK && length > 0) {
    QcnfFileContent_t file{};
    file.id = CNF_FILE_USR_COA_BASE + uid;
    EvalCnfRetValue(r, qcnf_set_file_content(&file, QCNF_TS_IF_CHANGED, nullptr));
  }
}

void RequestGetPPUser(Request& r) {
  uint32_t start = 0, count = 0;
  if (!GetAttrUInt(r, start, "uid", true)) return;
  (void)GetAttrUInt(r, count, "maxRecords", false);
  if (r.err_code != kNoError) return;
  if (count > kMaxRecords) {
    r.err_code = EInval;
    r.bad = "maxRecords";
    return;
  }
  std::vector<QcnfPpUsr_t> users(count ? count : 1);
  const int n = qcnf_get_pp_usr_range(users.data(), start, static_cast<int>(users.size()));
  if (n <= 0) {
    r.err_code = ENoEnt;
    return;
  }
  for (int i = 0; i < n; ++i) answer_user(r, users[static_cast<size_t>(i)]);
}

void RequestGetPPUserByNumber(Request& r) {
  char number[sizeof QcnfPpUsr_t::number];
  if (!GetAttrText(r, number, sizeof number, sizeof number - 1, "num", true)) return;
  const uint32_t uid = qcnf_get_uid_by_number(number);
  if (uid == 0) {
    r.err_code = ENoEnt;
    return;
  }
  answer_stored_user(r, uid);
}

void RequestSetPPUserDevRelation(Request& r) {
  uint32_t uid = 0;
  char rel[32];
  if (!GetAttrUInt(r, uid, "uid", true) ||
      !GetAttrText(r, rel, sizeof rel, sizeof rel - 1, "relType", true))
    return;
  const ElemName* n = kRelTypes.Find(rel);
  if (!n || n->value == PP_REL_UNBOUND) {
    r.err_code = EForbidden;
    r.bad = "relType";
    return;
  }
  auto pp = std::make_unique<QcnfPp_t>();
  if (!read_pp(r, *pp, uid)) return;
  pp->usr.rel_type = pp->dev.rel_type = n->value;
  if (!vniStorePp(r, *pp, 0, 0, 0, 2)) return;
  SetAttrIdHex(r.answer, static_cast<int32_t>(uid), "uid", "uidHex");
  AddRelType(r.answer, n->value);
}

}  // namespace Vni
