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
  T& operator[](size_t i) { return heap_.empty() ? inline_[i] : heap_[i]; }
  const T& operator[](size_t i) const { return heap_.empty() ? inline_[i] : heap_[i]; }
  size_t size() const { return size_; }

 private:
  T inline_[N];
  std::vector<T> heap_;
  size_t size_ = 0;
};

bool is_set(const uint8_t* base, const Presence& p) {
  if (p.offset < 0) return true;
  if (p.mask) return base[p.offset] & p.mask;
  return load<int32_t>(base + p.offset) != 0;
}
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

size_t count_children(const pugi::xml_node& elem, const char* name) {
  size_t n = 0;
  for (pugi::xml_node c = elem.child(name); c; c = c.next_sibling(name)) ++n;
  return n;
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
  TextFault t{};
  t.fault = guihlp_utf8_xml_check(p, len, &t.offset);
  return t;
}

// ---- writer ----

bool write_fields(pugi::xml_node& elem, const StructDesc& d, const uint8_t* base);

void write_bool(pugi::xml_node& elem, const Field& f, int32_t v) {
  pugi::xml_attribute a = elem.append_attribute(f.name);
  if (f.flags & kRawBoolWrite) {
    a.set_value(v);
    return;
  }
  if (static_cast<uint32_t>(v) > 1)
    QLOG(SPY_MINOR, "WRITE_BOOL_ATTRIBUTE %s::%s set to %d using 1 (TRUE) instead", elem.name(),
         f.name, v);
  a.set_value(v ? "1" : "0");
}

bool write_enum(pugi::xml_node& elem, const Field& f, int32_t v) {
  if (const char* name = table_name(f.table, v)) {
    elem.append_attribute(f.name).set_value(name);
    return true;
  }
  // A value without a name: the error code is written as its number (leaving it out
  // would read as success); any other enum is a sender's fault and fails the write.
  if (f.flags & kNumberFallback) {
    elem.append_attribute(f.name).set_value(v);
    return true;
  }
  QLOG(SPY_MINOR, "WRITE_ENUM_ATTRIBUTE %s failed: no name for %d", f.name, v);
  return false;
}

void write_password(pugi::xml_node& elem, const Field& f, const uint8_t* base) {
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
  elem.append_attribute(f.name).set_value(enc);
  dossFreeMem(enc);
}

void write_hex_binary(pugi::xml_node& elem, const Field& f, const uint8_t* base) {
  char small[2 * 64 + 1];
  std::unique_ptr<char[]> big;
  char* out = small;
  if (f.size > 64) {
    big = std::make_unique<char[]>(2 * f.size + 1);
    out = big.get();
  }
  bytes_to_hex(out, base + f.offset, f.size);
  elem.append_attribute(f.name).set_value(out);
}

bool write_array(pugi::xml_node& elem, const Field& f, const uint8_t* base) {
  uint32_t count = load<uint32_t>(base + f.count_offset);
  if (count > f.capacity) {
    QLOG(SPY_MINOR, "WRITE_ELEMENTS %s failed: size is bigger than capacity %u > %u", f.name, count,
         f.capacity);
    return false;
  }
  bool ok = true;
  for (uint32_t i = 0; i < count; ++i) {
    pugi::xml_node child = elem.append_child(f.name);
    if (!write_struct(child, *f.record, base + f.offset + i * f.record->size)) {
      QLOG(SPY_MINOR, "WRITE_ELEMENTS %s[%u] failed ", f.name, i);
      ok = false;
    }
  }
  return ok;
}

