// The one writer and the one reader of every QACL structure: both walk the field rows
// of the structure's description, each row under the rule of its value form.
#include "qacl_conversion.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "doss.h"
#include "libvane.h"
#include "qacl_cipher.h"
#include "qacl_desc_index.h"
#include "spy.h"
#include "utf8.h"

// Every converter text begins with 25 blanks, the width of the site prefix of the
// QACL trace lines ("APP[%05d] => CVN[%03d]   ").
#define QPAD "                         "
static_assert(sizeof(QPAD) == 26);
#define QLOG(level, fmt, ...) SPY_LOG(::Qacl::log_key(), level, QPAD fmt, ##__VA_ARGS__)

namespace Qacl {

int log_key() {
  static const int key = spy_register_key("QACL", SPY_MINOR);
  return key;
}

const char* form_name(Form f) {
  static constexpr const char* kNames[] = {
      "string",   "hex string", "hex binary",     "enum",     "int",      "long",
      "unsigned", "short",      "unsigned short", "bool",     "password", "private key password",
      "child",    "array",      "bit-mask list",  "constant", "custom"};
  auto i = static_cast<size_t>(f);
  return i < sizeof kNames / sizeof kNames[0] ? kNames[i] : "?";
}

// Scratch buffers of one structure read: the password work buffer and the hex binary
// buffer, each made at the first attribute that needs it and grown as needed.
struct ReadScratch {
  explicit ReadScratch(uint32_t password_capacity) : pw_cap(password_capacity) {}
  std::unique_ptr<char[]> pw;
  uint32_t pw_cap;
  std::unique_ptr<uint8_t[]> hex;
  uint32_t hex_cap = 100;

  char* password(const char* attr, size_t need) {
    if (need > pw_cap)
      QLOG(SPY_INFO, "PARSE_ATTRIBUTE_AS_PASSWORD %s buffer increasing capacity %u => %u", attr,
           pw_cap, static_cast<unsigned>(need));
    return reserve(pw, pw_cap, need);
  }
  uint8_t* bytes(const char* attr, size_t need) {
    if (need > hex_cap)
      QLOG(SPY_INFO, "PARSE_ATTRIBUTE_AS_HEXBINARY %s ubuffer increasing capacity %u => %u", attr,
           hex_cap, static_cast<unsigned>(need));
    return reserve(hex, hex_cap, need);
  }

 private:
  template <class B>
  static B* reserve(std::unique_ptr<B[]>& buf, uint32_t& cap, size_t need) {
    if (need > cap) {
      cap = static_cast<uint32_t>(need);
      buf.reset();
    }
    if (!buf) buf = std::make_unique<B[]>(cap);
    return buf.get();
  }
};

namespace {

// ---- member access (members are reached by offset; memcpy keeps it aliasing-safe) ----

template <class V>
V load(const uint8_t* p) {
  V v;
  memcpy(&v, p, sizeof v);
  return v;
}
template <class V>
void store(uint8_t* p, V v) {
  memcpy(p, &v, sizeof v);
}

// A vector that keeps its first N elements inline.
template <class T, size_t N>
class SmallVector {
 public:
  void push_back(T v) {
    if (size_ == N && heap_.empty()) heap_.assign(inline_, inline_ + N);
    if (!heap_.empty())
      heap_.push_back(v);
    else
      inline_[size_] = v;
    ++size_;
  }
  void assign(size_t n, T v) {
    heap_.clear();
    if (n > N) heap_.assign(n, v);
    for (size_t i = 0; i < n && i < N; ++i) inline_[i] = v;
    size_ = n;
  }
  void pop_back() {
    if (!heap_.empty()) heap_.pop_back();
    --size_;
  }
  T& operator[](size_t i) { return heap_.empty() ? inline_[i] : heap_[i]; }
  const T& operator[](size_t i) const { return heap_.empty() ? inline_[i] : heap_[i]; }
  T& back() { return (*this)[size_ - 1]; }
  size_t size() const { return size_; }

