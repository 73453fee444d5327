// COA template loader: reads the template (physical lines, continuations, macro
// expansion), handles the #include and #define directives and compiles the sections
// <vars>, <maps>, <inopts> and <out> into the process-wide template.
#include <mutex>

#include "qcnf_coa_int.h"
#include "spy.h"

namespace {

std::mutex g_mu;  // the current template and the loaded flag
// Conversions hold their own share of the template, so a reload or coaClear leaves a running
// conversion with the one it started with. After a failed load this may hold a partly filled
// template while g_loaded is false.
std::shared_ptr<const CoaTemplate> g_template;
bool g_loaded = false;

const char kVerc[] = "@@verc";

// Callers cut the comment before they look for a trailing backslash, so a comment may follow the
// backslash of a continued line.
std::string_view cut_comment(std::string_view v) {
  size_t at = v.find("//");
  return at == std::string_view::npos ? v : v.substr(0, at);
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The order matters when several sections are open at once: a line goes to the first open one.
// kSections is the count and sizes open_.
enum Section { kVars, kMaps, kInopts, kOut, kSections };

struct SectionTag {
  const char* tag;
  Section section;
  bool open;
};
const SectionTag kTags[] = {
    {"<vars>", kVars, true},   {"</vars>", kVars, false},   {"<maps>", kMaps, true},
    {"</maps>", kMaps, false}, {"<inopts>", kInopts, true}, {"</inopts>", kInopts, false},
    {"<out>", kOut, true},     {"</out>", kOut, false},
};

// Each physical line is expanded into the logical line; a finished one goes to an open section or,
// outside the sections, to the directives. Names are resolved while statements are parsed, so
// macros, variables and maps must stand in the template before their first use. The first failure
// ends the load, with its place in fail_file and fail_line, and leaves in t_ what was compiled
// until then.
class Loader {
 public:
  Loader(CoaTemplate& t, std::string dir) : t_(t), dir_(std::move(dir)) {}
  int compile(FILE* f, const std::string& name);
  std::string fail_file;
  int fail_line = 0;

 private:
  int fail(int code, const std::string& file, int line) {
    fail_file = file;
    fail_line = line;
    return code;
  }
  bool expand(std::string_view piece, std::string& out) const;
  int logical_line(std::string_view line, const std::string& file, int lineno);
  int directive(std::string_view line, const std::string& file, int lineno);
  int include(std::string_view text, const std::string& from, int from_line);
  int read_include(FILE* f, const std::string& path);
  int define(std::string_view text);
  int section_line(int section, std::string_view line);
  int declare_variable(std::string_view line);
  int define_map(std::string_view line);
  int add_pattern(std::string_view line);
  void parse_statements(std::string_view text, std::vector<CoaStatement>& out) const;
  bool parse_statement(std::string_view text, CoaStatement& s) const;
  bool parse_argument(std::string_view text, CoaArgument& a) const;

  CoaTemplate& t_;
  std::string dir_;
  bool open_[kSections] = {};
  int depth_ = 0;
};

int Loader::compile(FILE* f, const std::string& name) {
  std::string phys;
  std::string logical;  // pending while pieces end in a backslash
  int lineno = 0;
  while (coa_read_line(f, COA_PHYS_LINE_MAX, phys)) {
    ++lineno;
    std::string_view v = phys;
    while (!v.empty() && coa_is_space(v.front())) v.remove_prefix(1);
    v = coa_trim_end(cut_comment(v));
    // Blank and comment lines are passed over even between the pieces of a continued line and do
    // not end it.
    if (v.empty()) continue;
    bool continued = v.back() == '\\';
    if (continued) v.remove_suffix(1);
    // Each piece is expanded by itself, so an identifier split over two lines is not recognised as
    // one macro name.
    if (!expand(v, logical)) return fail(COA_LOAD_LINE_TOO_LONG, name, lineno);
    if (continued) continue;
    int rc = logical_line(logical, name, lineno);
    logical.clear();
    if (rc != COA_LOAD_OK) return rc;
  }
  return COA_LOAD_OK;  // a line still pending at the end is dropped
}

// Appends the macro expansion of one piece to `out`; false when an identifier or macro
// value does not fit into the logical line. Other characters that do not fit are dropped.
bool Loader::expand(std::string_view piece, std::string& out) const {
  auto put = [&out](char c) {
    if (out.size() < COA_LOGICAL_LINE_MAX) out += c;
  };
  // Directives are copied as written. Otherwise a second "#define" of a name would have that name
  // replaced by its value, and the duplicate would go unnoticed.
  if (!piece.empty() && piece.front() == '#') {
    for (char c : piece) put(c);
    return true;
  }
  bool quoted = false;
  for (size_t i = 0; i < piece.size(); ++i) {
    char c = piece[i];
    if (c == '"') quoted = !quoted;
    if (quoted || !coa_is_alpha(c)) {
      put(c);
      continue;
    }
    // The whole identifier is looked up, so a macro AB does not touch ABC. The value put in is not
    // expanded again: if A stands for B and B for C, the text A gives B.
    std::string_view ident = piece.substr(i, coa_identifier_length(piece.substr(i)));
    std::string_view text = ident;
    auto m = t_.macros.find(std::string(ident.substr(0, COA_MACRO_KEY_MAX)));
    if (m != t_.macros.end() && !m->second.value.empty()) text = m->second.value;
    if (out.size() + text.size() > COA_LOGICAL_LINE_MAX) return false;
    out.append(text);
    i += ident.size() - 1;
  }
  return true;
}

int Loader::logical_line(std::string_view line, const std::string& file, int lineno) {
  if (line.empty()) return COA_LOAD_OK;
  // Tags come before the section handlers, since an open section would otherwise take its own
  // closing tag as content.
  for (const SectionTag& tag : kTags) {
    if (line == tag.tag) {
      open_[tag.section] = tag.open;
      return COA_LOAD_OK;
    }
  }
  for (int s = 0; s < kSections; ++s) {
    if (!open_[s]) continue;
    int rc = section_line(s, line);
    return rc == COA_LOAD_OK ? rc : fail(rc, file, lineno);
  }
  return directive(line, file, lineno);
}

int Loader::directive(std::string_view line, const std::string& file, int lineno) {
  if (starts_with(line, "#include ")) {
    depth_ = 0;
    // include() records the place of a failure itself, which may lie in a nested file; define()
    // gives just a code, so its caller adds file and line.
    return include(line.substr(9), file, lineno);
  }
  if (starts_with(line, "#define ")) {
    int rc = define(line.substr(8));
    return rc == COA_LOAD_OK ? rc : fail(rc, file, lineno);
  }
  return COA_LOAD_OK;  // any other line outside the sections
}

int Loader::include(std::string_view text, const std::string& from, int from_line) {
  std::string name(coa_trim(text));
  if (!name.empty()) name = coa_unquote(name);
  if (dir_.size() + name.size() > COA_INCLUDE_PATH_MAX)
    return fail(COA_LOAD_PATH_TOO_LONG, from, from_line);
  // The directory and name are joined without a slash, so dir_ must bring its own. Nested includes
  // start from the same directory, not from that of the including file.
  std::string path = dir_ + name;
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return fail(COA_LOAD_OPEN_FAILED, from, from_line);
  int rc;
  // An include in the template has depth 1, so five levels are read and the sixth fails; this also
  // ends a file that includes itself.
  if (++depth_ > COA_INCLUDE_DEPTH_MAX) {
    rc = fail(COA_LOAD_INCLUDE_DEPTH, from, from_line);
  } else {
    rc = read_include(f, path);
  }
  --depth_;
  fclose(f);
  return rc;
}

// An included file holds directives only; its lines are joined at trailing backslashes
// but not macro-expanded.
int Loader::read_include(FILE* f, const std::string& path) {
  std::string piece;
  std::string line;
  int lineno = 0;
  bool more = true;
  while (more) {
    line.clear();
    bool complete = false;
    while (line.size() < COA_LOGICAL_LINE_MAX) {
      // The read limit is the room still left, so the joined line cannot pass
      // COA_LOGICAL_LINE_MAX; the rest of a longer physical line is left for the next read.
      if (!coa_read_line(f, COA_LOGICAL_LINE_MAX - line.size(), piece)) {
        more = false;
        break;
      }
      ++lineno;
      std::string_view v = coa_trim_end(cut_comment(piece));
      if (v.empty()) continue;
      if (v.back() == '\\') {
        line.append(v.substr(0, v.size() - 1));
        continue;
      }
      line.append(v);
      complete = true;
      break;
    }
    if (!complete && more) complete = true;  // the line's room is used up
    if (!complete) break;                    // pending at the end: dropped
    std::string_view l = line;
    while (!l.empty() && coa_is_space(l.front())) l.remove_prefix(1);
    int rc = COA_LOAD_OK;
    if (starts_with(l, "#include ")) {
      rc = include(l.substr(9), path, lineno);
    } else if (starts_with(l, "#define ")) {
      rc = define(l.substr(8));
      if (rc != COA_LOAD_OK) fail(rc, path, lineno);
    }
    if (rc != COA_LOAD_OK) return rc;
  }
  return COA_LOAD_OK;
}

// "#define NAME VALUE": the value keeps its quotes; a name without a value defines the
// name with an empty value, which expands to nothing different from the name itself.
int Loader::define(std::string_view text) {
  text = coa_trim(text);
  size_t space = coa_find_separator(text, ' ');
  std::string_view name = text.substr(0, space);
  std::string_view value;
  if (space != std::string_view::npos) value = coa_trim(text.substr(space + 1));
  if (name.empty()) return COA_LOAD_OK;
  if (!coa_is_identifier(name)) return COA_LOAD_BAD_MACRO_NAME;
  // try_emplace changes nothing when the name exists, so the first value stays and the repeat is
  // reported, even with the same value.
  auto [it, added] = t_.macros.try_emplace(std::string(name));
  if (!added) return COA_LOAD_MACRO_TWICE;
  it->second.value = value;
  return COA_LOAD_OK;
}

int Loader::section_line(int section, std::string_view line) {
  switch (section) {
    case kVars:
    case kMaps:
      if (line.front() == '@') return section == kVars ? declare_variable(line) : define_map(line);
      // Other lines go on to the statement sections.
      if (open_[kInopts]) return add_pattern(line);
      if (open_[kOut]) parse_statements(line, t_.out);
      return COA_LOAD_OK;
    case kInopts:
      return add_pattern(line);
    default:
      parse_statements(line, t_.out);
      return COA_LOAD_OK;
  }
}

int Loader::declare_variable(std::string_view line) {
  if (!coa_is_name(line)) return COA_LOAD_BAD_NAME;
  if (t_.find_variable(line) >= 0) return COA_LOAD_NAME_TWICE;
  // The position in this list becomes the index in compiled arguments and in a conversion's
  // variables, so entries are added at the end and keep their place.
  t_.variables.emplace_back().name = line;
  return COA_LOAD_OK;
}

// @NAME : KEY = VALUE | KEY = VALUE ...
int Loader::define_map(std::string_view line) {
  size_t colon = coa_find_separator(line, ':');
  if (colon == std::string_view::npos) return COA_LOAD_SYNTAX;
  std::string_view name = coa_trim(line.substr(0, colon));
  if (!coa_is_name(name)) return COA_LOAD_BAD_NAME;
  if (t_.find_map(name) >= 0) return COA_LOAD_NAME_TWICE;
  // The map is filled here and joins the template at the end, so a syntax error in a late pair
  // leaves no half-filled map behind.
  CoaMap map;
  map.name = name;
  std::string_view rest = line.substr(colon + 1);
  for (std::string_view item : coa_split(rest, '|')) {
    if (coa_trim(item).empty()) continue;
    size_t eq = coa_find_separator(item, '=');
    if (eq == std::string_view::npos) return COA_LOAD_SYNTAX;
    CoaMapPair& pair = map.pairs.emplace_back();
    std::string_view key = coa_trim(item.substr(0, eq));
    std::string_view value = coa_trim(item.substr(eq + 1));
    if (!key.empty()) pair.key = coa_unquote(key);
    if (!value.empty()) pair.value = coa_unquote(value);
  }
  t_.maps.push_back(std::move(map));
  return COA_LOAD_OK;
}

// The match text of a pattern: what stands inside double quotes, with the escapes.
std::string quoted_text(std::string_view head) {
  std::string out;
  bool quoted = false;
  for (size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted) continue;
    if (c == '\\' && i + 1 < head.size()) {
      char e = coa_escape(head[i + 1]);
      // An unknown escape keeps its backslash, so nothing of the written text is lost.
      if (e == 0) out += c;
      out += e != 0 ? e : head[i + 1];
      ++i;
      continue;
    }
    out += c;
  }
  return out;
}

// "%N" (a digit) is a placeholder, of which the first ten take captures and later ones
// become blanks; "%%" and any other "%" match a percent sign.
std::vector<CoaPatternItem> compile_pattern(std::string_view text) {
  std::vector<CoaPatternItem> items;
  int holes = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool next = i + 1 < text.size();
    if (c == '%' && next && coa_is_digit(text[i + 1])) {
      // Placeholders are counted, not digits: %1 written twice uses two of the ten.
      if (holes++ < COA_CAPTURES) {
        items.push_back({CoaPatternItem::Hole, 0, text[i + 1] - '0'});
      } else {
        items.push_back({CoaPatternItem::Space});
      }
      ++i;
      continue;
    }
    if (c == '%' && next && text[i + 1] == '%') ++i;
    // White space of any kind becomes one item that matches a run of any length, even none.
    items.push_back(coa_is_space(c) ? CoaPatternItem{CoaPatternItem::Space}
                                    : CoaPatternItem{CoaPatternItem::Char, c});
  }
  return items;
}

