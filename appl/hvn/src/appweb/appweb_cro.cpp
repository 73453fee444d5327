// Web-socket requests of the conference rooms (getCRo, addCRo, chgCRo, delCRo) over the room
// object "cro". Under the web mutex.
#include <openssl/crypto.h>

#include <cstddef>
#include <cstdio>
#include <iterator>
#include <vector>

#include "appweb.h"
#include "appweb_internal.h"
#include "appweb_ws_handlers.h"
#include "appweb_ws_object.h"
#include "qcnf_cr.h"
#include "spy.h"

namespace {

// Serves room requests from one member table: wsCroMembers says where each JSON key lives in the
// record and under which rule it is read, and the same table writes the answers. A listing goes
// straight from the store to room_list. The add, change and delete handlers differ only in the
// Change they hand to change_room, which decodes the request over the stored room, makes one store
// call and answers with the record. A key added to the table therefore takes part in lists,
// changes and answers at once.
#define CRO_MEMBER(key, type, f, rule, secret)                                              \
  {                                                                                         \
    key, type, offsetof(QcnfConfRoom_t, f), sizeof(QcnfConfRoom_t::f), 0, rule, nullptr, 0, \
        nullptr, secret                                                                     \
  }

constexpr int kMaxRooms = 600;  // ids 0..599

using Rooms = WsWipedRecords<QcnfConfRoom_t>;

json_t* room_list(const QcnfConfRoom_t* recs, int n) {
  return ws_encode_list(recs, sizeof *recs, n, wsCroMembers, wsCroMemberCount);
}

}  // namespace

// In the order written.
const WsMember wsCroMembers[] = {
    CRO_MEMBER("idx", WsType::kId, id, WsRule::kShown, false),
    CRO_MEMBER("cNm", WsType::kText, name, WsRule::kNeeded, false),
    CRO_MEMBER("cNu", WsType::kText, number, WsRule::kNeeded, false),
    // The hosting site: left out, the room is unassigned.
    CRO_MEMBER("cOi", WsType::kU32, cvnid, WsRule::kZeroed, false),
    CRO_MEMBER("cSu", WsType::kText, sipuser, WsRule::kNeeded, false),
    CRO_MEMBER("cSp", WsType::kText, sippassword, WsRule::kNeeded, true),
    CRO_MEMBER("cPf", WsType::kU16, portf, WsRule::kNeeded, false),
    CRO_MEMBER("cTm", WsType::kI32, timestamp, WsRule::kShown, false),
};
const size_t wsCroMemberCount = std::size(wsCroMembers);

void encode_conf_room_data(json_t* object, const QcnfConfRoom_t& record) {
  SPY_LOG(appweb_key(), SPY_FUNC, "encode_conf_room_data");
  ws_encode_members(object, &record, wsCroMembers, wsCroMemberCount);
}

// Fills r in layers: the stored room first, or zeros for a new one, then the members of the
// request. The record can be left half filled when this returns false, so callers use it only on
// success.
bool decode_conf_room_data(const json_t* object, QcnfConfRoom_t* r, const WsMember** too_long) {
  SPY_LOG(appweb_key(), SPY_FUNC, "decode_conf_room_data");
  // With no stored room to load, a new room starts from these zero bytes, so what the request does
  // not set stays zero.
  OPENSSL_cleanse(r, sizeof *r);
  const json_t* idx = json_object_get(object, "idx");
  unsigned raw = 0;
  if (!json_is_string(idx) || sscanf(json_string_value(idx), "%u", &raw) != 1) return false;
  const auto id = static_cast<int32_t>(raw);  // "-1" (or its 32-bit equal): a new room
  // The cast makes large numbers negative: "4294967294" and "-2" both arrive here as -2 and are
  // refused, while 0 and above goes on to the store lookup.
  if (id < -1) return false;
  if (id == -1) {
    r->id = -1;
  } else if (!(id < kMaxRooms && qcnf_get_conf_room_range(r, id, 1) == 1 && r->id == id)) {
    return false;  // exactly that room (the range read would give the next one)
  }
  // Only the kNeeded and kZeroed rules are passed, in that order, and the second pass runs only if
  // the first succeeded.
  return ws_decode_members(object, r, wsCroMembers, wsCroMemberCount, WsRule::kNeeded, too_long) &&
         ws_decode_members(object, r, wsCroMembers, wsCroMemberCount, WsRule::kZeroed);
}

int handleGetConfRoomReq(WsCall& c) {
  SPY_LOG(appweb_key(), SPY_FUNC, "handleGetConfRoomReq");
  if (!ws_list_count_ok(c)) return RV_NOT_FOUND;
  Rooms page(static_cast<size_t>(c.cnt));
  const int total = qcnf_get_num_conf_room();
  // A start of 600 or more skips the store and gives an empty list, still with the total.
  const int n = c.idx < kMaxRooms ? qcnf_get_conf_room_range(page.recs.data(), c.idx, c.cnt) : 0;
  json_object_set_new(c.answer, "cros", room_list(page.recs.data(), n));
  json_object_set_new(c.answer, "total", json_integer(total));
  return RV_OK;
}

namespace {

enum class Change { kAdd, kChg, kDel };

int change_room(WsCall& c, Change kind) {
  Rooms one(1);
  QcnfConfRoom_t& r = one.recs[0];
  const json_t* o = json_object_get(c.request, "cro");
  const WsMember* too_long = nullptr;
  // The id is looked at only after a successful decode. An add must carry -1 and the others a
  // stored room: an add with id 5 compares true with false and is refused, as is a change with id
  // -1.
  if (!o || !decode_conf_room_data(o, &r, &too_long) || (kind == Change::kAdd) != (r.id == -1))
    return RV_NOT_FOUND;
  int result = RV_NOT_FOUND;
  // A delete uses nothing but the id, so an overlong text does not stop it.
  if (too_long && kind != Change::kDel) {
    result = ws_refuse_too_long(c, *too_long);  // never stored cut or replaced
  } else if (kind == Change::kAdd) {
    result = qcnf_add_conf_room(&r, ws_origin(c.socket));
  } else if (kind == Change::kChg) {
    result = qcnf_chg_conf_room(&r, 0, ws_origin(c.socket));
  } else {
    result = qcnf_del_conf_room(r.id, ws_origin(c.socket));
  }
  // From here the answer carries the record whatever the store said; the early return above leaves
  // "cros" out.
  json_object_set_new(c.answer, "cros", room_list(&r, 1));
  return result;
}

}  // namespace

int handleAddConfRoomReq(WsCall& c) {
  SPY_LOG(appweb_key(), SPY_FUNC, "handleAddConfRoomReq");
  return change_room(c, Change::kAdd);
}
int handleChgConfRoomReq(WsCall& c) {
  SPY_LOG(appweb_key(), SPY_FUNC, "handleChgConfRoomReq");
  return change_room(c, Change::kChg);
}
int handleDelConfRoomReq(WsCall& c) {
  SPY_LOG(appweb_key(), SPY_FUNC, "handleDelConfRoomReq");
  return change_room(c, Change::kDel);
}
