// The request framework and the login against the running server: the registry's
// permission checks, "seq", unknown roots, the attribute readers, the store's result codes,
// requests that wait for the routing task, the attribute cipher with a client's and
// openssl's own RSA, and logins of real TLS clients (refusals, the throttle, s_client).
#include <gtest/gtest.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "hvn_settings.h"
#include "hvn_test_support.h"
#include "qacl_cipher.h"
#include "qcnf_core.h"
#include "utf8.h"
#include "vni.h"
#include "vni_attr.h"
#include "vni_connection.h"
#include "vni_login.h"
#include "vni_network.h"
#include "vni_request.h"
#include "vni_signal.h"
#include "vni_task.h"
#include "vni_test_env.h"

using namespace vni_test;
using Sig = std::unique_ptr<void, DossSignalDeleter>;

namespace {

std::string req(const std::string& text) { return text + '\0'; }

std::string text_of(const pugi::xml_document& doc) {
  std::ostringstream os;
  doc.save(os, "", pugi::format_raw | pugi::format_no_declaration);
  return os.str();
}

// A connection of the test's own, on no socket, in the given link state and permission word.
class TestConnection {
 public:
  TestConnection(int32_t link, uint32_t permissions) {
    VniLock lock;
    c_ = new Vni::ClientConnection(nullptr, 0, "0.0.0.0", 0, nullptr);
    c_->link_state = link;
    c_->permissions = permissions;
  }
  ~TestConnection() {
    VniLock lock;
    delete c_;
  }
  Vni::ClientConnection& operator*() { return *c_; }

 private:
  Vni::ClientConnection* c_;
};

// The answer of one request on a connection of the given state, "closed" when the server
// takes none (the connection would close).
std::string process(const std::string& xml, uint32_t permissions, int32_t link = 1) {
  auto doc = std::make_unique<pugi::xml_document>();
  EXPECT_TRUE(doc->load_string(xml.c_str())) << xml;
  TestConnection c(link, permissions);
  VniLock lock;
  std::unique_ptr<Vni::Request> r = Vni::CreateRequest(*c, std::move(doc));
  if (!r) return "closed";
  r->Process(false, nullptr);
  return text_of(*r->answer_doc);
}

// A request named name whose root holds the given attributes, its answer begun.
struct Probe {
  explicit Probe(const std::string& xml, const char* name = nullptr) : c(1, 0x6) {
    auto doc = std::make_unique<pugi::xml_document>();
    EXPECT_TRUE(doc->load_string(xml.c_str())) << xml;
    r = std::make_unique<Vni::Request>(&*c, std::move(doc),
                                       name ? Vni::vniFindRequest(name) : nullptr);
    r->CreateResponse();
  }
  // The error attributes as the answer carries them.
  std::string Answer() {
    r->AddErrorAttributes();
    return text_of(*r->answer_doc);
  }
  TestConnection c;
  std::unique_ptr<Vni::Request> r;
};

// ---- real clients
// The answer to one request without its LF NUL; "closed" when the server closed instead.
std::string ask(Client& c, const std::string& text) {
  if (!c.Write(req(text))) return "closed";
  const std::string a = c.Read();
  if (a.empty()) return c.WaitClosed() ? "closed" : "no answer";
  return a.substr(0, a.size() - 2);
}

std::string open(const std::string& user, const std::string& password) {
  pugi::xml_document d;
  pugi::xml_node o = d.append_child("Open");
  o.append_attribute("username") = user.c_str();
  o.append_attribute("password") = password.c_str();
  o.append_attribute("seq") = 1;
  return text_of(d);
}

bool admitted(const std::string& answer) {
  return answer.rfind("<OpenResp ", 0) == 0 && answer.find("errCode") == std::string::npos;
}

// A client logged in (asserted) from a source address.
std::unique_ptr<Client> logged_in(const std::string& user, const std::string& password,
                                  const char* source = nullptr) {
  auto c = std::make_unique<Client>(Client::Options{.source = source});
  const std::string a = ask(*c, open(user, password));
  EXPECT_TRUE(admitted(a)) << a;
  return c;
}

// The ZCS account and its password from the file HVN hands the companion process.
std::pair<std::string, std::string> zcs_account() {
  std::ifstream f(Vni::kAccountFile.value());
  std::stringstream text;
  text << f.rdbuf();
  std::smatch m;
  const std::string s = text.str();
  EXPECT_TRUE(std::regex_match(s, m, std::regex("user='(ZCS\\d{9})'\npw='([0-9a-fA-F]+)'\n")))
      << s;
  return {m[1], m[2]};
}

// Waits until the server holds no client connection (closes are noticed by the socket task).
bool no_connections() {
  for (int i = 0; i < kWait / 10; ++i) {
    {
      VniLock lock;
      if (vni_state.net->Count() == 0) return true;
    }
    usleep(10000);
  }
  return false;
}

std::string attr(const std::string& answer, const std::string& name) {
  pugi::xml_document d;
  if (!d.load_string(answer.c_str())) return "?";
  const pugi::xml_attribute a = d.document_element().attribute(name.c_str());
  return a ? a.value() : "-";
}

}  // namespace

// ---------------------------------------------------------------- the registry

