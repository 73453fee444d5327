// The walk over a JSON object's member table, shared by every object of the web-socket API.
#include "appweb_ws_object.h"

#include <cstdio>
#include <cstring>

namespace {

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

}  // namespace

void ws_encode_members(json_t* object, const void* record, const WsMember* table, size_t n) {
  const auto* base = static_cast<const char*>(record);
  for (size_t i = 0; i < n; ++i) {
    const WsMember& m = table[i];
    const char* field = base + m.field;
    int32_t value = 0;
    if (m.type != WsType::kText) memcpy(&value, field, sizeof value);
    switch (m.type) {
      case WsType::kText:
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
      case WsType::kId: {
        char idx[16];
        snprintf(idx, sizeof idx, "%04d", value);
        json_object_set_new(object, m.key, json_string(idx));
        break;
      }
    }
  }
}

namespace {

bool typed(const WsMember& m, const json_t* v) {
  switch (m.type) {
    case WsType::kFlag:
    case WsType::kBit:
      return json_is_boolean(v);
    default:
      return json_is_string(v);
  }
}

}  // namespace

bool ws_decode_members(const json_t* object, void* record, const WsMember* table, size_t n,
                       WsRule rule) {
  auto* base = static_cast<char*>(record);
  for (size_t i = 0; i < n; ++i) {
    const WsMember& m = table[i];
    if (m.rule != rule) continue;
    const json_t* v = json_object_get(object, m.key);
    char* field = base + m.field;
    if (!typed(m, v)) {
      if (rule == WsRule::kNeeded || rule == WsRule::kTyped) return false;
      continue;
    }
    if (rule == WsRule::kTyped) continue;
    switch (m.type) {
      case WsType::kText:
        // The bullets stand for the stored secret: the field keeps what was loaded.
        if (m.secret && strcmp(json_string_value(v), kWsBullets) == 0) break;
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
        word = json_is_true(v) ? word | m.mask : word & ~m.mask;
        memcpy(field, &word, sizeof word);
        break;
      }
      case WsType::kEnum: {
        const WsEnumName* row = enum_row(m, json_string_value(v));
        if (!row) return false;
        memcpy(field, &row->value, sizeof row->value);
        break;
      }
      case WsType::kId:
        break;  // the caller reads a key: it chooses which record is loaded
    }
  }
  return true;
}
