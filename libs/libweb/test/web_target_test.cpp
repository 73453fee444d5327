// Target decoding, Host fields, Accept-Encoding and the route table, as plain functions.
#include "web_target.h"

#include <gtest/gtest.h>

#include "web_routes.h"

namespace web {
namespace {

// For a refused target path and query are null, and the test must not read them.
struct TargetCase {
  const char* target;
  TargetCheck check;
  const char* path;  // decoded, when ok
  const char* query;
};

TEST(WebTarget, DecodesOnceAndRefusesWaysOut) {
  // The query is split off but left encoded, so %2F survives there while it is refused in the
  // path. Dots count only when they make up a whole segment: /a..b/.c passes, /a/.. does not.
  // Since /.%2E/x is refused too, escaped dots count like plain ones.
  const TargetCase cases[] = {
      {"/a.html", TargetCheck::kOk, "/a.html", ""},
      {"/a%20b.html?x=1&y=%2F", TargetCheck::kOk, "/a b.html", "x=1&y=%2F"},
      {"/%252e%252e/x", TargetCheck::kOk, "/%2e%2e/x", ""},  // decoded once only
      {"/dir/", TargetCheck::kOk, "/dir/", ""},
      {"/a..b/.c", TargetCheck::kOk, "/a..b/.c", ""},
      {"/?", TargetCheck::kOk, "/", ""},
      {"", TargetCheck::kNotOrigin, nullptr, nullptr},
      {"*", TargetCheck::kNotOrigin, nullptr, nullptr},
      {"http://host/a", TargetCheck::kNotOrigin, nullptr, nullptr},
      {"/../etc/passwd", TargetCheck::kDotSegment, nullptr, nullptr},
      {"/a/..", TargetCheck::kDotSegment, nullptr, nullptr},
      {"/a/./b", TargetCheck::kDotSegment, nullptr, nullptr},
      {"/%2e%2e/etc/passwd", TargetCheck::kDotSegment, nullptr, nullptr},
      {"/.%2E/x", TargetCheck::kDotSegment, nullptr, nullptr},
      {"/a%2fb", TargetCheck::kEncodedSlash, nullptr, nullptr},
      {"/a%2F..%2Fb", TargetCheck::kEncodedSlash, nullptr, nullptr},
      {"/a%5cb", TargetCheck::kEncodedBackslash, nullptr, nullptr},
      {"/a%00.html", TargetCheck::kNul, nullptr, nullptr},
      {"/a%", TargetCheck::kBadEscape, nullptr, nullptr},
      {"/a%4", TargetCheck::kBadEscape, nullptr, nullptr},
      {"/a%zz", TargetCheck::kBadEscape, nullptr, nullptr},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.target);
    // The marker text shows that a refused target leaves the path as it was. The query is compared
    // only for accepted targets.
    std::string path = "unchanged";
    std::string_view query = "unchanged";
    EXPECT_EQ(decode_target(c.target, &path, &query), c.check);
    if (c.check == TargetCheck::kOk) {
      EXPECT_EQ(path, c.path);
      EXPECT_EQ(query, c.query);
    } else {
      EXPECT_EQ(path, "unchanged");
    }
  }
  std::string path;
  std::string_view query;
  // The length is given because a plain C string would end at the NUL and arrive as /a. A raw NUL
  // is refused just like %00.
  EXPECT_EQ(decode_target(std::string_view("/a\0b", 4), &path, &query), TargetCheck::kNul);
}

TEST(WebTarget, HostWithoutPort) {
  // An IPv6 address keeps its brackets in the result. The port may be empty, as in host:, but
  // letters, six digits or a second port refuse the whole field.
  const struct {
    const char* field;
    const char* host;  // nullptr: refused
  } cases[] = {
      {"example.org", "example.org"},
      {"example.org:8080", "example.org"},
      {"127.0.0.1:80", "127.0.0.1"},
      {"[::1]:8443", "[::1]"},
      {"[::1]", "[::1]"},
      {"my_host-1", "my_host-1"},
      {"host:", "host"},
      {"", nullptr},
      {":80", nullptr},
      {"evil.org/x", nullptr},
      {"a b", nullptr},
      {"host:80:80", nullptr},
      {"host:abc", nullptr},
      {"host:123456", nullptr},
      {"[::1", nullptr},
      {"[]", nullptr},
      {"[::1]x", nullptr},
      {"[g::1]", nullptr},
      {"user@host", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    std::string_view host = "unchanged";
    EXPECT_EQ(host_without_port(c.field, &host), c.host != nullptr);
    // After a refusal the view must still hold the marker, so the function writes its result only
    // on success.
    EXPECT_EQ(host, c.host ? c.host : "unchanged");
  }
  // A name of 254 characters is refused. No result pointer is passed, so the refusal has to come
  // before anything is written.
  EXPECT_FALSE(host_without_port(std::string(254, 'a'), nullptr));
}

TEST(WebTarget, AcceptsGzip) {
  // An entry for gzip outranks the wildcard: "gzip;q=0, *" is a no although * alone is a yes. Any
  // spelling of zero refuses, case does not matter, and the name must match whole, so gzipx does
  // not count.
  const struct {
    const char* field;
    bool gzip;
  } cases[] = {
      {"gzip", true},
      {"gzip, deflate, br", true},
      {"deflate, GZIP;q=0.5", true},
      {"x-gzip", true},
      {"*", true},
      {"", false},
      {"deflate", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000, deflate", false},
      {"gzip;q=0, *", false},
      {"*;q=0", false},
      {"identity, *;q=0.1", true},
      {"gzipx", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(accepts_gzip(c.field), c.gzip);
  }
}

TEST(WebRoutes, LongestLiteralPrefixWins) {
  std::vector<Route> routes;
  for (const char* p : {"/", "/upload", "/cfg/Cloud-ID-1/", "/cfg/Cloud-ID-12/", "/websock/"})
    routes.push_back({p, kGet, false, 0, nullptr});
  const RouteTable table(std::move(routes));
  // Prefixes are compared as plain text, not by segment, so /uploadx falls to /upload. The closing
  // slash is what keeps Cloud-ID-12 out of the Cloud-ID-1 route, and Cloud-ID-123 fits neither and
  // drops to /.
  const struct {
    const char* path;
    const char* prefix;  // nullptr: none
  } cases[] = {
      {"/index.html", "/"},
      {"/upload", "/upload"},
      {"/uploadx", "/upload"},
      {"/upload/a", "/upload"},
      {"/cfg/Cloud-ID-1/kestrel.cfg", "/cfg/Cloud-ID-1/"},
      {"/cfg/Cloud-ID-12/kestrel.cfg", "/cfg/Cloud-ID-12/"},
      {"/cfg/Cloud-ID-123/kestrel.cfg", "/"},
      {"/websock", "/"},
      {"/websock/", "/websock/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Route* r = table.match(c.path);
    // Stops the test here, since the next line reads through the pointer.
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->prefix, c.prefix);
  }
  // With no / route to catch the rest, an unmatched path gives nullptr, so callers have to check.
  // /a is shorter than /a/ and does not match it.
  std::vector<Route> no_root;
  no_root.push_back({"/a/", kGet, false, 0, nullptr});
  const RouteTable partial(std::move(no_root));
  EXPECT_EQ(partial.match("/b"), nullptr);
  EXPECT_EQ(partial.match("/a"), nullptr);
  EXPECT_NE(partial.match("/a/"), nullptr);
}

}  // namespace
}  // namespace web
