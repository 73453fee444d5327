// The one writer of every QACL structure: it walks the field rows of the structure's
// description, each row under the rule of its value form.
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "doss.h"
#include "libvane.h"
#include "qacl_cipher.h"
#include "qacl_conversion.h"
#include "qacl_conversion_parts.h"
#include "qacl_desc_index.h"
#include "spy.h"
#include "utf8.h"

namespace Qacl {

using namespace conv;

namespace {

// ---- writer ----

struct StringWriter final : pugi::xml_writer {
  std::string* out;
  explicit StringWriter(std::string* o) : out(o) {}
  void write(const void* data, size_t size) override {
    out->append(static_cast<const char*>(data), size);
  }
};

// Bytes pugixml writes as references: in attribute values '&', '<', '"' and every control
// character; in element text '&', '<', '>' and the control characters but TAB, LF, CR.
// A control character becomes "&#" and two decimal digits ("&#09;").
struct EscapeTable {
  bool attr[256] = {};
  bool text[256] = {};
  constexpr EscapeTable() {
    for (int c = 1; c < 0x20; ++c) attr[c] = text[c] = c != '\t' && c != '\n' && c != '\r';
    attr['\t'] = attr['\n'] = attr['\r'] = true;
    attr['&'] = attr['<'] = attr['"'] = true;
    text['&'] = text['<'] = text['>'] = true;
  }
};
constexpr EscapeTable kEscape;

// The document text, appended as it is written, exactly as pugixml prints the same
// document with one tab a level (print_xml): no tree is built. An element's start tag
// stays open for attributes until its first child or its end. The bytes go straight into
// the caller's string, which has its final length again when the writer is gone.
class XmlOut {
 public:
  // outermost: this writer's first element is the converter call's outermost one, which
  // the lines naming a field leave out of the field's path.
  XmlOut(std::string& out, bool outermost)
      : out_(out), len_(out.size()), first_(outermost ? 1 : 0) {}
  ~XmlOut() { finish(); }
  XmlOut(const XmlOut&) = delete;
  XmlOut& operator=(const XmlOut&) = delete;

  // A child element of the current one: its start tag `open` ("<name") and end tag `close`
  // ("</name>" and a line feed); `shown` is the name the log lines give it, `index` its
  // place among its array's entries.
  void open(const std::string& open, const std::string& close, const char* shown,
            uint32_t index = 0) {
    content();
    indent();
    put(open.data(), open.size());
    levels_.push_back({&close, shown, index, false});
  }
  void close() {
    const Level l = levels_.back();
    levels_.pop_back();
    if (!l.content) {
      put(" />\n", 4);
      return;
    }
    indent();
    put(l.close->data(), l.close->size());
  }
  // An attribute: its spelling ' name="', the value escaped, '"'.
  void attribute(const std::string& spelling, const char* value, size_t len) {
    put(spelling.data(), spelling.size());
    put_escaped(value, len, kEscape.attr);
    put("\"", 1);
  }
  // The same for a value known to hold nothing to escape.
  void plain_attribute(const std::string& spelling, const char* value, size_t len) {
    put(spelling.data(), spelling.size());
    put(value, len);
    put("\"", 1);
  }
  void attribute(const std::string& spelling, int64_t value) {
    put(spelling.data(), spelling.size());
    char buf[24];  // the sign, at most 20 digits and the quote
    char* const end = buf + sizeof buf;
    char* p = end;
    *--p = '"';
    uint64_t u = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
      *--p = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u);
    if (value < 0) *--p = '-';
    put(p, static_cast<size_t>(end - p));
  }
  // <name>text</name> with the field's spelling of its tags.
  void text_element(const DescIndex::Slot& s, const char* text) {
    content();
    indent();
    put(s.open.data(), s.open.size());
    put(">", 1);
    put_escaped(text, strlen(text), kEscape.text);
    put(s.close.data(), s.close.size());
  }
  // The children of a node, printed by pugixml at the depth of the current element's.
  void children_of(const pugi::xml_node& elem) {
    if (!elem.first_child()) return;
    content();
    out_.resize(len_);
    StringWriter w(&out_);
    for (pugi::xml_node c = elem.first_child(); c; c = c.next_sibling())
      c.print(w, "\t", pugi::format_indent, pugi::encoding_auto,
              static_cast<unsigned>(levels_.size()));
    len_ = out_.size();
  }
  size_t size() const { return len_; }
  // The caller's string holds what was written, and no more, until the next element.
  void finish() { out_.resize(len_); }
  const char* shown_name() { return levels_.size() ? levels_.back().shown : ""; }
  // "msg.content": the elements below the outermost down to the current one (an array's
  // entry with its index from the second on), then the field.
  std::string path(const char* field) {
    std::string p = t_write_path;
    for (size_t i = first_; i < levels_.size(); ++i) {
      p += levels_[i].shown;
      if (levels_[i].index > 0) p += "[" + std::to_string(levels_[i].index) + "]";
      p += '.';
    }
    return p + field;
  }