 private:
  T inline_[N];
  std::vector<T> heap_;
  size_t size_ = 0;
};

void set_presence(uint8_t* base, const Presence& p, bool on) {
  if (p.offset < 0) return;
  if (p.mask)
    base[p.offset] = static_cast<uint8_t>(on ? base[p.offset] | p.mask : base[p.offset] & ~p.mask);
  else
    store<int32_t>(base + p.offset, on ? 1 : 0);
}

// A text member, never read beyond its bytes even when a sender left out the NUL.
struct Text {
  const char* p;
  size_t len;
};
Text text_of(const uint8_t* base, const Field& f) {
  const char* p = reinterpret_cast<const char*>(base + f.offset);
  return {p, strnlen(p, f.size)};
}
// ASCII letters and digits only, whatever the locale.
bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool alnum(Text t) {
  for (size_t i = 0; i < t.len; ++i)
    if (!ascii_alnum(t.p[i])) return false;
  return true;
}

// What a log line shows of a value: a secret shows stars only.
const char* shown(const Field& f, const char* text) {
  return (f.flags & kUnlogged) ? "*********" : text;
}
// strlcpy into the member; a secret is cut without strlcpy's own truncation line, which
// would show it. Returns the length of the text.
size_t copy_text(const Field& f, const char* text, uint8_t* m) {
  if (!(f.flags & kUnlogged)) return strlcpy(reinterpret_cast<char*>(m), text, f.size);
  size_t len = strlen(text);
  size_t n = len < f.size ? len : f.size - 1;
  memcpy(m, text, n);
  m[n] = '\0';
  return len;
}

// The structure the thread's current converter call began with, and its element, so that
// a line about a text names the message and the field's path below it. Only the outermost
// write_struct or read_struct sets it (a union's member is converted within its carrier).
struct Outermost {
  const StructDesc* desc = nullptr;
  pugi::xml_node elem;
};
thread_local Outermost t_outermost;

class OutermostScope {
 public:
  OutermostScope(const StructDesc& d, const pugi::xml_node& elem) : owner_(!t_outermost.desc) {
    if (owner_) t_outermost = {&d, elem};
  }
  ~OutermostScope() {
    if (owner_) t_outermost = {};
  }
  OutermostScope(const OutermostScope&) = delete;
  OutermostScope& operator=(const OutermostScope&) = delete;

 private:
  bool owner_;
};

const char* message_name() {
  const StructDesc* d = t_outermost.desc;
  return !d ? "?" : d->tag ? d->tag : d->type_name;
}

// "msg.content": the elements from below the message element down to elem, then the
// attribute; an element among siblings of its name gets its index ("e[2].name").
std::string field_path(const pugi::xml_node& elem, const Field& f) {
  std::string path = f.name;
  for (pugi::xml_node n = elem; n.type() == pugi::node_element && n != t_outermost.elem;
       n = n.parent()) {
    std::string step = n.name();
    size_t index = 0;
    for (pugi::xml_node s = n.previous_sibling(n.name()); s; s = s.previous_sibling(n.name()))
      ++index;
    if (index > 0 || n.next_sibling(n.name())) step += "[" + std::to_string(index) + "]";
    path = step + "." + path;
  }
  return path;
}

// Where a text is not UTF-8 of characters XML 1.0 allows: the fault, the byte offset.
struct TextFault {
  Utf8XmlFault fault;
  size_t offset;
};
TextFault text_fault(const char* p, size_t len) {
  TextFault t{Utf8XmlFault::None, len};
  // Printable ASCII and DEL are always allowed, eight bytes at a time: most texts need no
  // more. Anything else (TAB, LF, CR, wider characters, faults) is decoded.
  constexpr uint64_t kHigh = 0x8080808080808080u, kSpace = 0x2020202020202020u;
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t w;
    memcpy(&w, p + i, 8);
    if (((w - kSpace) | w) & kHigh) break;
  }
  while (i < len && static_cast<uint8_t>(p[i] - 0x20) < 0x60) ++i;
  if (i < len) t.fault = guihlp_utf8_xml_check(p, len, &t.offset);
  return t;
}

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

// ---- reader ----

bool read_number(const Field& f, const char* text, uint8_t* m) {
  bool ok = false;
  switch (f.form) {
    case Form::Int: {
      int v = 0;
      if ((ok = parse_number(text, v))) store<int32_t>(m, v);
      break;
    }
    case Form::Long: {
      long v = 0;
      if ((ok = parse_number(text, v))) store<int32_t>(m, static_cast<int32_t>(v));
      break;
    }
    case Form::Unsigned: {
      unsigned v = 0;
      if ((ok = parse_number(text, v))) store<uint32_t>(m, v);
      break;
    }
    case Form::Short: {  // out of range stores the nearest limit
      short v = load<int16_t>(m);
      ok = parse_number(text, v);
      store<int16_t>(m, v);
      break;
    }
    case Form::UShort: {
      unsigned short v = load<uint16_t>(m);
      ok = parse_number(text, v);
      store<uint16_t>(m, v);
      break;
    }
    default:
      break;
  }
  if (!ok) QLOG(SPY_MINOR, "PARSE_ATTRIBUTE_AS_NUMBER %s failed to convert '%s'", f.name, text);
  return ok;
}

// A text that could not be written back as it came is kept, and logged once per field of
// each message kind (a fixed set of pairs), so that a site cannot fill the log with it.
void note_text_fault(const pugi::xml_node& elem, const Field& f, const char* text, size_t len) {
  const TextFault bad = text_fault(text, len);
  if (bad.fault == Utf8XmlFault::None) return;
  static std::mutex mutex;
  static std::set<std::pair<const StructDesc*, const Field*>> logged;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!logged.insert({t_outermost.desc, &f}).second) return;
  }
  QLOG(SPY_MINOR, "PARSE_ATTRIBUTE_AS_STRING %s::%s taken as read: %s at byte %u (logged once)",
       message_name(), field_path(elem, f).c_str(), guihlp_utf8_xml_fault_name(bad.fault),
       static_cast<unsigned>(bad.offset));
}

