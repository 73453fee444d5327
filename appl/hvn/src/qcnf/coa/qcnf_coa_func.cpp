// The 20 built-in functions of COA statements and the evaluation of their arguments.
// Results are values: two results of one function within a statement stay distinct, and
// no text taken from a template or an input line ever reaches a printf-style format.
#include <climits>
#include <map>

#include "qcnf_coa_int.h"

namespace {

enum ArithOp { kBand, kBor, kAdd, kSub, kMul, kDiv, kMax, kMin };

// An optional literal argument (separator, default, filter): another kind gives code 15
// and the function goes on with `fallback`.
std::string optional_literal(CoaEval& e, const CoaStatement& s, size_t i, const char* fallback,
                             bool* given = nullptr) {
  // `given` turns true only for a real literal, so after an argument of another kind fn_listcompr
  // runs without a filter instead of filtering by the fallback.
  if (given) *given = false;
  if (s.args.size() <= i) return fallback;
  if (s.args[i].kind != CoaArgKind::Literal) {
    e.fail(COA_ERR_BAD_ARGUMENT);
    return fallback;
  }
  if (given) *given = true;
  return s.args[i].text;
}

void assign(CoaConvVariable& v, std::string text) {
  v.set = true;
  v.value = std::move(text);
}

std::string fn_listcat(CoaEval& e, const CoaStatement& s, int) {
  // The pointer stays valid while the value is evaluated, since the variable list keeps its size
  // during a conversion. A nested call that writes the same variable is therefore seen by the
  // `set` test below.
  CoaConvVariable* t = e.target(s.args[0]);
  std::string value = e.value(s.args[1]);
  std::string sep = optional_literal(e, s, 2, ",");
  if (t == nullptr) return {};
  if (!t->set) {
    assign(*t, value);
  } else {
    // The separator goes only between two non-empty texts: "a" and "b" give "a,b", while an empty
    // value leaves "a" without a trailing comma.
    if (!t->value.empty() && !value.empty()) t->value += sep;
    t->value += value;
  }
  return t->value;
}

std::string fn_strcpy(CoaEval& e, const CoaStatement& s, int) {
  std::string value = e.value(s.args[1]);
  CoaConvVariable* t = e.target(s.args[0]);
  if (t == nullptr) return {};
  assign(*t, std::move(value));
  return t->value;
}

std::string fn_strcat(CoaEval& e, const CoaStatement& s, int) {
  CoaConvVariable* t = e.target(s.args[0]);
  std::string value = e.value(s.args[1]);
  if (t == nullptr) return {};
  if (!t->set) {
    assign(*t, value);
  } else {
    t->value += value;
  }
  return t->value;
}

// The text of a format argument (a variable or a literal) with each "%s" replaced by the
// next value; a "%s" without a value left is dropped. False (code 15) for another kind of
// format. The values are evaluated in every case.
bool format_text(CoaEval& e, const CoaStatement& s, size_t format_at, std::string* out,
                 bool* all_values_empty) {
  const CoaArgument& f = s.args[format_at];
  bool ok = f.kind == CoaArgKind::Variable || f.kind == CoaArgKind::Literal;
  std::string format;
  if (ok) {
    format = e.value(f);
  } else {
    e.fail(COA_ERR_BAD_ARGUMENT);
  }
  std::vector<std::string> values;
  *all_values_empty = true;
  for (size_t i = format_at + 1; i < s.args.size(); ++i) {
    values.push_back(e.value(s.args[i]));
    if (!values.back().empty()) *all_values_empty = false;
  }
  // Inserted values are not scanned again, so a "%s" inside a value stays as it is. With the one
  // value "1", the format "a=%s;b=%s" gives "a=1;b=".
  size_t next = 0;
  out->clear();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
      if (next < values.size()) *out += values[next++];
      ++i;
      continue;
    }
    *out += format[i];
  }
  return ok;
}

std::string fn_sprintf(CoaEval& e, const CoaStatement& s, int) {
  CoaConvVariable* t = e.target(s.args[0]);
  std::string text;
  bool all_empty;
  if (!format_text(e, s, 1, &text, &all_empty) || t == nullptr) return {};
  assign(*t, text);
  return text;
}

std::string fn_printf(CoaEval& e, const CoaStatement& s, int) {
  std::string text;
  bool all_empty;
  if (!format_text(e, s, 0, &text, &all_empty)) return {};
  // A format without values is written as it stands, but one whose values are all empty is left
  // out whole, its fixed text included.
  if (s.args.size() > 1 && all_empty) return {};
  e.write_output(text);
  return {};
}

