// Field descriptions of the QACL structures. Every message and record lists its fields
// once, in wire order: XML name, value form, size or name table, presence (a bit, a
// presence word or none), member offset. The XML writer, the XML reader and the sample
// filler all walk that one list (qacl_conversion.cpp, qacl_sample.cpp).
//
// Adding a message (its name N, as the element spells it):
//   1. Name: a row X(N, CAPS) in qacl_names.h, at the end of QACL_REQUEST_LIST for a
//      request and its response, or of QACL_EVENT_LIST for an event. The row's position
//      gives the signal numbers (QACL_<CAPS>_REQ = 0x603 + k, _RES = request + 59,
//      _EVT = 0x679 + k); the row also gives the signal names, the elements (N, N + "Resp",
//      "Event" + N), the catalogue row, the proxy, the registries and the unions' members.
//   2. Pinned numbers: rows never move, and the numbers are pinned by the static_asserts
//      under QaclSignal, kCatalogueSize (qacl_catalogue.h) and the numbers in
//      qacl_names_test.cpp and qacl_catalogue_test.cpp. An event moves only the end
//      (QACL_SIGNAL_EVT_LAST, the count); a request moves every response by one and every
//      event by two (a response is then request + 60), so every pin moves with it.
//   3. Structures: Qacl<N>Request_t and Qacl<N>Response_t (or Qacl<N>Event_t) in
//      qacl_msg_<area>.h, each beginning with its head (QaclRequestCommon_t,
//      QaclResponseCommon_t, QaclEventCommon_t `common`), then the members in declaration
//      order, then `uint8_t present[n]` and `enum Bit : uint8_t { BIT_<member>, ... }`
//      naming the presence bits in field order; an array member m gets `uint32_t m_count`
//      and no bit. A record (sub-structure) also gets QACL_DESCRIBED(Type) after it.
//   4. Fields: in qacl_desc_<area>.cpp list them in wire (writer) order with the QACL_*
//      macros below, e.g. QACL_ATTR(S, Int, timeout, QACL_BIT(S, timeout)), and define
//      QACL_MESSAGE(Type, fields), QACL_HEAD_ONLY(Type) for a head alone, QACL_RECORD for
//      a record; a structure without its description does not link. Options:
//      {.read_order = Qacl::read_order(fields, {names}).data()} when the reader's order
//      differs, {.password_capacity = 300} for a larger first password buffer. Flags:
//      kWriteOnly, kRawBoolWrite, kNumberFallback, kUnlogged (a secret).
//   5. NH row (an event): in nh_event_types.cpp a row {event number - 0x679, site event
//      type (0 for none), "QACL_<CAPS>_EVT"} in g_rows; an event of type 0 that belongs to
//      event types all the same gets its row in kMembership too. NH's test looks for a
//      row for every event number.
//   Nothing else: the catalogue, the proxies, the name tables, the description checks,
//   the round-trip test over every catalogue row and the fuzz target pick it up. Only a
//   true exception (a union) gets a QACL_CUSTOM row with its own three functions.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "qacl_enums.h"

namespace pugi {
class xml_node;
}