bool read_string(const Field& f, const pugi::xml_node& elem, const char* text, uint8_t* m) {
  // Most texts fit: copied whole, without the truncating copy's checks.
  size_t len = strlen(text);
  if (len < f.size) {
    memcpy(m, text, len + 1);
    note_text_fault(elem, f, text, len);
    return true;
  }
  len = copy_text(f, text, m);
  if (len < f.size) {
    note_text_fault(elem, f, text, len);
    return true;
  }
  QLOG(SPY_MINOR, "PARSE_ATTRIBUTE_AS_STRING %s failed: string is too large %u >= %u '%s'", f.name,
       static_cast<unsigned>(len), f.size, shown(f, text));
  return false;
}

bool read_hex_string(const Field& f, const char* text, uint8_t* m) {
  if (!is_alnum_string(text)) {
    QLOG(SPY_MINOR, "PARSE_ATTRIBUTE_AS_HEXSTRING %s failed: '%s' not a hexstring", f.name,
         shown(f, text));
    return false;
  }
  size_t len = copy_text(f, text, m);
  if (len < f.size) return true;
  QLOG(SPY_MINOR, "PARSE_ATTRIBUTE_AS_HEXSTRING %s failed: data too large %u >= %u '%s'", f.name,
       static_cast<unsigned>(len), f.size, shown(f, text));
  return false;
}

bool read_hex_binary(const Field& f, const char* text, uint8_t* m, ReadScratch& sc) {
  size_t len = strlen(text);
  uint8_t* buf = sc.bytes(f.name, len / 2 + 11);
  unsigned count = static_cast<unsigned>(len / 2 + 1);
  if (!hex_to_bytes(buf, text, count)) {
    QLOG(SPY_MINOR, "PARSE_ATTRIBUTE_AS_HEXBINARY %s failed '%s'", f.name, text);
    return false;
  }
  if (count > f.size) {
    QLOG(SPY_MINOR, "PARSE_ATTRIBUTE_AS_HEXBINARY %s failed: decoded data too large %u > %u '%s'",
         f.name, count, f.size, text);
    return false;
  }
  memcpy(m, buf, count);  // the rest of the member stays as it was
  return true;
}

bool read_password(const Field& f, const char* text, uint8_t* m, ReadScratch& sc) {
  if (f.form == Form::PrivateKeyPassword && !*text) {
    QLOG(SPY_INFO, "PARSE_ATTRIBUTE_AS_PRIVATEKEYPASSWORD gracefully accepting empty %s", f.name);
    m[0] = '\0';
    return true;
  }
  char* buf = sc.password(f.name, strlen(text) + 1);
  int n = axiUtilDecryptAttr(buf, text);
  if (n < 0) {
    QLOG(SPY_MINOR, "PARSE_ATTRIBUTE_AS_PASSWORD %s failed to decrypt '%s'", f.name, text);
    return false;
  }
  if (n > 0 && buf[n - 1] == '\0') --n;  // the enciphering side includes the NUL
  if (static_cast<uint32_t>(n) >= f.size) {
    QLOG(SPY_MINOR, "PARSE_ATTRIBUTE_AS_PASSWORD %s failed: plaintext too large %d >= %u '%s'",
         f.name, n, f.size, text);
    return false;
  }
  memcpy(m, buf, static_cast<size_t>(n));
  m[n] = '\0';
  return true;
}