// Every request is checked against the login's permission word before its handler runs;
// what a row needs is the catalogue's (a system stop needs the change permission). Rows
// whose handler a later version brings answer EFailed once the check passes.
TEST(VniRegistry, EveryRowChecksItsPermissionBeforeItsHandler) {
  // r read, w write, - none (Open and Ping), i per item (Subscribe), in registry order.
  const std::pair<const char*, char> kExpected[] = {
      {"ApplicationDataChannel", 'w'}, {"CancelMessage", 'r'}, {"ClientInfo", 'r'},
      {"RequestConsoleCmd", 'w'}, {"CreateAccount", 'w'}, {"CreateApplicationDataChannel", 'w'},
      {"CreateConferenceRoom", 'w'}, {"CreateFixedPP", 'w'}, {"CreateCVN", 'w'},
      {"CreatePPDev", 'w'}, {"CreatePPUser", 'w'}, {"DeleteAccount", 'w'},
      {"DeleteApplicationDataChannel", 'w'}, {"DeleteConferenceRoom", 'w'},
      {"DeleteEventLogBuffer", 'w'}, {"DeleteMessage", 'r'}, {"DeleteCVN", 'w'},
      {"DeletePPDev", 'w'}, {"DeletePPUser", 'w'}, {"GetAccount", 'r'},
      {"GetAccountSummary", 'r'}, {"GetAdditionalSettings", 'r'}, {"GetCipherSuites", 'r'},
      {"GetConferenceRoom", 'r'}, {"GetDECTSubscriptionMode", 'r'}, {"GetDevAutoCreate", 'r'},
      {"GetEULAConfirm", 'r'}, {"GetEventLogBuffer", 'r'}, {"GetFACPrefix", 'r'},
      {"GetFile", 'r'}, {"GetGDPRCompliance", 'r'}, {"GetCVN", 'r'}, {"GetPPDevByIPEI", 'r'},
      {"GetPPDev", 'r'}, {"GetPpProfile", 'r'}, {"GetPPUserByNumber", 'r'}, {"GetPPUser", 'r'},
      {"GetPublicKey", 'r'}, {"GetSARI", 'r'}, {"GetSupportedCiphers", 'r'},
      {"GetSysStatisticConfig", 'r'}, {"GetSysStatisticMinMax", 'r'},
      {"GetSysStatisticMinMaxRecord", 'r'}, {"GetSysStatisticMinMaxSummary", 'r'},
      {"GetSysStatisticOccurrence", 'r'}, {"GetSystemSecurity", 'r'}, {"GetVersions", 'r'},
      {"Limits", 'r'}, {"Open", '-'}, {"Ping", '-'}, {"PutFile", 'w'},
      {"ResetSysStatistic", 'w'}, {"SendMessage", 'r'}, {"SetAccount", 'w'},
      {"SetAdditionalSettings", 'w'}, {"SetCipherSuites", 'w'}, {"SetConferenceRoom", 'w'},
      {"SetDECTSubscriptionMode", 'w'}, {"SetDevAutoCreate", 'w'}, {"SetEULAConfirm", 'w'},
      {"SetFACPrefix", 'w'}, {"SetGDPRCompliance", 'w'}, {"SetCVN", 'w'}, {"SetPPDev", 'w'},
      {"SetPpProfile", 'w'}, {"SetPPUser", 'w'}, {"SetPPUserDevRelation", 'w'},
      {"SetSARI", 'w'}, {"SetSystemSecurity", 'w'}, {"StopTellura", 'w'},
      {"SubscribeApplicationDataChannel", 'w'}, {"Subscribe", 'i'},
  };
  const auto registry = Vni::vniRequestRegistry();
  ASSERT_EQ(registry.size(), std::size(kExpected));
  for (size_t i = 0; i < registry.size(); ++i) {
    const auto& [name, need] = kExpected[i];
    ASSERT_STREQ(registry[i].name, name) << "row " << i;
    const Vni::RequestListEntry& row = registry[i];
    for (const uint32_t word : {0x2u, 0x4u, 0x6u}) {
      SCOPED_TRACE(std::string(name) + " with " + std::to_string(word));
      const std::string xml = "<" + std::string(name) + " seq=\"9\"/>";
      const std::string a = process(xml, word, row.auth);
      ASSERT_EQ(a.rfind("<" + std::string(name) + "Resp ", 0), 0u) << a;
      const bool allowed = need == 'r'   ? (word & 0x2) != 0
                           : need == 'w' ? (word & 0x4) != 0
                                         : true;
      const std::string err = attr(a, "errCode");
      if (!allowed) {
        EXPECT_EQ(a, "<" + std::string(name) + "Resp seq=\"9\" errCode=\"EPerm\"/>");
      } else if (!row.handler) {
        EXPECT_EQ(err, "EFailed") << a;
      } else {
        EXPECT_NE(err, "EPerm") << a;
        EXPECT_NE(err, "EFailed") << a;
      }
    }
  }
}

