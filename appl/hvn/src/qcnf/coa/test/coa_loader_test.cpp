// COA template loader: the shipped template, every load code with the file and line it
// names, include depth, macros, continuations and comments, and the template kept after
// a failed load.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coa_fixture.h"

namespace {

struct LoadCase {
  const char* what;
  std::string tmpl;
  std::vector<std::pair<std::string, std::string>> files;  // other files under coa/
  int code;
  const char* file;  // failing file
  int line;          // failing line
};

TEST_F(CoaTest, EveryLoadCodeNamesTheFailingFileAndLine) {
  const std::string macro_900(900, 'v');
  std::string long_line = "#define BIG " + macro_900 + "\n<vars>\n@a";
  for (int i = 0; i < 12; ++i) long_line += " BIG";
  const LoadCase cases[] = {
      {"no sections at all", "just text\nmore text\n", {}, COA_LOAD_OK, "", 0},
      {"#define alone in <vars> is ignored", "<vars>\n#define A 1\n@a\n", {}, COA_LOAD_OK, "", 0},
      {"include missing",
       "<vars>\n</vars>\n#include nothere.txt\n",
       {},
       COA_LOAD_OPEN_FAILED,
       "./coa/setcoa.txt",
       3},
      {"include path of 513 bytes",
       "#include " + std::string(507, 'x') + "\n",
       {},
       COA_LOAD_PATH_TOO_LONG,
       "./coa/setcoa.txt",
       1},
      {"include path of 512 bytes only fails to open",
       "#include " + std::string(506, 'x') + "\n",
       {},
       COA_LOAD_OPEN_FAILED,
       "./coa/setcoa.txt",
       1},
      {"logical line too long after expansion",
       long_line,
       {},
       COA_LOAD_LINE_TOO_LONG,
       "./coa/setcoa.txt",
       3},
      {"variable twice", "<vars>\n@a\n@a\n", {}, COA_LOAD_NAME_TWICE, "./coa/setcoa.txt", 3},
      {"built-in variable declared",
       "<vars>\n@@verc\n",
       {},
       COA_LOAD_NAME_TWICE,
       "./coa/setcoa.txt",
       2},
      {"map twice", "<maps>\n@m : a=1\n@m : b=2\n", {}, COA_LOAD_NAME_TWICE, "./coa/setcoa.txt", 3},
      {"variable and map share a name",
       "<vars>\n@m\n</vars>\n<maps>\n@m : a=1\n",
       {},
       COA_LOAD_OK,
       "",
       0},
      {"variable starting with a digit",
       "<vars>\n@1abc\n",
       {},
       COA_LOAD_BAD_NAME,
       "./coa/setcoa.txt",
       2},
      {"variable with a dash", "<vars>\n@a-b\n", {}, COA_LOAD_BAD_NAME, "./coa/setcoa.txt", 2},
      {"map without a name", "<maps>\n@ : a=1\n", {}, COA_LOAD_BAD_NAME, "./coa/setcoa.txt", 2},
      {"continued bad name: last physical line",
       "<vars>\n@ok\n@bad \\\n\n   name\n",
       {},
       COA_LOAD_BAD_NAME,
       "./coa/setcoa.txt",
       5},
      {"macro name with a digit first",
       "#define 1X y\n",
       {},
       COA_LOAD_BAD_MACRO_NAME,
       "./coa/setcoa.txt",
       1},
      {"macro name with a dash",
       "#define A-B y\n",
       {},
       COA_LOAD_BAD_MACRO_NAME,
       "./coa/setcoa.txt",
       1},
      {"macro twice",
       "#define A 1\n#define A 2\n",
       {},
       COA_LOAD_MACRO_TWICE,
       "./coa/setcoa.txt",
       2},
      {"macro twice across an include",
       "#define A 1\n#include inc.txt\n",
       {{"inc.txt", "// first line\n#define A 2\n"}},
       COA_LOAD_MACRO_TWICE,
       "./coa/inc.txt",
       2},
      {"map without ':'", "<maps>\n@m a=1\n", {}, COA_LOAD_SYNTAX, "./coa/setcoa.txt", 2},
      {"map item without '='",
       "<maps>\n@m : a=1 | b\n",
       {},
       COA_LOAD_SYNTAX,
       "./coa/setcoa.txt",
       2},
      {"pattern without ':'",
       "<inopts>\n\"x %1\" printf(\"y\")\n",
       {},
       COA_LOAD_SYNTAX,
       "./coa/setcoa.txt",
       2},
      {"#define inside <inopts>",
       "<inopts>\n#define A 1\n",
       {},
       COA_LOAD_SYNTAX,
       "./coa/setcoa.txt",
       2},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [name, text] : c.files) put("coa/" + name, text);
    std::string file = "unset";
    int line = -1;
    EXPECT_EQ(load(c.tmpl, &file, &line), c.code) << coa_load_result_name(c.code);
    EXPECT_EQ(file, c.file);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(coaIsLoaded(), c.code == COA_LOAD_OK);
  }
}

