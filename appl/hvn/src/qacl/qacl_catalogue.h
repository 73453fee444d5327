// The QACL message catalogue: the 178 message types (59 requests, 59 responses, 60
// events) with signal number, signal name, element name (tag), structure and field
// description, all made from the two lists of qacl_names.h. Also the request and event
// unions that the QACL task reads signals through.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qacl_msg_messaging.h"
#include "qacl_msg_pp.h"
#include "qacl_msg_session.h"
#include "qacl_msg_settings.h"
#include "qacl_names.h"

namespace Qacl {

// What the catalogue knows of a message type T: MessageInfo<T>::{tag, signo, kind,
// signal_name}.
template <class T>
struct MessageInfo;

}  // namespace Qacl

#define QACL_X_INFO(T, tag_, signo_, kind_, name_)                    \
  template <>                                                         \
  struct Qacl::MessageInfo<T> {                                       \
    static constexpr const char* tag = tag_;                          \
    static constexpr SIGSELECT signo = signo_;                        \
    static constexpr ::Qacl::HeadKind kind = ::Qacl::HeadKind::kind_; \
    static constexpr const char* signal_name = name_;                 \
  };                                                                  \
  QACL_DESCRIBED(T);
#define QACL_X_REQ(name, stem) \
  QACL_X_INFO(Qacl##name##Request_t, #name, QACL_##stem##_REQ, Request, "QACL_" #stem "_REQ")
#define QACL_X_RES(name, stem)                                                   \
  QACL_X_INFO(Qacl##name##Response_t, #name "Resp", QACL_##stem##_RES, Response, \
              "QACL_" #stem "_RES")
#define QACL_X_EVT(name, stem) \
  QACL_X_INFO(Qacl##name##Event_t, "Event" #name, QACL_##stem##_EVT, Event, "QACL_" #stem "_EVT")
QACL_REQUEST_LIST(QACL_X_REQ)
QACL_REQUEST_LIST(QACL_X_RES)
QACL_EVENT_LIST(QACL_X_EVT)
#undef QACL_X_REQ
#undef QACL_X_RES
#undef QACL_X_EVT
#undef QACL_X_INFO

// Every message type in signal-number order: QACL_FOR_EACH_MESSAGE expands
// QACL_EACH(T, id) once per message, T the structure and id a unique identifier
// (req_Open, res_Open, evt_Close ...); define QACL_EACH before and undefine it after.
#define QACL_EACH_REQ(name, stem) QACL_EACH(Qacl##name##Request_t, req_##name)
#define QACL_EACH_RES(name, stem) QACL_EACH(Qacl##name##Response_t, res_##name)
#define QACL_EACH_EVT(name, stem) QACL_EACH(Qacl##name##Event_t, evt_##name)
#define QACL_FOR_EACH_MESSAGE \
  QACL_REQUEST_LIST(QACL_EACH_REQ) QACL_REQUEST_LIST(QACL_EACH_RES) QACL_EVENT_LIST(QACL_EACH_EVT)

// Every request structure, read through its header by the QACL task.
union QaclRequestSig_t {
  QaclRequestHeader_t header;
  QaclRequestCommon_t common;
#define QACL_X_REQ(name, stem) Qacl##name##Request_t name;
  QACL_REQUEST_LIST(QACL_X_REQ)
#undef QACL_X_REQ
};

// The event buffer of NH_AXIEVENT: every event structure, read in place. Each begins
// with QaclEventCommon_t, so signo and cvn_id lie at the same place in all of them.
union QaclEventSig_t {
  QaclEventCommon_t common;
#define QACL_X_EVT(name, stem) Qacl##name##Event_t name;
  QACL_EVENT_LIST(QACL_X_EVT)
#undef QACL_X_EVT
};

namespace Qacl {

// One row of the catalogue.
struct CatalogueRow {
  SIGSELECT signo;
  const char* tag;
  const char* signal_name;
  const StructDesc* desc;  // desc->type_name is the structure's name
};
constexpr size_t kCatalogueSize = 178;
// The rows in signal-number order: requests 0x603.., responses 0x63E.., events 0x679..
const CatalogueRow* catalogue();
// The row of a signal number, NULL outside 0x603 to 0x6B4.
const CatalogueRow* catalogue_row(SIGSELECT signo);
// A copy of a site event as a signal of its own structure's size (NH's event buffer is as
// large as the largest event, about 90 KB); NULL when the bytes hold no whole event.
void* event_copy(const void* event, size_t length);

// Size of the largest response structure (about 140 KB). The QACL task allocates every
// response it makes up itself at the size of its own structure, which the requester
// knows from the response number, never this large.
constexpr size_t kLargestResponseSize = [] {
  size_t m = 0;
#define QACL_X_RES(name, stem) \
  m = m < sizeof(Qacl##name##Response_t) ? sizeof(Qacl##name##Response_t) : m;
  QACL_REQUEST_LIST(QACL_X_RES)
#undef QACL_X_RES
  return m;
}();

constexpr const StructDesc* head_desc(HeadKind k) {
  return k == HeadKind::Request    ? &Described<QaclRequestCommon_t>::desc
         : k == HeadKind::Response ? &Described<QaclResponseCommon_t>::desc
                                   : &Described<QaclEventCommon_t>::desc;
}

template <class T, size_t N>
constexpr StructDesc message_desc(const char* type_name, const Field (&fields)[N],
                                  DescOptions o = {}) {
  using I = MessageInfo<T>;
  return StructDesc{I::tag,       type_name,
                    sizeof(T),    head_desc(I::kind),
                    fields,       static_cast<uint16_t>(N),
                    o.read_order, o.password_capacity,
                    true};
}
// A message of its head alone; complete false marks a placeholder.
template <class T>
constexpr StructDesc head_only_desc(const char* type_name, bool complete) {
  using I = MessageInfo<T>;
  return StructDesc{I::tag,  type_name, sizeof(T), head_desc(I::kind), nullptr, 0,
                    nullptr, 100,       complete};
}

}  // namespace Qacl

// Defines a message's description from its field rows (in a qacl_desc_*.cpp file).
#define QACL_MESSAGE(T, fields, ...)                            \
  constinit const ::Qacl::StructDesc Qacl::Described<T>::desc = \
      ::Qacl::message_desc<T>(#T, fields, ##__VA_ARGS__)
// A message that consists of its head alone.
#define QACL_HEAD_ONLY(T) \
  constinit const ::Qacl::StructDesc Qacl::Described<T>::desc = ::Qacl::head_only_desc<T>(#T, true)
// A message whose fields are still to be described: converts its head only.
#define QACL_PLACEHOLDER(T) \
  constinit const ::Qacl::StructDesc Qacl::Described<T>::desc = ::Qacl::head_only_desc<T>(#T, false)
