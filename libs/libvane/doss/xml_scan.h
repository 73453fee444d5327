// A lenient scanner of the attributes in an XML text, for hiding secret values in log
// lines: it finds every attribute of every start tag, also in a text that is cut short or
// not well-formed, so that a value is found wherever a parser could have read one.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// Called for each attribute value: the element and attribute names, and the value's bytes
// [begin, end) between its quotes (an unterminated value runs to the end of the text).
using XmlAttributeFn = void (*)(void* user, std::string_view element, std::string_view attribute,
                                size_t begin, size_t end);
void xml_scan_attributes(const char* text, size_t len, XmlAttributeFn fn, void* user);

// A copy of text in which the value of every attribute whose name secret() accepts, in any
// element, is replaced by mask (the value's length is not shown).
std::string xml_mask_attributes(std::string_view text, bool (*secret)(std::string_view attribute),
                                std::string_view mask);