std::string fn_map(CoaEval& e, const CoaStatement& s, int) {
  bool is_map = s.args[0].kind == CoaArgKind::Map;
  if (!is_map) e.fail(COA_ERR_BAD_ARGUMENT);
  std::string key = e.value(s.args[1]);
  std::string fallback = optional_literal(e, s, 2, "");
  if (!is_map || s.args[0].index >= e.conv.tmpl->maps.size()) return {};
  const CoaMap& map = e.conv.tmpl->maps[s.args[0].index];
  // Searching from the back makes the later of two pairs with the same key win.
  for (auto p = map.pairs.rbegin(); p != map.pairs.rend(); ++p)
    if (p->key == key) return p->value;
  // A missing pair is an error only for a non-empty key; the fallback is returned in both cases.
  if (!key.empty()) e.fail(COA_ERR_NO_MAP_PAIR);
  return fallback;
}

// Position of the first `c` outside single quotes (a quote after a backslash does not
// count), or npos.
size_t find_outside_single_quotes(std::string_view s, char c) {
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\'' && (i == 0 || s[i - 1] != '\\')) {
      quoted = !quoted;
    } else if (!quoted && s[i] == c) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Keeps of every key its last item; with a filter, only the keys whose value equals it.
std::string fn_listcompr(CoaEval& e, const CoaStatement& s, int) {
  CoaConvVariable* t = e.target(s.args[0]);
  bool filtered;
  std::string filter = optional_literal(e, s, 1, "", &filtered);
  if (t == nullptr) return {};
  if (!t->set) {
    assign(*t, {});
    return {};
  }
  // The views point into t->value, so that text must stay unchanged until the new list in `out` is
  // complete.
  struct Item {
    std::string_view key, value;
  };
  std::vector<Item> items;
  std::map<std::string_view, size_t> last;
  for (std::string_view item : coa_split(t->value, ',', '\'')) {
    size_t eq = find_outside_single_quotes(item, '=');
    if (eq == std::string_view::npos) continue;
    // A repeated key overwrites its entry, which leaves the index of its last item. "a=1,b=2,a=3"
    // becomes "b=2,a=3"; with the filter "3" it becomes "a", and with the filter "1" it becomes
    // empty, because the first item was already replaced.
    last[item.substr(0, eq)] = items.size();
    items.push_back({item.substr(0, eq), item.substr(eq + 1)});
  }
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (last[items[i].key] != i) continue;
    if (filtered && items[i].value != filter) continue;
    if (!out.empty()) out += ',';
    out += items[i].key;
    if (!filtered) {
      out += '=';
      out += items[i].value;
    }
  }
  t->value = std::move(out);
  return {};
}

// Folds the arguments from left to right with one operation: sub of "10", "3" and "2" gives 5.
std::string fn_arith(CoaEval& e, const CoaStatement& s, int op) {
  int32_t r = coa_read_int(e.value(s.args[0]));
  for (size_t i = 1; i < s.args.size(); ++i) {
    std::string v = e.value(s.args[i]);
    // An empty argument ends the calculation, and the ones after it are not evaluated: add of "1",
    // "" and "5" gives 1.
    if (v.empty()) break;
    int32_t x = coa_read_int(v);
    // Signed overflow is undefined in C++, so add, sub and mul go through unsigned numbers and
    // wrap: 2147483647 + 1 gives -2147483648.
    auto u = [](int32_t a) { return static_cast<uint32_t>(a); };
    switch (op) {
      case kBand:
        r &= x;
        break;
      case kBor:
        r |= x;
        break;
      case kAdd:
        r = static_cast<int32_t>(u(r) + u(x));
        break;
      case kSub:
        r = static_cast<int32_t>(u(r) - u(x));
        break;
      case kMul:
        r = static_cast<int32_t>(u(r) * u(x));
        break;
      case kDiv:
        // Zero and the one quotient that leaves the 32-bit range have no result.
        if (x == 0 || (r == INT32_MIN && x == -1)) {
          e.fail(COA_ERR_DIVISION);
          return "0";
        }
        r /= x;
        break;
      case kMax:
        r = r > x ? r : x;
        break;
      default:
        r = r < x ? r : x;
        break;
    }
  }
  return std::to_string(r);
}

std::string fn_strquote(CoaEval& e, const CoaStatement& s, int) {
  std::string value = e.value(s.args[0]);
  std::string fallback = optional_literal(e, s, 1, "");
  if (value.empty()) return fallback;
  if (!e.take_scratch()) return {};
  return "'" + value + "'";
}

std::string fn_ifempty(CoaEval& e, const CoaStatement& s, int) {
  // Only the chosen branch is evaluated, so assignments and errors of the other one do not happen.
  return e.value(s.args[0]).empty() ? e.value(s.args[1]) : e.value(s.args[2]);
}

