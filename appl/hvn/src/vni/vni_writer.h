// The one writer of everything a client receives: a document is serialised without a
// declaration, without indentation, in UTF-8, and then made text that XML 1.0 and UTF-8
// allow, whatever a handler or a client put into it.
#pragma once
#include <cstddef>
#include <pugixml.hpp>
#include <string>

namespace Vni {

// Collects a serialised document in a text.
class xml_string_writer : public pugi::xml_writer {
 public:
  void write(const void* data, size_t size) override;
  std::string text;
};

// What RepairText changed.
struct Repairs {
  size_t controls = 0;  // control characters written as "0x%02x;"
  size_t invalid = 0;   // bytes that are no UTF-8, and U+FFFE and U+FFFF, written as U+FFFD
  bool any() const { return controls || invalid; }
};

// Every control character but tab, line feed and carriage return (raw, or the reference
// "&#NN;" the serialiser writes for it) becomes "0x%02x;"; every byte that does not begin a
// valid UTF-8 character, and each U+FFFE and U+FFFF, becomes U+FFFD.
Repairs RepairText(std::string& text);

// The text of a document as a client receives it (before its line feed and NUL).
std::string Serialize(const pugi::xml_document& doc, Repairs* repairs);

}  // namespace Vni
