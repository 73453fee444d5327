// System settings requests against the running server over TLS: each Set with the Get that
// reads it back, the refusals that leave every setting as it was, the security level and
// cipher-suite defaults, the agreement, and the element versions by name and whole.
#include "vni_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cipher_suites.h"
#include "libvane.h"
#include "qcnf_cipher.h"
#include "qcnf_health.h"
#include "qcnf_sys.h"
#include "vni_session.h"
#include "vni_test_env.h"

using namespace vni_test;

namespace {

// The attributes of an answer's root, in order.
std::vector<std::pair<std::string, std::string>> attrs(pugi::xml_node a) {
  std::vector<std::pair<std::string, std::string>> out;
  for (pugi::xml_attribute x : a.attributes()) out.emplace_back(x.name(), x.value());
  return out;
}

// Every setting these requests change, as the Get requests answer them.
std::string settings(Session& s) {
  std::string out;
  for (const char* get :
       {"<GetSARI/>", "<GetFACPrefix/>", "<GetDevAutoCreate/>", "<GetSystemSecurity/>",
        "<GetCipherSuites securityLevel=\"Legacy\"/>", "<GetAdditionalSettings/>",
        "<GetGDPRCompliance/>", "<GetEULAConfirm/>", "<GetDECTSubscriptionMode/>"}) {
    pugi::xml_node a = s.Ask(get);
    EXPECT_EQ(failure(a), "") << get;
    for (const auto& [k, v] : attrs(a)) out += k + "=" + v + " ";
  }
  return out;
}

using Attrs = std::vector<std::pair<std::string, std::string>>;

// Each Set answers the setting as stored, and its Get reads the same back.
TEST(VniSettings, SetThenGet) {
  auto admin = Session::Admin();
  struct Case {
    const char* set;
    const char* get;
    Attrs answer;  // of the Set; the Get answers the same
  } cases[] = {
      {"<SetSARI sari=\"1F12345678\"/>", "<GetSARI/>", {{"sari", "1F12345678"}}},
      {"<SetFACPrefix prefix=\"*7\"/>", "<GetFACPrefix/>", {{"prefix", "*7"}}},
      {"<SetDevAutoCreate enable=\"true\"/>", "<GetDevAutoCreate/>", {{"enable", "true"}}},
      {"<SetSystemSecurity securityLevel=\"Medium\"/>",
       "<GetSystemSecurity/>",
       {{"securityLevel", "Medium"}}},
      {"<SetCipherSuites securityLevel=\"Legacy\" useDefault=\"false\" "
       "cipherString=\"AES128-SHA:ECDHE-RSA-AES128-SHA\"/>",
       "<GetCipherSuites securityLevel=\"Legacy\"/>",
       {{"securityLevel", "Legacy"},
        {"useDefault", "false"},
        {"cipherString", "AES128-SHA:ECDHE-RSA-AES128-SHA"}}},
      {"<SetAdditionalSettings truncatePpUserName=\"true\"/>",
       "<GetAdditionalSettings/>",
       {{"truncatePpUserName", "true"}}},
      {"<SetGDPRCompliance enable=\"true\" GDPRComplianceText=\"Be &lt;fair&gt;\"/>",
       "<GetGDPRCompliance/>",
       {{"enable", "true"}, {"GDPRComplianceText", "Be <fair>"}}},
      // Only the text: the switch stays.
      {"<SetGDPRCompliance GDPRComplianceText=\"Other\"/>",
       "<GetGDPRCompliance/>",
       {{"enable", "true"}, {"GDPRComplianceText", "Other"}}},
      {"<SetEULAConfirm confirm=\"true\"/>", "<GetEULAConfirm/>", {{"confirm", "true"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    const Attrs before = attrs(admin->Ask(c.get));
    EXPECT_NE(before, c.answer) << "the setting is new";
    pugi::xml_node a = admin->Ask(c.set);
    ASSERT_EQ(failure(a), "");
    EXPECT_EQ(attrs(a), c.answer);
    EXPECT_EQ(attrs(admin->Ask(c.get)), c.answer);
  }
  QcnfEula_t eula{};
  qcnf_get_eula(&eula);
  EXPECT_STREQ(eula.version, libvane_get_version_text());
}

// The DECT subscription mode answers nothing of its own; the store's refusal is answered.
TEST(VniSettings, SubscriptionModes) {
  auto admin = Session::Admin();
  struct Case {
    const char* set;
    const char* failure;
    const char* mode;  // GetDECTSubscriptionMode afterwards
  } cases[] = {
      {"<SetDECTSubscriptionMode mode=\"Configured\"/>", "", "Configured"},
      {"<SetDECTSubscriptionMode mode=\"Wildcard\" timeout=\"60\"/>", "", "Wildcard"},
      {"<SetDECTSubscriptionMode mode=\"Off\"/>", "", "Off"},
      {"<SetDECTSubscriptionMode mode=\"Wildcard\"/>", "", "Wildcard"},
      {"<SetDECTSubscriptionMode mode=\"Wildcard\" timeout=\"0\"/>", "", "Wildcard"},
      {"<SetDECTSubscriptionMode mode=\"Wildcard\" timeout=\"61\"/>", "EInval/timeout", "Wildcard"},
      {"<SetDECTSubscriptionMode mode=\"Off\" timeout=\"61\"/>", "", "Off"},
      {"<SetDECTSubscriptionMode mode=\"Wildcard\" timeout=\"-1\"/>", "EInval/timeout", "Off"},
      {"<SetDECTSubscriptionMode mode=\"Wildcard\" timeout=\"x\"/>", "EInval/timeout", "Off"},
      {"<SetDECTSubscriptionMode mode=\"wildcard\"/>", "EInval/mode", "Off"},
      {"<SetDECTSubscriptionMode/>", "EMissing/mode", "Off"},
      {"<SetDECTSubscriptionMode mode=\"12345678901234567\"/>", "ETooLong/mode", "Off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    pugi::xml_node a = admin->Ask(c.set);
    EXPECT_EQ(failure(a), c.failure);
    EXPECT_TRUE(a.attributes().empty() || a.attribute("errCode"));
    EXPECT_STREQ(admin->Ask("<GetDECTSubscriptionMode/>").attribute("mode").value(), c.mode);
  }
}

// Every refusal leaves every setting as it was.
TEST(VniSettings, RefusalsChangeNothing) {
  auto admin = Session::Admin();
  // A user whose number a prefix may not begin.
  ASSERT_EQ(failure(admin->Ask("<CreatePPUser><user num=\"7100\"/></CreatePPUser>")), "");
  ASSERT_EQ(failure(admin->Ask("<SetSARI sari=\"1E00000001\"/>")), "");
  struct Case {
    const char* request;
    const char* failure;
    const char* max_len = nullptr;
  } cases[] = {
      {"<SetSARI sari=\"1F123456789\"/>", "ETooLong/sari", "10"},
      {"<SetSARI/>", "EMissing/sari"},
      // A SARI is set once.
      {"<SetSARI sari=\"1F12345678\"/>", "EInval/sari"},
      {"<SetFACPrefix prefix=\"71\"/>", "EExist/prefix"},
      {"<SetFACPrefix/>", "EMissing/prefix"},
      {"<SetDevAutoCreate/>", "EMissing/enable"},
      {"<SetDevAutoCreate enable=\"maybe\"/>", "EInval/enable"},
      {"<SetSystemSecurity securityLevel=\"Global\"/>", "EInval/securityLevel"},
      {"<SetSystemSecurity securityLevel=\"high\"/>", "EInval/securityLevel"},
      {"<GetCipherSuites securityLevel=\"Global\"/>", "EInval/securityLevel"},
      {"<GetCipherSuites/>", "EMissing/securityLevel"},
      {"<SetCipherSuites securityLevel=\"Global\" useDefault=\"true\"/>", "EInval/securityLevel"},
      {"<SetCipherSuites securityLevel=\"Legacy\" useDefault=\"false\" cipherString=\"NOPE\"/>",
       "EInval/cipherString"},
      {"<SetCipherSuites securityLevel=\"Legacy\" useDefault=\"false\" "
       "cipherString=\"AES128-SHA:AES128-SHA\"/>",
       "EExist/cipherString"},
      {"<SetCipherSuites securityLevel=\"Legacy\" useDefault=\"maybe\"/>", "EInval/useDefault"},
      {"<SetAdditionalSettings truncatePpUserName=\"x\"/>", "EInval/truncatePpUserName"},
      {"<SetGDPRCompliance enable=\"true\" GDPRComplianceText=\"\"/>", "EForbidden/GDPREnabled"},
      {"<SetGDPRCompliance enable=\"x\" GDPRComplianceText=\"a\"/>", "EInval/enable"},
      {"<SetEULAConfirm/>", "EMissing/confirm"},
      {"<SetEULAConfirm confirm=\"yes\"/>", "EInval/confirm"},
      {"<GetVersions><version/></GetVersions>", "EMissing/element"},
  };
  const std::string before = settings(*admin);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    pugi::xml_node a = admin->Ask(c.request);
    EXPECT_EQ(failure(a), c.failure);
    if (c.max_len) {
      EXPECT_STREQ(a.attribute("maxLen").value(), c.max_len);
    }
    EXPECT_EQ(settings(*admin), before);
  }
  // A cipher list longer than the store keeps is refused whole, never cut to other names.
  std::string list;
  while (list.size() < QCNF_CIPHER_STRING_MAX) list += "AES128-SHA:";
  EXPECT_EQ(failure(admin->Ask("<SetCipherSuites securityLevel=\"Legacy\" useDefault=\"false\" "
                               "cipherString=\"" +
                               list + "\"/>")),
            "ETooLong/cipherString");
  EXPECT_EQ(settings(*admin), before);
}

TEST(VniSettings, SecurityLevelAndSuiteDefaults) {
  auto admin = Session::Admin();
  ASSERT_EQ(qcnf_set_security_level(CNF_SEC_LEVEL_MEDIUM, nullptr), RV_OK);
  // Without a level the current one is stored again and answered.
  pugi::xml_node a = admin->Ask("<SetSystemSecurity/>");
  EXPECT_EQ(failure(a), "");
  EXPECT_STREQ(a.attribute("securityLevel").value(), "Medium");
  EXPECT_EQ(qcnf_get_security_level(), CNF_SEC_LEVEL_MEDIUM);
  // The defaults come back whatever list the request names.
  ASSERT_EQ(failure(admin->Ask("<SetCipherSuites securityLevel=\"High\" useDefault=\"false\" "
                               "cipherString=\"ECDHE-RSA-AES128-GCM-SHA256\"/>")),
            "");
  a = admin->Ask(
      "<SetCipherSuites securityLevel=\"High\" useDefault=\"true\" cipherString=\"NOPE\"/>");
  EXPECT_EQ(failure(a), "");
  EXPECT_STREQ(a.attribute("useDefault").value(), "true");
  std::string buf(QCNF_CIPHER_STRING_MAX, '\0');
  QcnfCipherSuites_t cs{};
  cs.cipher_string = buf.data();
  ASSERT_EQ(qcnf_get_cipher_suites_list(CNF_SEC_LEVEL_HIGH, &cs, buf.size()), RV_OK);
  EXPECT_EQ(cs.use_default, 1);
  EXPECT_STREQ(a.attribute("cipherString").value(), cs.cipher_string);
  // Without useDefault the stored flag stays, and without a list the stored one.
  a = admin->Ask("<SetCipherSuites securityLevel=\"High\"/>");
  EXPECT_EQ(failure(a), "");
  EXPECT_STREQ(a.attribute("useDefault").value(), "true");

  const libvane_cipher_suite_t* table = nullptr;
  const int n = libvane_cnf_get_supported_cipher_suites_list(&table);
  a = admin->Ask("<GetSupportedCiphers/>");
  std::vector<std::string> names;
  for (pugi::xml_node c : a.children("cipher")) names.emplace_back(c.attribute("name").value());
  ASSERT_EQ(names.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(names[static_cast<size_t>(i)], table[i].name);
}

// Declining records "-" as the version and is answered as not confirmed; a later
// confirmation still takes, and once confirmed a decline changes nothing.
TEST(VniSettings, DecliningTheAgreement) {
  auto admin = Session::Admin();
  qcnf_health_set_defaults();  // unconfirmed, also when an earlier test of this run confirmed
  QcnfEula_t eula{};
  pugi::xml_node a = admin->Ask("<SetEULAConfirm confirm=\"false\"/>");
  EXPECT_EQ(failure(a), "");
  EXPECT_STREQ(a.attribute("confirm").value(), "false");
  qcnf_get_eula(&eula);
  EXPECT_STREQ(eula.version, "-");
  EXPECT_EQ(eula.confirmed, 0);
  EXPECT_EQ(qcnf_get_eula_confirmed(), 0);

  a = admin->Ask("<SetEULAConfirm confirm=\"true\"/>");
  EXPECT_EQ(failure(a), "");
  EXPECT_STREQ(a.attribute("confirm").value(), "true");
  a = admin->Ask("<SetEULAConfirm confirm=\"false\"/>");
  EXPECT_STREQ(a.attribute("confirm").value(), "true");
  EXPECT_EQ(qcnf_get_eula_confirmed(), 1);
}

TEST(VniSettings, VersionsByNameAndWhole) {
  auto admin = Session::Admin();
  pugi::xml_node a = admin->Ask("<GetVersions/>");
  ASSERT_EQ(failure(a), "");
  const auto rows = Vni::vniElementVersions();
  ASSERT_EQ(rows.size(), 106u);
  Attrs want;
  for (const Vni::ElementVersion& v : rows) want.emplace_back(v.element, v.version);
  EXPECT_EQ(attrs(a), want);
  EXPECT_EQ(want.front(), (std::pair<std::string, std::string>{"CreateAccount", "1.0.5"}));
  EXPECT_EQ(want.back(), (std::pair<std::string, std::string>{"EventAXIServerAccessCnf", "1.0.0"}));

  struct Case {
    const char* children;
    const char* failure;
    Attrs answer;
  } cases[] = {
      {"<version element=\"Open\"/>", "", {{"Open", "2.0.0"}}},
      {"<version element=\"Nothing\"/><version element=\"Subscribe\"/>",
       "",
       {{"Nothing", "0.0.0"}, {"Subscribe", "4.0.0"}}},
      {"<version element=\"open\"/>", "", {{"open", "0.0.0"}}},
      // Asked twice, answered once.
      {"<version element=\"Ping\"/><version element=\"Ping\"/>", "", {{"Ping", "1.0.2"}}},
      // The children before a failure stay answered.
      {"<version element=\"Ping\"/><version/><version element=\"Open\"/>",
       "EMissing/element",
       {{"Ping", "1.0.2"}, {"errCode", "EMissing"}}},
      // Only XML names become attributes.
      {"<version element=\"a b\"/>", "EInval/element", {{"errCode", "EInval"}}},
      {"<version element=\"1st\"/>", "EInval/element", {{"errCode", "EInval"}}},
      {"<version element=\"x:y\"/>", "EInval/element", {{"errCode", "EInval"}}},
      {"<version element=\"\"/>", "EInval/element", {{"errCode", "EInval"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.children);
    a = admin->Ask(std::string("<GetVersions>") + c.children + "</GetVersions>");
    EXPECT_EQ(failure(a), c.failure);
    Attrs got = attrs(a);
    // The error attributes after errCode are the life cycle's.
    for (size_t i = 0; i < got.size(); ++i)
      if (got[i].first == "errCode") got.resize(i + 1);
    EXPECT_EQ(got, c.answer);
  }
}

}  // namespace
