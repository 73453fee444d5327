// The editor's HTML of the stored site files and the character references, as tables.
#include "appweb_html.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Checks the two conversions between stored text and the editor's HTML, first each on its own
// against exact strings and then chained, text to HTML and back. The chain must return the input
// byte for byte, so a new escape on one side needs its counterpart on the other. Marking
// placeholders is left off in the chain. The character references are tested apart, with the table
// itself as the source of the names.
struct Case {
  const char* in;
  const char* want;
};

TEST(AppwebHtml, EntityTableIsSortedAndEveryRowIsFound) {
  ASSERT_EQ(kHtmlEntityCount, 253u);
  for (size_t i = 0; i < kHtmlEntityCount; ++i) {
    SCOPED_TRACE(kHtmlEntities[i].name);
    if (i > 0) {
      // Strictly less also rules out two rows with the same name.
      EXPECT_LT(strcmp(kHtmlEntities[i - 1].name, kHtmlEntities[i].name), 0);
    }
    std::string t = std::string("<&") + kHtmlEntities[i].name + ";>";
    // The returned length is that of the decoded text, here plus the two brackets around it.
    EXPECT_EQ(decode_html_entities(&t), strlen(kHtmlEntities[i].text) + 2);
    EXPECT_EQ(t, std::string("<") + kHtmlEntities[i].text + ">");
  }
}

TEST(AppwebHtml, DecodesReferences) {
  // Code points that are 0, surrogates or above 0x10FFFF stay as written. Decoding is one pass:
  // "&amp;lt;" becomes "&lt;" and not "<".
  const Case cases[] = {
      {"&auml;&euro;&apos;&AElig;&thetasym;&zwnj;",
       "\xC3\xA4\xE2\x82\xAC'\xC3\x86\xCF\x91\xE2\x80\x8C"},
      {"&#228;&#X41;&#x1F600;",
       "\xC3\xA4"
       "A\xF0\x9F\x98\x80"},
      {"&unknown; &#xZZ; &; &#; &#x; &Auml", "&unknown; &#xZZ; &; &#; &#x; &Auml"},
      {"&#0;&#xD800;&#x110000;&#99999999999;", "&#0;&#xD800;&#x110000;&#99999999999;"},
      {"a & b &amp;lt; &&amp;", "a & b &lt; &&"},
      {"&AUML; &Auml;", "&AUML; \xC3\x84"},  // names are case-sensitive
      {"&#65 &#66;", "&#65 B"},              // the digits must end at the next ";"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string t = c.in;
    EXPECT_EQ(decode_html_entities(&t), strlen(c.want));
    EXPECT_EQ(t, c.want);
  }
}

