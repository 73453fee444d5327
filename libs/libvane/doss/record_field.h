// Whole numbers in the fixed-width fields of the store's records (1, 2 or 4 bytes in host
// order, at any alignment).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

// 1- and 2-byte fields read unsigned; a 4-byte field signed or not, as its field is.
inline int64_t vane_field_int(const void* at, size_t size, bool signed32) {
  const auto* p = static_cast<const uint8_t*>(at);
  switch (size) {
    case 1:
      return *p;
    case 2: {
      uint16_t v;
      memcpy(&v, p, 2);
      return v;
    }
    default: {
      uint32_t v;
      memcpy(&v, p, 4);
      return signed32 ? static_cast<int64_t>(static_cast<int32_t>(v)) : static_cast<int64_t>(v);
    }
  }
}

// Stores v cut to the field's width.
inline void vane_field_put(void* at, size_t size, int64_t v) {
  auto* p = static_cast<uint8_t*>(at);
  if (size == 1) {
    *p = static_cast<uint8_t>(v);
  } else if (size == 2) {
    const auto w = static_cast<uint16_t>(v);
    memcpy(p, &w, 2);
  } else {
    const auto w = static_cast<uint32_t>(v);
    memcpy(p, &w, 4);
  }
}
