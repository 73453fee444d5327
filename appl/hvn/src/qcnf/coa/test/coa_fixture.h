// Test set-up of the COA converter: a private working directory with its coa/ folder,
// the store's log key at its most verbose level, and helpers that load a template and
// run a conversion.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qcnf_coa.h"
#include "qcnf_core.h"
#include "qcnf_test_env.h"

// The source tree's root, found from the test data folder.
inline std::string coa_source_root() {
  std::string dir = HVN_TEST_DATA;
  for (int i = 0; i < 7; ++i) dir += "/..";
  return dir;
}

class CoaTest : public QcnfEnv {
 protected:
  void SetUp() override {
    QcnfEnv::SetUp();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    ASSERT_EQ(chdir(root_.c_str()), 0);
    ASSERT_EQ(mkdir("coa", 0755), 0);
    key_ = qcnf_get_log_module();
    (void)setcoa__init(nullptr, nullptr, nullptr, nullptr);
    blocks_at_start_ = coa_buffers_in_use();
  }
  void TearDown() override {
    (void)setcoa__init(nullptr, nullptr, nullptr, nullptr);
    // Every compiled element and conversion block was given back.
    EXPECT_EQ(coa_buffers_in_use(), blocks_at_start_);
    ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
    QcnfEnv::TearDown();
  }

  // Writes a file below the working directory.
  static void put(const std::string& path, const std::string& text) {
    qcnf_test::write_file(path, text);
  }
  static std::string read(const std::string& path) { return qcnf_test::read_file(path); }

  // Writes ./coa/setcoa.txt and compiles it as coaInit would.
  int load(const std::string& text, std::string* file = nullptr, int* line = nullptr) {
    put("coa/setcoa.txt", text);
    return setcoa__init("./coa/setcoa.txt", "./coa/", file, line);
  }

  struct Run {
    std::vector<int> codes;
    std::string output;
  };
  // Runs the lines through one conversion into `out`; the codes of the lines and the
  // output file's content afterwards.
  Run convert(const std::vector<std::string>& lines, const std::string& out = "out.coa") {
    Run r;
    CoaConversion_t* c = coaStart(key_, out.c_str());
    for (const std::string& l : lines) r.codes.push_back(coaParse(key_, c, l.c_str()));
    coaStop(key_, c, out.c_str());
    r.output = read(out);
    return r;
  }

  int key_ = 0;
  std::string old_cwd_;
  int blocks_at_start_ = 0;
};