// What one element holds for a structure's fields, found in one pass over its attributes
// and one over its children, each name looked up once in the structure's name index: the
// first attribute of a field's name (the first of two is the one read), and a child
// field's elements in document order (an array's up to its capacity, the rest counted).
class ElementParts {
 public:
  ElementParts(const DescIndex& index, const pugi::xml_node& elem) {
    parts_.assign(index.size(), Part{nullptr, 0, 0, 0});
    int last = -1;
    for (pugi::xml_attribute a = elem.first_attribute(); a; a = a.next_attribute()) {
      const int pos = index.find_attribute(a.name(), last);
      if (pos >= 0 && !parts_[static_cast<size_t>(pos)].text)
        parts_[static_cast<size_t>(pos)].text = a.value();
    }
    last = -1;
    for (pugi::xml_node c = elem.first_child(); c; c = c.next_sibling()) {
      const char* name = c.name();
      if (!*name) continue;  // text
      const int pos = index.find_child(name, last);
      if (pos < 0) continue;
      const Field& f = index.field(static_cast<size_t>(pos));
      Part& p = parts_[static_cast<size_t>(pos)];
      const bool keep = f.form == Form::BitMask || (f.form == Form::Child && p.count == 0) ||
                        (f.form == Form::Array && p.count < f.capacity);
      if (f.form != Form::Child && f.form != Form::Array && f.form != Form::BitMask) continue;
      ++p.count;
      if (!keep) continue;
      kids_.push_back({c.internal_object(), 0});
      const auto k = static_cast<uint32_t>(kids_.size());
      if (p.last) kids_[p.last - 1].next = k;
      if (!p.first) p.first = k;
      p.last = k;
    }
  }
  const char* text(size_t pos) const { return parts_[pos].text; }
  // Elements of a child field's name.
  uint32_t count(size_t pos) const { return parts_[pos].count; }
  // The kept elements of a child field in document order: first(pos), then next(k).
  uint32_t first(size_t pos) const { return parts_[pos].first; }
  uint32_t next(uint32_t k) const { return kids_[k - 1].next; }
  pugi::xml_node node(uint32_t k) const { return pugi::xml_node(kids_[k - 1].node); }

 private:
  // Plain data, so that the inline room of the vectors is not constructed per read.
  struct Part {
    const char* text;
    uint32_t count;
    uint32_t first, last;  // kids_ index + 1, 0 for none
  };
  struct Kid {
    pugi::xml_node_struct* node;
    uint32_t next;  // kids_ index + 1 of the next of the same field, 0 at the last
  };
  SmallVector<Part, 64> parts_;
  SmallVector<Kid, 32> kids_;
};

bool read_element(uint8_t* base, const DescIndex& index, const pugi::xml_node& elem);

bool read_child(const DescIndex::Slot& s, const pugi::xml_node& elem, const ElementParts& parts,
                size_t pos, uint8_t* base) {
  const Field& f = *s.field;
  const uint32_t n = parts.count(pos);
  if (n == 0) return true;
  bool ok = read_element(base + f.offset, *s.record, parts.node(parts.first(pos)));
  set_presence(base, f.pres, true);  // whatever the record's reader said
  if (n > 1)
    QLOG(SPY_MINOR, "PARSE_ELEMENT Parent node %s has too many children %s - %u > 1", elem.name(),
         f.name, n);
  return ok;
}

bool read_array(const DescIndex::Slot& s, const pugi::xml_node& elem, const ElementParts& parts,
                size_t pos, uint8_t* base) {
  const Field& f = *s.field;
  uint32_t n = parts.count(pos);
  if (n > f.capacity) {
    QLOG(SPY_MINOR, "PARSE_ELEMENTS Parent node %s has too many children %s - %u > %u", elem.name(),
         f.name, n, f.capacity);
    n = f.capacity;
  }
  store<uint32_t>(base + f.count_offset, n);
  bool ok = true;
  uint32_t k = parts.first(pos);
  for (uint32_t i = 0; i < n; ++i, k = parts.next(k)) {
    // Only the entries read are cleared: the rest of the array is left as it was.
    uint8_t* entry = base + f.offset + i * f.record->size;
    s.record->clear(entry);
    if (!read_element(entry, *s.record, parts.node(k))) ok = false;
  }
  return ok;
}

