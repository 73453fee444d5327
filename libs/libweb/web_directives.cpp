/*
 * Turns the table of directives into the settings the server starts from. default_settings walks
 * the rows in order and hands each value text to its apply function, which writes into one
 * Settings object; rows without a function are there to be read only. The small parsers above the
 * table know just the forms its values use, so a new form of value needs a parser that understands
 * it.
 */
#include "web_directives.h"

#include <charconv>

namespace web {

namespace {

// Reads the leading digits and ignores what follows: "256k" gives 256, "1day" gives 1. Text
// without leading digits, or a number too large for unsigned, leaves 0.
unsigned number(std::string_view v) {
  unsigned n = 0;
  std::from_chars(v.data(), v.data() + v.size(), n);
  return n;
}

// "256k", "1024k": bytes.
std::size_t bytes(std::string_view v) {
  // "64k" gives 64 * 1024 = 65536. Only a lower-case k at the end scales; another suffix is
  // ignored, so "4GB" would count as 4.
  return static_cast<std::size_t>(number(v)) * (v.ends_with('k') ? 1024u : 1u);
}

// "client=1day extensions=js,html,...": max-age in seconds and the extension list.
void apply_cache(std::string_view v, Settings& s) {
  constexpr std::string_view kClient = "client=", kDay = "day", kExt = "extensions=";
  // A key that is absent leaves its setting as it was.
  const size_t c = v.find(kClient), e = v.find(kExt);
  if (c != std::string_view::npos) {
    std::string_view n = v.substr(c + kClient.size());
    // Cuts at the next space, or keeps the rest when there is none. "1day" gives 1 * 86400
    // seconds; without "day" the number is taken as seconds.
    n = n.substr(0, n.find(' '));
    s.files.max_age = number(n) * (n.ends_with(kDay) ? 86400u : 1u);
  }
  // The list runs to the end of the value, so extensions= has to be the last key.
  if (e != std::string_view::npos) s.files.cache_extensions = v.substr(e + kExt.size());
}

// In the order the server's configuration has always listed them; rows without `apply`
// are met by the library as a whole, as their effect says.
constexpr Directive kDirectives[] = {
    {"ErrorLog", "\"stderr\" size=1MB level=6 backup=0 anew",
     "the server's lines go to Config::log, at LogLevel levels", nullptr},
    {"TraceLog", "\"stdout\" level=6 size=1MB backup=0 anew",
     "no request trace of its own: refused and closed requests are lines of Config::log", nullptr},
    {"Trace", "request=1 error=2 result=2 context=3 form=4 body=5 debug=5 content=10K",
     "no request trace of its own (see TraceLog)", nullptr},
    {"RequestTimeout", "unlimited",
     "no period for a whole request: Periods bound each of its steps instead", nullptr},
    {"Redirect", "secure", "routes added after these directives send plain HTTP to HTTPS",
     [](std::string_view, Settings& s) { s.secure_routes = true; }},
    {"LimitWebSocketsFrame", "256k",
     "no frame bound of its own: a frame reaches the application in packets, within the "
     "message bound",
     nullptr},
    {"LimitWebSocketsMessage", "1024k", "web-socket messages; a longer one closes with 1009",
     [](std::string_view v, Settings& s) { s.limits.socket_message = bytes(v); }},
    {"LimitWebSocketsPacket", "64k", "most bytes of a message handed over at once",
     [](std::string_view v, Settings& s) { s.limits.socket_chunk = bytes(v); }},
    {"LimitWorkers", "16", "worker threads of the server",
     [](std::string_view v, Settings& s) { s.limits.workers = number(v); }},
    {"LimitClients", "1024", "open connections; one more is closed at accept",
     [](std::string_view v, Settings& s) { s.limits.connections = number(v); }},
    {"LimitMemory", "4GB", "no pool of its own: Limits bound what each connection holds", nullptr},
    {"SessionCookie", "disable", "the server sets no cookie", nullptr},
    {"LimitSessions", "1024", "the server keeps no sessions of its own", nullptr},
    {"Map", "js,css,map,ttf", "these are answered from \"<file>.gz\" when gzip is accepted",
     [](std::string_view v, Settings& s) { s.files.gzip_extensions = v; }},
    {"AddHandler", "fileHandler js html jpeg jpg gif png ico css eot ttf woff woff2 txt gz",
     "the file handlers serve these, as every other file of their folder", nullptr},
    {"Cache",
     "client=1day extensions=js,html,jpeg,jpg,gif,png,ico,css,map,eot,ttf,woff,woff2,txt,jnlp",
     "clients may keep these for the period", apply_cache},
    {"Index", "index.html", "file served for a path ending in \"/\"",
     [](std::string_view v, Settings& s) { s.files.index = v; }},
};

}  // namespace

// The table is static, so the pointer stays good for the whole run; count must not be null.
const Directive* directives(std::size_t* count) {
  *count = std::size(kDirectives);
  return kDirectives;
}

// Built on the first call and shared by later ones. The result is const: a program that wants
// other values changes its own copy.
const Settings& default_settings() {
  static const Settings s = [] {
    Settings d;
    for (const Directive& row : kDirectives)
      if (row.apply) row.apply(row.value, d);
    return d;
  }();
  return s;
}

}  // namespace web