TEST_F(CoaTest, LoadCodesWithoutATemplateText) {
  std::string file;
  int line = -1;
  EXPECT_EQ(setcoa__init(nullptr, "./coa/", &file, &line), COA_LOAD_NO_PATH);
  EXPECT_EQ(setcoa__init("./coa/none.txt", "./coa/", &file, &line), COA_LOAD_OPEN_FAILED);
  EXPECT_EQ(file, "./coa/none.txt");
  EXPECT_FALSE(coaIsLoaded());
}

// Includes nest five deep; a sixth level fails where the fifth file includes it.
TEST_F(CoaTest, IncludesNestFiveDeepAndNoFurther) {
  for (int i = 1; i < 5; ++i)
    put("coa/d" + std::to_string(i) + ".txt", "#include d" + std::to_string(i + 1) + ".txt\n");
  put("coa/d5.txt", "  #define DEEP \"deep\\n\"\n");
  put("coa/d6.txt", "#define DEEPER 1\n");
  const std::string body = "#include d1.txt\n<inopts>\n\"go %1\" : printf(DEEP)\n";
  ASSERT_EQ(load(body), COA_LOAD_OK);
  EXPECT_EQ(convert({"go now"}).output, "deep\n");

  put("coa/d5.txt", "#define DEEP \"deep\\n\"\n#include d6.txt\n");
  std::string file;
  int line = 0;
  EXPECT_EQ(load(body, &file, &line), COA_LOAD_INCLUDE_DEPTH);
  EXPECT_EQ(file, "./coa/d5.txt");
  EXPECT_EQ(line, 2);

  // A file that includes itself stops at the same depth instead of looping.
  put("coa/self.txt", "#include self.txt\n");
  EXPECT_EQ(load("#include self.txt\n", &file, &line), COA_LOAD_INCLUDE_DEPTH);
  EXPECT_EQ(file, "./coa/self.txt");
}

// Included files: directives only (other lines are ignored), joined at backslashes,
// not macro-expanded; a quoted file name is unquoted.
TEST_F(CoaTest, IncludedFilesHoldDirectivesOnly) {
  put("coa/a.txt",
      "<vars>\n@v\n#define A \\\n  \"a\\n\"\n#define COPY A  // comment\n"
      "   #include \"b.txt\"\n");
  put("coa/b.txt", "#define B \"b\\n\"\n");
  // @v is declared here only: the include's "<vars>" and "@v" lines did nothing.
  ASSERT_EQ(load("#include a.txt\n<vars>\n@v\n</vars>\n<inopts>\n"
                 "\"x %1\" : printf(A); printf(B); printf(COPY); printf(\"end\\n\")\n"),
            COA_LOAD_OK);
  // COPY became the word A, which is not expanded again and is no argument.
  EXPECT_EQ(convert({"x 1"}).output, "a\nb\nend\n");
}