// "seq" is echoed last, kept to 20 characters; an empty or non-numeric one fails the
// request before its handler runs.
TEST(VniRegistry, SeqIsCheckedAndEchoed) {
  const struct {
    const char* request;
    const char* answer;
  } kCases[] = {
      {"<Ping seq=\"7\" timeStamp=\"-1\"/>", "<PingResp seq=\"7\"/>"},
      {"<Ping/>", "<PingResp/>"},
      {"<Ping seq=\"-5\"/>", "<PingResp seq=\"-5\"/>"},
      {"<Ping seq=\"+5\"/>", "<PingResp seq=\"+5\"/>"},
      {"<Ping seq=\"-\"/>", "<PingResp seq=\"-\"/>"},
      {"<Ping seq=\"123456789012345678901234\"/>", "<PingResp seq=\"12345678901234567890\"/>"},
      {"<Ping seq=\"\"/>",
       "<PingResp seq=\"\" errCode=\"EInval\" info=\"seq missing (Ping)\" bad=\"seq\"/>"},
      {"<Ping seq=\"12a\"/>",
       "<PingResp seq=\"12a\" errCode=\"EInval\" info=\"seq wrong (Ping)\" bad=\"seq\"/>"},
      {"<Ping seq=\" 12\"/>",
       "<PingResp seq=\" 12\" errCode=\"EInval\" info=\"seq wrong (Ping)\" bad=\"seq\"/>"},
      // A bad "seq" stops the request before the permission check and the handler.
      {"<Limits seq=\"x\"/>",
       "<LimitsResp seq=\"x\" errCode=\"EInval\" info=\"seq wrong (Limits)\" bad=\"seq\"/>"},
      {"<Ping seq=\"1\" plainText=\"yes\"/>",
       "<PingResp seq=\"1\" errCode=\"EInval\" info=\"not a bool value (plainText in Ping)\" "
       "bad=\"plainText\"/>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(process(c.request, 0), c.answer);
  }
}

// Names are compared whole and case-sensitively; before the login only "Open" is taken,
// after it a second "Open" closes and any other unknown name gets the generic answer.
TEST(VniRegistry, UnknownAndWrongCaseRoots) {
  const struct {
    const char* request;
    int32_t link;
    const char* answer;
  } kCases[] = {
      {"<ping seq=\"2\"/>", 1, "<pingResp seq=\"2\" errCode=\"EInval\" bad=\"ping\"/>"},
      {"<PING/>", 1, "<PINGResp errCode=\"EInval\" bad=\"PING\"/>"},
      {"<Pin/>", 1, "<PinResp errCode=\"EInval\" bad=\"Pin\"/>"},
      {"<PingX/>", 1, "<PingXResp errCode=\"EInval\" bad=\"PingX\"/>"},
      {"<GetThings seq=\"3\"/>", 1, "<GetThingsResp seq=\"3\" errCode=\"EInval\" bad=\"GetThings\"/>"},
      {"<Open username=\"a\" password=\"b\"/>", 1, "closed"},
      {"<open/>", 1, "<openResp errCode=\"EInval\" bad=\"open\"/>"},
      {"<Ping/>", 0, "closed"},
      {"<open/>", 0, "closed"},
      {"<Limits/>", 0, "closed"},
      {"<!-- only a comment --><Ping/>", 1, "<PingResp/>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(process(c.request, 0x6, c.link), c.answer);
  }
  TestConnection conn(1, 0x6);
  VniLock lock;
  EXPECT_EQ(Vni::CreateRequest(*conn, nullptr), nullptr);
  EXPECT_EQ(Vni::CreateRequest(*conn, std::make_unique<pugi::xml_document>()), nullptr);
}

// ---------------------------------------------------------------- attribute readers

// Each reader's accepted and refused values: what it stores, the error it records and the
// info entry; a failure leaves the target as it was (except where a reader stores first).
TEST(VniAttr, ReadersTakeAndRefuse) {
  enum Kind { Int, UInt, Bool, Mac, UShort1To100, IntRange1To100, Utf8Of65, IPv4, I16, U8,
              Text65By32, Latin1Strict5 };
  const struct {
    Kind kind;
    const char* value;  // nullptr: absent
    const char* stored;
    const char* answer;  // the error attributes ("" none)
  } kCases[] = {
      {Int, "12345678901", "old", "errCode=\"EInval\" info=\"int is too large! (v in R)\" bad=\"v\""},
      {Int, "0000000000012", "12", ""},
      {Int, "-2147483648", "-2147483648", ""},
      {Int, "-2147483649", "old", "errCode=\"EInval\" info=\"not an int value (v in R)\" bad=\"v\""},
      {Int, "2147483648", "old", "errCode=\"EInval\" info=\"not an int value (v in R)\" bad=\"v\""},
      {Int, "7 ", "old", "errCode=\"EInval\" info=\"not an int value (v in R)\" bad=\"v\""},
      {Int, "  +42", "42", ""},
      {Int, "", "old", "errCode=\"EInval\" info=\"not an int value (v in R)\" bad=\"v\""},
      {Int, "-", "old", "errCode=\"EInval\" info=\"not an int value (v in R)\" bad=\"v\""},
      {Int, nullptr, "old", "errCode=\"EMissing\" info=\"missing (v in R)\" bad=\"v\""},
      {UInt, "-1", "old", "errCode=\"EInval\" info=\"not an unsigned int value (v in R)\" bad=\"v\""},
      {UInt, "4294967295", "4294967295", ""},
      {UInt, "4294967296", "old", "errCode=\"EInval\" info=\"not an unsigned int value (v in R)\" bad=\"v\""},
      {UInt, "99999999999", "old", "errCode=\"EInval\" info=\"unsigned int is too large! (v in R)\" bad=\"v\""},
      {Bool, "TRUE", "1", ""},
      {Bool, "False", "0", ""},
      {Bool, "0", "0", ""},
      {Bool, "yes", "old", "errCode=\"EInval\" info=\"not a bool value (v in R)\" bad=\"v\""},
      {Mac, "00:1a:2B:3c:4d:5e", "00:1A:2B:3C:4D:5E", ""},
      {Mac, "00-1a-2b-3c-4d-5e", "00:1A:2B:3C:4D:5E", ""},
      {Mac, "00 1a 2b 3c 4d 5e", "00:1A:2B:3C:4D:5E", ""},
      {Mac, "001a2b3c4d5e", "00:1A:2B:3C:4D:5E", ""},
      {Mac, "0:1a:2b:3c:4d:5e", "00:1A:2B:3C:4D:5E", ""},
      {Mac, "00:1a:2b:3c:4d", "old", "errCode=\"EInval\" info=\"invalid MAC address (v in R)\" bad=\"v\""},
      {Mac, "00:1a:2b:3c:4d:5e:6f", "old", "errCode=\"EInval\" info=\"invalid MAC address (v in R)\" bad=\"v\""},
      {Mac, "00:1a:2b:3c:4d:5g", "old", "errCode=\"EInval\" info=\"invalid MAC address (v in R)\" bad=\"v\""},
      {Mac, "00:1a:2b:3c:4d:100", "old", "errCode=\"EInval\" info=\"invalid MAC address (v in R)\" bad=\"v\""},
      {Mac, "", "old", ""},
      {UShort1To100, "70000", "4464", "errCode=\"EInval\" info=\"invalid unsigned short int value (v in R)\" bad=\"v\""},
      {UShort1To100, "100", "100", ""},
      {UShort1To100, "0", "0", "errCode=\"EInval\" info=\"invalid unsigned short int value (v in R)\" bad=\"v\""},
      {IntRange1To100, "-1", "-1", ""},
      {IntRange1To100, "0", "0", "errCode=\"EInval\" info=\"invalid unsigned short int value (v in R)\" bad=\"v\""},
      {IntRange1To100, "1", "1", ""},
      {Utf8Of65, "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4"
                 "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4"
                 "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4"
                 "\xc3\xa4\xc3\xa4",
       "32 characters", ""},
      {Utf8Of65, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "old",
       "errCode=\"ETooLong\" info=\"too long (v in R)\" bad=\"v\" maxLen=\"32\""},
      {Text65By32, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "32 characters", ""},
      {IPv4, "192.168.1.20", "192.168.1.20", ""},
      {IPv4, "192.168.1", "old", "errCode=\"EInval\" info=\"invalid IP address (v in R)\" bad=\"v\""},
      {IPv4, "192.168.1.256", "old", "errCode=\"EInval\" info=\"invalid IP address (v in R)\" bad=\"v\""},
      {IPv4, "1.2.3.4.5", "old", "errCode=\"EInval\" info=\"invalid IP address (v in R)\" bad=\"v\""},
      {I16, "-32768", "-32768", ""},
      {I16, "32768", "old", "errCode=\"EInval\" info=\"out of data type range (v in R)\" bad=\"v\""},
      {U8, "255", "255", ""},
      {U8, "256", "old", "errCode=\"EInval\" info=\"out of data type range (v in R)\" bad=\"v\""},
      {Latin1Strict5, "\xc3\xa4\xc3\xb6", "\xe4\xf6", ""},
      {Latin1Strict5, "\xe2\x82\xac", "old", "errCode=\"EInval\" info=\"no latin1 (v in R)\" bad=\"v\""},
      {Latin1Strict5, "abcde", "old", "errCode=\"ETooLong\" info=\"too long (v in R)\" bad=\"v\" maxLen=\"4\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.kind) + " " + (c.value ? c.value : "(absent)"));
    pugi::xml_document d;
    pugi::xml_node root = d.append_child("R");
    if (c.value) root.append_attribute("v") = c.value;
    Probe p(text_of(d));
    Vni::Request& r = *p.r;
    std::string stored = "old";
    switch (c.kind) {
      case Int: {
        int32_t v = 0;
        if (Vni::GetAttrInt(r, v, "v", true)) stored = std::to_string(v);
        break;
      }
      case UInt: {
        uint32_t v = 0;
        if (Vni::GetAttrUInt(r, v, "v", true)) stored = std::to_string(v);
        break;
      }
      case Bool: {
        uint8_t v = 7;
        if (Vni::GetAttrBool(r, v, "v", true)) stored = std::to_string(v);
        break;
      }
      case Mac: {
        uint8_t mac[6] = {};
        if (Vni::GetAttrMac(r, mac, "v", false)) {
          char buf[18];
          snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2],
                   mac[3], mac[4], mac[5]);
          stored = buf;
        }
        break;
      }
      case UShort1To100: {
        uint16_t v = 9;
        (void)Vni::GetAttrUShortRange(r, v, 1, 100, "v", true);
        if (v != 9) stored = std::to_string(v);
        break;
      }
      case IntRange1To100: {
        int32_t v = 9;
        (void)Vni::GetAttrIntRange(r, v, 1, 100, "v", true);
        if (v != 9) stored = std::to_string(v);
        break;
      }
      case Utf8Of65:
      case Text65By32: {
        char buf[65] = "";
        const bool ok = c.kind == Utf8Of65 ? Vni::GetAttrTextUtf8(r, buf, sizeof buf, "v", true)
                                           : Vni::GetAttrText(r, buf, sizeof buf, 32, "v", true);
        if (ok) stored = std::to_string(guihlp_utf8_strlen(buf)) + " characters";
        break;
      }
      case IPv4: {
        uint32_t v = 0;
        if (Vni::GetAttrIPv4(r, v, "v", true)) {
          const auto* b = reinterpret_cast<const uint8_t*>(&v);  // network order
          stored = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." +
                   std::to_string(b[2]) + "." + std::to_string(b[3]);
        }
        break;
      }
      case I16: {
        int16_t v = 0;
        if (Vni::GetAttrI16(r, v, "v", true)) stored = std::to_string(v);
        break;
      }
      case U8: {
        uint8_t v = 0;
        if (Vni::GetAttrU8(r, v, "v", true)) stored = std::to_string(v);
        break;
      }
      case Latin1Strict5: {
        char buf[5] = "";
        if (Vni::GetAttrLatin1Strict(r, buf, sizeof buf, "v", true)) stored = buf;
        break;
      }
    }
    EXPECT_EQ(stored, c.stored);
    const std::string expect = *c.answer ? "<RResp " + std::string(c.answer) + "/>" : "<RResp/>";
    EXPECT_EQ(p.Answer(), expect);
  }
}

// Failures of several attributes add up: errCode and bad are the last one's, info holds
// every message, the newest first.
TEST(VniAttr, LaterFailureWinsInfoKeepsAll) {
  Probe p("<R a=\"x\" b=\"" + std::string(40, 'b') + "\"/>");
  int32_t a = 0;
  char b[33];
  std::string c;
  EXPECT_FALSE(Vni::GetAttrInt(*p.r, a, "a", true));
  EXPECT_FALSE(Vni::GetAttrTextBytes(*p.r, b, sizeof b, "b", true));
  EXPECT_FALSE(Vni::GetAttrString126(*p.r, c, "c", true));
  EXPECT_EQ(p.Answer(),
            "<RResp errCode=\"EMissing\" info=\"missing (c in R) - too long (b in R) - not an "
            "int value (a in R)\" bad=\"c\"/>");
}

// ---------------------------------------------------------------- store results

// Store results reach the client by name through the store's own table; codes without a row
// never pass for a success, and a code beyond the table is named in the error text.
TEST(VniResults, StoreCodesBecomeClientErrors) {
  const struct {
    uint32_t rv;
    const char* request;
    const char* answer;
  } kCases[] = {
      {RV_OK, "SetSARI", "<SetSARIResp/>"},
      {RV_NO_CHANGE, "SetSARI", "<SetSARIResp/>"},
      {RV_NOT_FOUND, "GetCVN", "<GetCVNResp errCode=\"ENoEnt\"/>"},
      {RV_SYS_WEB_NOTIFY_INVALID, "SetSARI", "<SetSARIResp errCode=\"EInval\" bad=\"\"/>"},
      {46, "SetAccount", "<SetAccountResp errCode=\"EExist\" bad=\"username\"/>"},
      {RV_NUMBER_INVALID, "SetFACPrefix", "<SetFACPrefixResp errCode=\"EInval\" bad=\"prefix\"/>"},
      {RV_NUMBER_IN_USE, "SetFACPrefix", "<SetFACPrefixResp errCode=\"EExist\" bad=\"prefix\"/>"},
      {RV_NUMBER_IN_USE, "SetPPUser", "<SetPPUserResp errCode=\"EExist\" bad=\"num\"/>"},
      {RV_FILE_CONTENT_EMPTY, "PutFile", "<PutFileResp errCode=\"EInval\" bad=\":jma\"/>"},
      {RV_FILE_CONTENT_EMPTY, "GetFile", "<GetFileResp errCode=\"EInval\" bad=\"ppData\"/>"},
      {RV_CIPHER_STRING_DUPLICATE, "SetCipherSuites",
       "<SetCipherSuitesResp errCode=\"EExist\" bad=\"cipherString\"/>"},
      {RV_FILE_NAME_INVALID, "PutFile", "<PutFileResp errCode=\"EInval\" bad=\"name\"/>"},
      // Codes the store never answers: a failure, the earlier bad left as it was.
      {36, "SetSARI", "<SetSARIResp errCode=\"EFailed\" bad=\"before\" errText=\"Invalid CNF "
                      "return code (36)\"/>"},
      {38, "SetSARI", "<SetSARIResp errCode=\"EFailed\" bad=\"before\" errText=\"Invalid CNF "
                      "return code (38)\"/>"},
      {RV_LAST + 1, "SetSARI",
       "<SetSARIResp errCode=\"EInval\" bad=\"before\" errText=\"Invalid CNF return code "
       "(151)\"/>"},
      {0xFFFFFFFF, "SetSARI",
       "<SetSARIResp errCode=\"EInval\" bad=\"before\" errText=\"Invalid CNF return code "
       "(-1)\"/>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.rv) + " " + c.request);
    Probe p("<" + std::string(c.request) + "/>", c.request);
    p.r->bad = "before";
    Vni::EvalCnfRetValue(*p.r, c.rv);
    if (p.r->err_code == 0) p.r->bad = nullptr;  // a success answers no bad
    EXPECT_EQ(p.Answer(), c.answer);
  }
}

// Results of the routing task: only the first six codes have their own error.
TEST(VniResults, RoutingCodes) {
  const int32_t kExpected[] = {0, Vni::ENoEnt, Vni::ENoEnt, Vni::EPerm, Vni::EFailed,
                               Vni::ENoMem, Vni::EFailed, Vni::EFailed, Vni::EFailed,
                               Vni::EFailed, Vni::EFailed};
  for (int32_t code = 0; code < 11; ++code) EXPECT_EQ(Vni::EvalCmiRetValue(code), kExpected[code]);
  EXPECT_EQ(Vni::EvalCmiRetValue(-1), Vni::EFailed);
}

// A deferred request is answered when its result comes; when its client has gone by then,
// the request is freed without an answer.
TEST(VniResults, RoutedRequestsAreAnsweredOrFreed) {
  auto client = logged_in("hvn", kAdminPassword);
  const uint16_t port = client->LocalPort();
  const auto park = [&](const char* seq) {
    VniLock lock;
    Vni::ClientConnection* c = nullptr;
    vni_state.net->ForEach([&](Vni::ClientConnection* o) {
      if (o->port() == port) c = o;
    });
    EXPECT_NE(c, nullptr);
    auto doc = std::make_unique<pugi::xml_document>();
    doc->load_string(("<SendMessage seq=\"" + std::string(seq) + "\"/>").c_str());
    auto r = std::make_unique<Vni::Request>(c, std::move(doc),
                                            Vni::vniFindRequest("SendMessage"));
    // As the handler does when it hands the message on: the answer waits, its seq kept.
    r->CreateResponse();
    r->CheckSeq();
    r->routed = true;
    const uint64_t token = r->token;
    Vni::vniParkRouted(std::move(r));
    return token;
  };
  const auto result = [](uint64_t token, int32_t code) {
    auto* s = dossAllocSig<VniRoutedResultSig_t>(VNI_SEND_MESSAGE_RESP);
    s->request = token;
    s->result = code;
    dossSendSignal(vni_queue, s);
  };
  const std::string end("\n\0", 2);
  result(park("5"), 3);
  EXPECT_EQ(client->Read(),
            "<SendMessageResp seq=\"5\" errCode=\"EPerm\" errText=\"CMI returned '3'\"/>" + end);
  result(park("6"), 0);
  EXPECT_EQ(client->Read(), "<SendMessageResp seq=\"6\"/>" + end);

  const uint64_t orphan = park("7");
  client.reset();
  ASSERT_TRUE(no_connections());
  QaxiLevel level(SPY_NORMAL);
  clear_log();
  result(orphan, 0);
  EXPECT_TRUE(wait_log("SendMessage answer dropped: its connection has closed"));
  VniLock lock;
  EXPECT_EQ(Vni::vniRoutedCount(), 0u);
}

// ---------------------------------------------------------------- the attribute cipher

// A client enciphers with the key "Open" answers (python3-cryptography); HVN takes the value.
// What HVN enciphers, openssl's own RSA deciphers. A block that does not decipher and a
// length that is no whole number of blocks are both "undecryptable".
TEST(VniCipher, ClientsAndOpensslAgreeWithHvn) {
  Client c;
  const std::string a = ask(c, open("hvn", kAdminPassword));
  ASSERT_TRUE(admitted(a)) << a;
  const std::smatch m = [&] {
    std::smatch s;
    EXPECT_TRUE(std::regex_search(
        a, s, std::regex("<publicKey modulus=\"([0-9A-F]{128})\" exponent=\"([0-9A-F]{8})\"/>")))
        << a;
    return s;
  }();
  ASSERT_EQ(m.size(), 3u);
  const std::string secret = "S3cret & <Grüße> " + std::string(60, 'x');  // two blocks
  std::string enc;
  ASSERT_EQ(run({HVN_PYTHON, std::string(HVN_SOURCE_DIR) + "/appl/hvn/test/qaxi_client.py",
                 "encrypt", m[1], m[2], secret},
                &enc),
            0)
      << enc;
  while (!enc.empty() && enc.back() == '\n') enc.pop_back();
  ASSERT_EQ(enc.size(), 172u) << enc;

  // The same text tampered: one block replaced by zeros, which no key deciphers.
  std::vector<uint8_t> raw(enc.size());
  const int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const uint8_t*>(enc.data()),
                                static_cast<int>(enc.size()));
  ASSERT_GE(n, 128);
  std::fill(raw.begin() + 64, raw.begin() + 128, 0);
  std::string tampered(4 * 128 / 3 + 4, '\0');
  tampered.resize(EVP_EncodeBlock(reinterpret_cast<uint8_t*>(tampered.data()), raw.data(), 128));

  const struct {
    std::string value;
    bool plain;
    const char* stored;
    const char* answer;
  } kCases[] = {
      {enc, false, secret.c_str(), "<RResp/>"},
      {"plain as it is", true, "plain as it is", "<RResp/>"},
      {tampered, false, "old",
       "<RResp errCode=\"EInval\" info=\"undecryptable (v in R)\" bad=\"v\"/>"},
      {enc.substr(0, 100), false, "old",
       "<RResp errCode=\"EInval\" info=\"undecryptable (v in R)\" bad=\"v\"/>"},
      {"", false, "old", "<RResp errCode=\"EInval\" info=\"undecryptable (v in R)\" bad=\"v\"/>"},
      {enc, true, "old",  // the Base64 text itself is longer than the target takes
       "<RResp errCode=\"ETooLong\" info=\"too long (v in R)\" bad=\"v\" maxLen=\"127\"/>"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.value);
    pugi::xml_document d;
    pugi::xml_node root = d.append_child("R");
    root.append_attribute("v") = k.value.c_str();
    if (k.plain) root.append_attribute("plainText") = "true";
    Probe p(text_of(d));
    p.r->plain_text = k.plain;
    char target[255] = "old";
    (void)Vni::GetAttrEncrypted(*p.r, target, sizeof target, "v", true);
    EXPECT_STREQ(target, k.stored);
    EXPECT_EQ(p.Answer(), k.answer);
  }

  // HVN's output, block by block through openssl pkeyutl, gives the text and its NUL.
  pugi::xml_document out;
  pugi::xml_node e = out.append_child("E");
  ASSERT_TRUE(Vni::SetAttrEncrypted(e, "pw", secret.c_str()));
  const std::string hvn_enc = e.attribute("pw").value();
  std::vector<uint8_t> blocks(hvn_enc.size());
  const int bytes = EVP_DecodeBlock(blocks.data(), reinterpret_cast<const uint8_t*>(hvn_enc.data()),
                                    static_cast<int>(hvn_enc.size()));
  ASSERT_EQ(bytes - (hvn_enc.back() == '=' ? 1 : 0) - (hvn_enc[hvn_enc.size() - 2] == '=' ? 1 : 0),
            128);
  std::string plain;
  for (int i = 0; i < 2; ++i) {
    const std::string in = hvn::settings::path("/block.bin");
    const std::string outp = hvn::settings::path("/plain.bin");
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(blocks.data()) + 64 * i, 64);
    std::string why;
    ASSERT_EQ(run({"openssl", "pkeyutl", "-decrypt", "-inkey", attr_key(), "-pkeyopt",
                   "rsa_padding_mode:pkcs1", "-in", in, "-out", outp},
                  &why),
              0)
        << why;
    std::stringstream got;
    got << std::ifstream(outp, std::ios::binary).rdbuf();
    plain += got.str();
  }
  EXPECT_EQ(plain, secret + '\0');
}