// Writes one field whose presence is set.
bool write_field(pugi::xml_node& elem, const Field& f, const uint8_t* base) {
  const uint8_t* m = base + f.offset;
  switch (f.form) {
    case Form::String: {
      // A site with a strict parser would drop the whole document and never answer.
      Text t = text_of(base, f);
      if (TextFault bad = text_fault(t.p, t.len); bad.fault != Utf8XmlFault::None) {
        QLOG(SPY_MINOR, "WRITE_STRING_ATTRIBUTE %s::%s failed: %s at byte %u", message_name(),
             field_path(elem, f).c_str(), guihlp_utf8_xml_fault_name(bad.fault),
             static_cast<unsigned>(bad.offset));
        return false;
      }
      elem.append_attribute(f.name).set_value(t.p, t.len);
      return true;
    }
    case Form::HexString: {
      Text t = text_of(base, f);
      if (alnum(t))
        elem.append_attribute(f.name).set_value(t.p, t.len);
      else
        QLOG(SPY_MINOR, "WRITE_HEXSTRING_ATTRIBUTE %s failed '%s'", f.name,
             shown(f, std::string(t.p, t.len).c_str()));
      return true;
    }
    case Form::HexBinary:
      write_hex_binary(elem, f, base);
      return true;
    case Form::Enum:
      return write_enum(elem, f, load<int32_t>(m));
    case Form::Int:
    case Form::Long:
      elem.append_attribute(f.name).set_value(load<int32_t>(m));
      return true;
    case Form::Unsigned:
      elem.append_attribute(f.name).set_value(load<uint32_t>(m));
      return true;
    case Form::Short:
      elem.append_attribute(f.name).set_value(static_cast<int>(load<int16_t>(m)));
      return true;
    case Form::UShort:
      elem.append_attribute(f.name).set_value(static_cast<unsigned>(load<uint16_t>(m)));
      return true;
    case Form::Bool:
      write_bool(elem, f, load<int32_t>(m));
      return true;
    case Form::Password:
    case Form::PrivateKeyPassword:
      write_password(elem, f, base);
      return true;
    case Form::Child: {
      pugi::xml_node child = elem.append_child(f.name);
      if (write_struct(child, *f.record, m)) return true;
      QLOG(SPY_MINOR, "WRITE_ELEMENT %s failed ", f.name);
      return false;
    }
    case Form::Array:
      return write_array(elem, f, base);
    case Form::BitMask: {
      uint32_t mask = load<uint32_t>(m);
      for (const QaclEnumEntry_t* r = f.table; r->name; ++r)
        if (static_cast<uint32_t>(r->value) & mask) elem.append_child(f.name).text().set(r->name);
      return true;
    }
    case Form::ConstInt:
      elem.append_attribute(f.name).set_value(static_cast<int32_t>(f.size));
      return true;
    case Form::Custom:
      return f.custom->write(elem, f, base);
  }
  return true;
}