// Macro expansion, continuations and comments of the template itself.
TEST_F(CoaTest, MacrosContinuationsAndComments) {
  ASSERT_EQ(load("#define GREETING \"hello\\n\"\n"
                 "#define TWICE GREETING GREETING\n"
                 "#define FLAG\n"
                 "#define LOUD printf\n"
                 "#define v w\n"
                 "<vars>\n@v\n</vars>\n"
                 "<inopts>\n"
                 "\"m %1\" : LOUD(GREETING); printf(\"GREETING\\n\"); printf(TWICE); \\\n"
                 "   // a comment line inside the continuation\n"
                 "\n"
                 "   strcpy(@w, %1); printf(\"%s\\n\", @w); \\\n"
                 "   printf(\"http://cut\\n\"); printf(\"kept\\n\")\n"
                 "</inopts>\n"),
            COA_LOAD_OK);
  // The "//" inside the literal cut the line: nothing of it after the statement that
  // holds it survived, and that statement lost its closing quote.
  EXPECT_EQ(convert({"m arg"}).output, "hello\nGREETING\narg\n");
  std::string file;
  int line = 0;
  EXPECT_EQ(load("#define FLAG\n#define FLAG 1\n", &file, &line), COA_LOAD_MACRO_TWICE);
  EXPECT_EQ(line, 2);
}

// A physical line longer than 999 bytes is read as several lines.
TEST_F(CoaTest, LongPhysicalLinesAreReadInPieces) {
  std::string file;
  int line = 0;
  // Line 2 is read as lines 2 (a valid 999-byte name) and 3 (passed on, ignored).
  EXPECT_EQ(load("<vars>\n@" + std::string(1100, 'a') + "\n@x y\n", &file, &line),
            COA_LOAD_BAD_NAME);
  EXPECT_EQ(line, 4);
}

// What was compiled before a failing line stays usable; each coaStart tries the load
// again while it fails.
TEST_F(CoaTest, FailedLoadKeepsWhatCameBeforeAndIsRetried) {
  put("coa/setcoa.txt",
      "<vars>\n@a\n</vars>\n<inopts>\n\"x %1\" : strcpy(@a, %1); printf(\"%s\\n\", @a)\n"
      "\"y\"\n");
  qcnf_test::clear_logs();
  Run r = convert({"x hello", "y"});
  EXPECT_EQ(r.output, "hello\n");
  EXPECT_EQ(r.codes, (std::vector<int>{COA_OK, COA_ERR_NO_MATCH}));
  EXPECT_FALSE(coaIsLoaded());
  EXPECT_TRUE(qcnf_test::log_contains("COA setcoa__init() failed, ./coa/setcoa.txt/6, rc=11"));
  qcnf_test::clear_logs();
  convert({});
  EXPECT_TRUE(qcnf_test::log_contains("COA setcoa__init() failed, ./coa/setcoa.txt/6, rc=11"));
}

// The template that ships with HVN loads, also through coaInit from a working
// directory that holds the coa folder.
TEST_F(CoaTest, ShippedTemplateLoads) {
  std::string dir = coa_source_root() + "/coa/";
  std::string file;
  int line = 0;
  ASSERT_EQ(setcoa__init((dir + COA_TEMPLATE_NAME).c_str(), dir.c_str(), &file, &line), COA_LOAD_OK)
      << file << ":" << line;
  put("coa/setcoa.txt", read(dir + COA_TEMPLATE_NAME));
  (void)setcoa__init(nullptr, nullptr, nullptr, nullptr);
  qcnf_test::clear_logs();
  coaInit(key_);
  EXPECT_TRUE(coaIsLoaded());
  EXPECT_TRUE(qcnf_test::log_contains("COA-converter started"));
  EXPECT_TRUE(qcnf_test::log_contains("COA buffers used by 'init()': "));
  coaClear(key_);
  EXPECT_FALSE(coaIsLoaded());
  EXPECT_TRUE(qcnf_test::log_contains("COA -converter stopped"));
}

// A conversion keeps the template it started with, even when the template is released
// or replaced while it runs.
TEST_F(CoaTest, OpenConversionOutlivesClearAndReload) {
  ASSERT_EQ(load("<vars>\n@a\n</vars>\n<inopts>\n\"x %1\" : strcpy(@a, %1)\n</inopts>\n"
                 "<out>\nprintf(\"%s\\n\", @a)\n</out>\n"),
            COA_LOAD_OK);
  CoaConversion_t* c = coaStart(key_, "out.coa");
  coaClear(key_);
  EXPECT_EQ(load("<inopts>\n\"other %1\" : printf(\"no\")\n"), COA_LOAD_OK);
  EXPECT_EQ(coaParse(key_, c, "x kept"), COA_OK);
  coaStop(key_, c, "out.coa");
  EXPECT_EQ(read("out.coa"), "kept\n");
}

}  // namespace
