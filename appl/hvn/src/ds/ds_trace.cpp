// The trace lines of the signals DS sends and receives, one per signal at level 2, each
// under the trace filter's items of its family. Requests, answers and PP events end with
// a summary of what they carry (one table per direction); the lines of notifications end
// with an empty one.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ds_internal.h"
#include "ds_ntf.h"
#include "qacl_catalogue.h"

namespace {

// The name goes straight into a "%s", so a signal number without a known name is replaced by a
// fixed word instead of passing a null pointer on.
const char* qacl_name(uint32_t signo) {
  const char* n = Qacl::signo_to_string(signo);
  return n ? n : "QACL_UNKNOWN";
}

// Same fallback as qacl_name, for the numbers of DS's own signals, which have a separate name
// lookup.
const char* ds_name(uint32_t signo) {
  const char* n = dsSignalName(signo);
  return n ? n : "DS_UNKNOWN";
}

// The state is used as an index into the table, so the order of the names has to follow the state
// values: 0 gives "None", 3 gives "Inactive". The bound is computed from the table, so 4 and above
// give "undefined" without reading past it.
const char* conn_state_name(uint32_t state) {
  static constexpr const char* kNames[] = {"None", "Active", "Readonly", "Inactive"};
  return state < sizeof kNames / sizeof kNames[0] ? kNames[state] : "undefined";
}

// A plain cast: neither the signal number nor the length is checked here. The caller must know
// that the signal really starts with a T, which the summaries establish by comparing signo and
// length first.
template <class T>
const T& as(const void* sig) {
  return *static_cast<const T*>(sig);
}

// A text field of a signal, printed with "%.*s" so that it ends at the field in any case.
#define DS_FIELD(f) static_cast<int>(sizeof(f)), (f)

// Appends to a summary, never past its end.
[[gnu::format(printf, 3, 4)]] void add(char* buf, size_t size, const char* fmt, ...) {
  // The text so far is found by its terminator, so the buffer must hold a terminated string before
  // the first call; the summary makers see to that by writing a '\0' at the start. strnlen keeps
  // the search inside the buffer.
  const size_t used = strnlen(buf, size);
  // One byte is needed for the terminator. With size 10 and 9 characters used nothing more fits,
  // and the text is left as it is. A size of 0 also returns here, before anything is written.
  if (used + 1 >= size) return;
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf counts the terminator in the size it is given, so an addition that is too long is
  // cut and still terminated. Later calls then find the buffer full and do nothing, which lets
  // callers add parts without checking results.
  vsnprintf(buf + used, size - used, fmt, ap);
  va_end(ap);
}

// Local and secondary id: both, or the one present.
void ids(char* buf, size_t size, const char* what, bool local, int l, bool sec, int g) {
  // With "UID", local 12 and secondary 345 this adds " l/gUID[00012/00345]"; with the local id
  // alone " lUID[00012]", with the secondary alone " gUID[00345]". If neither is present nothing
  // is added.
  if (local && sec)
    add(buf, size, " l/g%s[%05d/%05d]", what, l, g);
  else if (local)
    add(buf, size, " l%s[%05d]", what, l);
  else if (sec)
    add(buf, size, " g%s[%05d]", what, g);
}

}  // namespace

// Gives one letter for the relation arrows in the summaries. The default covers values outside the
// enumeration, which can occur because the value is taken from a received signal.
const char* dsTrc_relationLetter(QaclRelationType_t r) {
  switch (r) {
    case QaclRelationType_t::Unbound:
      return "-";
    case QaclRelationType_t::Dynamic:
      return "D";
    case QaclRelationType_t::Fixed:
      return "F";
    default:
      return "?";
  }
}

// Builds the text field by field, each one only if its presence bit is set, so a missing item
// means that the record did not carry it. It starts the buffer afresh; to append a record to
// existing text use add_record.
void dsTrc_usrSummary(char* buf, size_t size, const QaclPPUserType_t& u) {
  using U = QaclPPUserType_t;
  auto has = [&](int bit) { return Qacl::is_present(u.present, bit); };
  // A buffer of size 0 has no first byte to write; the add calls that follow return on their own
  // in that case.
  if (size) buf[0] = '\0';
  add(buf, size, " USR: {");
  ids(buf, size, "UID", has(U::BIT_uid), u.uid, has(U::BIT_uidSec), u.uidSec);
  // The precision is the size of the field, so printing stops at the terminator or at the last
  // byte of the field, whichever comes first. A text that fills its field completely needs no
  // terminator.
  if (has(U::BIT_num)) add(buf, size, " NUM['%.*s']", DS_FIELD(u.num));
  if (has(U::BIT_name)) add(buf, size, " \"%.*s\"", DS_FIELD(u.name));
  // The device number is shown under the presence bit of the relation type, not under one of its
  // own. A fixed relation to device 7 reads " ->(F.00007)".
  if (has(U::BIT_relType))
    add(buf, size, " ->(%s.%05d)", dsTrc_relationLetter(u.relType), static_cast<int>(u.ppn));
  // Both tests are needed: the bit says that the flag was sent, the value says whether it is set.
  // A flag sent as false prints nothing.
  if (has(U::BIT_permanent) && u.permanent) add(buf, size, " -permanent-");
  if (has(U::BIT_timeStamp)) add(buf, size, " T:%ld", static_cast<long>(u.timeStamp));
  if (has(U::BIT_timeStampAdmin)) add(buf, size, " TA:%ld", static_cast<long>(u.timeStampAdmin));
  if (has(U::BIT_timeStampRelation))
    add(buf, size, " TRel:%ld", static_cast<long>(u.timeStampRelation));
  // The configuration text may hold credentials: only its length is shown.
  if (has(U::BIT_ppData) && u.ppData[0])
    add(buf, size, " ppData[%zu]", strnlen(u.ppData, sizeof u.ppData));
  // If the buffer filled up before this point the closing brace is missing, which shows a reader
  // of the trace that the summary was cut.
  add(buf, size, " }");
}

