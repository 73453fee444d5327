// Text helpers of the COA template language, shared by the loader and the converter.
#include <cstring>

#include "qcnf_coa_int.h"

// Cuts template text into pieces and turns them into values: lines are read from a file, split at
// separators outside quotes and parentheses, trimmed, classified as names or identifiers, and
// converted to strings or integers. Trimming and splitting return views into the caller's
// characters, so that buffer must outlive the results, while unquoting builds a new string.
// Character tests are plain ASCII comparisons and do not depend on the locale. The only shared
// state is the atomic counter read by coa_buffers_in_use.
std::atomic<int> g_coa_blocks{0};

int coa_buffers_in_use() { return g_coa_blocks.load(); }

bool coa_is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool coa_is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool coa_is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view coa_trim_end(std::string_view s) {
  while (!s.empty() && coa_is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view coa_trim(std::string_view s) {
  while (!s.empty() && coa_is_space(s.front())) s.remove_prefix(1);
  return coa_trim_end(s);
}

// Returns the first separator outside quotes and parentheses, or npos. In "f(a,b),c" the comma at
// 2 lies at depth 1, so the result is 6. A ')' without an opening partner is ignored, which keeps
// the depth from going negative.
size_t coa_find_separator(std::string_view s, char sep, char quote) {
  int depth = 0;
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == quote && (i == 0 || s[i - 1] != '\\')) {
      quoted = !quoted;
      continue;
    }
    if (quoted) continue;
    if (c == sep && depth == 0) return i;
    if (c == '(') {
      ++depth;
    } else if (c == ')' && depth > 0) {
      --depth;
    }
  }
  return std::string_view::npos;
}

// There is always one part more than separators found, so empty input gives one empty part and
// "a," gives "a" and "".
std::vector<std::string_view> coa_split(std::string_view s, char sep, char quote) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = coa_find_separator(s, sep, quote);
    if (at == std::string_view::npos) break;
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  parts.push_back(s);
  return parts;
}

char coa_escape(char c) {
  switch (c) {
    case 'r':
      return '\r';
    case 'n':
      return '\n';
    case 't':
      return '\t';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case '\\':
    case '\'':
    case '"':
      return c;
    default:
      return 0;
  }
}

// The opening quote is optional, and text after the closing one is dropped. A backslash before an
// unknown character is kept as it stands.
std::string coa_unquote(std::string_view s) {
  if (!s.empty() && s.front() == '"') s.remove_prefix(1);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') break;
    if (c == '\\' && i + 1 < s.size() && coa_escape(s[i + 1]) != 0) {
      out += coa_escape(s[++i]);
      continue;
    }
    out += c;
  }
  return out;
}

size_t coa_identifier_length(std::string_view s) {
  if (s.empty() || !coa_is_alpha(s[0])) return 0;
  size_t n = 1;
  while (n < s.size() && (coa_is_alpha(s[n]) || coa_is_digit(s[n]) || s[n] == '_')) ++n;
  return n;
}

bool coa_is_identifier(std::string_view s) {
  return !s.empty() && coa_identifier_length(s) == s.size();
}

bool coa_is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || c == '@' || (c >= 'A' && c <= 'Z');
}

bool coa_is_name(std::string_view s) {
  if (s.size() < 2 || s[0] != '@' || !coa_is_name_start(s[1])) return false;
  for (size_t i = 2; i < s.size(); ++i)
    if (!coa_is_alpha(s[i]) && !coa_is_digit(s[i]) && s[i] != '_') return false;
  return true;
}

// Reading stops at the first character that does not fit, and no digits give 0. Signs combine, so
// "--5" is 5, and "0xFFFFFFFF" wraps to -1.
int32_t coa_read_int(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && coa_is_space(s[i])) ++i;
  uint32_t v = 0;  // unsigned, so that overflow wraps
  if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    for (i += 2; i < s.size(); ++i) {
      char c = s[i];
      uint32_t d;
      if (coa_is_digit(c)) {
        d = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        break;
      }
      v = v * 16 + d;
    }
    return static_cast<int32_t>(v);
  }
  bool negative = false;
  for (; i < s.size() && (s[i] == '+' || s[i] == '-'); ++i)
    if (s[i] == '-') negative = !negative;
  for (; i < s.size() && coa_is_digit(s[i]); ++i) v = v * 10 + static_cast<uint32_t>(s[i] - '0');
  return static_cast<int32_t>(negative ? 0u - v : v);
}

// The newline stays in the line. A line longer than max is handed out in pieces by successive
// calls. False means nothing was read; a line starting with a zero byte returns true but empty.
bool coa_read_line(FILE* f, size_t max, std::string& line) {
  line.clear();
  int c = 0;
  while (line.size() < max && (c = getc(f)) != EOF) {
    line += static_cast<char>(c);
    if (c == '\n') break;
  }
  if (line.empty()) return false;
  size_t nul = line.find('\0');
  if (nul != std::string::npos) line.resize(nul);
  return true;
}