std::string fn_ifequal(CoaEval& e, const CoaStatement& s, int) {
  std::string a = e.value(s.args[0]);
  std::string b = e.value(s.args[1]);
  return a == b ? e.value(s.args[2]) : e.value(s.args[3]);
}

int hex_value(char c) {
  if (coa_is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of a UTF-8 sequence from its first byte; 0 for a byte that cannot start one.
int utf8_length(int b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 0;
}

const char kReplacement[] = "\xEF\xBF\xBD";

// "\x" and hexadecimal digits from `i` on: the bytes of one UTF-8 sequence, or the
// replacement character. Returns the position of the first character not taken.
size_t decode_hex_sequence(std::string_view v, size_t i, std::string& out) {
  // The first byte needs two digits. If one is missing, what was read is replaced and the caller
  // goes on at the character that did not fit.
  int digits[2];
  for (int& d : digits) {
    d = i < v.size() ? hex_value(v[i]) : -1;
    if (d < 0) {
      out += kReplacement;
      return i;
    }
    ++i;
  }
  int first = digits[0] * 16 + digits[1];
  int length = utf8_length(first);
  std::string bytes(1, static_cast<char>(first));
  // The length from the first byte says how many more digit pairs belong to the sequence, with no
  // further "\x" between them: "\xC3A9" gives the two bytes C3 A9, while "\x41" takes nothing
  // more.
  for (int k = 1; k < length; ++k) {
    int hi = i < v.size() ? hex_value(v[i]) : -1;
    if (hi < 8 || hi > 11) break;  // a continuation byte is 0x80..0xBF
    ++i;
    int lo = i < v.size() ? hex_value(v[i]) : -1;
    if (lo < 0) break;
    ++i;
    bytes += static_cast<char>(hi * 16 + lo);
  }
  // Both an impossible first byte and a sequence cut short give the replacement character, so no
  // partial sequence gets into the output.
  out += length != 0 && static_cast<int>(bytes.size()) == length ? bytes : kReplacement;
  return i;
}

// Only "\x", decimal codes and an escaped double quote are decoded; the other escapes keep their
// backslash in the result.
std::string str2utf8(std::string_view v) {
  std::string out;
  size_t i = 0;
  while (i < v.size()) {
    char c = v[i];
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 == v.size()) break;  // a backslash at the very end writes nothing
    char d = v[i + 1];
    if (d == 'x' || d == 'X') {
      i = decode_hex_sequence(v, i + 2, out);
    } else if (coa_is_digit(d)) {
      int n = 0;
      size_t j = i + 1;
      // At most three digits are taken and the number is cut to one byte: "\0651" gives "A" and
      // then "1", and "\300" gives 44, a comma.
      for (; j < v.size() && j < i + 4 && coa_is_digit(v[j]); ++j) n = n * 10 + (v[j] - '0');
      out += static_cast<char>(n & 0xFF);
      i = j;
    } else if (d == '"') {
      out += '"';
      i += 2;
    } else if (d == '\\') {
      out += "\\\\";
      i += 2;
    } else if (d == 't' || d == 'r' || d == 'n' || d == 'b' || d == 'f' || d == '\'') {
      out += '\\';
      out += d;
      i += 2;
    } else {
      out += "\\\\";  // the other character is then handled as usual
      ++i;
    }
  }
  return out;
}

std::string fn_str2utf8(CoaEval& e, const CoaStatement& s, int) {
  std::string value = e.value(s.args[0]);
  if (value.empty()) return {};
  if (!e.take_scratch()) return {};
  return str2utf8(value);
}

std::string fn_substr(CoaEval& e, const CoaStatement& s, int) {
  std::string value = e.value(s.args[0]);
  int32_t start = coa_read_int(e.value(s.args[1]));
  int32_t count = coa_read_int(e.value(s.args[2]));
  if (start < 0) {
    e.fail(COA_ERR_BAD_ARGUMENT);
    return {};
  }
  if (count <= 0) return {};
  if (!e.take_scratch()) return {};
  // std::string::substr throws for a start beyond the end, so such a start is answered here. A
  // count that runs past the end is cut: "abcdef" from 2 with count 9 gives "cdef".
  if (static_cast<size_t>(start) >= value.size()) return {};
  return value.substr(static_cast<size_t>(start), static_cast<size_t>(count));
}

// The row number plus one is the function number kept in compiled statements. coa_function_at
// takes the first row whose name starts the text, so a new name that begins with an existing one
// needs an exclusion like the one for "sub", or an earlier place.
const CoaFunction kFunctions[] = {
    {"listcat", fn_listcat, 0, 2, false},     {"strcpy", fn_strcpy, 0, 2, false},
    {"strcat", fn_strcat, 0, 2, false},       {"sprintf", fn_sprintf, 0, 2, false},
    {"printf", fn_printf, 0, 1, false},       {"map", fn_map, 0, 2, false},
    {"listcompr", fn_listcompr, 0, 1, false}, {"band", fn_arith, kBand, 1, true},
    {"bor", fn_arith, kBor, 1, true},         {"add", fn_arith, kAdd, 1, true},
    {"sub", fn_arith, kSub, 1, true},         {"mul", fn_arith, kMul, 1, true},
    {"div", fn_arith, kDiv, 1, true},         {"max", fn_arith, kMax, 1, true},
    {"min", fn_arith, kMin, 1, true},         {"strquote", fn_strquote, 0, 1, false},
    {"ifempty", fn_ifempty, 0, 3, false},     {"ifequal", fn_ifequal, 0, 4, false},
    {"str2utf8", fn_str2utf8, 0, 1, false},   {"substr", fn_substr, 0, 3, false},
};
constexpr size_t kFunctionCount = sizeof kFunctions / sizeof kFunctions[0];

}  // namespace

