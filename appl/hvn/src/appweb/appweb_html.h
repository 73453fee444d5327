// The stored site files as the browser's editor shows them: text to HTML and back, and the
// character references of HTML.
#pragma once
#include <cstddef>
#include <string>

struct HtmlEntity {
  const char* name;  // without "&" and ";"
  const char* text;  // UTF-8
};
// The 252 named references of HTML 4.01 and "apos", sorted by name (strcmp).
extern const HtmlEntity kHtmlEntities[];
extern const size_t kHtmlEntityCount;

// Decodes "&name;", "&#n;" and "&#xh;" in place (anything else stays as it is) and returns
// the new length. NUL and the UTF-16 surrogates are not decoded: the text stays valid UTF-8.
size_t decode_html_entities(std::string* text);

// A stored text as the editor's HTML: "&", "<" and ">" escaped, blanks kept with "&nbsp;",
// lines as paragraphs. Without mark_placeholders (a file the editor may write back) the
// result turns back into exactly the text (appweb_html_to_text); with it (the read-only
// provisioning file) every line end is a paragraph break and each "%NAME%" within a line is
// set in red.
std::string appweb_text_to_html(std::string text, bool mark_placeholders);
// The editor's HTML back to text with CR LF line ends.
std::string appweb_html_to_text(const std::string& html);