bool write_fields(pugi::xml_node& elem, const StructDesc& d, const uint8_t* base) {
  bool ok = true;
  for (uint16_t i = 0; i < d.count; ++i) {
    const Field& f = d.fields[i];
    if (f.form != Form::Custom && !is_set(base, f.pres)) continue;
    if (!write_field(elem, f, base)) ok = false;
  }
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
  size_t len = copy_text(f, text, m);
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

bool read_child(const Field& f, const pugi::xml_node& elem, uint8_t* base) {
  size_t n = count_children(elem, f.name);
  if (n == 0) return true;
  bool ok = read_struct(base + f.offset, *f.record, elem.child(f.name));
  set_presence(base, f.pres, true);  // whatever the record's reader said
  if (n > 1)
    QLOG(SPY_MINOR, "PARSE_ELEMENT Parent node %s has too many children %s - %u > 1", elem.name(),
         f.name, static_cast<unsigned>(n));
  return ok;
}

bool read_array(const Field& f, const pugi::xml_node& elem, uint8_t* base) {
  size_t n = count_children(elem, f.name);
  if (n > f.capacity) {
    QLOG(SPY_MINOR, "PARSE_ELEMENTS Parent node %s has too many children %s - %u > %u", elem.name(),
         f.name, static_cast<unsigned>(n), f.capacity);
    n = f.capacity;
  }
  store<uint32_t>(base + f.count_offset, static_cast<uint32_t>(n));
  bool ok = true;
  pugi::xml_node c = elem.child(f.name);
  for (size_t i = 0; i < n; ++i, c = c.next_sibling(f.name))
    if (!read_struct(base + f.offset + i * f.record->size, *f.record, c)) ok = false;
  return ok;
}

bool read_mask(const Field& f, const pugi::xml_node& elem, uint8_t* base) {
  uint32_t mask = 0;
  bool ok = true;
  for (pugi::xml_node c = elem.child(f.name); c; c = c.next_sibling(f.name)) {
    int v = value_from_string(c.text().get(), f.table);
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
bool read_field(const Field& f, const pugi::xml_node& elem, const char* text, uint8_t* base,
                ReadScratch& sc) {
  switch (f.form) {
    case Form::ConstInt:
      return true;
    case Form::Custom:
      return f.custom->read(base, f, elem, sc);
    case Form::Array:
      return read_array(f, elem, base);
    case Form::Child:
      set_presence(base, f.pres, false);
      return read_child(f, elem, base);
    case Form::BitMask:
      set_presence(base, f.pres, false);
      return read_mask(f, elem, base);
    default:
      break;
  }
  set_presence(base, f.pres, false);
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
      int v = value_from_string(text, f.table);
      if ((ok = v >= 0))
        store<int32_t>(m, v);
      else
        QLOG(SPY_MINOR, "PARSE_ATTRIBUTE_AS_ENUM %s failed to convert '%s'", f.name, text);
      break;
    }
    case Form::Bool: {
      int v = value_from_string(text, kQaclBoolNames);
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

// The attribute text of every field of one structure read, its head's fields first.
// Attributes are matched to fields in one pass over the element: a site writes them in
// the writer's order, so the next field (or one a few further on, past absent ones)
// usually matches; only an unknown attribute costs a look at every field. The first of
// two attributes with one name is the one read.
class FieldTexts {
 public:
  FieldTexts(const StructDesc& d, const pugi::xml_node& elem)
      : head_(d.head), own_(d), head_count_(d.head ? d.head->count : 0) {
    const size_t n = head_count_ + d.count;
    texts_.assign(n, nullptr);
    size_t next = 0;
    for (pugi::xml_attribute a = elem.first_attribute(); a; a = a.next_attribute()) {
      const char* name = a.name();
      for (size_t k = 0, i = next; k < n; ++k, i = i + 1 == n ? 0 : i + 1) {
        const char* f = field(i).name;
        if (f[0] != name[0] || !same_text(f, name)) continue;
        if (!texts_[i]) texts_[i] = a.value();
        next = i + 1 == n ? 0 : i + 1;
        break;
      }
    }
  }
  // The text of the field at position i of head (when there is one) then structure.
  const char* text(size_t i) const { return texts_[i]; }

 private:
  const Field& field(size_t i) const {
    return i < head_count_ ? head_->fields[i] : own_.fields[i - head_count_];
  }
  const StructDesc* head_;
  const StructDesc& own_;
  size_t head_count_;
  // Most structures keep the texts on the stack; the largest records spill to the heap.
  SmallVector<const char*, 64> texts_;
};

bool read_fields(const pugi::xml_node& elem, const StructDesc& d, size_t first,
                 const FieldTexts& texts, uint8_t* base, ReadScratch& sc) {
  bool ok = true;
  for (uint16_t k = 0; k < d.count; ++k) {
    const uint16_t i = d.read_order ? d.read_order[k] : k;
    const Field& f = d.fields[i];
    if (f.flags & kWriteOnly) continue;
    if (!read_field(f, elem, texts.text(first + i), base, sc)) ok = false;
  }
  return ok;
}

// ---- number scanning ----

struct Decimal {
  bool neg = false;
  bool overflow = false;  // beyond 64 bits
  uint64_t mag = 0;
};

// Optional white space, optional sign, at least one digit, nothing after.
bool scan_decimal(const char* text, Decimal& d) {
  if (!text) return false;
  const char* s = text;
  while (isspace(static_cast<unsigned char>(*s))) ++s;
  if (*s == '+' || *s == '-') d.neg = *s++ == '-';
  if (!isdigit(static_cast<unsigned char>(*s))) return false;
  for (; isdigit(static_cast<unsigned char>(*s)); ++s) {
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

bool write_struct(pugi::xml_node& parent, const StructDesc& d, const void* s) {
  const auto* base = static_cast<const uint8_t*>(s);
  pugi::xml_node elem = d.tag ? parent.append_child(d.tag) : parent;
  const OutermostScope scope(d, elem);
  bool ok = !d.head || write_fields(elem, *d.head, base);
  return write_fields(elem, d, base) && ok;
}

bool read_struct(void* s, const StructDesc& d, const pugi::xml_node& elem) {
  auto* base = static_cast<uint8_t*>(s);
  const OutermostScope scope(d, elem);
  ReadScratch sc(d.password_capacity);
  const FieldTexts texts(d, elem);
  const size_t head_count = d.head ? d.head->count : 0;
  bool ok = !d.head || read_fields(elem, *d.head, 0, texts, base, sc);
  return read_fields(elem, d, head_count, texts, base, sc) && ok;
}

namespace {
struct StringWriter final : pugi::xml_writer {
  std::string* out;
  explicit StringWriter(std::string* o) : out(o) {}
  void write(const void* data, size_t size) override {
    out->append(static_cast<const char*>(data), size);
  }
};
}  // namespace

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
