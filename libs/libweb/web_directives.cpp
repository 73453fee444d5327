#include "web_directives.h"

#include <charconv>

namespace web {

namespace {

unsigned number(std::string_view v) {
  unsigned n = 0;
  std::from_chars(v.data(), v.data() + v.size(), n);
  return n;
}

// "client=1day extensions=js,html,...": max-age in seconds and the extension list.
void apply_cache(std::string_view v, Settings& s) {
  constexpr std::string_view kClient = "client=", kDay = "day", kExt = "extensions=";
  const size_t c = v.find(kClient), e = v.find(kExt);
  if (c != std::string_view::npos) {
    std::string_view n = v.substr(c + kClient.size());
    n = n.substr(0, n.find(' '));
    s.files.max_age = number(n) * (n.ends_with(kDay) ? 86400u : 1u);
  }
  if (e != std::string_view::npos) s.files.cache_extensions = v.substr(e + kExt.size());
}

constexpr Directive kDirectives[] = {
    {"LimitWorkers", "16", "worker threads of the server",
     [](std::string_view v, Settings& s) { s.limits.workers = number(v); }},
    {"LimitClients", "1024", "open connections; one more is closed at accept",
     [](std::string_view v, Settings& s) { s.limits.connections = number(v); }},
    {"Redirect", "secure", "routes added after these directives send plain HTTP to HTTPS",
     [](std::string_view, Settings& s) { s.secure_routes = true; }},
    {"Index", "index.html", "file served for a path ending in \"/\"",
     [](std::string_view v, Settings& s) { s.files.index = v; }},
    {"Map", "js,css,map,ttf", "these are answered from \"<file>.gz\" when gzip is accepted",
     [](std::string_view v, Settings& s) { s.files.gzip_extensions = v; }},
    {"Cache",
     "client=1day extensions=js,html,jpeg,jpg,gif,png,ico,css,map,eot,ttf,woff,woff2,txt,jnlp",
     "clients may keep these for the period", apply_cache},
};

}  // namespace

const Directive* directives(std::size_t* count) {
  *count = std::size(kDirectives);
  return kDirectives;
}

const Settings& default_settings() {
  static const Settings s = [] {
    Settings d;
    for (const Directive& row : kDirectives) row.apply(row.value, d);
    return d;
  }();
  return s;
}

}  // namespace web
