// The walk over a JSON object's member table, shared by every object of the web-socket API.
#include "appweb_ws_object.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The first row with the value wins, so where two texts share a value the earlier one is written,
// while enum_row accepts both. A null fallback makes the encoder omit the member.
const char* enum_text(const WsMember& m, int32_t value) {
  for (size_t i = 0; i < m.nameCount; ++i)
    if (m.names[i].value == value) return m.names[i].text;
  return m.fallback;
}

const WsEnumName* enum_row(const WsMember& m, const char* text) {
  for (size_t i = 0; i < m.nameCount; ++i)
    if (strcmp(m.names[i].text, text) == 0) return &m.names[i];
  return nullptr;
}

// A 16- or 32-bit id field.
uint32_t hex_field(const char* field, size_t size) {
  // Any size but 2 is read as four bytes, so a kHex row must give its field's real width. The copy
  // through memcpy needs no alignment of the field.
  if (size == 2) {
    uint16_t n;
    memcpy(&n, field, sizeof n);
    return n;
  }
  uint32_t n;
  memcpy(&n, field, sizeof n);
  return n;
}

}  // namespace

void ws_encode_members(json_t* object, const void* record, const WsMember* table, size_t n) {
  const auto* base = static_cast<const char*>(record);
  for (size_t i = 0; i < n; ++i) {
    const WsMember& m = table[i];
    const char* field = base + m.field;
    // Stays 0 for the kinds excluded below; their cases read the field themselves.
    int32_t value = 0;
    // Only the 32-bit kinds are read as a word (a 16-bit field may end its record).
    if (m.type != WsType::kText && m.type != WsType::kU16 && m.type != WsType::kList &&
        m.type != WsType::kHex && m.type != WsType::kCustom)
      memcpy(&value, field, sizeof value);
    switch (m.type) {
      case WsType::kText:
        // strnlen stops at the field's size, so a text that fills its field without a NUL is not
        // read past its end. A secret shows the bullets even when the stored text is empty.
        json_object_set_new(
            object, m.key,
            m.secret ? json_string(kWsBullets) : ws_json_text({field, strnlen(field, m.size)}));
        break;
      case WsType::kFlag:
        json_object_set_new(object, m.key, json_boolean(value != 0));
        break;
      case WsType::kEnum:
        if (const char* text = enum_text(m, value))
          json_object_set_new(object, m.key, json_string(text));
        break;
      case WsType::kBit:
        json_object_set_new(object, m.key, json_boolean(static_cast<uint32_t>(value) & m.mask));
        break;
      case WsType::kU16: {
        uint16_t n;
        memcpy(&n, field, sizeof n);
        json_object_set_new(object, m.key, json_integer(n));
        break;
      }
      case WsType::kU32: {
        // The cast keeps values above 0x7FFFFFFF positive in the JSON number.
        json_object_set_new(object, m.key, json_integer(static_cast<uint32_t>(value)));
        break;
      }
      case WsType::kI32:
        json_object_set_new(object, m.key, json_integer(value));
        break;
      case WsType::kId: {
        char idx[16];
        // The width is a minimum: 7 gives "0007", 12345 stays "12345" and -1 gives "-001".
        snprintf(idx, sizeof idx, "%04d", value);
        json_object_set_new(object, m.key, json_string(idx));
        break;
      }
      case WsType::kList: {
        // Only the pointer and the count are copied, so the caller's values must stay alive until
        // the encoding is done.
        WsI32List list;
        memcpy(&list, field, sizeof list);
        json_t* array = json_array();
        for (size_t k = 0; k < list.count; ++k)
          json_array_append_new(array, json_integer(list.values[k]));
        json_object_set_new(object, m.key, array);
        break;
      }
      case WsType::kHex: {
        char hex[16];
        snprintf(hex, sizeof hex, "0x%04X", hex_field(field, m.size));
        json_object_set_new(object, m.key, json_string(hex));
        break;
      }
      case WsType::kCustom:
        break;
    }
  }
}

namespace {

// A missing member arrives as a null pointer, for which jansson's type checks are false, so it
// counts as a member of the wrong type.
bool typed(const WsMember& m, const json_t* v) {
  switch (m.type) {
    case WsType::kFlag:
    case WsType::kBit:
      return json_is_boolean(v);
    case WsType::kU16:
    case WsType::kU32:
    case WsType::kI32:
      return json_is_integer(v) || json_is_string(v);
    case WsType::kList:
      return json_is_array(v);
    default:
      return json_is_string(v);
  }
}

}  // namespace

