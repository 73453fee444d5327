// Inside of the COA converter: the compiled template, the text helpers that the loader
// and the converter share, and the table of built-in functions.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qcnf_coa.h"

// ---- live-block counter ----
// Every compiled element, conversion and conversion value holds one; the count is only
// reported in log lines ("COA buffers ...") and returns to 0 when all is released.
extern std::atomic<int> g_coa_blocks;
struct CoaBlock {
  CoaBlock() noexcept { ++g_coa_blocks; }
  CoaBlock(const CoaBlock&) noexcept { ++g_coa_blocks; }
  CoaBlock& operator=(const CoaBlock&) noexcept { return *this; }
  ~CoaBlock() {
    int n = g_coa_blocks.load();
    while (n > 0 && !g_coa_blocks.compare_exchange_weak(n, n - 1)) {
    }
  }
};

// ---- limits of the language ----
constexpr size_t COA_PHYS_LINE_MAX = 999;      // bytes of one physical template line
constexpr size_t COA_LOGICAL_LINE_MAX = 9999;  // bytes of a logical line (room 10000)
constexpr size_t COA_INCLUDE_PATH_MAX = 512;   // directory and file name together
constexpr int COA_INCLUDE_DEPTH_MAX = 5;
constexpr size_t COA_MACRO_KEY_MAX = 200;  // an identifier is looked up by this prefix
constexpr int COA_CAPTURES = 10;
constexpr int COA_SCRATCH_SLOTS = 20;  // scratch texts of one input line
constexpr size_t COA_OUTPUT_NAME_MAX = 512;

// ---- compiled template ----
enum class CoaArgKind : uint8_t {
  Variable = 1,  // index: the declaration
  Map = 2,       // index: the map
  Call = 3,      // call: the nested statement
  Capture = 4,   // index: the capture digit
  Literal = 5,   // text: quotes and escapes removed
  Indirect = 6,  // index: the declaration of the variable naming the target
};

struct CoaStatement;
struct CoaArgument {
  CoaBlock block;
  CoaArgKind kind;
  size_t index = 0;
  std::string text;
  std::shared_ptr<const CoaStatement> call;
};

struct CoaStatement {
  CoaBlock block;
  int function = 0;  // 1..20, row of coa_functions() + 1
  std::vector<CoaArgument> args;
};

struct CoaVariableDecl {
  CoaBlock block;
  std::string name;  // with the leading "@"
};

struct CoaMapPair {
  CoaBlock block;
  std::string key;
  std::string value;
};
struct CoaMap {
  CoaBlock block;
  std::string name;
  std::vector<CoaMapPair> pairs;  // in written order; looked up from the back
};

// One element of a compiled input pattern.
struct CoaPatternItem {
  enum Kind : uint8_t { Char, Space, Hole } kind;
  char c = 0;        // Char: the character to match
  int capture = 10;  // Hole: capture digit 0..9
};
struct CoaPattern {
  CoaBlock block;
  std::string source;  // the match text as written (placeholders still "%N")
  std::vector<CoaPatternItem> items;
  std::vector<CoaStatement> statements;
};

struct CoaMacro {
  CoaBlock block;
  std::string value;
};

struct CoaTemplate {
  std::map<std::string, CoaMacro> macros;
  std::vector<CoaVariableDecl> variables;  // "@@verc" first
  std::vector<CoaMap> maps;
  std::vector<CoaPattern> patterns;  // in file order; tried from the back
  std::vector<CoaStatement> out;

  // Index of the declaration or map with that name, or -1.
  int find_variable(std::string_view name) const;
  int find_map(std::string_view name) const;
};

// Compiles an open template stream (named `file_name` in failures) into `t`, reading
// included files from `include_dir`. Used by setcoa__init and the fuzz target.
int coa_compile(FILE* f, const std::string& file_name, const std::string& include_dir,
                CoaTemplate& t, std::string* failing_file, int* failing_line);

// The current template for a new conversion (may be empty, never NULL).
std::shared_ptr<const CoaTemplate> coa_current_template();
// Makes `t` the current template, loaded when not NULL (the fuzz target compiles from
// memory and installs the result).
void coa_install_template(std::shared_ptr<const CoaTemplate> t);

// ---- text helpers ----
// Reads one physical line as a line buffer of max + 1 bytes does: up to `max` bytes,
// through the line feed; a NUL byte ends the line's text. False at the end of the file.
bool coa_read_line(FILE* f, size_t max, std::string& line);
bool coa_is_space(char c);  // tab, LF, VT, FF, CR, space
bool coa_is_alpha(char c);
bool coa_is_digit(char c);
std::string_view coa_trim(std::string_view s);
std::string_view coa_trim_end(std::string_view s);
// First `sep` at parenthesis depth 0 outside quotes (a quote not preceded by a backslash
// toggles); npos when none.
size_t coa_find_separator(std::string_view s, char sep, char quote = '"');
std::vector<std::string_view> coa_split(std::string_view s, char sep, char quote = '"');
// Escape character of `c` after a backslash (r n t b f \ ' "), or 0.
char coa_escape(char c);
// Drops a leading double quote, ends at the next unescaped double quote and replaces the
// escapes.
std::string coa_unquote(std::string_view s);
// An ASCII letter followed by letters, digits and underscores.
bool coa_is_identifier(std::string_view s);
size_t coa_identifier_length(std::string_view s);  // of the identifier at the start
// "@", a lower-case letter, "@" or an upper-case letter, then letters, digits, "_".
bool coa_is_name(std::string_view s);
bool coa_is_name_start(char c);
// Leading white space, "0x" hexadecimal or signs and decimal digits; wraps at 32 bits.
int32_t coa_read_int(std::string_view s);

// ---- built-in functions ----
struct CoaEval;
using CoaFunctionFn = std::string (*)(CoaEval& e, const CoaStatement& s, int op);
struct CoaFunction {
  const char* name;
  CoaFunctionFn fn;
  int op;        // operation of the shared arithmetic function
  int min_args;  // fewer give COA_ERR_TOO_FEW_ARGUMENTS
  bool arithmetic;
};
// The 20 functions in the order of their numbers.
const CoaFunction* coa_functions(size_t* count);
// Function number (1..20) whose name starts `text`, or 0; "sub" does not count before
// "str".
int coa_function_at(std::string_view text);

// A conversion: variables and scratch of the lines, the output file.
struct CoaConvVariable {
  CoaBlock block;
  bool set = false;
  std::string value;
};
struct CoaConversion_t {
  CoaBlock block;
  std::shared_ptr<const CoaTemplate> tmpl;
  int error = 0;
  std::vector<CoaConvVariable> variables;  // one per declaration
  int scratch_used = 0;
  std::vector<CoaBlock> scratch_blocks;
  std::string output_path;
  FILE* output = nullptr;
};

// Evaluation of statements within one line (or the output statements).
struct CoaEval {
  CoaConversion_t& conv;
  std::array<std::string, COA_CAPTURES> captures;

  void fail(int code) { conv.error = code; }
  // Takes one scratch slot; false (code 4) when none is left.
  bool take_scratch();
  std::string run(const CoaStatement& s);
  std::string value(const CoaArgument& a);
  CoaConvVariable* target(const CoaArgument& a);
  // Appends text to the output file, opening it on first use.
  void write_output(const std::string& text);
};