// ---------------------------------------------------------------- logins

// An admitted login learns its rights, the cipher's key and the system; Limits answers the
// system's limits; Ping answers the server's time unless the client sends -1.
TEST(VniLogin, AdministratorLogsInAndAsks) {
  Client c;
  const std::string a = ask(c, open("hvn", kAdminPassword));
  std::smatch key;
  ASSERT_TRUE(std::regex_match(
      a, key,
      std::regex("<OpenResp cvnVersion=\"Multi Cellvane Manager [^\"]+\" axiVersion=\"210517\" "
                 "cvnAxiSpecVersion=\"8.3 \\(210517\\)\" protocolVersion=\"53\" "
                 "cvnStream=\"(vorla|merlo)\" axiClients=\"1\" EULAConfirm=\"(true|false)\" "
                 "uptime=\"\\d+\" haveHVNAppl=\"true\" sari=\"[0-9A-F]*\" "
                 "cvnPlatform=\"linux-pc\" haveCvnLogForward=\"true\" GDPREnabled=\"false\" "
                 "GDPRComplianceText=\"\" seq=\"1\">"
                 "<permission>AllCnfRead</permission><permission>AllCnfWrite</permission>"
                 "<permission>Messaging</permission><permission>InfoMessaging</permission>"
                 "<permission>Alerting</permission>(<permission>LocatingAlert</permission>"
                 "<permission>Locating</permission>)?"
                 "<publicKey modulus=\"([0-9A-F]{128})\" exponent=\"00010001\"/>"
                 "<accountState id=\"0\" username=\"hvn\" state=\"dontCare\"/></OpenResp>")))
      << a;

  EXPECT_EQ(ask(c, "<Limits seq=\"2\"/>"),
            "<LimitsResp axiClients=\"8\" cvn=\"500\" codec=\"0\" rfpNum=\"0\" site=\"0\" "
            "dnsServer=\"0\" ntpServer=\"0\" ppProfileNum=\"0\" limitRTT1=\"0\" limitRTT2=\"0\" "
            "limitRTT3=\"0\" limitRTT4=\"0\" wlanClients=\"0\" wlanProfiles=\"0\" "
            "conferenceRooms=\"600\" ldapServer=\"0\" ppnNum=\"50000\" records=\"20\" "
            "ssidWlan=\"0\" ssidWlanKey=\"0\" trigger=\"0\" urlLen=\"513\" userId=\"100\" "
            "wlanMacFilter=\"0\" seq=\"2\"/>");
  const time_t before = time(nullptr);
  const std::string ping = ask(c, "<Ping timeStamp=\"0\" seq=\"3\"/>");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(ping, m, std::regex("<PingResp timeStamp=\"(\\d+)\" seq=\"3\"/>")))
      << ping;
  EXPECT_GE(std::stoll(m[1]), before);
  EXPECT_LE(std::stoll(m[1]), time(nullptr));
  EXPECT_EQ(ask(c, "<Ping timeStamp=\"-1\" seq=\"4\"/>"), "<PingResp seq=\"4\"/>");
  EXPECT_EQ(ask(c, "<GetPublicKey/>"),
            "<GetPublicKeyResp modulus=\"" + key[4].str() + "\" exponent=\"00010001\"/>");
}