// The counterpart of dsTrc_usrSummary, with the same rules for presence bits and for the buffer.
// Its relation arrow points the other way, to the user: the number after the letter is the uid.
void dsTrc_devSummary(char* buf, size_t size, const QaclPPDevType_t& d) {
  using D = QaclPPDevType_t;
  auto has = [&](int bit) { return Qacl::is_present(d.present, bit); };
  if (size) buf[0] = '\0';
  add(buf, size, " DEV: {");
  ids(buf, size, "PPN", has(D::BIT_ppn), static_cast<int>(d.ppn), has(D::BIT_ppnSec),
      static_cast<int>(d.ppnSec));
  if (has(D::BIT_ipei)) add(buf, size, " IPEI['%.*s']", DS_FIELD(d.ipei));
  if (has(D::BIT_relType))
    add(buf, size, " ->(%s.%05d)", dsTrc_relationLetter(d.relType), static_cast<int>(d.uid));
  if (has(D::BIT_s)) add(buf, size, " s:%d", static_cast<int>(d.s));
  if (has(D::BIT_timeStamp)) add(buf, size, " T:%ld", static_cast<long>(d.timeStamp));
  if (has(D::BIT_timeStampAdmin)) add(buf, size, " TA:%ld", static_cast<long>(d.timeStampAdmin));
  if (has(D::BIT_timeStampRelation))
    add(buf, size, " TRel:%ld", static_cast<long>(d.timeStampRelation));
  if (has(D::BIT_timeStampRoaming))
    add(buf, size, " TRoam:%ld", static_cast<long>(d.timeStampRoaming));
  if (has(D::BIT_timeStampSubscription))
    add(buf, size, " TSub:%ld", static_cast<long>(d.timeStampSubscription));
  add(buf, size, " }");
}

// Unlike the user and device summaries this one has no label or braces around it, so a room
// without any presence bit set gives an empty string. The list of rooms relies on adding its own
// braces.
void dsTrc_roomSummary(char* buf, size_t size, const QaclConferenceRoomType_t& r) {
  using R = QaclConferenceRoomType_t;
  auto has = [&](int bit) { return Qacl::is_present(r.present, bit); };
  if (size) buf[0] = '\0';
  // Local and secondary id are printed as two separate items here, not in the joined form that
  // ids() makes.
  if (has(R::BIT_id)) add(buf, size, " lCRID[%05d]", static_cast<int>(r.id));
  if (has(R::BIT_idSec)) add(buf, size, " gCRID[%05d]", static_cast<int>(r.idSec));
  if (has(R::BIT_conferenceId)) add(buf, size, " NUM['%.*s']", DS_FIELD(r.conferenceId));
  if (has(R::BIT_name)) add(buf, size, " '%.*s'", DS_FIELD(r.name));
  if (has(R::BIT_timeStamp)) add(buf, size, " TS:%ld", static_cast<long>(r.timeStamp));
}

