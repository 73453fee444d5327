// COA converter: compiles the COA template ("./coa/setcoa.txt" and the files it includes)
// and runs conversions of handset configuration texts (lines NAME=VALUE) through it.
// The template language is the template's own: macros, variables, maps, input patterns
// with their statements and output statements; the shipped template is coa/setcoa.txt of
// the source tree. The client interface checks handset user and profile texts with it.
// Calls come from one task at a time; each conversion holds the template it started with,
// so a reload or coaClear never pulls the statements from under an open conversion.
#pragma once
#include <cstddef>
#include <string>

// Where the template lives, relative to the working directory of the process.
constexpr const char* COA_TEMPLATE_DIR = "./coa/";
constexpr const char* COA_TEMPLATE_NAME = "setcoa.txt";

// Results of setcoa__init, reported by coaInit in its failure line.
#define COA_LOAD_RESULTS(X)                                            \
  X(0, COA_LOAD_OK, "loaded")                                          \
  X(1, COA_LOAD_NO_PATH, "no template path (release only)")            \
  X(2, COA_LOAD_OPEN_FAILED, "file cannot be opened")                  \
  X(3, COA_LOAD_PATH_TOO_LONG, "include path longer than 512 bytes")   \
  X(4, COA_LOAD_NO_MEMORY, "no memory for a compiled element")         \
  X(5, COA_LOAD_INCLUDE_DEPTH, "includes nested deeper than 5")        \
  X(6, COA_LOAD_LINE_TOO_LONG, "logical line longer than 10000 bytes") \
  X(7, COA_LOAD_NAME_TWICE, "variable or map name declared twice")     \
  X(8, COA_LOAD_BAD_NAME, "variable or map name breaks the name rule") \
  X(9, COA_LOAD_BAD_MACRO_NAME, "macro name is not an identifier")     \
  X(10, COA_LOAD_MACRO_TWICE, "macro defined twice")                   \
  X(11, COA_LOAD_SYNTAX, "map or pattern line without ':' or map item without '='")

enum CoaLoadResult : int {
#define COA_X(code, name, text) name = code,
  COA_LOAD_RESULTS(COA_X)
#undef COA_X
};
const char* coa_load_result_name(int code);

// Codes of one converted line (coaParse); the conversion's error word holds the last one.
#define COA_PARSE_RESULTS(X)                                                   \
  X(0, COA_OK, "line handled")                                                 \
  X(2, COA_ERR_OUTPUT_FILE, "output file cannot be opened")                    \
  X(3, COA_ERR_DIVISION, "division by zero or out of range")                   \
  X(4, COA_ERR_NO_SCRATCH, "no scratch text left")                             \
  X(11, COA_ERR_REFERENCE_AS_VALUE, "map or indirect reference used as value") \
  X(12, COA_ERR_NO_MATCH, "no input pattern matches")                          \
  X(14, COA_ERR_TOO_FEW_ARGUMENTS, "too few arguments")                        \
  X(15, COA_ERR_BAD_ARGUMENT, "bad target, literal, format, map or start")     \
  X(16, COA_ERR_NO_VARIABLE, "variable not held by the conversion")            \
  X(19, COA_ERR_NO_MAP_PAIR, "no map pair for the key")

enum CoaParseResult : int {
#define COA_X(code, name, text) name = code,
  COA_PARSE_RESULTS(COA_X)
#undef COA_X
};
const char* coa_parse_result_name(int code);

// Handset option table: index = option number; each entry is the name and its "=".
constexpr int COA_OPTION_COUNT = 131;
constexpr size_t COA_OPTION_FIELD = 36;
extern const char coaOptionNames[COA_OPTION_COUNT][COA_OPTION_FIELD];

struct CoaConversion_t;

// Compiles the template once (no-op when loaded); a failure is logged and retried by the
// next coaStart.
void coaInit(int log_key);
// Releases the template; open conversions keep the template they started with.
void coaClear(int log_key);
// Releases the compiled template, then (path not NULL) compiles `path`, reading included
// files from `include_dir`. Returns a CoaLoadResult; on failure the file that holds the
// failing line and that line's number (either out pointer may be NULL). What was compiled
// before the failing line stays in memory, without the loaded flag.
[[nodiscard]] int setcoa__init(const char* path, const char* include_dir, std::string* failing_file,
                               int* failing_line);
// True after a successful coaInit (or setcoa__init) until coaClear or the next load.
bool coaIsLoaded();

// Opens a conversion writing `output_name` (created empty at once; "" writes nothing).
// Never NULL.
CoaConversion_t* coaStart(int log_key, const char* output_name);
// Converts one input line; 0 or a CoaParseResult code.
[[nodiscard]] int coaParse(int log_key, CoaConversion_t* conversion, const char* line);
// Runs the output statements, closes the output file and releases the conversion.
void coaStop(int log_key, CoaConversion_t* conversion, const char* output_name);
// Converts a whole file: 0, or -1 when the input file cannot be opened.
[[nodiscard]] int coaConvert(int log_key, const char* input_name, const char* output_name);
// Number of option-table entries whose "NAME=" or "<index>=" occurs in the text (0..131).
[[nodiscard]] int coaGetNoOfConfigLines(int log_key, const char* text);

// Live blocks of the converter (compiled template and open conversions), for log lines.
int coa_buffers_in_use();