bool read_mask(const DescIndex::Slot& s, const ElementParts& parts, size_t pos, uint8_t* base) {
  const Field& f = *s.field;
  uint32_t mask = 0;
  bool ok = true;
  for (uint32_t k = parts.first(pos); k; k = parts.next(k)) {
    int v = s.names->value(parts.node(k).text().get());
    if (v < 0) {
      ok = false;  // an unknown name is skipped without a log line
      continue;
    }
    mask |= static_cast<uint32_t>(v);
    set_presence(base, f.pres, true);
  }
  store<uint32_t>(base + f.offset, mask);
  return ok;
}

// Reads one field: clears its presence, and when the element has it converts, stores and
// sets the presence; a bad value logs and returns false.
bool read_field(const DescIndex& index, size_t pos, const pugi::xml_node& elem,
                const ElementParts& parts, uint8_t* base, ReadScratch& sc) {
  const DescIndex::Slot& s = index.slot(pos);
  const Field& f = *s.field;
  switch (f.form) {
    case Form::ConstInt:
      return true;
    case Form::Custom:
      return f.custom->read(base, f, elem, sc);
    case Form::Array:
      return read_array(s, elem, parts, pos, base);
    case Form::Child:
      set_presence(base, f.pres, false);
      return read_child(s, elem, parts, pos, base);
    case Form::BitMask:
      set_presence(base, f.pres, false);
      return read_mask(s, parts, pos, base);
    default:
      break;
  }
  set_presence(base, f.pres, false);
  const char* text = parts.text(pos);
  if (!text) return true;  // absent; present with an empty value counts as present
  uint8_t* m = base + f.offset;
  bool ok = false;
  switch (f.form) {
    case Form::String:
      ok = read_string(f, elem, text, m);
      break;
    case Form::HexString:
      ok = read_hex_string(f, text, m);
      break;
    case Form::HexBinary:
      ok = read_hex_binary(f, text, m, sc);
      break;
    case Form::Enum: {
      int v = s.names->value(text);
      if ((ok = v >= 0))
        store<int32_t>(m, v);
      else
        QLOG(SPY_MINOR, "PARSE_ATTRIBUTE_AS_ENUM %s failed to convert '%s'", f.name, text);
      break;
    }
    case Form::Bool: {
      // The four names of the bool table ("0", "1", "false", "true"), compared in place.
      const int v = (text[0] == '0' || text[0] == '1') && !text[1] ? text[0] - '0'
                    : same_text(text, "false")                     ? 0
                    : same_text(text, "true")                      ? 1
                                                                   : -1;
      ok = v >= 0;
      store<int32_t>(m, ok ? v : 0);
      if (!ok) QLOG(SPY_MINOR, "PARSE_ATTRIBUTE_AS_BOOL %s failed to convert '%s'", f.name, text);
      break;
    }
    case Form::Password:
    case Form::PrivateKeyPassword:
      ok = read_password(f, text, m, sc);
      break;
    default:
      ok = read_number(f, text, m);
      break;
  }
  if (ok) set_presence(base, f.pres, true);
  return ok;
}

// Every field of a structure from its element: its head's first, then its own in reading
// order.
bool read_element(uint8_t* base, const DescIndex& index, const pugi::xml_node& elem) {
  const StructDesc& d = index.desc();
  ReadScratch sc(d.password_capacity);
  const ElementParts parts(index, elem);
  const size_t head = index.head_count();
  bool ok = true;
  for (size_t k = 0; k < index.size(); ++k) {
    const size_t pos = k < head || !d.read_order ? k : head + d.read_order[k - head];
    if (index.field(pos).flags & kWriteOnly) continue;
    if (!read_field(index, pos, elem, parts, base, sc)) ok = false;
  }
  return ok;
}

// ---- the reader in document order ----
// Most elements hold nothing that the reader logs. Such an element is read in one pass
// over its attributes and one over its children, each value converted where it is found.
// At the first value the ordered reader would write a line about (at any level), this
// reader gives up having logged nothing, and the ordered reader reads the element again
// from the start, so that the lines keep their field order.

// A number stored only when it parses (the ordered reader stores a short's limit, and logs).
template <class V, class Stored>
bool quick_number(const char* text, uint8_t* m) {
  V v;
  if (!parse_number(text, v)) return false;
  store<Stored>(m, static_cast<Stored>(v));
  return true;
}

