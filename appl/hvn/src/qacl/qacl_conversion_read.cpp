// The one reader of every QACL structure: it walks the field rows of the structure's
// description, each row under the rule of its value form.
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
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
  return index.quick() && raw_layout_holds() && quick_element(base, index, RawTree::node(elem), ok);
}

}  // namespace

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

}  // namespace Qacl
