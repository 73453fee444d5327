// What the server checks of a request before any route sees it: the target (decoded
// once, refused when it could reach outside the folder it names), the Host field and
// the Accept-Encoding field. Plain functions of text, so that the fuzz target drives
// them alone.
#pragma once
#include <ctime>
#include <string>
#include <string_view>

namespace web {

enum class TargetCheck {
  kOk = 0,
  kNotOrigin,         // does not start with "/" (absolute form, "*")
  kBadEscape,         // "%" not followed by two hex digits
  kNul,               // "%00"
  kEncodedSlash,      // "%2f"
  kEncodedBackslash,  // "%5c"
  kDotSegment,        // a segment "." or "..", literal or encoded
};
const char* target_check_name(TargetCheck c);

// Splits the target at the first "?" and decodes the path once into *path (query left
// raw). *path is set only when the result is kOk.
[[nodiscard]] TargetCheck decode_target(std::string_view target, std::string* path,
                                        std::string_view* query);

// The host of a Host field without its port: a name of letters, digits, "-", "." and
// "_", or "[" IPv6 "]", optionally followed by ":" and a port of 1 to 5 digits.
// False for anything else (the request then gets 400).
[[nodiscard]] bool host_without_port(std::string_view field, std::string_view* host);

// Whether an Accept-Encoding field accepts gzip (a "gzip", "x-gzip" or "*" entry
// whose q is not 0).
bool accepts_gzip(std::string_view field);

// The extension of the last segment of a path, without the dot ("" when none).
std::string_view path_extension(std::string_view path);

// ASCII case-insensitive equality (field names, codings, extensions).
bool iequals(std::string_view a, std::string_view b);

// Whether a comma-separated list ("js,css,map,ttf") names an extension (case-insensitive).
bool list_has(std::string_view list, std::string_view item);

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date(std::time_t t);

// The text escaped for HTML (&, <, >, ", ').
std::string html_escape(std::string_view text);

}  // namespace web