namespace {

// One summary of a request or an answer: the signal, and how its text is made from a
// signal at least `length` bytes long (a shorter one gets no summary).
struct SummaryRow {
  // The key by which summary() finds the row; the first row with a matching number is used, so a
  // second one with the same number would have no effect.
  uint32_t signo;
  // The least number of bytes the signal must have before make may be called, since make casts
  // without a check.
  size_t length;
  // A plain function pointer, so a lambda in the tables must not capture anything. It is called
  // with an emptied buffer and appends to it.
  void (*make)(char* buf, size_t size, const void* signal);
};

// T is the type that make casts the signal to. It has to be named explicitly in each row, because
// the function pointer takes a void pointer and nothing ties the two together: naming a smaller
// type here would let make read beyond the length that was checked.
template <class T>
constexpr SummaryRow row(uint32_t signo, void (*make)(char*, size_t, const void*)) {
  return {signo, sizeof(T), make};
}

// Appends a record summary made by `fn` into a part buffer.
template <class R>
void add_record(char* buf, size_t size, void (*fn)(char*, size_t, const R&), const R& rec) {
  // The record summaries empty the buffer they are given, so writing them directly into buf would
  // erase what is already there, such as a " delete" before the record. The text goes through this
  // local buffer instead, and a record is cut at 599 characters.
  char part[600];
  fn(part, sizeof part, rec);
  add(buf, size, "%s", part);
}

// A one-record message whose record has presence bit 0 of `present`.
template <class T, class R, R T::*M>
void one(char* buf, size_t size, const void* sig, void (*fn)(char*, size_t, const R&)) {
  const T& t = as<T>(sig);
  // The bit is the literal 0, not a BIT_ constant of T, so a new message type may be used with
  // this template only if its record has that position. If the bit is clear the summary stays
  // empty.
  if (Qacl::is_present(t.present, 0)) add_record(buf, size, fn, t.*M);
}
// Fixes the record type and member so that the result has exactly the signature SummaryRow::make
// needs and can be named in a table row. T must call its device record pp.
template <class T>
void one_dev(char* b, size_t n, const void* s) {
  one<T, QaclPPDevType_t, &T::pp>(b, n, s, dsTrc_devSummary);
}
// As one_dev, for messages whose user record is called user.
template <class T>
void one_usr(char* b, size_t n, const void* s) {
  one<T, QaclPPUserType_t, &T::user>(b, n, s, dsTrc_usrSummary);
}
// As one_dev, for messages whose room record is called room.
template <class T>
void one_room(char* b, size_t n, const void* s) {
  one<T, QaclConferenceRoomType_t, &T::room>(b, n, s, dsTrc_roomSummary);
}
// A user and its device, each with " delete" before it when the request deletes it.
void set_pp(char* b, size_t n, const void* s) {
  using T = QaclSetPPRequest_t;
  const T& t = as<T>(s);
  // The flag has its own presence bit and is tested apart from the record. A deleted user that is
  // sent along reads " delete USR: {...}"; the word also appears if the flag comes without the
  // record.
  if (Qacl::is_present(t.present, T::BIT_deletedUser) && t.deletedUser) add(b, n, " delete");
  if (Qacl::is_present(t.present, T::BIT_user)) add_record(b, n, dsTrc_usrSummary, t.user);
  if (Qacl::is_present(t.present, T::BIT_deletedDev) && t.deletedDev) add(b, n, " delete");
  if (Qacl::is_present(t.present, T::BIT_pp)) add_record(b, n, dsTrc_devSummary, t.pp);
}

// Searched from the top by dsTrc_requestSummary. To show a new request, add a row with its number
// and its type; without one the trace line says that no interpreter is implemented.
const SummaryRow kRequests[] = {
    row<QaclGetPPDevByIPEIRequest_t>(QACL_GETPPDEVBYIPEI_REQ,
                                     [](char* b, size_t n, const void* s) {
                                       add(b, n, "IPEI['%.*s']",
                                           DS_FIELD(as<QaclGetPPDevByIPEIRequest_t>(s).ipei));
                                     }),
    row<QaclDeletePPDevRequest_t>(QACL_DELETEPPDEV_REQ,
                                  [](char* b, size_t n, const void* s) {
                                    add(b, n, "lPPN[%05d]",
                                        static_cast<int>(as<QaclDeletePPDevRequest_t>(s).ppn));
                                  }),
    row<QaclSetPPDevRequest_t>(QACL_SETPPDEV_REQ, one_dev<QaclSetPPDevRequest_t>),
    row<QaclGetPPUserRequest_t>(QACL_GETPPUSER_REQ,
                                [](char* b, size_t n, const void* s) {
                                  const auto& r = as<QaclGetPPUserRequest_t>(s);
                                  // These two fields are printed without a presence test, unlike
                                  // the fields of the records.
                                  add(b, n, "lUID[%05d] max %d", static_cast<int>(r.uid),
                                      static_cast<int>(r.maxRecords));
                                }),
    row<QaclGetPPDevRequest_t>(QACL_GETPPDEV_REQ,
                               [](char* b, size_t n, const void* s) {
                                 const auto& r = as<QaclGetPPDevRequest_t>(s);
                                 add(b, n, "lPPN[%05d] max %d", static_cast<int>(r.ppn),
                                     static_cast<int>(r.maxRecords));
                               }),
    row<QaclGetPPUserByNumberRequest_t>(QACL_GETPPUSERBYNUMBER_REQ,
                                        [](char* b, size_t n, const void* s) {
                                          add(b, n, "NUM['%.*s']",
                                              DS_FIELD(as<QaclGetPPUserByNumberRequest_t>(s).num));
                                        }),
    row<QaclDeletePPUserRequest_t>(QACL_DELETEPPUSER_REQ,
                                   [](char* b, size_t n, const void* s) {
                                     const auto& r = as<QaclDeletePPUserRequest_t>(s);
                                     // Both keys of the request are shown, the id and the number,
                                     // whatever their content, so an empty number reads NUM[''].
                                     add(b, n, "lUID[%05d] NUM['%.*s']", static_cast<int>(r.uid),
                                         DS_FIELD(r.num));
                                   }),
    row<QaclSetPPUserRequest_t>(QACL_SETPPUSER_REQ, one_usr<QaclSetPPUserRequest_t>),
    row<QaclSetPPUserDevRelationRequest_t>(
        QACL_SETPPUSERDEVRELATION_REQ,
        [](char* b, size_t n, const void* s) {
          const auto& r = as<QaclSetPPUserDevRelationRequest_t>(s);
          add(b, n, "lUID[%05d] %s", static_cast<int>(r.uid), dsTrc_relationLetter(r.relType));
        }),
    row<QaclSetPPRequest_t>(QACL_SETPP_REQ, set_pp),
    row<QaclCreateConferenceRoomRequest_t>(
        QACL_CREATECONFERENCEROOM_REQ,
        [](char* b, size_t n, const void* s) {
          // The room is summarised without testing a presence bit of the message; the bits inside
          // the room record decide what is shown.
          add_record(b, n, dsTrc_roomSummary, as<QaclCreateConferenceRoomRequest_t>(s).room);
        }),
    row<QaclSetConferenceRoomRequest_t>(QACL_SETCONFERENCEROOM_REQ,
                                        [](char* b, size_t n, const void* s) {
                                          add_record(b, n, dsTrc_roomSummary,
                                                     as<QaclSetConferenceRoomRequest_t>(s).room);
                                        }),
    row<QaclDeleteConferenceRoomRequest_t>(
        QACL_DELETECONFERENCEROOM_REQ,
        [](char* b, size_t n, const void* s) {
          add(b, n, "lCRID[%05d]", static_cast<int>(as<QaclDeleteConferenceRoomRequest_t>(s).id));
        }),
    row<QaclGetPPRequest_t>(QACL_GETPP_REQ,
                            [](char* b, size_t n, const void* s) {
                              add(b, n, "lUID[%05d]",
                                  static_cast<int>(as<QaclGetPPRequest_t>(s).uid));
                            }),
    row<QaclGetConferenceRoomRequest_t>(QACL_GETCONFERENCEROOM_REQ,
                                        [](char* b, size_t n, const void* s) {
                                          const auto& r = as<QaclGetConferenceRoomRequest_t>(s);
                                          add(b, n, "lCRID[%05d] max %d", static_cast<int>(r.id),
                                              static_cast<int>(r.maxRecords));
                                        }),
    row<QaclClientInfoRequest_t>(QACL_CLIENTINFO_REQ,
                                 [](char* b, size_t n, const void* s) {
                                   add(b, n, "\"%.*s\"",
                                       DS_FIELD(as<QaclClientInfoRequest_t>(s).info));
                                 }),
    // Nothing to say about these.
    row<QaclRequestHeader_t>(QACL_LIMITS_REQ, [](char*, size_t, const void*) {}),
    row<QaclRequestHeader_t>(QACL_GETSYSTEMNAME_REQ, [](char*, size_t, const void*) {}),
    row<QaclRequestHeader_t>(QACL_GETPARK_REQ, [](char*, size_t, const void*) {}),
};

// A list answer: the count, then per record the ids and its key.
template <class R, size_t N>
void list(char* b, size_t n, const R (&recs)[N], uint32_t count,
          void (*each)(char*, size_t, const R&)) {
  // The count comes from the signal and may be larger than the array, so it is limited before it
  // is used as an index. With an array of 20 and a count of 30 the line says " 30 received:" and
  // lists 20 records.
  const uint32_t shown = count < N ? count : static_cast<uint32_t>(N);
  add(b, n, " %u received:", static_cast<unsigned>(count));
  // Long lists may fill the buffer before the loop ends. The remaining calls then add nothing, so
  // the end of the list is cut while the count at its start stays readable.
  for (uint32_t i = 0; i < shown; ++i) {
    add(b, n, " {");
    each(b, n, recs[i]);
    add(b, n, " }");
  }
}
// A short form for lists, to fit many records on one line. It does not look at the presence bits:
// the ids and the IPEI are printed with whatever the record holds.
void list_dev(char* b, size_t n, const QaclPPDevType_t& d) {
  add(b, n, " lPPN[%05d] gPPN[%05d] IPEI['%.*s']", static_cast<int>(d.ppn),
      static_cast<int>(d.ppnSec), DS_FIELD(d.ipei));
}
// The short form of a user for lists, with the number as its key; like list_dev it ignores the
// presence bits.
void list_usr(char* b, size_t n, const QaclPPUserType_t& u) {
  add(b, n, " lUID[%05d] gUID[%05d] NUM['%.*s']", u.uid, u.uidSec, DS_FIELD(u.num));
}
void list_room(char* b, size_t n, const QaclConferenceRoomType_t& r) {
  // dsTrc_roomSummary empties its buffer, so it must not be given the list buffer itself: each
  // record would wipe out the count and the records before it.
  char part[600];
  dsTrc_roomSummary(part, sizeof part, r);
  add(b, n, "%s", part);
}
// A user and its device as two parts (GetPP in one child, SetPP in two).
template <class T>
void usr_dev(char* b, size_t n, const T& t) {
  // The bits are literals because T differs between the two callers: a type used here must have
  // its user at bit 0 and its device at bit 1. Either part may be missing.
  if (Qacl::is_present(t.present, 0)) add_record(b, n, dsTrc_usrSummary, t.user);
  if (Qacl::is_present(t.present, 1)) add_record(b, n, dsTrc_devSummary, t.pp);
}
// The field is taken by reference so that T stays an array type and DS_FIELD sees its real size.
// As a pointer parameter, sizeof would give the size of the pointer and cut the text there.
template <class T>
void text_answer(char* b, size_t n, const char* word, const T& field) {
  add(b, n, "%s: \"%.*s\"", word, DS_FIELD(field));
}

// The table for answers, kept apart from the requests because the two directions are looked up by
// different functions. The rows with an empty lambda are not superfluous: without them the answer
// would be traced as having no interpreter.
const SummaryRow kResponses[] = {
    row<QaclLimitsResponse_t>(QACL_LIMITS_RES,
                              [](char* b, size_t n, const void* s) {
                                const auto& r = as<QaclLimitsResponse_t>(s);
                                add(b, n, " max pp(%05d)   max conf rooms(%d)   max request(%d)",
                                    static_cast<int>(r.ppnNum), static_cast<int>(r.conferenceRooms),
                                    static_cast<int>(r.records));
                              }),
    row<QaclGetSystemNameResponse_t>(QACL_GETSYSTEMNAME_RES,
                                     [](char* b, size_t n, const void* s) {
                                       text_answer(b, n, "name",
                                                   as<QaclGetSystemNameResponse_t>(s).name);
                                     }),
    row<QaclGetPARKResponse_t>(QACL_GETPARK_RES,
                               [](char* b, size_t n, const void* s) {
                                 text_answer(b, n, "PARK", as<QaclGetPARKResponse_t>(s).park);
                               }),
    row<QaclGetPPDevResponse_t>(QACL_GETPPDEV_RES,
                                [](char* b, size_t n, const void* s) {
                                  const auto& r = as<QaclGetPPDevResponse_t>(s);
                                  // The array is passed by reference, so list() takes its capacity
                                  // from the type and can limit the received count to it.
                                  list(b, n, r.pp, r.pp_count, list_dev);
                                }),
    row<QaclGetPPUserResponse_t>(QACL_GETPPUSER_RES,
                                 [](char* b, size_t n, const void* s) {
                                   const auto& r = as<QaclGetPPUserResponse_t>(s);
                                   list(b, n, r.user, r.user_count, list_usr);
                                 }),
    row<QaclGetPPDevByIPEIResponse_t>(QACL_GETPPDEVBYIPEI_RES,
                                      one_dev<QaclGetPPDevByIPEIResponse_t>),
    row<QaclCreatePPDevResponse_t>(QACL_CREATEPPDEV_RES, one_dev<QaclCreatePPDevResponse_t>),
    row<QaclSetPPDevResponse_t>(QACL_SETPPDEV_RES, one_dev<QaclSetPPDevResponse_t>),
    row<QaclGetPPUserByNumberResponse_t>(QACL_GETPPUSERBYNUMBER_RES,
                                         one_usr<QaclGetPPUserByNumberResponse_t>),
    row<QaclCreatePPUserResponse_t>(QACL_CREATEPPUSER_RES, one_usr<QaclCreatePPUserResponse_t>),
    row<QaclSetPPUserResponse_t>(QACL_SETPPUSER_RES, one_usr<QaclSetPPUserResponse_t>),
    row<QaclSetPPUserDevRelationResponse_t>(QACL_SETPPUSERDEVRELATION_RES,
                                            one_usr<QaclSetPPUserDevRelationResponse_t>),
    row<QaclGetPPResponse_t>(QACL_GETPP_RES,
                             [](char* b, size_t n, const void* s) {
                               const auto& r = as<QaclGetPPResponse_t>(s);
                               // Two levels of presence are tested: this bit for the pair as a
                               // whole, then usr_dev tests the bits of the user and the device
                               // inside the pair.
                               if (Qacl::is_present(r.present, QaclGetPPResponse_t::BIT_ppUserDev))
                                 usr_dev(b, n, r.ppUserDev);
                             }),
    row<QaclSetPPResponse_t>(
        QACL_SETPP_RES,
        [](char* b, size_t n, const void* s) { usr_dev(b, n, as<QaclSetPPResponse_t>(s)); }),
    row<QaclCreateConferenceRoomResponse_t>(QACL_CREATECONFERENCEROOM_RES,
                                            one_room<QaclCreateConferenceRoomResponse_t>),
    row<QaclSetConferenceRoomResponse_t>(QACL_SETCONFERENCEROOM_RES,
                                         one_room<QaclSetConferenceRoomResponse_t>),
    row<QaclGetConferenceRoomResponse_t>(QACL_GETCONFERENCEROOM_RES,
                                         [](char* b, size_t n, const void* s) {
                                           const auto& r = as<QaclGetConferenceRoomResponse_t>(s);
                                           list(b, n, r.room, r.room_count, list_room);
                                         }),
    // The deletions and ClientInfo carry nothing to show.
    row<QaclResponseCommon_t>(QACL_DELETEPPUSER_RES, [](char*, size_t, const void*) {}),
    row<QaclResponseCommon_t>(QACL_DELETEPPDEV_RES, [](char*, size_t, const void*) {}),
    row<QaclResponseCommon_t>(QACL_DELETECONFERENCEROOM_RES, [](char*, size_t, const void*) {}),
    row<QaclResponseCommon_t>(QACL_CLIENTINFO_RES, [](char*, size_t, const void*) {}),
};

// N is taken from the table passed in, so rows can be added without keeping a count anywhere.
template <size_t N>
void summary(char* buf, size_t size, const SummaryRow (&rows)[N], const void* sig, uint32_t signo) {
  // Gives make and add the terminated string they need, and makes the result an empty text if
  // nothing is added.
  if (size) buf[0] = '\0';
  for (const SummaryRow& r : rows) {
    if (r.signo != signo) continue;
    // The length is compared before make runs, since make reads the whole type. A signal that is
    // too short leaves the text empty, and the return that follows keeps it from being reported as
    // having no interpreter.
    if (dossSignalLength(sig) >= r.length) r.make(buf, size, sig);
    return;
  }
  // Reached only when no row has this signal number, so the trace shows the difference between an
  // unknown signal and one with nothing to tell.
  add(buf, size, "--interpreter not implemented--");
}

}  // namespace