// PATTERN : STATEMENTS
int Loader::add_pattern(std::string_view line) {
  // The colon is searched outside quotes, so the match text may hold colons.
  size_t colon = coa_find_separator(line, ':');
  if (colon == std::string_view::npos) return COA_LOAD_SYNTAX;
  CoaPattern p;
  p.source = quoted_text(coa_trim(line.substr(0, colon)));
  p.items = compile_pattern(p.source);
  parse_statements(line.substr(colon + 1), p.statements);
  // parse_line tries the patterns from the back, so a later pattern has priority over an earlier
  // one that also matches.
  t_.patterns.push_back(std::move(p));
  return COA_LOAD_OK;
}

void Loader::parse_statements(std::string_view text, std::vector<CoaStatement>& out) const {
  for (std::string_view part : coa_split(text, ';')) {
    CoaStatement s;
    // Parts that give no statement, such as the empty one after a final semicolon, are passed over
    // without an error.
    if (parse_statement(part, s)) out.push_back(std::move(s));
  }
}

// NAME ( ARGUMENT , ... ); false when the text gives no statement.
bool Loader::parse_statement(std::string_view text, CoaStatement& s) const {
  while (!text.empty() && coa_is_space(text.front())) text.remove_prefix(1);
  int fn = coa_function_at(text);
  if (fn == 0) return false;
  size_t open = text.find('(');
  if (open == std::string_view::npos) return false;
  // Parentheses count everywhere, also inside literals.
  size_t close = std::string_view::npos;
  int depth = 0;
  for (size_t i = open; i < text.size(); ++i) {
    if (text[i] == '(') {
      ++depth;
    } else if (text[i] == ')' && --depth == 0) {
      close = i;
      break;
    }
  }
  // If no parenthesis closes the list, the rest of the text is taken as the arguments.
  std::string_view args = close == std::string_view::npos ? text.substr(open + 1)
                                                          : text.substr(open + 1, close - open - 1);
  if (args.empty()) return false;
  for (std::string_view part : coa_split(args, ',')) {
    CoaArgument a;
    // An argument that cannot be parsed is left out and the later ones move up. With @x not
    // declared, strcpy(@x,"a") keeps one argument, and CoaEval::run then reports too few.
    if (parse_argument(coa_trim(part), a)) s.args.push_back(std::move(a));
  }
  if (s.args.empty()) return false;
  s.function = fn;
  return true;
}

