/*
 * Parses and checks pieces of HTTP requests as plain text, and formats a few strings for answers.
 * The functions share no mutable state, so they need no order of calls. Field parsing rests on two
 * helpers, one that cuts a list at its commas and one that trims blanks, and both work on views
 * without copying. Views handed back point into the caller's text, which must outlive them.
 */
#include "web_target.h"

#include <cctype>

namespace web {

namespace {

// Indexed by the value of TargetCheck, so the order here must follow the enum. A value past the
// end of the table is shown as "?".
constexpr const char* kTargetCheckNames[] = {
    "ok",
    "target not starting with /",
    "bad escape",
    "NUL",
    "encoded \"/\"",
    "encoded \"\\\"",
    "dot segment",
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls f(item) for each comma-separated item, trimmed, empty ones skipped.
template <class F>
void for_each_item(std::string_view list, F f) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    if (!item.empty()) f(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// q of an Accept-Encoding entry's parameters is 0 ("q=0", "q=0.000").
bool zero_q(std::string_view params) {
  while (!params.empty()) {
    const size_t semi = params.find(';');
    std::string_view p = trim(params.substr(0, semi));
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      std::string_view v = trim(p.substr(2));
      if (v.empty() || v[0] != '0') return false;
      for (char c : v.substr(1))
        if (c != '.' && c != '0') return false;
      return true;
    }
    if (semi == std::string_view::npos) break;
    params.remove_prefix(semi + 1);
  }
  return false;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

const char* target_check_name(TargetCheck c) {
  const auto i = static_cast<size_t>(c);
  return i < std::size(kTargetCheckNames) ? kTargetCheckNames[i] : "?";
}

TargetCheck decode_target(std::string_view target, std::string* path, std::string_view* query) {
  if (target.empty() || target[0] != '/') return TargetCheck::kNotOrigin;
  const size_t q = target.find('?');
  const std::string_view raw = target.substr(0, q);
  // Decoding goes into a local string, so a refusal halfway leaves the caller's *path and *query
  // untouched.
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      const int hi = i + 1 < raw.size() ? hex_value(raw[i + 1]) : -1;
      const int lo = i + 2 < raw.size() ? hex_value(raw[i + 2]) : -1;
      if (hi < 0 || lo < 0) return TargetCheck::kBadEscape;
      c = static_cast<char>(hi * 16 + lo);
      // Only an escaped slash gets here, as "%2f" is 2 * 16 + 15 = 47. Once decoded it would look
      // like a real separator and change the segments.
      if (c == '/') return TargetCheck::kEncodedSlash;
      if (c == '\\') return TargetCheck::kEncodedBackslash;
      // Skips the two digits just used. The decoded character is not looked at again, so "%252e"
      // becomes the text "%2e" and not a dot.
      i += 2;
    }
    if (c == '\0') return TargetCheck::kNul;
    out += c;
  }
  // Segments are what lies between slashes once decoded, so "%2e%2e" is caught as "..".
  for (size_t start = 1; start <= out.size();) {
    size_t end = out.find('/', start);
    if (end == std::string::npos) end = out.size();
    const std::string_view seg(out.data() + start, end - start);
    if (seg == "." || seg == "..") return TargetCheck::kDotSegment;
    start = end + 1;
  }
  *path = std::move(out);
  *query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  return TargetCheck::kOk;
}

bool host_without_port(std::string_view field, std::string_view* host) {
  size_t end;
  if (!field.empty() && field[0] == '[') {
    end = field.find(']');
    // Requires 2 to 45 characters between the brackets; "[::]" has its "]" at 3, the least
    // allowed.
    if (end == std::string_view::npos || end < 3 || end > 46) return false;
    for (char c : field.substr(1, end - 1))
      if (!isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    // Moves past the "]", so the host keeps its brackets: "[::1]:8080" gives "[::1]" and leaves
    // ":8080".
    ++end;
  } else {
    end = field.find(':');
    if (end == std::string_view::npos) end = field.size();
    if (end == 0 || end > 253) return false;
    for (char c : field.substr(0, end))
      if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') return false;
  }
  std::string_view rest = field.substr(end);
  if (!rest.empty()) {
    // Six characters are the colon and five digits.
    if (rest[0] != ':' || rest.size() > 6) return false;
    for (char c : rest.substr(1))
      if (!isdigit(static_cast<unsigned char>(c))) return false;
  }
  *host = field.substr(0, end);
  return true;
}

bool accepts_gzip(std::string_view field) {
  int gzip = -1, any = -1;  // -1 not named, 0 refused, 1 accepted
  for_each_item(field, [&](std::string_view item) {
    const size_t semi = item.find(';');
    const std::string_view coding = trim(item.substr(0, semi));
    const int ok = semi != std::string_view::npos && zero_q(item.substr(semi + 1)) ? 0 : 1;
    if (iequals(coding, "gzip") || iequals(coding, "x-gzip"))
      gzip = ok;
    else if (coding == "*")
      any = ok;
  });
  // An entry naming gzip outranks "*" wherever it stands: "gzip;q=0, *" refuses and "*;q=0, gzip"
  // accepts. An empty field names neither and refuses.
  return gzip >= 0 ? gzip == 1 : any == 1;
}

std::string_view path_extension(std::string_view path) {
  const size_t slash = path.rfind('/');
  // Cutting at the last slash first keeps a dot in a folder name out: "/v1.2/readme" has no
  // extension, while "/a.tar.gz" gives "gz".
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

bool list_has(std::string_view list, std::string_view item) {
  bool found = false;
  // Empty entries are skipped, so an empty item, such as the extension of a path without one,
  // matches no list.
  for_each_item(list, [&](std::string_view i) { found = found || iequals(i, item); });
  return found;
}

std::string http_date(std::time_t t) {
  struct tm tm;
  // Fills the caller's own struct, so concurrent calls don't share a buffer, and in UTC, which
  // makes the literal "GMT" true.
  gmtime_r(&t, &tm);
  char buf[40];
  const size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the "&" of an entity just written is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace web