  // The path below which a nested writer of this thread writes (a custom field's).
  static thread_local std::string t_write_path;

 private:
  struct Level {
    const std::string* close;
    const char* shown;
    uint32_t index;
    bool content;  // the start tag is closed
  };
  void put(const char* p, size_t n) {
    if (n > out_.size() - len_) out_.resize(std::max(2 * out_.size(), len_ + n + 256));
    char* d = out_.data() + len_;
    len_ += n;
    // Most pieces are a few bytes: copied in place instead of through a library call.
    if (n >= 8 && n <= 16) {
      uint64_t a, b;
      memcpy(&a, p, 8);
      memcpy(&b, p + n - 8, 8);
      memcpy(d, &a, 8);
      memcpy(d + n - 8, &b, 8);
    } else if (n < 8) {
      for (size_t i = 0; i < n; ++i) d[i] = p[i];
    } else {
      memcpy(d, p, n);
    }
  }
  void indent() {
    const size_t n = levels_.size();
    if (n > out_.size() - len_) out_.resize(std::max(2 * out_.size(), len_ + n + 256));
    memset(out_.data() + len_, '\t', n);
    len_ += n;
  }
  void put_escaped(const char* p, size_t n, const bool (&escape)[256]) {
    size_t run = 0;
    for (size_t i = 0; i < n; ++i) {
      const auto c = static_cast<uint8_t>(p[i]);
      if (!escape[c]) continue;
      put(p + run, i - run);
      run = i + 1;
      switch (c) {
        case '&':
          put("&amp;", 5);
          break;
        case '<':
          put("&lt;", 4);
          break;
        case '>':
          put("&gt;", 4);
          break;
        case '"':
          put("&quot;", 6);
          break;
        default: {
          const char ref[5] = {'&', '#', static_cast<char>('0' + c / 10),
                               static_cast<char>('0' + c % 10), ';'};
          put(ref, 5);
        }
      }
    }
    put(p + run, n - run);
  }
  void content() {
    if (levels_.size() == 0) return;
    Level& l = levels_.back();
    if (!l.content) put(">\n", 2);
    l.content = true;
  }

