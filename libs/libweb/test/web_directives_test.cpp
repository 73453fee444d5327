// The directive table and the defaults its rows give the server and the file handlers.
#include "web_directives.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace web {
namespace {

TEST(WebDirectives, RowsGiveTheServersDefaults) {
  std::size_t count = 0;
  const Directive* rows = directives(&count);
  ASSERT_GT(count, 0u);
  std::set<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_TRUE(names.insert(rows[i].name).second) << "named twice";
    EXPECT_NE(*rows[i].value, '\0');
    EXPECT_NE(*rows[i].effect, '\0');
  }
  const Settings& s = default_settings();
  EXPECT_EQ(s.limits.workers, 16u);
  EXPECT_EQ(s.limits.connections, 1024u);
  EXPECT_TRUE(s.secure_routes);
  EXPECT_EQ(s.limits.socket_message, 1024u * 1024);
  EXPECT_EQ(s.limits.socket_chunk, 64u * 1024);
  EXPECT_EQ(s.files.index, "index.html");
  EXPECT_EQ(s.files.gzip_extensions, "js,css,map,ttf");
  EXPECT_EQ(s.files.max_age, 86400u);
  EXPECT_EQ(s.files.cache_extensions,
            "js,html,jpeg,jpg,gif,png,ico,css,map,eot,ttf,woff,woff2,txt,jnlp");
  // The limits the program does not set come from the table too.
  EXPECT_EQ(Limits{}.connections, 0u);
  EXPECT_EQ(Limits{}.workers, 0u);
}

}  // namespace
}  // namespace web