bool Loader::parse_argument(std::string_view t, CoaArgument& a) const {
  if (t.size() == 2 && t[0] == '%' && coa_is_digit(t[1])) {
    a.kind = CoaArgKind::Capture;
    a.index = static_cast<size_t>(t[1] - '0');
    return true;
  }
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
    a.kind = CoaArgKind::Literal;
    a.text = coa_unquote(t);
    return true;
  }
  if (t.size() >= 2 && t[0] == '@' && coa_is_name_start(t[1])) {
    int v = t_.find_variable(t);
    // A name used for both a variable and a map means the variable.
    int m = v < 0 ? t_.find_map(t) : -1;
    if (v < 0 && m < 0) return false;
    a.kind = v >= 0 ? CoaArgKind::Variable : CoaArgKind::Map;
    a.index = static_cast<size_t>(v >= 0 ? v : m);
    return true;
  }
  // Here just the variable that holds the name is resolved; the target it names is looked up by
  // CoaEval::target when the statement runs.
  if (t.size() >= 3 && t[0] == '*') {
    int v = t_.find_variable(t.substr(1));
    if (v < 0) return false;
    a.kind = CoaArgKind::Indirect;
    a.index = static_cast<size_t>(v);
    return true;
  }
  // What is left can only be a nested call, so a bare number is refused and must be written as a
  // literal, "5".
  int fn = coa_function_at(t);
  if (fn == 0 || std::string_view(coa_functions(nullptr)[fn - 1].name) == "listcompr") return false;
  auto call = std::make_shared<CoaStatement>();
  if (!parse_statement(t, *call)) return false;
  a.kind = CoaArgKind::Call;
  a.call = std::move(call);
  return true;
}