  std::string& out_;
  size_t len_;  // bytes written; out_ may be longer meanwhile
  const size_t first_;
  SmallVector<Level, 8> levels_;
};
thread_local std::string XmlOut::t_write_path;

bool write_element(XmlOut& o, const DescIndex& index, const uint8_t* base, size_t* attributes_end);

void write_bool(XmlOut& o, const Field& f, const std::string& spelling, int32_t v) {
  if (f.flags & kRawBoolWrite) {
    o.attribute(spelling, v);
    return;
  }
  if (static_cast<uint32_t>(v) > 1)
    QLOG(SPY_MINOR, "WRITE_BOOL_ATTRIBUTE %s::%s set to %d using 1 (TRUE) instead", o.shown_name(),
         f.name, v);
  o.attribute(spelling, v ? "1" : "0", 1);
}

bool write_enum(XmlOut& o, const Field& f, const std::string& spelling, const EnumNames& names,
                int32_t v) {
  size_t len = 0;
  bool plain = true;
  if (const char* name = names.name(v, &len, &plain)) {
    if (plain)
      o.plain_attribute(spelling, name, len);
    else
      o.attribute(spelling, name, len);
    return true;
  }
  // A value without a name: the error code is written as its number (leaving it out
  // would read as success); any other enum is a sender's fault and fails the write.
  if (f.flags & kNumberFallback) {
    o.attribute(spelling, v);
    return true;
  }
  QLOG(SPY_MINOR, "WRITE_ENUM_ATTRIBUTE %s failed: no name for %d", f.name, v);
  return false;
}

void write_password(XmlOut& o, const Field& f, const std::string& spelling, const uint8_t* base) {
  Text t = text_of(base, f);
  if (f.form == Form::PrivateKeyPassword && t.len == 0) {
    QLOG(SPY_INFO, "WRITE_PRIVATEKEYPASSWORD_ATTRIBUTE ignoring empty %s", f.name);
    return;
  }
  std::string plain(t.p, t.len);
  char* enc = axiUtilEncryptAttr(plain.c_str());
  if (!enc) {
    QLOG(SPY_MINOR, "WRITE_PASSWORD_ATTRIBUTE %s failed '*********'", f.name);
    return;
  }
  o.attribute(spelling, enc, strlen(enc));
  dossFreeMem(enc);
}

void write_hex_binary(XmlOut& o, const Field& f, const std::string& spelling, const uint8_t* base) {
  char small[2 * 64 + 1];
  std::unique_ptr<char[]> big;
  char* out = small;
  if (f.size > 64) {
    big = std::make_unique<char[]>(2 * f.size + 1);
    out = big.get();
  }
  bytes_to_hex(out, base + f.offset, f.size);
  o.attribute(spelling, out, 2 * f.size);
}

// A true exception writes through a small tree of its own: its attributes join the
// current element's, its children are printed in the children's turn.
struct CustomTree {
  const Field* field;
  pugi::xml_document doc;
};
using CustomTrees = std::vector<std::unique_ptr<CustomTree>>;

bool write_custom(XmlOut& o, const Field& f, const uint8_t* base, CustomTrees& trees) {
  auto tree = std::make_unique<CustomTree>();
  tree->field = &f;
  pugi::xml_node elem = tree->doc.append_child(o.shown_name());
  std::string outer = XmlOut::t_write_path;
  XmlOut::t_write_path = o.path("");
  const bool ok = f.custom->write(elem, f, base);
  XmlOut::t_write_path = std::move(outer);
  for (pugi::xml_attribute a = elem.first_attribute(); a; a = a.next_attribute())
    o.attribute(" " + std::string(a.name()) + "=\"", a.value(), strlen(a.value()));
  trees.push_back(std::move(tree));
  return ok;
}

// Writes one attribute field whose presence is set.
bool write_attribute(XmlOut& o, const DescIndex& index, size_t pos, const uint8_t* base,
                     CustomTrees& trees) {
  const DescIndex::Slot& slot = index.slot(pos);
  const Field& f = *slot.field;
  const std::string& spelling = slot.attribute;
  const uint8_t* m = base + f.offset;
  switch (f.form) {
    case Form::String: {
      // A site with a strict parser would drop the whole document and never answer.
      Text t = text_of(base, f);
      if (TextFault bad = text_fault(t.p, t.len); bad.fault != Utf8XmlFault::None) {
        QLOG(SPY_MINOR, "WRITE_STRING_ATTRIBUTE %s::%s failed: %s at byte %u", message_name(),
             o.path(f.name).c_str(), guihlp_utf8_xml_fault_name(bad.fault),
             static_cast<unsigned>(bad.offset));
        return false;
      }
      o.attribute(spelling, t.p, t.len);
      return true;
    }
    case Form::HexString: {
      Text t = text_of(base, f);
      if (alnum(t))
        o.attribute(spelling, t.p, t.len);
      else
        QLOG(SPY_MINOR, "WRITE_HEXSTRING_ATTRIBUTE %s failed '%s'", f.name,
             shown(f, std::string(t.p, t.len).c_str()));
      return true;
    }
    case Form::HexBinary:
      write_hex_binary(o, f, spelling, base);
      return true;
    case Form::Enum:
      return write_enum(o, f, spelling, *slot.names, load<int32_t>(m));
    case Form::Int:
    case Form::Long:
      o.attribute(spelling, load<int32_t>(m));
      return true;
    case Form::Unsigned:
      o.attribute(spelling, load<uint32_t>(m));
      return true;
    case Form::Short:
      o.attribute(spelling, load<int16_t>(m));
      return true;
    case Form::UShort:
      o.attribute(spelling, load<uint16_t>(m));
      return true;
    case Form::Bool:
      write_bool(o, f, spelling, load<int32_t>(m));
      return true;
    case Form::Password:
    case Form::PrivateKeyPassword:
      write_password(o, f, spelling, base);
      return true;
    case Form::ConstInt:
      o.attribute(spelling, static_cast<int32_t>(f.size));
      return true;
    case Form::Custom:
      return write_custom(o, f, base, trees);
    case Form::Child:
    case Form::Array:
    case Form::BitMask:
      break;
  }
  return true;
}

bool write_array(XmlOut& o, const DescIndex::Slot& s, const uint8_t* base) {
  const Field& f = *s.field;
  uint32_t count = load<uint32_t>(base + f.count_offset);
  if (count > f.capacity) {
    QLOG(SPY_MINOR, "WRITE_ELEMENTS %s failed: size is bigger than capacity %u > %u", f.name, count,
         f.capacity);
    return false;
  }
  bool ok = true;
  for (uint32_t i = 0; i < count; ++i) {
    o.open(s.open, s.close, f.name, i);
    if (!write_element(o, *s.record, base + f.offset + i * f.record->size, nullptr)) {
      QLOG(SPY_MINOR, "WRITE_ELEMENTS %s[%u] failed ", f.name, i);
      ok = false;
    }
    o.close();
  }
  return ok;
}

// Writes one child field whose presence is set.
bool write_child(XmlOut& o, const DescIndex& index, size_t pos, const uint8_t* base) {
  const DescIndex::Slot& s = index.slot(pos);
  const Field& f = *s.field;
  const uint8_t* m = base + f.offset;
  switch (f.form) {
    case Form::Child: {
      o.open(s.open, s.close, f.name);
      const bool ok = write_element(o, *s.record, m, nullptr);
      o.close();
      if (ok) return true;
      QLOG(SPY_MINOR, "WRITE_ELEMENT %s failed ", f.name);
      return false;
    }
    case Form::Array:
      return write_array(o, s, base);
    case Form::BitMask: {
      uint32_t mask = load<uint32_t>(m);
      for (const QaclEnumEntry_t* r = f.table; r->name; ++r)
        if (static_cast<uint32_t>(r->value) & mask) o.text_element(s, r->name);
      return true;
    }
    default:
      return true;
  }
}

// The fields of a structure (its head's first) into the open current element: every
// attribute, then every child element, each in field order, as the tree printer orders
// them. *attributes_end: where the attributes end, before the first child.
bool write_element(XmlOut& o, const DescIndex& index, const uint8_t* base, size_t* attributes_end) {
  CustomTrees trees;
  bool ok = true;
  // The present fields first, without a branch each: most structures leave most out.
  uint16_t present[DescIndex::kMaxFields];
  size_t n = 0;
  for (const DescIndex::Presence& p : index.attribute_presence()) {
    present[n] = p.pos;
    n += p.of(base);
  }
  for (size_t i = 0; i < n; ++i)
    if (!write_attribute(o, index, present[i], base, trees)) ok = false;
  if (attributes_end) *attributes_end = o.size();
  n = 0;
  for (const DescIndex::Presence& p : index.child_presence()) {
    present[n] = p.pos;
    n += p.of(base);
  }
  size_t tree = 0;
  for (size_t i = 0; i < n; ++i) {
    const Field& f = index.field(present[i]);
    if (f.form != Form::Custom) {
      if (!write_child(o, index, present[i], base)) ok = false;
    } else if (tree < trees.size() && trees[tree]->field == &f) {
      o.children_of(trees[tree++]->doc.first_child());
    }
  }
  return ok;
}

// A message's element: its start tag, head and fields, end tag.
bool write_message_element(XmlOut& o, const StructDesc& d, const uint8_t* base,
                           size_t* attributes_end) {
  const std::string open = std::string("<") + d.tag;
  const std::string close = std::string("</") + d.tag + ">\n";
  o.open(open, close, d.tag);
  const bool ok = write_element(o, desc_index(d), base, attributes_end);
  o.close();
  return ok;
}

}  // namespace

