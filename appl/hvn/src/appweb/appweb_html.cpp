// The editor's HTML of the stored site files.
#include "appweb_html.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "appweb_generic.h"

namespace {

bool lower(char c) { return c >= 'a' && c <= 'z'; }

void put_utf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The code point of "#123" or "#x1F" (ref: the text between "&" and ";"); false for others.
bool numeric(std::string_view ref, uint32_t* cp) {
  if (ref.size() < 2 || ref[0] != '#') return false;
  const bool hex = ref[1] == 'x' || ref[1] == 'X';
  const std::string_view digits = ref.substr(hex ? 2 : 1);
  if (digits.empty()) return false;
  uint32_t v = 0;
  for (char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return false;
    v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    if (v > 0x10FFFF) return false;
  }
  *cp = v;
  return true;
}

const HtmlEntity* named(std::string_view name) {
  const HtmlEntity* end = kHtmlEntities + kHtmlEntityCount;
  const HtmlEntity* it = std::lower_bound(
      kHtmlEntities, end, name, [](const HtmlEntity& e, std::string_view n) { return e.name < n; });
  return it != end && it->name == name ? it : nullptr;
}

// Removes every tag ("<" and a lower-case letter, or "</" and one, up to the next ">") until
// none is left, in one pass: text that a removal joins is checked as it is appended.
std::string without_tags(std::string_view in) {
  std::string o;
  size_t open = std::string::npos;  // the first tag start after the last ">" kept
  for (char c : in) {
    if (c == '>' && open != std::string::npos) {
      o.resize(open);
      open = std::string::npos;
      continue;
    }
    o += c;
    if (open != std::string::npos || !lower(c)) continue;
    const size_t n = o.size();
    if (n >= 2 && o[n - 2] == '<')
      open = n - 2;
    else if (n >= 3 && o[n - 2] == '/' && o[n - 3] == '<')
      open = n - 3;
  }
  return o;
}

// Removes every "<p>", also those a removal makes.
std::string without_paragraph_starts(std::string_view in) {
  std::string o;
  for (char c : in) {
    o += c;
    if (o.size() >= 3 && o.compare(o.size() - 3, 3, "<p>") == 0) o.resize(o.size() - 3);
  }
  return o;
}

}  // namespace

size_t decode_html_entities(std::string* text) {
  const std::string& in = *text;
  std::string out;
  out.reserve(in.size());
  size_t pos = 0;
  while (pos < in.size()) {
    const size_t amp = in.find('&', pos);
    if (amp == std::string::npos) {
      out.append(in, pos, std::string::npos);
      break;
    }
    out.append(in, pos, amp - pos);
    const size_t semi = in.find(';', amp + 1);
    if (semi == std::string::npos) {
      out.append(in, amp, std::string::npos);
      break;
    }
    const std::string_view ref(in.data() + amp + 1, semi - amp - 1);
    uint32_t cp = 0;
    const HtmlEntity* e = nullptr;
    if (numeric(ref, &cp) && cp != 0 && (cp < 0xD800 || cp > 0xDFFF)) {
      put_utf8(cp, &out);
      pos = semi + 1;
    } else if (!ref.empty() && ref[0] != '#' && (e = named(ref)) != nullptr) {
      out += e->text;
      pos = semi + 1;
    } else {
      out += '&';
      pos = amp + 1;
    }
  }
  text->swap(out);
  return text->size();
}

namespace {

// Line ends of a file the editor may write back: a CR LF is a paragraph break, but one that
// follows another at the very end stays a reference (the way back cuts empty paragraphs
// there), and so does a lone LF (the way back makes CR LF of a paragraph break). A lone CR
// stays as it is. So the way back gives exactly the stored bytes.
std::string editable_line_ends(const std::string& t) {
  size_t run = t.size();  // where the text's final run of CR LF pairs begins
  while (run >= 2 && t.compare(run - 2, 2, "\r\n") == 0) run -= 2;
  std::string out;
  out.reserve(t.size() + t.size() / 8);
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') {
      out += i > run ? "&#13;&#10;" : "</p><p>";
      ++i;
    } else if (t[i] == '\n') {
      out += "&#10;";
    } else {
      out += t[i];
    }
  }
  return out;
}

}  // namespace

std::string appweb_text_to_html(std::string t, bool mark_placeholders) {
  // "&" first: every "&" of the result is then one this conversion wrote.
  string_replace_all(&t, "&", "&amp;");
  string_replace_all(&t, "  ", "&nbsp; ");
  string_replace_all(&t, "  ", " &nbsp;");
  string_replace_all(&t, "<", "&lt;");
  string_replace_all(&t, ">", "&gt;");
  if (!mark_placeholders) return editable_line_ends(t);
  string_replace_all(&t, "\r\n", "</p><p>");
  string_replace_all(&t, "\n", "</p><p>");
  static constexpr std::string_view kOpen = "<span style='color:red;'>", kClose = "</span>";
  size_t pos = 0;
  while ((pos = t.find('%', pos)) != std::string::npos) {
    if (pos + 1 < t.size() && t[pos + 1] == '%') {
      pos += 2;
      continue;
    }
    if (t.size() - pos < 4) {
      ++pos;
      continue;
    }
    const size_t close = t.find('%', pos + 1);
    if (close == std::string::npos) break;
    const size_t line_end = t.find("</p>", pos + 1);
    if (line_end < close) {
      pos = close;  // the closing sign may open the next pair
      continue;
    }
    t.insert(close + 1, kClose);
    t.insert(pos, kOpen);
    pos = close + 1 + kOpen.size() + kClose.size();
  }
  return t;
}

std::string appweb_html_to_text(const std::string& html) {
  std::string t = without_paragraph_starts(html);
  string_replace_all(&t, "</p>", "\r\n");
  string_replace_all(&t, "<br />", "\r\n");
  string_replace_all(&t, "<br/>", "\r\n");
  t = without_tags(t);
  string_replace_all(&t, "&lt;", "<");
  string_replace_all(&t, "&gt;", ">");
  string_replace_all(&t, "&nbsp;", " ");
  while (t.size() > 3 && t.ends_with("\r\n\r\n")) t.resize(t.size() - 2);
  decode_html_entities(&t);
  return t;
}