TEST(AppwebHtml, TextToEditorHtml) {
  // In a run of blanks the first, third and so on become "&nbsp;". A line end straight after a
  // paragraph break becomes references, because the way back drops empty paragraphs. With marking
  // on, a lone LF also breaks the paragraph.
  const struct {
    const char* in;
    bool mark;
    const char* want;
  } cases[] = {
      {"a  b\r\nc<d>", false, "a&nbsp; b</p><p>c&lt;d&gt;"},
      {"   |    ", false, "&nbsp; &nbsp;|&nbsp; &nbsp; "},
      {"a\nb\r\n", false, "a&#10;b</p><p>"},
      {"a\r\n\r\n\r\n", false, "a</p><p>&#13;&#10;&#13;&#10;"},
      {"&lt; & ]]> \"'", false, "&amp;lt; &amp; ]]&gt; \"'"},
      {"a\nb&c", true, "a</p><p>b&amp;c"},
      {"x%NAME%y", true, "x<span style='color:red;'>%NAME%</span>y"},
      {"x%NAME%y", false, "x%NAME%y"},
      {"%A\n%BC%", true, "%A</p><p><span style='color:red;'>%BC%</span>"},
      {"100%% %XY%", true, "100%% <span style='color:red;'>%XY%</span>"},
      {"100%% %X%", true, "100%% %X%"},
      {"a %b%", true, "a %b%"},  // fewer than four characters from the sign
      {"%AB% %CD%", true,
       "<span style='color:red;'>%AB%</span> <span style='color:red;'>%CD%</span>"},
      {"50% only", true, "50% only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(appweb_text_to_html(c.in, c.mark), c.want);
  }
  // 9 bytes for "a&nbsp; b", 7 for the paragraph break and 10 for "c&lt;d&gt;".
  EXPECT_EQ(appweb_text_to_html("a  b\r\nc<d>", false).size(), 26u);
}

TEST(AppwebHtml, EditorHtmlToText) {
  // Removing a tag can join its neighbours into a new one: "<<b>a>" leaves "<a>", which goes too,
  // and "</<p>p>x" leaves "</p>x", which gives a line end.
  const Case cases[] = {
      {"<p>a&nbsp;&nbsp;b</p><p>&lt;x&gt; &amp; &#228;</p><p></p>", "a  b\r\n<x> & \xC3\xA4\r\n"},
      {"<b>bold</b> <span style='x'>s</span>", "bold s"},
      {"<<b>a>", ""},
      {"</<p>p>x", "\r\nx"},
      {"a < b <B>c</B> <3", "a < b <B>c</B> <3"},
      {"x<br />y<br/>z", "x\r\ny\r\nz"},
      {"a</p><p></p><p></p>", "a\r\n"},
      {"</p></p>", "\r\n"},
      {"<a href=\"x\">link", "link"},
      {"<unclosed", "<unclosed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(appweb_html_to_text(c.in), c.want);
  }
}

// What the editor reads it writes back unchanged, byte for byte: escapes, blanks, every kind
// of line end (also empty lines at the end) and text that looks like HTML.
TEST(AppwebHtml, EditableTextComesBackUnchanged) {
  const char* const texts[] = {
      "",
      "&",
      "&lt;",
      "&amp;lt;",
      "a < b > c",
      "<p>x</p><br/><br />",
      "]]>",
      "\"q\" 'a'",
      "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80 \xC2\xA0nbsp",
      "&nbsp; &#228; &#10; &euro; &unknown;",
      "a  b   c    d",
      " lead and trail  ",
      "a\r\nb\nc\rd",
      "\r\n",
      "\r\n\r\n",
      "a\r\n\r\n\r\n",
      "a\n\n",
      "a\r\r\n\r\n",
      "%MY_KEY% 100%% %",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    EXPECT_EQ(appweb_html_to_text(appweb_text_to_html(t, false)), t);
  }
  // Random texts of the characters that matter, from a fixed seed.
  const char alphabet[] = {'&', '<', '>', ' ', '\r', '\n', ';', '#', 'l', 't',
                           'p', '/', 'n', 'b', 's',  'a',  'm', 'x', '1', '3'};
  uint32_t seed = 12345;
  for (int round = 0; round < 20000; ++round) {
    std::string t;
    const int len = round % 24;
    for (int i = 0; i < len; ++i) {
      // The draw uses the upper bits, as the low bits of such a generator repeat after short
      // periods.
      seed = seed * 1103515245u + 12345u;
      t += alphabet[(seed >> 16) % sizeof alphabet];
    }
    ASSERT_EQ(appweb_html_to_text(appweb_text_to_html(t, false)), t) << "round " << round;
  }
}

TEST(AppwebHtml, LongNestingIsOnePass) {
  // Each removal joins a new tag: repeated scans would take quadratic time.
  const size_t n = 1 << 20;
  // Taking out the innermost "<a>" joins the next "<" with the next "a>", so n tags vanish one
  // after the other.
  std::string html(n, '<');
  for (size_t i = 0; i < n; ++i) html += "a>";
  EXPECT_EQ(appweb_html_to_text(html), "");
}

}  // namespace
