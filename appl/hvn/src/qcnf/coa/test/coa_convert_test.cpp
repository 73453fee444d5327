// COA conversions: golden conversions of sample option texts (every built-in function,
// escapes, captures, the error words and the shipped template), the output file, the
// conversion's life cycle and the option count.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "coa_fixture.h"

namespace {

const std::string kData = HVN_TEST_DATA;

// Feeds the input text line by line as the client interface does (cut at LF, a CR
// before it dropped) and reports each line's code, then the output file.
std::string golden_report(int key, const std::string& input) {
  CoaConversion_t* c = coaStart(key, "out.coa");
  std::string report;
  size_t pos = 0;
  while (pos < input.size()) {
    size_t end = input.find('\n', pos);
    if (end == std::string::npos) end = input.size();
    std::string line = input.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pos = end + 1;
    int rc = coaParse(key, c, line.c_str());
    char head[64];
    snprintf(head, sizeof head, "%2d %-26s| ", rc, coa_parse_result_name(rc));
    report += head + line + "\n";
  }
  coaStop(key, c, "out.coa");
  return report + "--- output file\n" + qcnf_test::read_file("out.coa");
}

struct GoldenCase {
  const char* name;
  std::string tmpl;  // template path
  std::string dir;   // its include folder
};

// Set HVN_UPDATE_GOLDEN=1 to rewrite the golden files after a deliberate change.
TEST_F(CoaTest, SampleTextsConvertToTheGoldenOutput) {
  const std::string shipped = coa_source_root() + "/coa/";
  const GoldenCase cases[] = {
      {"functions", kData + "/functions.tmpl", kData + "/"},
      {"escapes", kData + "/escapes.tmpl", kData + "/"},
      {"errors", kData + "/errors.tmpl", kData + "/"},
      {"shipped", shipped + COA_TEMPLATE_NAME, shipped},
  };
  for (const GoldenCase& g : cases) {
    SCOPED_TRACE(g.name);
    std::string file;
    int line = 0;
    ASSERT_EQ(setcoa__init(g.tmpl.c_str(), g.dir.c_str(), &file, &line), COA_LOAD_OK)
        << file << ":" << line;
    std::string actual = golden_report(key_, read(kData + "/" + g.name + ".in"));
    std::string golden_path = kData + "/" + g.name + ".golden";
    const char* update = getenv("HVN_UPDATE_GOLDEN");
    if (update != nullptr && *update == '1') put(golden_path, actual);
    EXPECT_EQ(actual, read(golden_path));
  }
}

// Every option of the handset table, by name and by number, is accepted by the shipped
// template and converted to its number.
TEST_F(CoaTest, ShippedTemplateAcceptsEveryOption) {
  std::string dir = coa_source_root() + "/coa/";
  ASSERT_EQ(setcoa__init((dir + COA_TEMPLATE_NAME).c_str(), dir.c_str(), nullptr, nullptr),
            COA_LOAD_OK);
  std::vector<std::string> lines;
  std::string expected = "0=NoConfigName\n";
  for (int i = 0; i < COA_OPTION_COUNT; ++i) {
    lines.push_back(std::string(coaOptionNames[i]) + "v" + std::to_string(i));
    lines.push_back(std::to_string(i) + "=n" + std::to_string(i));
    expected += std::to_string(i) + "=v" + std::to_string(i) + "\n";
    expected += std::to_string(i) + "=n" + std::to_string(i) + "\n";
  }
  expected += "# 263 lines converted (template version 6008)\n";
  Run r = convert(lines);
  EXPECT_EQ(r.codes, std::vector<int>(lines.size(), COA_OK));
  EXPECT_EQ(r.output, expected);
}

TEST_F(CoaTest, OutputFileIsCreatedAtStartAndWrittenByPrintf) {
  ASSERT_EQ(load("<inopts>\n\"p %1\" : printf(\"%s\\n\", %1)\n</inopts>\n"
                 "<out>\nprintf(\"end\\n\")\n</out>\n"),
            COA_LOAD_OK);
  put("old.coa", "old content");
  CoaConversion_t* c = coaStart(key_, "old.coa");
  EXPECT_EQ(read("old.coa"), "");  // created empty at once
  EXPECT_EQ(coaParse(key_, c, "p one"), COA_OK);
  EXPECT_EQ(coaParse(key_, c, "unknown"), COA_ERR_NO_MATCH);
  coaStop(key_, c, "old.coa");
  // The output statements ran although a line failed.
  EXPECT_EQ(read("old.coa"), "one\nend\n");

  // Without an output name no file is made and printf fails with code 2.
  c = coaStart(key_, "");
  EXPECT_EQ(coaParse(key_, c, "p one"), COA_ERR_OUTPUT_FILE);
  coaStop(key_, c, "");
  // An output file in a folder that does not exist fails the same way.
  c = coaStart(key_, "no/such/dir/x.coa");
  EXPECT_EQ(coaParse(key_, c, "p one"), COA_ERR_OUTPUT_FILE);
  coaStop(key_, c, "no/such/dir/x.coa");
}

// coaStart feeds the configuration-name line first; variables live for one conversion.
TEST_F(CoaTest, ConversionStartsWithTheNameLineAndForgetsItsVariables) {
  ASSERT_EQ(load("<vars>\n@name\n@seen\n</vars>\n<inopts>\n"
                 "\"UD_ConfigurationName = %1\" : strcpy(@name, %1)\n"
                 "\"x %1\" : listcat(@seen, %1)\n</inopts>\n"
                 "<out>\nprintf(\"%s %s %s\\n\", @name, @seen, @@verc)\n</out>\n"),
            COA_LOAD_OK);
  EXPECT_EQ(convert({"x a", "x b"}).output, "NoConfigName a,b 6008\n");
  EXPECT_EQ(convert({"x c", "UD_ConfigurationName=Mine"}).output, "Mine c 6008\n");
}

// Without a template every line that is not empty or a comment fails to match.
TEST_F(CoaTest, MissingTemplateMatchesNothing) {
  Run r = convert({"UD_RingMode=1", "   ", "# comment", "/* only a comment */", ""});
  EXPECT_EQ(r.codes, (std::vector<int>{COA_ERR_NO_MATCH, COA_OK, COA_OK, COA_OK, COA_OK}));
  EXPECT_EQ(r.output, "");
  EXPECT_FALSE(coaIsLoaded());
}

TEST_F(CoaTest, NullConversionIsRefused) {
  EXPECT_EQ(coaParse(key_, nullptr, "UD_RingMode=1"), COA_ERR_NO_MATCH);
  coaStop(key_, nullptr, "x.coa");
}

TEST_F(CoaTest, ConvertReadsAWholeFile) {
  ASSERT_EQ(load("<inopts>\n\"%1 = %2\" : printf(\"%s:%s\\n\", %1, %2)\n</inopts>\n"), COA_LOAD_OK);
  // Comments and blanks are cut; a line longer than 999 bytes is read in pieces.
  put("in.txt",
      "  a=1  # comment\n\n# only comment\nb = 2\r\n" + std::string(1000, 'c') + "=3\nlast=4");
  EXPECT_EQ(coaConvert(key_, "in.txt", "out.coa"), 0);
  EXPECT_EQ(read("out.coa"), "UD_ConfigurationName:NoConfigName\na:1\nb:2\n" +
                                 std::string(999, 'c') + ":\nc:3\nlast:4\n");
  EXPECT_TRUE(coaIsLoaded());
  // A missing input file also releases the template.
  EXPECT_EQ(coaConvert(key_, "missing.txt", "out.coa"), -1);
  EXPECT_FALSE(coaIsLoaded());
}

TEST_F(CoaTest, OptionCountFindsNamesAndNumbers) {
  std::string all;
  for (int i = 0; i < COA_OPTION_COUNT; ++i) all += std::string(coaOptionNames[i]) + "1\n";
  const struct {
    const char* text;
    int count;
  } cases[] = {
      {"", 0},
      {"no options here", 0},
      {"11=5", 2},  // a substring search: "1=" counts too
      {"UD_RingMode=1\nUD_RingMode=2", 1},
      {"UD_ConfigurationName=1\n0=3", 1},  // name and number of one option
      {"UD_RingMode=1\n27=3", 2},          // and "7=" stands for option 7
      {"UD_RingMode 1", 0},                // the "=" belongs to the name
      {"130=x", 3},                        // 130, 30 and 0
      {all.c_str(), COA_OPTION_COUNT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(coaGetNoOfConfigLines(key_, c.text), c.count);
  }
  EXPECT_EQ(coaGetNoOfConfigLines(key_, nullptr), 0);
}

}  // namespace
