// COA conversions: opening and ending a conversion, preparing and matching one input
// line against the template's input patterns, running the matching statements, and the
// whole-file conversion.
#include <cstring>

#include "qcnf_coa_int.h"
#include "spy.h"

namespace {

const char kFirstLine[] = "UD_ConfigurationName=NoConfigName\n";
const char kVercValue[] = "6008";

bool is_separator(char c) { return c != '\0' && strchr(":;=,()[]{|}&", c) != nullptr; }

// The prepared text of an input line: separators stand apart, spaces inside double quotes
// become backspaces, backslashes and single quotes are escaped once more so that the
// unquoting of a capture gives the input's own text back, and comments are dropped.
// The whole line is prepared: a character can take four bytes, so a room of three bytes
// a character would cut lines of many quotes or backslashes, and a line of one
// character would come out empty and pass unmatched.
std::string prepare(std::string_view line) {
  std::string out;
  out.reserve(4 * line.size());
  bool quoted = false;
  bool comment = false;
  for (size_t i = 0; i < line.size();) {
    char c = line[i];
    char next = i + 1 < line.size() ? line[i + 1] : '\0';
    if (comment) {
      if (c == '*' && next == '/') {
        comment = false;
        i += 2;
      } else {
        ++i;
      }
      continue;
    }
    if (c == '\\') {
      if (i + 1 == line.size()) {
        out += "\\\\";
        break;
      }
      if (next == '\\') {
        out += "\\\\\\\\";
      } else if (next == '"') {
        out += "\\\\\\\"";
      } else {
        out += "\\\\";
        out += next;
      }
      i += 2;
      continue;
    }
    ++i;
    if (c == '\'') {
      out += "\\\\\\'";
    } else if (c == '"') {
      quoted = !quoted;
      out += c;
    } else if (quoted) {
      out += c == ' ' ? '\b' : c;
    } else if (is_separator(c)) {
      if (i == 1 || line[i - 2] == ' ') {
        out += c;
      } else {
        out += ' ';
        out += c;
        out += ' ';
      }
    } else if (c == '#') {
      break;
    } else if (c == '/' && next == '*') {
      comment = true;
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

// Matches the prepared text as a scanf-style format would whose only conversions are the
// placeholders; true when at least one placeholder took a capture.
bool match(const CoaPattern& p, std::string_view text,
           std::array<std::string, COA_CAPTURES>& captures) {
  size_t pos = 0;
  int filled = 0;
  for (const CoaPatternItem& item : p.items) {
    if (item.kind == CoaPatternItem::Char) {
      if (pos >= text.size() || text[pos] != item.c) break;
      ++pos;
      continue;
    }
    while (pos < text.size() && coa_is_space(text[pos])) ++pos;
    if (item.kind == CoaPatternItem::Space) continue;
    if (pos >= text.size()) break;
    size_t start = pos;
    while (pos < text.size() && !coa_is_space(text[pos])) ++pos;
    captures[static_cast<size_t>(item.capture)] = text.substr(start, pos - start);
    ++filled;
  }
  return filled > 0;
}

void release_scratch(CoaConversion_t& c) {
  c.scratch_used = 0;
  c.scratch_blocks.clear();
}

int parse_line(CoaConversion_t& c, std::string_view line) {
  c.error = COA_OK;
  std::string prepared = prepare(line);
  size_t start = prepared.find_first_not_of(' ');
  if (start == std::string::npos) return COA_OK;
  CoaEval e{c, {}};
  // The prepared text and the ten captures take scratch texts of the line.
  for (int i = 0; i <= COA_CAPTURES; ++i) e.take_scratch();
  std::string_view text = std::string_view(prepared).substr(start);
  const CoaPattern* found = nullptr;
  const auto& patterns = c.tmpl->patterns;
  for (auto p = patterns.rbegin(); p != patterns.rend() && found == nullptr; ++p) {
    e.captures = {};
    if (match(*p, text, e.captures)) found = &*p;
  }
  if (found == nullptr) {
    release_scratch(c);
    c.error = COA_ERR_NO_MATCH;
    return c.error;
  }
  for (std::string& capture : e.captures) {
    if (capture.empty()) continue;
    for (char& ch : capture)
      if (ch == '\b') ch = ' ';
    capture = coa_unquote(capture);
  }
  for (const CoaStatement& s : found->statements) e.run(s);
  release_scratch(c);
  return c.error;
}

}  // namespace

CoaConversion_t* coaStart(int log_key, const char* output_name) {
  if (output_name == nullptr) output_name = "";
  SPY_LOG(log_key, SPY_FUNC, "%s(%s) / coa config file=%s%s", "coaStart", output_name,
          COA_TEMPLATE_DIR, COA_TEMPLATE_NAME);
  if (!coaIsLoaded()) coaInit(log_key);
  auto* c = new CoaConversion_t;
  c->tmpl = coa_current_template();
  c->variables.resize(c->tmpl->variables.size());
  int verc = c->tmpl->find_variable("@@verc");
  if (verc >= 0) {
    c->variables[static_cast<size_t>(verc)].set = true;
    c->variables[static_cast<size_t>(verc)].value = kVercValue;
  }
  c->output_path = std::string(output_name).substr(0, COA_OUTPUT_NAME_MAX);
  if (!c->output_path.empty()) {
    FILE* f = fopen(c->output_path.c_str(), "w");
    if (f != nullptr) fclose(f);
  }
  (void)coaParse(log_key, c, kFirstLine);
  SPY_LOG(log_key, SPY_FUNC, "%s(%s)=%p", "coaStart", output_name, static_cast<void*>(c));
  return c;
}

int coaParse(int log_key, CoaConversion_t* conversion, const char* line) {
  if (conversion == nullptr) {
    SPY_LOG(log_key, SPY_MAJOR, "%s() without a conversion", "coaParse");
    return COA_ERR_NO_MATCH;
  }
  if (line == nullptr) line = "";
  int rc = parse_line(*conversion, line);
  // A COA line may carry the handset's secrets: its length is logged, never its text.
  if (rc != COA_OK) {
    SPY_LOG(log_key, SPY_MINOR, "%s failed / rc=%d line=(%zu bytes)", "coaParse", rc, strlen(line));
  } else {
    SPY_LOG(log_key, SPY_FUNC, "%s(%p,(%zu bytes))=%d", "coaParse", static_cast<void*>(conversion),
            strlen(line), rc);
  }
  return rc;
}

void coaStop(int log_key, CoaConversion_t* conversion, const char* output_name) {
  if (conversion == nullptr) return;
  if (output_name == nullptr) output_name = "";
  CoaConversion_t& c = *conversion;
  SPY_LOG(log_key, SPY_FUNC, "%s(%p,%s)", "coaStop", static_cast<void*>(conversion), output_name);
  c.error = COA_OK;
  if (!c.tmpl->out.empty()) {
    if (c.output == nullptr && !c.output_path.empty()) c.output = fopen(c.output_path.c_str(), "a");
    if (c.output == nullptr) {
      c.error = COA_ERR_OUTPUT_FILE;
    } else {
      CoaEval e{c, {}};  // no captures; the scratch texts are shared by all statements
      for (const CoaStatement& s : c.tmpl->out) e.run(s);
    }
  }
  if (c.output != nullptr) fclose(c.output);
  delete conversion;
  SPY_LOG(log_key, SPY_INFO, "COA buffers used after '%s' generation : %d", output_name,
          coa_buffers_in_use());
  SPY_LOG(log_key, SPY_NORMAL, "COA file '%s' generated'", output_name);
}

int coaConvert(int log_key, const char* input_name, const char* output_name) {
  if (input_name == nullptr) input_name = "";
  if (output_name == nullptr) output_name = "";
  SPY_LOG(log_key, SPY_FUNC, "%s(%s,%s) / coa config file=%s%s", "coaConvert", input_name,
          output_name, COA_TEMPLATE_DIR, COA_TEMPLATE_NAME);
  FILE* in = fopen(input_name, "r");
  if (in == nullptr) {
    SPY_LOG(log_key, SPY_MINOR, "COA unable to open input-options-file '%s'", input_name);
    coaClear(log_key);
    return -1;
  }
  CoaConversion_t* c = coaStart(log_key, output_name);
  std::string line;
  while (coa_read_line(in, COA_PHYS_LINE_MAX, line)) {
    std::string_view v = line;
    v = coa_trim(v.substr(0, v.find('#')));
    if (!v.empty()) (void)coaParse(log_key, c, std::string(v).c_str());
  }
  coaStop(log_key, c, output_name);
  fclose(in);
  return 0;
}