// The signal number is read from the header before any length test, so the request must have at
// least a complete QaclRequestHeader_t.
void dsTrc_requestSummary(char* buf, size_t size, const void* request) {
  summary(buf, size, kRequests, request, as<QaclRequestHeader_t>(request).signo);
}

// As dsTrc_requestSummary, with the answer table; here at least a complete QaclResponseCommon_t is
// needed.
void dsTrc_responseSummary(char* buf, size_t size, const void* response) {
  summary(buf, size, kResponses, response, as<QaclResponseCommon_t>(response).signo);
}

void dsTrc_request(const void* request) {
  const auto& h = as<QaclRequestHeader_t>(request);
  // Tested before the summary is made, so that no text is formatted while the trace level is off.
  if (!spy_enabled(dsLogKey, SPY_NORMAL)) return;
  char text[1000];
  dsTrc_requestSummary(text, sizeof text, request);
  // The parentheses around the braces are needed: the preprocessor would otherwise split the macro
  // argument at the commas between the filter items.
  DS_TRACE(SPY_NORMAL, ({.signo = h.signo, .cvn = h.cvn_id}),
           "    sending              [%d,%08X]   %s   %s", h.cvn_id,
           static_cast<unsigned>(h.app_ref), qacl_name(h.signo), text);
}