bool write_message(std::string& out, const StructDesc& d, const void* s, size_t* seq_at) {
  DOSS_ASSERT(d.tag != nullptr);
  const bool outermost = t_outermost.desc == nullptr;
  const OutermostScope scope(d, pugi::xml_node());
  XmlOut o(out, outermost);
  return write_message_element(o, d, static_cast<const uint8_t*>(s), seq_at);
}

void stamp_seq(std::string& out, size_t seq_at, int32_t seq) {
  static const std::string kSeq = " seq=\"";
  std::string attr;
  {
    XmlOut o(attr, true);
    o.attribute(kSeq, seq);
  }
  out.insert(seq_at, attr);
}

// The tree form: the text written as above, then parsed into the caller's tree.
bool write_struct(pugi::xml_node& parent, const StructDesc& d, const void* s) {
  std::string text;
  const bool outermost = t_outermost.desc == nullptr;
  const OutermostScope scope(d, pugi::xml_node());
  XmlOut o(text, outermost);
  bool ok;
  if (d.tag) {
    ok = write_message_element(o, d, static_cast<const uint8_t*>(s), nullptr);
    o.finish();
    const bool parsed = parent.append_buffer(text.data(), text.size());
    DOSS_ASSERT(parsed);
    return ok;
  }
  // A record fills the element its caller appended: written into a stand-in element of
  // the same name, whose attributes and children then move over.
  static const std::string kOpen = "<record", kClose = "</record>\n";
  o.open(kOpen, kClose, parent.name());
  ok = write_element(o, desc_index(d), static_cast<const uint8_t*>(s), nullptr);
  o.close();
  o.finish();
  pugi::xml_document doc;
  const bool parsed = doc.load_buffer(text.data(), text.size());
  DOSS_ASSERT(parsed);
  const pugi::xml_node record = doc.first_child();
  for (pugi::xml_attribute a = record.first_attribute(); a; a = a.next_attribute())
    parent.append_attribute(a.name()).set_value(a.value());
  for (pugi::xml_node c = record.first_child(); c; c = c.next_sibling()) parent.append_copy(c);
  return ok;
}

void print_xml(const pugi::xml_node& node, std::string& out) {
  StringWriter w(&out);
  node.print(w, "\t", pugi::format_indent, pugi::encoding_auto, 0);
}

}  // namespace Qacl