// The caller must hold g_mu. The result is not null even on failure, and the code in rc tells the
// two cases apart.
std::shared_ptr<const CoaTemplate> load_locked(const char* path, const char* dir, std::string* file,
                                               int* line, int* rc) {
  auto t = std::make_shared<CoaTemplate>();
  FILE* f = fopen(path, "r");
  if (f == nullptr) {
    t->variables.emplace_back().name = kVerc;
    if (file) *file = path;
    if (line) *line = 0;
    *rc = COA_LOAD_OPEN_FAILED;
    return t;
  }
  *rc = coa_compile(f, path, dir != nullptr ? dir : "", *t, file, line);
  fclose(f);
  return t;
}

}  // namespace

int CoaTemplate::find_variable(std::string_view name) const {
  for (size_t i = 0; i < variables.size(); ++i)
    if (variables[i].name == name) return static_cast<int>(i);
  return -1;
}

int CoaTemplate::find_map(std::string_view name) const {
  for (size_t i = 0; i < maps.size(); ++i)
    if (maps[i].name == name) return static_cast<int>(i);
  return -1;
}

int coa_compile(FILE* f, const std::string& file_name, const std::string& include_dir,
                CoaTemplate& t, std::string* failing_file, int* failing_line) {
  t = CoaTemplate{};
  // Added before the loader runs, so it has index 0 and a template that declares the same name
  // fails with COA_LOAD_NAME_TWICE.
  t.variables.emplace_back().name = kVerc;
  Loader loader(t, include_dir);
  int rc = loader.compile(f, file_name);
  if (failing_file) *failing_file = rc == COA_LOAD_OK ? std::string() : loader.fail_file;
  if (failing_line) *failing_line = rc == COA_LOAD_OK ? 0 : loader.fail_line;
  return rc;
}

