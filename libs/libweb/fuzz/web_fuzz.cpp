// Fuzz target of what the server does with a request before a handler sees it (libFuzzer).
// An input is a target, optionally followed by a line feed and a Host field and by a
// second line feed and an Accept-Encoding field. Whatever the bytes, a decoded path must
// be one the file handlers can take as it is (no dot segment, no NUL, starting with "/"),
// the route found must be the longest prefix of the table that starts it, and a host
// must be the start of its field and hold nothing that changes a URL's meaning.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "web_routes.h"
#include "web_target.h"

namespace {

const web::RouteTable& table() {
  static const web::RouteTable t = [] {
    std::vector<web::Route> routes;
    for (const char* p : {"/", "/index.html", "/gdpr.txt", "/jws/", "/websock/", "/resources/",
                          "/generic/", "/upload", "/cfg/Cloud-ID-00123456789A/",
                          "/cvn_files/Cloud-ID-00123456789A/", "/cfg/Cloud-ID-1/", "/a%2e/"})
      routes.push_back({p, web::kGet, false, 0, nullptr});
    return web::RouteTable(std::move(routes));
  }();
  return t;
}

void check(bool ok) {
  if (!ok) abort();
}

void check_path(std::string_view target) {
  std::string path;
  std::string_view query;
  if (web::decode_target(target, &path, &query) != web::TargetCheck::kOk) return;
  check(!path.empty() && path[0] == '/' && path.size() <= target.size());
  check(path.find('\0') == std::string::npos);
  check(query.empty() || target.find('?') != std::string_view::npos);
  for (size_t start = 1; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view seg(path.data() + start, end - start);
    check(seg != "." && seg != "..");
    start = end + 1;
  }
  const web::Route* r = table().match(path);
  size_t best = 0;
  bool any = false;
  for (const web::Route& route : table().routes()) {
    if (std::string_view(path).starts_with(route.prefix)) {
      any = true;
      best = std::max(best, route.prefix.size());
    }
  }
  check((r != nullptr) == any);
  if (r) check(std::string_view(path).starts_with(r->prefix) && r->prefix.size() == best);
}

void check_host(std::string_view field) {
  std::string_view host;
  if (!web::host_without_port(field, &host)) return;
  check(!host.empty() && field.starts_with(host));
  check(host.find_first_of("/@?# \\") == std::string_view::npos);
}

// Seeds: targets, Host fields and Accept-Encoding fields of the kinds the server meets.
void write_seeds(const char* dir) {
  const char* seeds[] = {
      "/index.html",
      "/a%20b.html?x=1",
      "/%2e%2e/etc/passwd",
      "/a%2fb",
      "/a%5c..",
      "/a%00",
      "/cfg/Cloud-ID-00123456789A/kestrel.cfg",
      "/upload/0000002A/cvn_conf.res",
      "/x.js\nexample.org:8080\ngzip;q=0, *",
      "/\n[::1]:443\nx-gzip",
      "/\n[::1\ngzip",
  };
  int i = 0;
  for (const char* seed : seeds) {
    const std::string path = std::string(dir) + "/seed" + std::to_string(i++);
    if (FILE* f = fopen(path.c_str(), "wb")) {
      fputs(seed, f);
      fclose(f);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = getenv("FUZZ_SEED_DIR")) write_seeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  check_path(in.substr(0, nl));
  if (nl == std::string_view::npos) return 0;
  const std::string_view rest = in.substr(nl + 1);
  const size_t nl2 = rest.find('\n');
  check_host(rest.substr(0, nl2));
  if (nl2 != std::string_view::npos) (void)web::accepts_gzip(rest.substr(nl2 + 1));
  return 0;
}