// Converts and stores one attribute's value; false (nothing stored) where the ordered
// reader would log. A password is left to it: the cipher logs on its own when it fails.
bool quick_value(const DescIndex::Slot& s, const char* text, uint8_t* m) {
  switch (s.form) {
    case Form::String: {
      const size_t len = strlen(text);
      if (len >= s.size || text_fault(text, len).fault != Utf8XmlFault::None) return false;
      memcpy(m, text, len + 1);
      return true;
    }
    case Form::HexString: {
      size_t len = 0;
      while (ascii_alnum(text[len])) ++len;
      if (text[len] || len >= s.size) return false;
      memcpy(m, text, len + 1);
      return true;
    }
    case Form::HexBinary: {
      constexpr size_t kFirst = 100;  // the ordered reader's first scratch size
      const size_t len = strlen(text);
      if (len / 2 + 11 > kFirst) return false;
      uint8_t buf[kFirst];
      unsigned count = static_cast<unsigned>(len / 2 + 1);
      if (!hex_to_bytes(buf, text, count) || count > s.size) return false;
      memcpy(m, buf, count);
      return true;
    }
    case Form::Enum: {
      const int v = s.names->value(text);
      if (v < 0) return false;
      store<int32_t>(m, v);
      return true;
    }
    case Form::Bool: {
      const int v = (text[0] == '0' || text[0] == '1') && !text[1] ? text[0] - '0'
                    : same_text(text, "false")                     ? 0
                    : same_text(text, "true")                      ? 1
                                                                   : -1;
      if (v < 0) return false;
      store<int32_t>(m, v);
      return true;
    }
    case Form::Int:
    case Form::Long:
      return quick_number<int, int32_t>(text, m);
    case Form::Unsigned:
      return quick_number<unsigned, uint32_t>(text, m);
    case Form::Short:
      return quick_number<short, int16_t>(text, m);
    case Form::UShort:
      return quick_number<unsigned short, uint16_t>(text, m);
    default:
      return false;
  }
}

// The parsed tree as the XML library lays out its node and attribute records (its default
// build), walked without a library call per attribute and child. Taken only when a probe at
// first use finds the records where the library's accessors find them (raw_layout_holds);
// otherwise every element goes to the ordered reader.
struct RawTree {
  // The library's records: a word of header, then the pointers read here.
  enum : size_t { kName = 1, kValue = 2, kFirstChild = 4, kNextSibling = 6, kFirstAttr = 7 };
  enum : size_t { kNextAttr = 4 };
  using Node = const void*;
  using Attr = const void*;
  static const void* word(const void* p, size_t i) {
    const void* v;
    memcpy(&v, static_cast<const char*>(p) + i * sizeof(void*), sizeof v);
    return v;
  }
  static const char* text(const void* p, size_t i) {
    const auto* t = static_cast<const char*>(word(p, i));
    return t ? t : "";
  }
  static Node node(const pugi::xml_node& n) { return n.internal_object(); }
  static pugi::xml_node api(Node n) {
    return pugi::xml_node(static_cast<pugi::xml_node_struct*>(const_cast<void*>(n)));
  }
  static Attr first_attribute(Node n) { return word(n, kFirstAttr); }
  static const char* name(Attr a) { return text(a, kName); }
  static const char* value(Attr a) { return text(a, kValue); }
  static Attr next_attribute(Attr a) { return word(a, kNextAttr); }
  static Node first_child(Node n) { return word(n, kFirstChild); }
  static Node next_sibling(Node n) { return word(n, kNextSibling); }
};

// Whether RawTree reads what the accessors read: every name, value and link of a probe
// document compared as pointers, so another layout cannot pass by chance.
bool raw_layout_holds() {
  static const bool holds = [] {
    pugi::xml_document doc;
    if (!doc.load_string(R"(<p a="1" bc="22"><q d="3">t</q><r/>u<s e="" f="4"/></p>)"))
      return false;
    bool same = true;
    const auto walk = [&same](const pugi::xml_node& n, const auto& self) -> void {
      const void* raw = n.internal_object();
      same = same && RawTree::word(raw, RawTree::kName) == (*n.name() ? n.name() : nullptr) &&
             RawTree::first_child(raw) == n.first_child().internal_object() &&
             RawTree::next_sibling(raw) == n.next_sibling().internal_object() &&
             RawTree::first_attribute(raw) == n.first_attribute().internal_object();
      for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
        const void* r = a.internal_object();
        same = same && RawTree::name(r) == a.name() && RawTree::value(r) == a.value() &&
               RawTree::next_attribute(r) == a.next_attribute().internal_object();
      }
      for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) self(c, self);
    };
    walk(doc.first_child(), walk);
    return same;
  }();
  return holds;
}