void dsTrc_response(const void* response) {
  const auto& r = as<QaclResponseCommon_t>(response);
  // "na" stands in the line when the answer carries no error code, which differs from a code that
  // is present but has no name; that one reads "unknown".
  const char* code = "na";
  if (Qacl::is_present(&r.present, QaclResponseCommon_t::BIT_errCode)) {
    // The lookup may return null for a value it does not know, and the result is used with "%s".
    code = Qacl::to_string(r.errCode);
    if (!code) code = "unknown";
  }
  if (!spy_enabled(dsLogKey, SPY_NORMAL)) return;
  char text[1000];
  dsTrc_responseSummary(text, sizeof text, response);
  DS_TRACE(SPY_NORMAL, ({.signo = r.signo, .cvn = r.cvn_id}),
           "    receiving            [%d,%08X]   %s    errCode:%s  %s", r.cvn_id,
           static_cast<unsigned>(r.app_ref), qacl_name(r.signo), code, text);
}

namespace {

// The summary of a PP configuration event: each part with " deleted" before it when so.
void event_summary(char* buf, size_t size, const void* event) {
  // Shared by all cases and used twice for an event with device and user. This works because each
  // record summary empties it first and its text is copied to buf before the next one is made.
  char part[600];
  // There is no test for a size of 0 here, so the caller must pass at least one byte; dsTrc_event
  // passes 1000.
  buf[0] = '\0';
  const size_t length = dossSignalLength(event);
  // Called before the record is added, so that the word stands in front of the part it belongs to.
  // It needs both the presence bit and a flag that is not zero.
  auto deleted = [&](const uint8_t* present, int bit, int32_t flag) {
    if (Qacl::is_present(present, bit) && flag) add(buf, size, " deleted");
  };
  switch (as<QaclEventCommon_t>(event).signo) {
    case QACL_PPDEVCNF_EVT: {
      // A signal too short for its type is not read any further. The trace line is still written,
      // with an empty summary.
      if (length < sizeof(QaclPPDevCnfEvent_t)) return;
      const auto& e = as<QaclPPDevCnfEvent_t>(event);
      deleted(e.present, QaclPPDevCnfEvent_t::BIT_deleted, e.deleted);
      if (Qacl::is_present(e.present, QaclPPDevCnfEvent_t::BIT_pp)) {
        dsTrc_devSummary(part, sizeof part, e.pp);
        add(buf, size, "%s", part);
      }
      return;
    }
    case QACL_PPUSERCNF_EVT: {
      if (length < sizeof(QaclPPUserCnfEvent_t)) return;
      const auto& e = as<QaclPPUserCnfEvent_t>(event);
      deleted(e.present, QaclPPUserCnfEvent_t::BIT_deleted, e.deleted);
      if (Qacl::is_present(e.present, QaclPPUserCnfEvent_t::BIT_user)) {
        dsTrc_usrSummary(part, sizeof part, e.user);
        add(buf, size, "%s", part);
      }
      return;
    }
    case QACL_PPCNF_EVT: {
      if (length < sizeof(QaclPPCnfEvent_t)) return;
      using E = QaclPPCnfEvent_t;
      const auto& e = as<E>(event);
      // The device comes first and the user second, the reverse of the order in set_pp, so the two
      // lines must not be compared by position.
      deleted(e.present, E::BIT_deletedDev, e.deletedDev);
      if (Qacl::is_present(e.present, E::BIT_pp)) {
        dsTrc_devSummary(part, sizeof part, e.pp);
        add(buf, size, "%s", part);
      }
      // Added even if one side or both are missing, so that the position tells which part a "
      // deleted" belongs to: before the bar it is the device, after it the user.
      add(buf, size, "  | ");
      deleted(e.present, E::BIT_deletedUser, e.deletedUser);
      if (Qacl::is_present(e.present, E::BIT_user)) {
        dsTrc_usrSummary(part, sizeof part, e.user);
        add(buf, size, "%s", part);
      }
      return;
    }
    // Other events have no summary; their trace line shows just the connection and the signal
    // name.
    default:
      return;
  }
}

}  // namespace