namespace Qacl {

// Value forms on the wire (reader and writer rules in qacl_conversion.cpp).
enum class Form : uint8_t {
  String,              // char[N + 1]; N counts bytes; written only as UTF-8 that XML allows
  HexString,           // char[N + 1]; letters and digits only
  HexBinary,           // uint8_t[N]; 2N upper-case hex digits
  Enum,                // 32-bit enumeration, written by its name
  Int,                 // int32_t
  Long,                // int32_t (seconds), parsed in 64 bits and range-checked
  Unsigned,            // uint32_t
  Short,               // int16_t
  UShort,              // uint16_t
  Bool,                // int32_t 0 or 1
  Password,            // char[N + 1] plain text; enciphered on the wire
  PrivateKeyPassword,  // as Password, an empty text travels as nothing
  Child,               // one embedded record, child element with the field's name
  Array,               // up to N embedded records with a uint32_t count
  BitMask,             // uint32_t OR of table values; one child element per name
  ConstInt,            // no member: the number in `size`, always written, never read
  Custom,              // a true exception: three functions of its own
};
const char* form_name(Form f);

// Where a field's presence lives: one bit of the structure's `present` bytes, a 32-bit
// presence word (0 or 1), or nowhere (always written).
struct Presence {
  int32_t offset;  // byte of the bit, or the word; -1: always present
  uint8_t mask;    // the bit within the byte; 0 with offset >= 0: a presence word
  int16_t bit;     // bit number (-1 for a word or none), for the table checks
};
constexpr Presence kAlways{-1, 0, -1};

enum FieldFlag : uint8_t {
  kWriteOnly = 1,       // written but never read (head "cvnId", OpenResp "haveRFPCVN")
  kRawBoolWrite = 2,    // bool written as the stored number, no check (head "ignored")
  kNumberFallback = 4,  // enum without a name is written as its number (errCode)
  kUnlogged = 8,  // a secret: no log line or trace shows its value ("ac", "uak", a private key)
  // A string whose every receiver reads it only up to its NUL: a reader clears its first
  // byte alone, not the room after the text (8 KB for OpenResp's compliance text).
  kTextToNul = 16,
};

struct StructDesc;
struct Field;

// Reader's scratch buffers, one set per structure read (see the password and hex forms).
struct ReadScratch;

// A true exception: writes, reads and fills the member itself, presence included.
struct CustomOps {
  bool (*write)(pugi::xml_node& elem, const Field& f, const void* base);
  bool (*read)(void* base, const Field& f, const pugi::xml_node& elem, ReadScratch& scratch);
  void (*fill)(void* base, const Field& f, uint64_t& rng, bool full);
};

struct Field {
  const char* name;  // attribute, child element or list element name
  Form form;
  uint8_t flags;  // FieldFlag
  Presence pres;
  uint32_t offset;        // of the member in the structure
  uint32_t size;          // bytes of the member (ConstInt: the value)
  uint32_t capacity;      // Array: entries
  uint32_t count_offset;  // Array: the uint32_t entry count
  const QaclEnumEntry_t* table;
  const StructDesc* record;  // Child and Array
  const CustomOps* custom;
};

enum class HeadKind : uint8_t { None, Request, Response, Event };

struct StructDesc {
  const char* tag;        // element of a message; NULL for a record or head
  const char* type_name;  // "QaclOpenResponse_t"
  uint32_t size;
  const StructDesc* head;  // the common head of a message, else NULL
  const Field* fields;
  uint16_t count;
  const uint16_t* read_order;  // field indices when reading differs from writing
  uint16_t password_capacity;  // first size of the reader's password work buffer
  bool complete;               // false: placeholder, fields still to be described
};

// The description of a structure type: Described<T>::desc. Declared by QACL_DESCRIBED
// next to the record's structure (qacl_catalogue.h declares every message's).
template <class T>
struct Described;

// Member type checks: a form accepts only the member types that hold it.
template <class M>
constexpr bool is_char_array = std::is_array_v<M>&& std::is_same_v<std::remove_extent_t<M>, char>;

template <Form F, class M>
constexpr bool form_fits() {
  if constexpr (F == Form::String || F == Form::HexString || F == Form::Password ||
                F == Form::PrivateKeyPassword)
    return is_char_array<M>;
  else if constexpr (F == Form::HexBinary)
    return std::is_array_v<M> && std::is_same_v<std::remove_extent_t<M>, uint8_t>;
  else if constexpr (F == Form::Enum)
    return std::is_enum_v<M> && sizeof(M) == 4;
  else if constexpr (F == Form::Int || F == Form::Long || F == Form::Bool)
    return std::is_same_v<M, int32_t>;
  else if constexpr (F == Form::Unsigned || F == Form::BitMask)
    return std::is_same_v<M, uint32_t>;
  else if constexpr (F == Form::Short)
    return std::is_same_v<M, int16_t>;
  else if constexpr (F == Form::UShort)
    return std::is_same_v<M, uint16_t>;
  else
    return true;
}

template <Form F, class M>
constexpr Field make_field(const char* name, size_t offset, Presence pres, uint8_t flags = 0,
                           const QaclEnumEntry_t* table = nullptr) {
  static_assert(form_fits<F, M>(), "member type does not hold this value form");
  if constexpr (F != Form::String)
    if (flags & kTextToNul) throw "only a string may leave its room after the NUL unread";
  if constexpr (F == Form::Enum)
    if (!table) table = QaclEnumTable<M>::rows;
  return Field{name,
               F,
               flags,
               pres,
               static_cast<uint32_t>(offset),
               static_cast<uint32_t>(sizeof(M)),
               0,
               0,
               table,
               nullptr,
               nullptr};
}

template <class M>
constexpr Field make_child(const char* name, size_t offset, Presence pres) {
  return Field{name,      Form::Child, 0, pres,    static_cast<uint32_t>(offset),
               sizeof(M), 0,           0, nullptr, &Described<M>::desc,
               nullptr};
}

template <class M, class C>
constexpr Field make_array(const char* name, size_t offset, size_t count_offset) {
  static_assert(std::is_array_v<M> && std::is_same_v<C, uint32_t>, "array with a uint32_t count");
  using E = std::remove_extent_t<M>;
  return Field{name,
               Form::Array,
               0,
               kAlways,
               static_cast<uint32_t>(offset),
               sizeof(M),
               static_cast<uint32_t>(std::extent_v<M>),
               static_cast<uint32_t>(count_offset),
               nullptr,
               &Described<E>::desc,
               nullptr};
}

constexpr Field make_const_int(const char* name, int32_t value) {
  return Field{name, Form::ConstInt, 0,       kAlways, 0, static_cast<uint32_t>(value), 0,
               0,    nullptr,        nullptr, nullptr};
}

template <class M>
constexpr Field make_custom(const char* name, size_t offset, const CustomOps* ops) {
  return Field{name, Form::Custom, 0,       kAlways, static_cast<uint32_t>(offset), sizeof(M), 0,
               0,    nullptr,      nullptr, ops};
}

constexpr bool same_name(const char* a, const char* b) {
  for (; *a && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

// A reading order given by field names, checked at compile time: every field once.
template <size_t N>
consteval std::array<uint16_t, N> read_order(const Field (&fields)[N],
                                             const char* const (&names)[N]) {
  std::array<uint16_t, N> order{};
  bool used[N] = {};
  for (size_t k = 0; k < N; ++k) {
    size_t i = 0;
    while (i < N && !same_name(fields[i].name, names[k])) ++i;
    if (i == N || used[i]) throw "read order names an unknown field or one twice";
    used[i] = true;
    order[k] = static_cast<uint16_t>(i);
  }
  return order;
}

struct DescOptions {
  const uint16_t* read_order = nullptr;  // as many indices as fields
  uint16_t password_capacity = 100;
};

template <class T, size_t N>
constexpr StructDesc record_desc(const char* type_name, const Field (&fields)[N],
                                 DescOptions o = {}) {
  return StructDesc{
      nullptr,      type_name,           sizeof(T), nullptr, fields, static_cast<uint16_t>(N),
      o.read_order, o.password_capacity, true};
}

}  // namespace Qacl

// ---- the description language (S is the structure being described) ----

// Presence bit of member m: S::BIT_m of S::present.
#define QACL_BIT(S, m)                                                                 \
  ::Qacl::Presence {                                                                   \
    static_cast<int32_t>(offsetof(S, present) + S::BIT_##m / 8),                       \
        static_cast<uint8_t>(1u << (S::BIT_##m % 8)), static_cast<int16_t>(S::BIT_##m) \
  }
// A 32-bit presence word (0 or 1) of its own.
#define QACL_WORD(S, w) \
  ::Qacl::Presence { static_cast<int32_t>(offsetof(S, w)), 0, -1 }
#define QACL_ALWAYS ::Qacl::kAlways

// An attribute whose name is the member's name.
#define QACL_ATTR(S, form, m, pres, ...) \
  ::Qacl::make_field<::Qacl::Form::form, decltype(S::m)>(#m, offsetof(S, m), pres, ##__VA_ARGS__)
// An attribute whose wire name differs from the member's.
#define QACL_ATTR_AS(name, S, form, m, pres, ...) \
  ::Qacl::make_field<::Qacl::Form::form, decltype(S::m)>(name, offsetof(S, m), pres, ##__VA_ARGS__)
// A bit-mask list of one child element per set name of the table.
#define QACL_MASK(S, m, E, pres)                                                         \
  ::Qacl::make_field<::Qacl::Form::BitMask, decltype(S::m)>(#m, offsetof(S, m), pres, 0, \
                                                            QaclEnumTable<E>::rows)
#define QACL_CHILD(S, m, pres) ::Qacl::make_child<decltype(S::m)>(#m, offsetof(S, m), pres)
// Up to N children named m; the count member is m##_count.
#define QACL_ARRAY(S, m)                                                         \
  ::Qacl::make_array<decltype(S::m), decltype(S::m##_count)>(#m, offsetof(S, m), \
                                                             offsetof(S, m##_count))
#define QACL_CONST_INT(name, value) ::Qacl::make_const_int(name, value)
#define QACL_CUSTOM(S, m, ops) ::Qacl::make_custom<decltype(S::m)>(#m, offsetof(S, m), ops)

// Declares the description of a record (sub-structure) type.
#define QACL_DESCRIBED(T)                 \
  template <>                             \
  struct Qacl::Described<T> {             \
    static const ::Qacl::StructDesc desc; \
  }

// Defines a record's description from its field rows (in a qacl_desc_*.cpp file).
#define QACL_RECORD(T, fields, ...)                             \
  constinit const ::Qacl::StructDesc Qacl::Described<T>::desc = \
      ::Qacl::record_desc<T>(#T, fields, ##__VA_ARGS__)