// A login's free text about itself is logged under its name; the compliance setting is read.
TEST(VniLogin, ClientInfoAndComplianceOfALogin) {
  auto c = logged_in("hvn", kAdminPassword);
  clear_log();
  EXPECT_EQ(ask(*c, "<ClientInfo info=\"tool 1.2 &amp; more\" seq=\"5\"/>"),
            "<ClientInfoResp seq=\"5\"/>");
  EXPECT_TRUE(wait_log("/hvn] client information: tool 1.2 & more"));
  EXPECT_EQ(ask(*c, "<ClientInfo/>"),
            "<ClientInfoResp errCode=\"EMissing\" info=\"missing (info in ClientInfo)\" "
            "bad=\"info\"/>");
  EXPECT_EQ(ask(*c, "<ClientInfo info=\"" + std::string(512, 'i') + "\"/>"),
            "<ClientInfoResp errCode=\"ETooLong\" info=\"too long (info in ClientInfo)\" "
            "bad=\"info\" maxLen=\"511\"/>");
  EXPECT_EQ(ask(*c, "<GetGDPRCompliance/>"),
            "<GetGDPRComplianceResp enable=\"false\" GDPRComplianceText=\"\"/>");
}

// Each refusal as the client sees it, each from an address of its own so that the throttle
// of failed logins plays no part.
TEST(VniLogin, RefusalsAnswerOrClose) {
  const auto [zcs_user, zcs_pw] = zcs_account();
  Vni::OwnLogin own;
  {
    VniLock lock;
    own = Vni::vniNewOwnLogin();
  }
  using Clients = std::vector<std::unique_ptr<Client>>;
  const struct {
    const char* what;
    std::function<void(Clients&)> before;  // the clients a row needs logged in first
    std::string request;
    const char* answer;  // a regular expression; "closed": the server closes
  } kCases[] = {
      {"wrong password", nullptr, open("hvn", "wrong"),
       "<OpenResp cvnVersion=\"[^\"]+\" axiVersion=\"210517\" cvnAxiSpecVersion=\"[^\"]+\" "
       "protocolVersion=\"53\" GDPREnabled=\"false\" GDPRComplianceText=\"\" seq=\"1\" "
       "errCode=\"EAuth\"/>"},
      {"unknown account", nullptr, open("nobody", "x"), ".* errCode=\"EAuth\"/>"},
      {"an internal kind's name with a wrong password", nullptr,
       open(Vni::vniAccountName(Vni::Account::ZDS), "0"), ".* errCode=\"EAuth\"/>"},
      {"33-character name", nullptr, open(std::string(33, 'n'), "x"),
       "<OpenResp cvnVersion=\"[^\"]+\" axiVersion=\"210517\" cvnAxiSpecVersion=\"[^\"]+\" "
       "seq=\"1\" errCode=\"ETooLong\" info=\"too long \\(username in Open\\)\" "
       "bad=\"username\" maxLen=\"32\"/>"},
      {"no password", nullptr, "<Open username=\"hvn\"/>",
       ".* errCode=\"EMissing\" info=\"missing \\(password in Open\\)\" bad=\"password\"/>"},
      {"ninth external login",
       [](Clients& cs) {
         for (int i = 0; i < 8; ++i) cs.push_back(logged_in("hvn", kAdminPassword));
       },
       open("hvn", kAdminPassword),
       ".*GDPRComplianceText=\"\" seq=\"1\" errCode=\"ENoMem\"><permission>.*"},
      {"second ZCS login",
       [&](Clients& cs) { cs.push_back(logged_in(zcs_user, zcs_pw)); }, open(zcs_user, zcs_pw),
       ".* errCode=\"EExist\"><permission>.*"},
      {"spent one-time password",
       [&](Clients& cs) { cs.push_back(logged_in(own.user, own.password)); },
       open(own.user, own.password), ".* errCode=\"EAuth\"/>"},
      {"a request before login", nullptr, "<Limits seq=\"1\"/>", "closed"},
      {"a second Open",
       [](Clients& cs) { cs.push_back(logged_in("hvn", kAdminPassword)); },
       "<Open username=\"hvn\" password=\"x\"/>", "closed"},
  };
  int source = 10;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    {
      const std::string from = "127.0.0." + std::to_string(++source);
      Clients others;
      if (c.before) c.before(others);
      // "a second Open" asks on the client already logged in.
      Client fresh(Client::Options{.source = from.c_str()});
      Client& on = std::string(c.what) == "a second Open" ? *others.back() : fresh;
      const std::string a = ask(on, c.request);
      EXPECT_TRUE(std::regex_match(a, std::regex(c.answer))) << a;
    }
    ASSERT_TRUE(no_connections());  // the next row counts logins anew
  }
  // Every refused login left the ZCS and the administrator logins possible.
  auto zcs = logged_in(zcs_user, zcs_pw);
  EXPECT_TRUE(zcs->Works());
}