// Used for any QACL event. It reads the common part without a length test, while event_summary
// checks the length before it reads more.
void dsTrc_event(const void* event) {
  const auto& e = as<QaclEventCommon_t>(event);
  if (!spy_enabled(dsLogKey, SPY_NORMAL)) return;
  char summary[1000];
  event_summary(summary, sizeof summary, event);
  DS_TRACE(SPY_NORMAL, ({.signo = e.signo, .cvn = e.cvn_id}),
           "    receiving            [%d]   %s  %s", e.cvn_id, qacl_name(e.signo), summary);
}

// The signal number decides which type the signal is cast to: the ranges are tested in turn, both
// ends included, and the first that fits is used. The direction is free text from the caller,
// right-aligned to ten characters.
void dsTrc_notification(const void* signal, const char* direction) {
  const uint32_t signo = dossSignalNo(signal);
  // Counter and origin are read before the family is known, so every signal passed in must begin
  // with a DsNtfHead_t, even one that ends in the last branch.
  const auto& h = as<DsNtfHead_t>(signal);
  // Widened to match the "%08lX" used in the lines below.
  const auto origin = static_cast<unsigned long>(h.origin);
  const int n = static_cast<int>(h.counter);
  if (signo >= DS_NTF_CVN_CONN_FIRST && signo <= DS_NTF_CVN_CONN_LAST) {
    const auto& s = as<DsNtfCvnConn_t>(signal);
    DS_TRACE(SPY_NORMAL, ({.signo = signo, .cvn = s.cvnId}),
             "    %10s           cvn[%d] (%d:%08lX) %s '%s' '%.*s'", direction,
             static_cast<int>(s.cvnId), n, origin, ds_name(signo), conn_state_name(s.connState),
             DS_FIELD(s.name));
  } else if (signo >= DS_NTF_DEV_FIRST && signo <= DS_NTF_DEV_LAST) {
    const auto& s = as<DsNtfRecord_t>(signal);
    // Devices and users share the type DsNtfRecord_t, so the range alone tells what the id means.
    // Here it is filed as gppn, in the user branch below as guid; mixing them up would put the
    // line under the wrong filter item.
    DS_TRACE(SPY_NORMAL, ({.signo = signo, .gppn = s.id}),
             "    %10s           ppn[%d] (%d:%08lX) %s flags[%08X,%08X,%08X]   %s", direction,
             static_cast<int>(s.id), n, origin, ds_name(signo), s.flags[0], s.flags[1], s.flags[2],
             "");
  } else if (signo >= DS_NTF_USR_FIRST && signo <= DS_NTF_USR_LAST) {
    const auto& s = as<DsNtfRecord_t>(signal);
    DS_TRACE(SPY_NORMAL, ({.signo = signo, .guid = s.id}),
             "    %10s           uid[%d] (%d:%08lX) %s flags[%08X,%08X,%08X]   %s", direction,
             static_cast<int>(s.id), n, origin, ds_name(signo), s.flags[0], s.flags[1], s.flags[2],
             "");
  } else if (signo >= DS_NTF_PP_FIRST && signo <= DS_NTF_PP_LAST) {
    const auto& s = as<DsNtfPp_t>(signal);
    // The line is filed under both the device and the user. Of the five flag words the first three
    // belong to the user and the last two to the device.
    DS_TRACE(
        SPY_NORMAL, ({.signo = signo, .gppn = s.ppn, .guid = s.uid}),
        "    %10s           uid[%d] ppn[%d] (%d:%08lX) %s flags[%08X,%08X,%08X,%08X,%08X]   %s",
        direction, static_cast<int>(s.uid), static_cast<int>(s.ppn), n, origin, ds_name(signo),
        s.usrFlags[0], s.usrFlags[1], s.usrFlags[2], s.devFlags[0], s.devFlags[1], "");
  } else if (signo >= DS_USR_ZCM && signo <= DS_NTF_USR_ZCM_LAST) {
    const auto& s = as<DsNtfUsrZcm_t>(signal);
    DS_TRACE(SPY_NORMAL, ({.signo = signo, .guid = s.uid}),
             "    %10s           uid[%d] (%d:%08lX) %s flags[%08X]", direction,
             static_cast<int>(s.uid), n, origin, ds_name(signo), s.flags);
  } else if (signo >= DS_NTF_CR_FIRST && signo <= DS_NTF_CR_LAST) {
    const auto& s = as<DsNtfCr_t>(signal);
    // The connection id is taken from the room record inside the signal, while the id of the
    // notification itself is filed as gcr.
    DS_TRACE(SPY_NORMAL, ({.signo = signo, .cvn = s.room.cvnid, .gcr = s.id}),
             "    %10s           id[%d] (%d:%08lX) %s flags[%08X] cvnid[%d]   %s", direction,
             static_cast<int>(s.id), n, origin, ds_name(signo), s.flags,
             static_cast<int>(s.room.cvnid), "");
  } else {
    // A number outside all the ranges is logged rather than traced, since no type is known from
    // which filter items could be taken.
    SPY_LOG(dsLogKey, SPY_MINOR, "                         %d NOT a recognized DS signal",
            static_cast<int>(signo));
  }
}