int setcoa__init(const char* path, const char* include_dir, std::string* failing_file,
                 int* failing_line) {
  std::lock_guard<std::mutex> lock(g_mu);
  // The old template is dropped first, so a failed load does not bring it back.
  g_template.reset();
  g_loaded = false;
  if (path == nullptr) return COA_LOAD_NO_PATH;
  int rc = COA_LOAD_OK;
  g_template = load_locked(path, include_dir, failing_file, failing_line, &rc);
  g_loaded = rc == COA_LOAD_OK;
  return rc;
}

bool coaIsLoaded() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_loaded;
}

std::shared_ptr<const CoaTemplate> coa_current_template() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_template) return g_template;
  // With nothing loaded a conversion still gets a template; it has no patterns, so a line with
  // content ends in COA_ERR_NO_MATCH.
  auto t = std::make_shared<CoaTemplate>();
  t->variables.emplace_back().name = kVerc;
  return t;
}

void coa_install_template(std::shared_ptr<const CoaTemplate> t) {
  std::lock_guard<std::mutex> lock(g_mu);
  // Set before the move, which leaves `t` null.
  g_loaded = t != nullptr;
  g_template = std::move(t);
}

void coaInit(int log_key) {
  SPY_LOG(log_key, SPY_FUNC, "%s() / coa config file=%s%s", "coaInit", COA_TEMPLATE_DIR,
          COA_TEMPLATE_NAME);
  std::string path = std::string(COA_TEMPLATE_DIR) + COA_TEMPLATE_NAME;
  std::string file;
  int line = 0;
  int rc;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // The test and the load share one lock, so a thread that waited while another loaded the
    // template returns here.
    if (g_loaded) return;
    g_template.reset();
    g_template = load_locked(path.c_str(), COA_TEMPLATE_DIR, &file, &line, &rc);
    g_loaded = rc == COA_LOAD_OK;
  }
  if (rc != COA_LOAD_OK) {
    SPY_LOG(log_key, SPY_MINOR, "COA setcoa__init() failed, %s/%d, rc=%d", file.c_str(), line, rc);
    return;
  }
  SPY_LOG(log_key, SPY_NORMAL, "COA-converter started");
  SPY_LOG(log_key, SPY_INFO, "COA buffers used by 'init()': %d", coa_buffers_in_use());
}

void coaClear(int log_key) {
  SPY_LOG(log_key, SPY_FUNC, "%s()", "coaClear");
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // This gives up just the shared reference: conversions still running keep theirs, and their
    // blocks count in the number logged below.
    g_template.reset();
    g_loaded = false;
  }
  SPY_LOG(log_key, SPY_NORMAL, "COA buffers left: %d", coa_buffers_in_use());
  SPY_LOG(log_key, SPY_MINOR | SPY_FLAG_EVENTLOG, "COA -converter stopped");
}