// From the fifth failed login of an address on, its logins are refused without a look at
// the password, the right one too; other addresses log in at once.
TEST(VniLogin, FailedLoginsOfOneAddressAreThrottled) {
  clear_log();
  Settings s({{"HVN_DURATIONS", "qaxi_login_backoff_min=600000,qaxi_login_backoff_max=600000,"
                                "qaxi_login_fail_window=600000"}});
  {
    Client c(Client::Options{.source = "127.0.0.2"});
    for (int i = 0; i < 10; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(attr(ask(c, open("hvn", "wrong" + std::to_string(i))), "errCode"), "EAuth");
    }
    const std::string a = ask(c, open("hvn", kAdminPassword));
    EXPECT_EQ(attr(a, "errCode"), "EAuth") << a;
  }
  EXPECT_TRUE(
      wait_log("logins from ::ffff:127.0.0.2 refused for 600000 ms after repeated failed logins"));
  Client other(Client::Options{.source = "127.0.0.2"});
  EXPECT_EQ(attr(ask(other, open("hvn", kAdminPassword)), "errCode"), "EAuth");
  auto admin = logged_in("hvn", kAdminPassword, "127.0.0.3");
  EXPECT_TRUE(admin->Works());
  VniLock lock;
  Vni::vniLoginThrottle().Clear();
}