// Reads a structure whose index is quick() from its element in document order. False
// when the ordered reader must read it (nothing was logged); ok is ANDed with the result.
bool quick_element(uint8_t* base, const DescIndex& index, RawTree::Node elem, bool& ok) {
  index.clear_read_presence(base);
  // The fields already found: the first attribute of a name is the one read.
  uint64_t seen[DescIndex::kMaxFields / 64];
  memset(seen, 0, (index.size() + 63) / 64 * sizeof seen[0]);
  const auto first = [&seen](size_t pos) {
    const uint64_t bit = uint64_t{1} << (pos % 64);
    if (seen[pos / 64] & bit) return false;
    seen[pos / 64] |= bit;
    return true;
  };
  int last = -1;
  for (auto a = RawTree::first_attribute(elem); a; a = RawTree::next_attribute(a)) {
    const int pos = index.find_attribute(RawTree::name(a), last);
    if (pos < 0) continue;
    const DescIndex::Slot& s = index.slot(static_cast<size_t>(pos));
    if (s.read != DescIndex::Read::Value || !first(static_cast<size_t>(pos))) continue;
    if (!quick_value(s, RawTree::value(a), base + s.offset)) return false;
    set_presence(base, s.pres, true);
  }
  // Entries of each array, OR of each bit-mask list, in the order of lists().
  uint32_t lists[DescIndex::kQuickLists] = {};
  last = -1;
  for (auto c = RawTree::first_child(elem); c; c = RawTree::next_sibling(c)) {
    const char* name = RawTree::name(c);
    if (!*name) continue;  // text
    const int pos = index.find_child(name, last);
    if (pos < 0) continue;
    const DescIndex::Slot& s = index.slot(static_cast<size_t>(pos));
    if (s.read == DescIndex::Read::Child) {
      if (!first(static_cast<size_t>(pos))) return false;  // a second one: a line
      if (!quick_element(base + s.offset, *s.record, c, ok)) return false;
      set_presence(base, s.pres, true);
    } else if (s.read == DescIndex::Read::Array) {
      uint32_t& n = lists[s.list];
      if (n == s.field->capacity) return false;  // one too many: a line
      uint8_t* entry = base + s.offset + n * s.field->record->size;
      s.record->clear(entry);
      if (!quick_element(entry, *s.record, c, ok)) return false;
      ++n;
    } else if (s.read == DescIndex::Read::BitMask) {
      const int v = s.names->value(RawTree::api(c).text().get());
      if (v < 0) {
        ok = false;  // an unknown name is skipped without a line
        continue;
      }
      lists[s.list] |= static_cast<uint32_t>(v);
      set_presence(base, s.pres, true);
    }
  }
  for (size_t k = 0; k < index.lists().size(); ++k) {
    const Field& f = index.field(index.lists()[k]);
    store<uint32_t>(base + (f.form == Form::Array ? f.count_offset : f.offset), lists[k]);
  }
  return true;
}

bool quick_read(uint8_t* base, const DescIndex& index, const pugi::xml_node& elem, bool& ok) {
  return index.quick() && raw_layout_holds() &&
         quick_element(base, index, RawTree::node(elem), ok);
}

// ---- number scanning ----

struct Decimal {
  bool neg = false;
  bool overflow = false;  // beyond 64 bits
  uint64_t mag = 0;
};

// The C locale's white space and digits, without a call into the library per character.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Optional white space, optional sign, at least one digit, nothing after.
bool scan_decimal(const char* text, Decimal& d) {
  if (!text) return false;
  const char* s = text;
  while (is_space(*s)) ++s;
  if (*s == '+' || *s == '-') d.neg = *s++ == '-';
  if (!is_digit(*s)) return false;
  for (; is_digit(*s); ++s) {
    unsigned digit = static_cast<unsigned>(*s - '0');
    if (d.mag > (UINT64_MAX - digit) / 10)
      d.overflow = true;
    else
      d.mag = d.mag * 10 + digit;
  }
  return *s == '\0';
}

