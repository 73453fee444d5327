// A store with an enciphered field of every kind (PP secrets under the number and IPEI
// keys, the https password, account, site and room passwords, the client-interface pass
// phrase and key) is saved, loaded again as a restart does, and saved once more: the
// file comes back byte for byte, and the save enciphers no text the load brought in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "pp_fixture.h"
#include "qcnf_cert.h"
#include "qcnf_generate.h"
#include "spy.h"

namespace {

class QcnfRoundTrip : public StoreFileFixture {
 protected:
  void TearDown() override {
    spy_set_level(qcnf_get_log_module(), SPY_MINOR);
    {
      // Back to the records of a first start for the tests that follow.
      QcnfLock lock;
      qcnf_cert_set_defaults();
      (void)unlink(path_.c_str());
      (void)unlink((path_ + ".backup").c_str());
      EXPECT_TRUE(qcnf_core_load(path_.c_str()));
    }
    StoreFileFixture::TearDown();
  }
};

// The first record line with the tag, its columns split at "|".
std::vector<std::string> first_record(const std::string& text, const std::string& tag) {
  std::istringstream in(text);
  std::string line;
  std::vector<std::string> out;
  while (std::getline(in, line))
    if (line.compare(0, tag.size(), tag) == 0) {
      std::istringstream cols(line.substr(0, line.find('\r')));
      for (std::string c; std::getline(cols, c, '|');) out.push_back(c);
      break;
    }
  return out;
}

bool hex_text(const std::string& column) {
  const size_t end = column.find_last_not_of(' ');
  return end != std::string::npos && end >= 15 &&
         column.find_first_not_of("0123456789ABCDEF") > end;
}

TEST_F(QcnfRoundTrip, EveryEncipheredFieldIsWrittenBackAsItWasRead) {
  (void)qcnf_generate(QcnfScale{300, 300, 40, 12, 15, 4});
  QcnfSysCertUrl_t id{};
  ASSERT_TRUE(qcnf_cert_test_identity('a', &id));
  ASSERT_EQ(qcnf_set_sys_https_axi_cert_url(&id, qcnf_queue), RV_OK);
  (void)qcnf_free_sys_https_axi_cert_url_certs(&id);
  qcnf_mark_changed();
  ASSERT_EQ(qcnf_flush_config_file(), 1);
  const std::string first = file_text();

  // Every kind is in the file: (tag, column of its enciphered text; users 3 and 300 carry
  // an https password, user 1 all the others).
  struct Kind {
    const char* what;
    const char* tag;
    size_t column;
  } kinds[] = {
      {"pass phrase", "LOPW|", 1},       {"private key", "LOCEPK|", 1},
      {"account password", "MA|", 5},    {"site password", "VC|", 8},
      {"room sip password", "CONF|", 8}, {"UAK", "PPD|    1|", 9},
      {"sip password", "PPU|    1|", 26}, {"https password", "PPU|    3|", 27},
      {"service password", "PPU|    1|", 33}, {"PIN", "PPUA|    1|", 2},
      {"key-lock PIN", "PPUA|    1|", 8},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.what);
    const std::vector<std::string> cols = first_record(first, k.tag);
    ASSERT_GT(cols.size(), k.column);
    EXPECT_TRUE(hex_text(cols[k.column])) << cols[k.column];
  }

  {
    QcnfLock lock;
    ASSERT_TRUE(qcnf_core_load(path_.c_str()));  // as a restart does
  }
  EXPECT_EQ(qcnf_pp_usr_count(), 300);
  EXPECT_EQ(qcnf_pp_pending_count(), 0);
  qcnf_test::clear_logs();
  spy_set_level(qcnf_get_log_module(), SPY_INFO);
  qcnf_mark_changed();
  (void)qcnf_flush_config_file();
  spy_set_level(qcnf_get_log_module(), SPY_MINOR);
  EXPECT_FALSE(qcnf_test::log_contains("records enciphered"));
  const std::string second = file_text();
  ASSERT_EQ(second.size(), first.size());
  EXPECT_TRUE(second == first) << "first difference at byte "
                               << std::mismatch(first.begin(), first.end(), second.begin()).first -
                                      first.begin();
}

}  // namespace