// The server's own client logged in at start: a task's internal request is answered, and the
// one-time password it used is spent.
TEST(VniLogin, InternalRequestsRunOnTheServersOwnLogin) {
  XqId_t q = nullptr;
  ASSERT_EQ(XqCreateNamed("VNIL", 0, &q, 0), KXP_OK);
  const struct {
    const char* request;
    const char* answer;
  } kCases[] = {
      {"<Ping seq=\"3\"/>", "<PingResp seq=\"3\"/>\n"},
      {"<Limits/>", nullptr},  // checked by its start only
      {"<GetWhatever seq=\"4\"/>", "<GetWhateverResp seq=\"4\" errCode=\"EInval\" bad=\"GetWhatever\"/>\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.request);
    dossSendSignal(vni_queue, vni_alloc_xml_sig(VNI_RECV_XML_SIG_REQ, q, c.request,
                                                strlen(c.request)));
    Sig a(dossReceiveSignalTimeout(kWait, q));
    ASSERT_TRUE(a);
    const auto* x = static_cast<const VniXmlSig_t*>(a.get());
    const std::string got(x->text, vni_xml_sig_length(x));
    if (c.answer)
      EXPECT_EQ(got, c.answer);
    else
      EXPECT_EQ(got.rfind("<LimitsResp axiClients=\"8\"", 0), 0u) << got;
  }
  VniLock lock;
  EXPECT_TRUE(vni_state.internal->own_client);
  EXPECT_TRUE(vni_state.internal->internal_client);
  EXPECT_EQ(vni_state.internal->permissions, 0x6u);
}

// openssl s_client with the text end marker in place of the NUL logs in and pings; a second
// Open then closes the connection.
TEST(VniLogin, SClientWithTheEndMarker) {
  std::string out;
  const int rc = run({HVN_PYTHON, std::string(HVN_TEST_DATA) + "/s_client_driver.py",
                      "127.0.0.1:" + std::to_string(port()), open("hvn", kAdminPassword),
                      "<Ping seq=\"2\"/>", "<Open username=\"hvn\" password=\"x\"/>"},
                     &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("^<OpenResp [^\\n]*seq=\"1\"><permission>")))
      << out;
  EXPECT_EQ(out.find("errCode"), std::string::npos) << out;
  EXPECT_NE(out.find("\n<PingResp seq=\"2\"/>\n<NUL>\n\n"), std::string::npos) << out;
}