// The value as a signed number within [lo, hi]; false beyond.
bool signed_in(const Decimal& d, int64_t lo, int64_t hi, int64_t& v) {
  if (d.overflow) return false;
  if (d.neg) {
    if (d.mag > static_cast<uint64_t>(-lo)) return false;
    v = -static_cast<int64_t>(d.mag);
  } else {
    if (d.mag > static_cast<uint64_t>(hi)) return false;
    v = static_cast<int64_t>(d.mag);
  }
  return true;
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

bool read_struct(void* s, const StructDesc& d, const pugi::xml_node& elem) {
  const OutermostScope scope(d, elem);
  auto* base = static_cast<uint8_t*>(s);
  const DescIndex& index = desc_index(d);
  bool ok = true;
  if (quick_read(base, index, elem, ok)) return ok;
  return read_element(base, index, elem);
}

bool reads_in_document_order() { return raw_layout_holds(); }

bool read_struct_ordered(void* s, const StructDesc& d, const pugi::xml_node& elem) {
  const OutermostScope scope(d, elem);
  return read_element(static_cast<uint8_t*>(s), desc_index(d), elem);
}

void print_xml(const pugi::xml_node& node, std::string& out) {
  StringWriter w(&out);
  node.print(w, "\t", pugi::format_indent, pugi::encoding_auto, 0);
}

bool parse_number(const char* text, int& v) {
  Decimal d;
  int64_t x;
  if (!scan_decimal(text, d) || !signed_in(d, INT32_MIN, INT32_MAX, x)) return false;
  v = static_cast<int>(x);
  return true;
}

// Parsed in 64 bits, then held to the 32 bits of the member that stores it.
bool parse_number(const char* text, long& v) {
  Decimal d;
  int64_t x;
  if (!scan_decimal(text, d) || !signed_in(d, INT32_MIN, INT32_MAX, x)) return false;
  v = static_cast<long>(x);
  return true;
}

bool parse_number(const char* text, unsigned int& v) {
  Decimal d;
  if (!scan_decimal(text, d) || d.overflow || d.mag > UINT32_MAX) return false;
  auto m = static_cast<uint32_t>(d.mag);
  v = d.neg ? 0u - m : m;
  return true;
}

bool parse_number(const char* text, short& v) {
  Decimal d;
  if (!scan_decimal(text, d)) return false;
  int64_t x;
  if (!signed_in(d, INT16_MIN, INT16_MAX, x)) {
    v = d.neg ? INT16_MIN : INT16_MAX;
    return false;
  }
  v = static_cast<short>(x);
  return true;
}

// As an unsigned number (a minus sign wraps around), so any negative value but -0 lies
// beyond and stores 65535.
bool parse_number(const char* text, unsigned short& v) {
  Decimal d;
  if (!scan_decimal(text, d)) return false;
  if (d.overflow || d.mag > UINT16_MAX || (d.neg && d.mag != 0)) {
    v = UINT16_MAX;
    return false;
  }
  v = static_cast<unsigned short>(d.mag);
  return true;
}

void write_key_attribute(pugi::xml_node& elem, const char* text) {
  elem.append_attribute("key").set_value(text ? text : "");
}

unsigned bytes_to_hex(char* out, const uint8_t* in, unsigned n) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  if (!out || !in || n == 0) return 0;
  for (unsigned i = 0; i < n; ++i) {
    out[2 * i] = kDigits[in[i] >> 4];
    out[2 * i + 1] = kDigits[in[i] & 0xF];
  }
  out[2 * n] = '\0';
  return n;
}

namespace {
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

bool hex_to_bytes(uint8_t* out, const char* text, unsigned& len) {
  if (!out || !text || len == 0) return false;
  const unsigned cap = len;
  len = 0;
  int high = -1;
  for (const char* s = text; *s; ++s) {
    int v = nibble(*s);
    if (v < 0) return false;
    if (high < 0) {
      high = v;
      continue;
    }
    out[len++] = static_cast<uint8_t>(high << 4 | v);
    high = -1;
    if (len == cap) return true;  // the rest of the text is ignored
  }
  return high < 0;
}

bool is_alnum_string(const char* text) {
  if (!text) return false;
  for (; *text; ++text)
    if (!ascii_alnum(*text)) return false;
  return true;
}

std::vector<const char*> bits_to_names(unsigned mask, const QaclEnumEntry_t* table) {
  std::vector<const char*> names;
  for (; table && table->name; ++table)
    if (static_cast<unsigned>(table->value) & mask) names.push_back(table->name);
  return names;
}

}  // namespace Qacl