// Each case casts to the type that belongs to its signal number; the length is not tested here, so
// a signal must be complete for its number.
void dsTrc_rh(const void* signal) {
  const uint32_t signo = dossSignalNo(signal);
  switch (signo) {
    case RH_DS_SIGNO_TRANSACTION_END_TO_DS: {
      const auto& s = as<DsRhTransactionEnd_t>(signal);
      // The filter items are the global ids and the keys of the record. The values with "from" in
      // their names appear in the text alone, so filtering by one of them does not find this line.
      DS_TRACE(SPY_NORMAL,
               ({.signo = signo,
                 .cvn = s.cvnId,
                 .gppn = s.globPPN,
                 .guid = s.globUID,
                 .ipei = s.ipei,
                 .num = s.number}),
               "    receiving            %s  cvnid[%03d]  from-cvnid[%03d]  gppn[%05d]  "
               "ipei['%.*s']  guid[%05d]  num['%.*s']  from-ppn[%05d]  from-ipei['%.*s']",
               ds_name(signo), static_cast<int>(s.cvnId), static_cast<int>(s.fromCvnId),
               static_cast<int>(s.globPPN), DS_FIELD(s.ipei), static_cast<int>(s.globUID),
               DS_FIELD(s.number), static_cast<int>(s.fromPPN), DS_FIELD(s.fromIpei));
      return;
    }
    case DS_RH_DELETE_DEV_REQUEST: {
      const auto& s = as<DsRhDeleteDevRequest_t>(signal);
      DS_TRACE(SPY_NORMAL, ({.signo = signo, .cvn = s.cvnId, .gppn = s.globPPN, .ipei = s.ipei}),
               "    receiving            %s  cvnid[%d] ppn[%d] ipei['%.*s']", ds_name(signo),
               static_cast<int>(s.cvnId), static_cast<int>(s.globPPN), DS_FIELD(s.ipei));
      return;
    }
    case DS_RH_DELETE_USR_REQUEST: {
      const auto& s = as<DsRhDeleteUsrRequest_t>(signal);
      // A user deletion has no device in it, so only the user's items are given to the filter; the
      // device deletion above does the reverse.
      DS_TRACE(SPY_NORMAL, ({.signo = signo, .cvn = s.cvnId, .guid = s.globUID, .num = s.number}),
               "    receiving            %s  cvnid[%d] uid[%d] num['%.*s']", ds_name(signo),
               static_cast<int>(s.cvnId), s.globUID, DS_FIELD(s.number));
      return;
    }
    case DS_RH_DELETE_USR_FIXED_REQUEST: {
      const auto& s = as<DsRhDeleteUsrFixedRequest_t>(signal);
      // This request names both sides of the pair, so the line is filed under the user and the
      // device. The local ids are printed but are not filter items.
      DS_TRACE(SPY_NORMAL,
               ({.signo = signo,
                 .cvn = s.cvnId,
                 .gppn = s.globPPN,
                 .guid = s.globUID,
                 .ipei = s.ipei,
                 .num = s.number}),
               "    receiving            %s  cvnid[%d] luid[%d] guid[%d] num['%.*s'] lppn[%d] "
               "gppn[%d] ipei['%.*s']",
               ds_name(signo), static_cast<int>(s.cvnId), s.locUID, s.globUID, DS_FIELD(s.number),
               static_cast<int>(s.locPPN), static_cast<int>(s.globPPN), DS_FIELD(s.ipei));
      return;
    }
    case DS_RH_READ_DEV_REQUEST: {
      const auto& s = as<DsRhReadDevRequest_t>(signal);
      // This line has no connection id, either in the text or among the filter items.
      DS_TRACE(SPY_NORMAL, ({.signo = signo, .gppn = s.globPPN}),
               "    receiving            %s  gppn[%05d]", ds_name(signo),
               static_cast<int>(s.globPPN));
      return;
    }
    default:
      SPY_LOG(dsLogKey, SPY_MINOR, "    receiving            %d unrecognized DS_RH signal",
              static_cast<int>(signo));
  }
}

namespace {
// Overwrites the last byte of each field with a terminator. In a field of 20 bytes this is byte
// 19: a text of up to 19 characters is unchanged, one that fills all 20 loses its last character.
// The arguments must be arrays, since for a pointer sizeof would give the size of the pointer.
template <class... F>
void end(F&... field) {
  ((field[sizeof field - 1] = '\0'), ...);
}
}  // namespace

// The overloads change the signal in place, so they need a writable one, and they must run before
// code that reads the texts as ordinary C strings. Each lists the text fields of its type; a text
// field added to one of these types has to be added here too.
void dsTrc_terminateTexts(DsRhDeleteDevRequest_t& s) { end(s.ipei); }
void dsTrc_terminateTexts(DsRhDeleteUsrRequest_t& s) { end(s.number); }
// Both keys of the pair are text, the number of the user and the IPEI of the device, so both are
// terminated.
void dsTrc_terminateTexts(DsRhDeleteUsrFixedRequest_t& s) { end(s.number, s.ipei); }
// Includes fromIpei, which is a separate field from ipei and needs its own terminator.
void dsTrc_terminateTexts(DsRhTransactionEnd_t& s) { end(s.ipei, s.number, s.fromIpei); }
