/*
 * Finds quoted attribute values in XML-like text in one forward pass and can replace chosen ones.
 * The scanner reports byte offsets through a callback, and the masking function uses them to
 * stitch unchanged stretches and masks together. Neither builds a tree or rejects malformed input.
 */
#include "xml_scan.h"

namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == ':';
}
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

void xml_scan_attributes(const char* t, size_t len, XmlAttributeFn fn, void* user) {
  size_t i = 0;
  while (i < len) {
    if (t[i++] != '<') continue;
    const size_t e0 = i;
    while (i < len && name_char(t[i])) ++i;
    const std::string_view element(t + e0, i - e0);
    if (element.empty()) continue;  // an end tag, a declaration or a stray '<'
    // The attributes up to the end of the tag; a value is taken whole, '>' included.
    while (i < len && t[i] != '>' && t[i] != '<') {
      if (!name_char(t[i])) {
        ++i;
        continue;
      }
      const size_t a0 = i;
      while (i < len && name_char(t[i])) ++i;
      const std::string_view attribute(t + a0, i - a0);
      size_t j = i;
      while (j < len && blank(t[j])) ++j;
      if (j >= len || t[j] != '=') continue;
      for (++j; j < len && blank(t[j]); ++j) {
      }
      if (j >= len || (t[j] != '"' && t[j] != '\'')) {
        // Resumes at the unexpected character itself, so a '<' or '>' there still ends the tag.
        i = j;
        continue;
      }
      const char quote = t[j++];
      const size_t v0 = j;
      while (j < len && t[j] != quote) ++j;
      fn(user, element, attribute, v0, j);
      i = j < len ? j + 1 : j;
    }
  }
}

std::string xml_mask_attributes(std::string_view text, bool (*secret)(std::string_view attribute),
                                std::string_view mask) {
  struct Ctx {
    std::string_view text;
    bool (*secret)(std::string_view);
    std::string_view mask;
    std::string out;
    size_t copied = 0;
  } c{text, secret, mask, {}, 0};
  xml_scan_attributes(
      text.data(), text.size(),
      [](void* u, std::string_view, std::string_view attribute, size_t begin, size_t end) {
        auto* c = static_cast<Ctx*>(u);
        if (!c->secret(attribute)) return;
        // Works because values arrive in ascending order. In <a p="xy"> the value is [6, 8): bytes
        // 0 to 5 are copied, then the mask, and copying resumes at 8.
        c->out.append(c->text.substr(c->copied, begin - c->copied)).append(c->mask);
        c->copied = end;
      },
      &c);
  // A value ends behind at least a '<' and a quote, so 0 means that none was masked.
  if (c.copied == 0) return std::string(text);
  c.out.append(text.substr(c.copied));
  return c.out;
}
