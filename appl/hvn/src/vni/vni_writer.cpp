/*
 * Turns a pugixml document into one string and repairs that string before it is handed out.
 * Serialize collects the output through xml_string_writer, then passes it to RepairText, which
 * scans first and leaves a clean text untouched. If the scan finds something, the text is walked
 * once into a second string that replaces the first, and the changes are counted.
 */
#include "vni_writer.h"

#include <cstdio>
#include <cstring>

#include "utf8.h"

namespace Vni {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

bool allowed_control(unsigned c) { return c == 0x9 || c == 0xA || c == 0xD; }

// The serialiser's reference of a control character: "&#" and two decimal digits.
int control_reference(const std::string& t, size_t i) {
  // The bound covers the farthest index read, i + 4, so a reference cut off by the end of the text
  // gives -1.
  if (i + 4 >= t.size() || t[i + 1] != '#' || t[i + 4] != ';') return -1;
  const char a = t[i + 2], b = t[i + 3];
  if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
  const int v = (a - '0') * 10 + (b - '0');
  // "&#27;" returns 27, while "&#10;" (an allowed line feed) and "&#38;" (not a control character)
  // return -1.
  return v < 0x20 && !allowed_control(static_cast<unsigned>(v)) ? v : -1;
}

void append_control(std::string& out, unsigned c) {
  char buf[8];
  snprintf(buf, sizeof buf, "0x%02x;", c);
  out += buf;
}

// References need their own scan: they are plain ASCII, so the check of the raw bytes does not see
// them.
bool needs_repair(const std::string& t) {
  size_t at = 0;
  if (guihlp_utf8_xml_check(t.data(), t.size(), &at) != Utf8XmlFault::None) return true;
  for (const char* p = t.data();
       (p = static_cast<const char*>(memchr(p, '&', t.data() + t.size() - p))); ++p)
    if (control_reference(t, static_cast<size_t>(p - t.data())) >= 0) return true;
  return false;
}

}  // namespace

void xml_string_writer::write(const void* data, size_t size) {
  text.append(static_cast<const char*>(data), size);
}

Repairs RepairText(std::string& t) {
  Repairs r;
  if (!needs_repair(t)) return r;
  std::string out;
  out.reserve(t.size() + 16);
  size_t i = 0;
  while (i < t.size()) {
    if (t[i] == '&') {
      const int c = control_reference(t, i);
      if (c >= 0) {
        append_control(out, static_cast<unsigned>(c));
        ++r.controls;
        // Skips the whole reference: "&#27;" is five characters, as is the "0x1b;" written for it.
        i += 5;
        continue;
      }
    }
    // The string's own terminator ends a character cut at the end of the text.
    const char* p = t.c_str() + i;
    uint32_t cp = 0;
    const int n = guihlp_utf8_decode(&p, &cp);
    if (n <= 0) {
      out += kReplacement;
      ++r.invalid;
      // Moves on by a single byte, so that a valid character right after a bad byte is still
      // decoded.
      ++i;
    } else if (cp < 0x20 && !allowed_control(cp)) {
      append_control(out, cp);
      ++r.controls;
      i += static_cast<size_t>(n);
    } else if (cp == 0xFFFE || cp == 0xFFFF) {
      out += kReplacement;
      ++r.invalid;
      i += static_cast<size_t>(n);
    } else {
      out.append(t, i, static_cast<size_t>(n));
      i += static_cast<size_t>(n);
    }
  }
  t.swap(out);
  return r;
}

std::string Serialize(const pugi::xml_document& doc, Repairs* repairs) {
  xml_string_writer w;
  doc.save(w, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  const Repairs r = RepairText(w.text);
  if (repairs) *repairs = r;
  return std::move(w.text);
}

}  // namespace Vni
