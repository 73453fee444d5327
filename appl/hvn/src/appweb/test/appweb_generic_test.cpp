// The provisioning file's parts as tables: the placeholder values, the template's expansion
// and the replacement helper; and the entry page's address.
#include "appweb_generic.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Feeds tables of texts to the functions that fill a PlaceholderMap and expand a template with it,
// and compares each result exactly, so even a changed blank or line end fails. Parsing comes first
// and a site's built-in values are laid over the same map; the expansion test uses a handwritten
// map instead. Replacing text and the entry page are checked on their own.
struct ValuesCase {
  const char* text;
  PlaceholderMap want;
};

TEST(AppwebPlaceholders, ValuesLines) {
  // A value ends at "#" and a line splits at its first "=", so "a#b = c" gives nothing and "u =
  // a=b" keeps "a=b". CR LF, CR and LF each end a line, and the later of two equal keys wins.
  const ValuesCase cases[] = {
      {"key = value # c", {{"key", "value"}}},
      {"=x", {}},
      {"k =", {{"k", ""}}},
      {"no equals sign", {}},
      {"# a = b", {}},
      {"a#b = c", {}},
      {"\tt\t=\tv w\t", {{"t", "v w"}}},
      {"u = a=b", {{"u", "a=b"}}},
      {"x = 1\r\nx = 2\ry = 3\nz=4", {{"x", "2"}, {"y", "3"}, {"z", "4"}}},
      {"q = # only a comment", {{"q", ""}}},
  };
  for (const ValuesCase& c : cases) {
    SCOPED_TRACE(c.text);
    PlaceholderMap m;
    parse_placeholder_values(c.text, &m);
    EXPECT_EQ(m, c.want);
  }
}

struct ExpandCase {
  const char* text;
  const char* want;
};

TEST(AppwebPlaceholders, TemplateExpansion) {
  const PlaceholderMap map = {{"A", "alpha"}, {"B", ""}, {"P", "%A%"}};
  // A non-empty result ends in a line feed even if the template does not, a comment line goes
  // together with its line end, and "%%" becomes a character reference.
  const ExpandCase cases[] = {
      {"   # note", ""},
      {"#x=%A%\nv=%A%", "v=alpha\n"},
      {"a=%%", "a=&#37;\n"},
      {"x=%UNKNOWN%", "x=%UNKNOWN%\n"},
      {"%A%%B%|%P%", "alpha|%A%\n"},  // a value is never expanded again
      {"50% of %A", "50% of %A\n"},
      {"t=%A%\r\nu=%A%", "t=alpha \nu=alpha\n"},  // CR LF leaves a blank
      {"a\tb\r\n\r\nc", "a b \n \nc\n"},
      {"one % two %A% three", "one % two %A% three\n"},  // " two " is the unknown name
  };
  for (const ExpandCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(expand_placeholders(c.text, map), c.want);
  }
}

TEST(AppwebPlaceholders, BuiltinsReplaceTheFilesAndMaskThePassword) {
  QcnfCvnConnect_t site{};
  site.id = 3;
  strcpy(site.user, "site-user");
  strcpy(site.password, "secret-pw");
  strcpy(site.cloudid, "001B00000003");
  for (bool with_password : {true, false}) {
    SCOPED_TRACE(with_password);
    PlaceholderMap m;
    // The file's user name must lose to the site's, so the built-in values are set after the
    // parse.
    parse_placeholder_values("MDB_CVN_username = file\nOWN = kept", &m);
    set_builtin_placeholders(site, &m, with_password);
    EXPECT_EQ(m["MDB_CVN_username"], "site-user");
    EXPECT_EQ(m["MDB_CVN_cloud_id"], "001B00000003");
    EXPECT_EQ(m["MDB_CVN_password"], with_password ? "secret-pw" : "******");
    EXPECT_EQ(m["HVN_WEB_HTTPS_PORT"], "443");
    EXPECT_EQ(m["OWN"], "kept");
    EXPECT_EQ(m.count("HVN_IP_ADDR"), 1u);
  }
}

TEST(AppwebPlaceholders, ReplaceAllNeverSearchesInsertedText) {
  // Searching goes on behind the inserted text: "aaa" with "a" to "aa" gives six letters and ends.
  // An empty search text changes nothing.
  const struct {
    const char *text, *from, *to, *want;
  } cases[] = {
      {"aaa", "a", "aa", "aaaaaa"},      {"abcabc", "bc", "", "aa"},
      {"xyz", "", "q", "xyz"},           {"  a  ", "  ", "&nbsp; ", "&nbsp; a&nbsp; "},
      {"nothing", "zz", "y", "nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string t = c.text;
    string_replace_all(&t, c.from, c.to);
    EXPECT_EQ(t, c.want);
  }
}

TEST(AppwebEntryPage, NamesTheHttpsPortUnlessItIs443) {
  EXPECT_NE(appweb_entry_page(8443).find("location.hostname + ':8443/hvn.html'"),
            std::string::npos);
  EXPECT_NE(appweb_entry_page(443).find("location.hostname + '/hvn.html'"), std::string::npos);
  EXPECT_NE(appweb_entry_page(443).find("<title>Multi-CVN Manager</title>"), std::string::npos);
}

}  // namespace
