// The site connection and conference room requests, and what the record handlers share.
#include "vni_records.h"

#include <stdlib.h>
#include <string.h>

#include "qcnf_cr.h"
#include "qcnf_cvn.h"
#include "spy.h"
#include "vni_attr.h"
#include "vni_connection.h"
#include "vni_element.h"
#include "vni_event.h"
#include "vni_request.h"
#include "vni_task.h"

namespace Vni {

namespace {

// Serves the requests that read, create, change and delete site connections and conference rooms.
// A handler reads its attributes or child element into a record, calls the configuration store and
// has the result mapped into the request's err_code; after a create or change that succeeded, the
// record is read from the store again for the answer. Site changes carry a change tag with the
// requester's socket and "seq", room changes pass none. Single records sit in Wiped, so each way
// out of a handler clears them.
constexpr int kMaxRecords = 20;  // records of one read

// The configured site of exactly this id; false when there is none.
bool cvn_of(uint32_t id, QcnfCvnConnect_t& out) {
  // Site ids start at 1. The range is tested on the unsigned value before the cast, and the id
  // that comes back is compared because the range getter can deliver the next configured site:
  // asking for 3 when only 5 exists yields 5, which counts as none.
  return id >= 1 && id <= static_cast<uint32_t>(QCNF_MAX_CVN_CONNECT) &&
         qcnf_get_cvn_connect(&out, static_cast<int>(id), 1) == 1 &&
         out.id == static_cast<int32_t>(id);
}

// Reads the site back instead of echoing the request's record. If it cannot be read any more, the
// answer stays without the element and no error is set.
void answer_cvn(Request& r, uint32_t id) {
  Wiped<QcnfCvnConnect_t> c;
  if (cvn_of(id, c.rec)) AddCVNElement(r.answer, kWholeMask, c.rec);
}

// The configured room of exactly this id; false when there is none.
bool room_of(uint32_t id, QcnfConfRoom_t& out) {
  // Room ids start at 0, unlike site ids, so the last valid one is QCNF_MAX_CONF_ROOMS - 1.
  return id < static_cast<uint32_t>(QCNF_MAX_CONF_ROOMS) &&
         qcnf_get_conf_room(&out, static_cast<int>(id)) == RV_OK &&
         out.id == static_cast<int32_t>(id);
}

void answer_room(Request& r, int32_t id) {
  Wiped<QcnfConfRoom_t> room;
  // The id is signed because a record without a room carries -1; that must be caught before the
  // cast.
  if (id >= 0 && room_of(static_cast<uint32_t>(id), room.rec))
    AddConferenceRoomElement(r.answer, kWholeMask, room.rec);
}

// The replacing create of the configuration client: the stored room with the requested
// number takes the request's name, SIP credentials and fixed port (those it carries); its
// site and secondary id stay. RV_NOT_FOUND when no room has the number.
CnfRetValue replace_room(Request& r, pugi::xml_node e, const QcnfConfRoom_t& wanted, int32_t& id) {
  Wiped<QcnfConfRoom_t> room;
  if (qcnf_get_conf_room_by_number(&room.rec, wanted.number) != RV_OK || room.rec.id < 0)
    return RV_NOT_FOUND;
  // Presence of the attribute in the element decides, not the value read from it. Both records
  // have the same type, so the size of the target field fits the source too.
  const auto take = [&](const char* attribute, auto& field, const auto& value) {
    if (e.attribute(attribute)) memcpy(&field, &value, sizeof field);
  };
  take("name", room.rec.name, wanted.name);
  take("sipAuthId", room.rec.sipuser, wanted.sipuser);
  take("sipPw", room.rec.sippassword, wanted.sippassword);
  take("fixedSipPort", room.rec.portf, wanted.portf);
  id = room.rec.id;
  return qcnf_chg_conf_room(&room.rec, 0, nullptr);
}

}  // namespace

// ---------------------------------------------------------------- shared

pugi::xml_node vniRecordChild(Request& r, const char* name) {
  pugi::xml_node e = r.root.child(name);
  if (!e) r.Fail("missing", EMissing, name, r.root);
  return e;
}

void vniFinishChange(Request& r, CnfRetValue rv, VniChangeTag* tag) {
  EvalCnfRetValue(r, rv);
  // RV_NO_CHANGE is tested on its own, so the tag goes even if that code maps to no error. Callers
  // must not touch the tag after this call.
  if (r.err_code != kNoError || rv == RV_NO_CHANGE) vniDestroyChangeTag(tag);
}

VniChangeTag* vniRequestTag(const Request& r) {
  VniChangeTag* t = vniCreateChangeTag();
  // Without a connection the socket is -1, the value that vniAccountChanged takes as "none"; an
  // absent "seq" becomes 0.
  t->sock = r.connection ? r.connection->sock() : -1;
  t->seq = r.has_seq ? atoi(r.seq.c_str()) : 0;
  return t;
}

int vniMaxRecords(Request& r) {
  uint32_t max = 0;
  // A false result alone is no failure, since an absent optional attribute gives it too; err_code
  // tells the two apart. Absent leaves 0, which vniAnswerRange raises to one record.
  if (!GetAttrUInt(r, max, "maxRecords", false) && r.err_code != kNoError) return -1;
  if (max > static_cast<uint32_t>(kMaxRecords)) {
    r.Fail("invalid", EInval, "maxRecords", r.root);
    return -1;
  }
  return static_cast<int>(max);
}

QuietStoreLog::QuietStoreLog(bool quiet) {
  if (!quiet) return;
  // The level is saved before it is raised. An object that is not quiet keeps saved_ at -1, which
  // tells the destructor to leave the level alone.
  saved_ = spy_get_level(qcnf_get_log_module());
  (void)spy_set_level(qcnf_get_log_module(), SPY_FATAL);
}

QuietStoreLog::~QuietStoreLog() {
  if (saved_ >= 0) (void)spy_set_level(qcnf_get_log_module(), saved_);
}

// ---------------------------------------------------------------- site connections

void RequestGetCVN(Request& r) {
  uint32_t id = 0;
  if (!GetAttrUInt(r, id, "id", true)) return;
  const int max = vniMaxRecords(r);
  if (max < 0) return;
  // An id outside the range becomes start -1, for which vniAnswerRange copies nothing, so the
  // client gets ENoEnt.
  const bool valid = id >= 1 && id <= static_cast<uint32_t>(QCNF_MAX_CVN_CONNECT);
  const int n = vniAnswerRange<QcnfCvnConnect_t>(
      valid ? static_cast<int>(id) : -1, max, qcnf_get_cvn_connect,
      [&](const QcnfCvnConnect_t& c) { AddCVNElement(r.answer, kWholeMask, c); });
  if (n == 0) r.err_code = ENoEnt;
}

void RequestCreateCVN(Request& r) {
  const pugi::xml_node e = vniRecordChild(r, "cvn");
  if (!e) return;
  Wiped<QcnfCvnConnect_t> c;
  ReadElement(r, e, vniCvnReadRows(), &c.rec, true);
  uint8_t replace = 0;
  (void)GetAttrBool(r, replace, "replaceData", false);
  // One check covers both the element and "replaceData". It stands before the tag is created, so a
  // bad request leaves no tag behind.
  if (r.err_code != kNoError) return;
  VniChangeTag* tag = vniRequestTag(r);
  CnfRetValue rv;
  {
    // The inner scope ends right after the add, so the store's log level is back before the result
    // is evaluated.
    QuietStoreLog quiet(replace && vniMayReplaceData(*r.connection));
    rv = qcnf_add_cvn_connect(&c.rec, vniTagHandle(tag));
  }
  vniFinishChange(r, rv, tag);
  if (r.err_code == kNoError) answer_cvn(r, static_cast<uint32_t>(c.rec.id));
}

void RequestSetCVN(Request& r) {
  const pugi::xml_node e = vniRecordChild(r, "cvn");
  if (!e) return;
  uint32_t id = 0;
  if (!GetAttrUInt(r, id, "id", true, e)) return;
  // Exactly the requested site: a change never lands on the next configured one.
  Wiped<QcnfCvnConnect_t> c;
  // The stored site is the base over which the element's attributes are read.
  if (!cvn_of(id, c.rec)) {
    r.err_code = ENoEnt;
    return;
  }
  ReadElement(r, e, vniCvnReadRows(), &c.rec, false);
  if (r.err_code != kNoError) return;
  // The link's state as it is now: the store takes the state bits over with the change.
  if (QcnfCvnConnect_t now{}; cvn_of(id, now))
    c.rec.flags = (c.rec.flags & QCNF_CVN_FILE_FLAGS) | (now.flags & ~QCNF_CVN_FILE_FLAGS);
  VniChangeTag* tag = vniRequestTag(r);
  vniFinishChange(r, qcnf_chg_cvn_connect(&c.rec, vniTagHandle(tag)), tag);
  if (r.err_code == kNoError) answer_cvn(r, id);
}

void RequestDeleteCVN(Request& r) {
  uint32_t id = 0;
  if (!GetAttrUInt(r, id, "id", true)) return;
  VniChangeTag* tag = vniRequestTag(r);
  // An id above the maximum goes to the store as -1, so that a huge value cannot become some other
  // number through the cast. The store's result then decides the error.
  const int site = id > static_cast<uint32_t>(QCNF_MAX_CVN_CONNECT) ? -1 : static_cast<int>(id);
  vniFinishChange(r, qcnf_del_cvn_connect(site, vniTagHandle(tag)), tag);
}

// ---------------------------------------------------------------- conference rooms

void RequestGetConferenceRoom(Request& r) {
  uint32_t id = 0;
  if (!GetAttrUInt(r, id, "id", true)) return;
  const int max = vniMaxRecords(r);
  if (max < 0) return;
  const bool valid = id < static_cast<uint32_t>(QCNF_MAX_CONF_ROOMS);
  const int n = vniAnswerRange<QcnfConfRoom_t>(
      valid ? static_cast<int>(id) : -1, max, qcnf_get_conf_room_range,
      [&](const QcnfConfRoom_t& room) { AddConferenceRoomElement(r.answer, kWholeMask, room); });
  if (n <= 0) r.err_code = ENoEnt;
}

void RequestCreateConferenceRoom(Request& r) {
  const pugi::xml_node e = vniRecordChild(r, "room");
  if (!e) return;
  Wiped<QcnfConfRoom_t> room;
  // -1 stands for "no id yet", because 0 is a real room.
  room.rec.id = -1;
  room.rec.idsec = static_cast<uint32_t>(-1);
  ReadElement(r, e, vniRoomReadRows(), &room.rec, true);
  uint8_t replace = 0;
  (void)GetAttrBool(r, replace, "replaceData", false);
  if (r.err_code != kNoError) return;
  // The attribute alone is not enough: the connection must also be allowed to replace data.
  const bool replacing = replace && vniMayReplaceData(*r.connection);
  CnfRetValue rv;
  {
    QuietStoreLog quiet(replacing);
    rv = qcnf_add_conf_room(&room.rec, nullptr);
  }
  int32_t id = room.rec.id;
  const int mapped = cnf_ret_value_client_error(rv);
  // With ENoMem, too, the number may belong to a stored room, so both refusals lead to the lookup
  // by number.
  if (replacing && (mapped == EExist || mapped == ENoMem)) {
    const CnfRetValue changed = replace_room(r, e, room.rec, id);
    // When no room has the number, the add's own refusal stands: a full store is reported as
    // ENoMem, not as a failed lookup.
    if (changed != RV_NOT_FOUND) rv = changed;
  }
  EvalCnfRetValue(r, rv);
  if (r.err_code == kNoError) answer_room(r, id);
}

void RequestSetConferenceRoom(Request& r) {
  const pugi::xml_node e = vniRecordChild(r, "room");
  if (!e) return;
  uint32_t id = 0;
  if (!GetAttrUInt(r, id, "id", true, e)) return;
  Wiped<QcnfConfRoom_t> room;
  if (!room_of(id, room.rec)) {
    r.err_code = ENoEnt;
    return;
  }
  ReadElement(r, e, vniRoomReadRows(), &room.rec, false);
  if (r.err_code != kNoError) return;
  // Set again after the element was read, so that the change goes to the room that was looked up.
  room.rec.id = static_cast<int32_t>(id);
  EvalCnfRetValue(r, qcnf_chg_conf_room(&room.rec, 0, nullptr));
  if (r.err_code == kNoError) answer_room(r, static_cast<int32_t>(id));
}

void RequestDeleteConferenceRoom(Request& r) {
  uint32_t id = 0;
  if (!GetAttrUInt(r, id, "id", true)) return;
  // The maximum itself is already out of range here, as room ids count from 0.
  const int room = id >= static_cast<uint32_t>(QCNF_MAX_CONF_ROOMS) ? -1 : static_cast<int>(id);
  EvalCnfRetValue(r, qcnf_del_conf_room(room, nullptr));
}

}  // namespace Vni