// One call handles the rows of one rule, so an object with several rules takes several calls.
// Members are written as the walk goes: after a false return the record may be partly changed and
// must be dropped.
bool ws_decode_members(const json_t* object, void* record, const WsMember* table, size_t n,
                       WsRule rule, const WsMember** too_long) {
  auto* base = static_cast<char*>(record);
  for (size_t i = 0; i < n; ++i) {
    const WsMember& m = table[i];
    if (m.rule != rule) continue;
    const json_t* v = json_object_get(object, m.key);
    char* field = base + m.field;
    if (!typed(m, v)) {
      if (rule == WsRule::kNeeded || rule == WsRule::kTyped) return false;
      // The width follows the field, so clearing a 16-bit one leaves the bytes behind it alone.
      if (rule == WsRule::kZeroed)
        memset(field, 0, m.type == WsType::kU16 ? 2 : m.type == WsType::kHex ? m.size : 4);
      continue;
    }
    if (rule == WsRule::kTyped) continue;
    switch (m.type) {
      case WsType::kText:
        // The bullets stand for the stored secret: the field keeps what was loaded.
        if (m.secret && strcmp(json_string_value(v), kWsBullets) == 0) break;
        // The call with size 0 only measures. The NUL needs a byte too, so a field of 21 takes 20
        // bytes and a text of 21 is too long. The walk goes on and can still return true, so the
        // caller has to check *too_long as well.
        if (copy_json_text(field, json_string_value(v), 0) >= m.size && too_long && !*too_long)
          *too_long = &m;
        (void)copy_json_text(field, json_string_value(v), m.size);
        break;
      case WsType::kFlag: {
        const int32_t value = json_is_true(v) ? 1 : 0;
        memcpy(field, &value, sizeof value);
        break;
      }
      case WsType::kBit: {
        uint32_t word;
        memcpy(&word, field, sizeof word);
        // The other bits of the word belong to other members and are kept. With mask 0x6, true
        // turns 0x1 into 0x7 and false turns 0x7 into 0x1.
        word = json_is_true(v) ? word | m.mask : word & ~m.mask;
        memcpy(field, &word, sizeof word);
        break;
      }
      case WsType::kEnum: {
        const WsEnumName* row = enum_row(m, json_string_value(v));
        // An unknown text refuses the object under kRead too, where a wrong JSON type would merely
        // be skipped.
        if (!row) return false;
        memcpy(field, &row->value, sizeof row->value);
        break;
      }
      case WsType::kU16:
      case WsType::kU32: {
        const long long n =
            json_is_integer(v) ? json_integer_value(v) : strtoll(json_string_value(v), nullptr, 10);
        // Both kinds keep the low 16 bits: 65537 becomes 1 and -1 becomes 65535. In a kU32 field
        // the upper half becomes 0.
        const auto low = static_cast<uint16_t>(n);
        if (m.type == WsType::kU16) {
          memcpy(field, &low, sizeof low);
        } else {
          const uint32_t wide = low;
          memcpy(field, &wide, sizeof wide);
        }
        break;
      }
      case WsType::kHex: {
        unsigned n = 0;
        // The prefix is required: "0x1F" gives 31, while "1F" gives 0.
        if (sscanf(json_string_value(v), "0x%X", &n) != 1) n = 0;
        if (m.size == 2) {
          const auto low = static_cast<uint16_t>(n);
          memcpy(field, &low, sizeof low);
        } else {
          memcpy(field, &n, sizeof n);
        }
        break;
      }
      // The type check above still applies, so a kNeeded "idx" has to be a string although its
      // value is not used here.
      case WsType::kI32:
      case WsType::kId:
      case WsType::kList:
      case WsType::kCustom:
        break;  // "idx" chooses the record the caller loads; the others are never read
    }
  }
  return true;
}

// Takes the first row, in code order, that names the member and speaks of "too long" in any case.
// The limit shown leaves out the NUL: a field of 21 gives "at most 20 bytes".
int ws_refuse_too_long(WsCall& c, const WsMember& m) {
  // The row that marks the member as too long; else the text names the member.
  const WsResultRow* found = nullptr;
  for (size_t i = 0; i < wsResultCount && !found; ++i) {
    const WsResultRow& row = wsResultTable[i];
    if (row.bad && row.text && strcmp(row.bad, m.key) == 0 && strcasestr(row.text, "too long"))
      found = &row;
  }
  char text[160];
  if (found)
    snprintf(text, sizeof text, "%s (at most %zu bytes)", found->text, m.size - 1);
  else
    snprintf(text, sizeof text, "Text of \"%s\" too long (at most %zu bytes)", m.key, m.size - 1);
  c.error = text;
  // A found row already marks the member through its code; 4 says nothing about which one, so the
  // call has to name it.
  if (!found) c.bad = m.key;
  return found ? static_cast<int>(found->code) : 4;
}

void ws_wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

// size is the distance from one record to the next, so it must be the whole record's size. A count
// of 0 or less gives an empty array. The caller owns the array returned.
json_t* ws_encode_list(const void* records, size_t size, int count, const WsMember* table,
                       size_t n) {
  json_t* list = json_array();
  for (int i = 0; i < count; ++i) {
    json_t* o = json_object();
    ws_encode_members(o, static_cast<const char*>(records) + size * static_cast<size_t>(i), table,
                      n);
    json_array_append_new(list, o);
  }
  return list;
}
