// QACL conversion between signal structures and XML, under one set of rules for every
// message type and record: the writer and reader walk the structure's field rows
// (qacl_desc.h). Converters keep no state between calls and log under the key "QACL";
// a reader never stops at a bad value: it logs one line, leaves that field's presence
// clear and goes on. All converters run in the QACL task; the helpers may run anywhere.
#pragma once
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "qacl_catalogue.h"
#include "qacl_desc.h"

namespace Qacl {

// The log key "QACL" (registered on first use, default level 3).
int log_key();

// Writes a message as the site receives it, appended to out: the element named after it
// with its attributes and children, byte for byte as print_xml prints the same tree, but
// written straight into the text. *seq_at (when given) receives the offset at which the
// element's attributes end, where stamp_seq puts "seq". False when an array or child
// could not be written, or a text is not UTF-8 of characters XML 1.0 allows (logged with
// the message, the field and the byte, never the text); everything else is still written.
[[nodiscard]] bool write_message(std::string& out, const StructDesc& d, const void* s,
                                 size_t* seq_at = nullptr);
// Inserts "seq" with its value at seq_at, as the message element's last attribute.
void stamp_seq(std::string& out, size_t seq_at, int32_t seq);
// The same as a tree. For a message: appends one element named after it to parent and
// fills it; for a record or head: fills parent, the element its caller appended.
[[nodiscard]] bool write_struct(pugi::xml_node& parent, const StructDesc& d, const void* s);
// Reads a structure from its element: for a message its head first (event heads read
// nothing), then every field. False when any value was bad; all others are still read. A
// text is taken as the XML library parsed it; one that is not UTF-8 of characters XML
// allows is logged once per field and message kind.
[[nodiscard]] bool read_struct(void* s, const StructDesc& d, const pugi::xml_node& elem);
// The same, always field by field in reading order: read_struct takes an element in
// document order where no line is due, and comes here otherwise (tests compare the two).
[[nodiscard]] bool read_struct_ordered(void* s, const StructDesc& d, const pugi::xml_node& elem);
// Whether read_struct can take elements in document order with this build of the XML
// library (it checks the library's node layout once); when not, every read is ordered.
bool reads_in_document_order();

template <class T>
concept Describable = requires {
  Described<T>::desc;
};

// The converter pair of every described structure (messages, records and heads).
template <Describable T>
[[nodiscard]] bool convert_to_xml(pugi::xml_node& parent, const T& s) {
  return write_struct(parent, Described<T>::desc, &s);
}
// A message's writer into the text the site receives (see write_message).
template <Describable T>
[[nodiscard]] bool convert_to_text(std::string& out, const T& s, size_t* seq_at = nullptr) {
  return write_message(out, Described<T>::desc, &s, seq_at);
}
template <Describable T>
[[nodiscard]] bool convert_from_xml(T& s, const pugi::xml_node& elem) {
  return read_struct(&s, Described<T>::desc, elem);
}

// Prints a message element as the site expects it: no declaration, children indented by
// one tab a level, a line feed after every element line.
void print_xml(const pugi::xml_node& node, std::string& out);

// ---- value helpers ----

// Decimal text, optional leading white space and sign, nothing after the digits. int and
// long take the 32-bit signed range; unsigned the 32-bit unsigned range, a minus sign
// giving the value modulo 2^32. short and unsigned short store the nearest limit
// (-32768, 32767, 65535) when the number lies beyond, and fail.
[[nodiscard]] bool parse_number(const char* text, short& v);
[[nodiscard]] bool parse_number(const char* text, int& v);
[[nodiscard]] bool parse_number(const char* text, long& v);
[[nodiscard]] bool parse_number(const char* text, unsigned short& v);
[[nodiscard]] bool parse_number(const char* text, unsigned int& v);

// Appends "key" with the text to a certificate or private key element.
void write_key_attribute(pugi::xml_node& elem, const char* text);
// n bytes as 2n upper-case hex digits and a NUL into out (2n + 1 bytes); returns n, or 0
// (writing nothing) for a null pointer or n = 0.
unsigned bytes_to_hex(char* out, const uint8_t* in, unsigned n);
// Hex digits (either case) to bytes. len: capacity in, bytes stored out. Stops early,
// successfully, when the capacity is reached; an odd count or a non-hex digit fails.
[[nodiscard]] bool hex_to_bytes(uint8_t* out, const char* text, unsigned& len);
// Every character an ASCII letter or digit; the empty text too; NULL is false.
[[nodiscard]] bool is_alnum_string(const char* text);
// Names, in table order, of the rows whose value shares a bit with the mask (value 0
// never matches).
std::vector<const char*> bits_to_names(unsigned mask, const QaclEnumEntry_t* table);

}  // namespace Qacl