const CoaFunction* coa_functions(size_t* count) {
  if (count) *count = kFunctionCount;
  return kFunctions;
}

int coa_function_at(std::string_view text) {
  for (size_t i = 0; i < kFunctionCount; ++i) {
    std::string_view name = kFunctions[i].name;
    if (text.substr(0, name.size()) != name) continue;
    if (name == "sub" && text.substr(3, 3) == "str") continue;
    return static_cast<int>(i + 1);
  }
  return 0;
}

// parse_line takes 11 of the 20 slots before matching, which leaves 9 for the strquote, str2utf8
// and substr calls of one line; its end gives all slots back. The output statements start from 20
// and share them.
bool CoaEval::take_scratch() {
  if (conv.scratch_used >= COA_SCRATCH_SLOTS) {
    fail(COA_ERR_NO_SCRATCH);
    return false;
  }
  ++conv.scratch_used;
  conv.scratch_blocks.emplace_back();
  return true;
}

// An error does not stop the line: it is stored in the conversion, a text is still returned and
// the statements that follow run. The last code stored is the one coaParse returns.
std::string CoaEval::run(const CoaStatement& s) {
  if (s.function < 1 || static_cast<size_t>(s.function) > kFunctionCount) return {};
  const CoaFunction& f = kFunctions[s.function - 1];
  if (static_cast<int>(s.args.size()) < f.min_args) {
    fail(COA_ERR_TOO_FEW_ARGUMENTS);
    return f.arithmetic ? "0" : "";
  }
  return f.fn(*this, s, f.op);
}

std::string CoaEval::value(const CoaArgument& a) {
  switch (a.kind) {
    case CoaArgKind::Variable:
      if (a.index >= conv.variables.size()) {
        fail(COA_ERR_NO_VARIABLE);
        return {};
      }
      return conv.variables[a.index].set ? conv.variables[a.index].value : std::string();
    case CoaArgKind::Call:
      return run(*a.call);
    case CoaArgKind::Capture:
      return a.index < captures.size() ? captures[a.index] : std::string();
    case CoaArgKind::Literal:
      return a.text;
    default:
      fail(COA_ERR_REFERENCE_AS_VALUE);
      return {};
  }
}

CoaConvVariable* CoaEval::target(const CoaArgument& a) {
  size_t index = a.index;
  if (a.kind == CoaArgKind::Indirect) {
    // The variable's text is itself a variable name: if @a holds "@b", the target of *@a is @b.
    std::string name = a.index < conv.variables.size() ? conv.variables[a.index].value : "";
    int found = name.empty() ? -1 : conv.tmpl->find_variable(name);
    index = found < 0 ? conv.variables.size() : static_cast<size_t>(found);
  } else if (a.kind != CoaArgKind::Variable) {
    index = conv.variables.size();
  }
  // Each failure above sets the index to the size of the list, so this one test catches them all.
  if (index >= conv.variables.size()) {
    fail(COA_ERR_BAD_ARGUMENT);
    return nullptr;
  }
  return &conv.variables[index];
}

void CoaEval::write_output(const std::string& text) {
  if (conv.output == nullptr) {
    // Mode "a" adds to the file that coaStart emptied. The handle stays open for later writes
    // until coaStop closes it.
    conv.output = conv.output_path.empty() ? nullptr : fopen(conv.output_path.c_str(), "a");
    if (conv.output == nullptr) {
      fail(COA_ERR_OUTPUT_FILE);
      return;
    }
  }
  if (!text.empty() && fwrite(text.data(), 1, text.size(), conv.output) != text.size())
    fail(COA_ERR_OUTPUT_FILE);
}
