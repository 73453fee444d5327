// Handset user requests against the running store: what a new user gets, the reader of the
// "user" element (limits, names, the stops, the truncation of names), external users, the
// COA text, the time-stamp marker, paging, lookups by number, relations and deletions, and
// the change tags they leave behind.
#include "vni_user.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "libvane.h"
#include "qacl_cipher.h"
#include "qcnf_coa.h"
#include "qcnf_pp.h"
#include "qcnf_pp_set.h"
#include "qcnf_sf.h"
#include "qcnf_sys.h"
#include "vni_connection.h"
#include "vni_event.h"
#include "vni_request.h"
#include "vni_session.h"
#include "vni_task.h"
#include "vni_test_env.h"

namespace {

// A logged-in connection of the test's own on no socket; answers come back as documents.
class Asker {
 public:
  // Setting link_state and permissions by hand takes the place of a login. VniLock is held while
  // the connection is made, during each request and while it is deleted; a test that reaches
  // through connection() takes the lock itself.
  explicit Asker(uint32_t permissions = Vni::kPermRead | Vni::kPermWrite) {
    VniLock lock;
    c_ = new Vni::ClientConnection(nullptr, 0, "0.0.0.0", 0, nullptr);
    c_->link_state = 1;
    c_->permissions = permissions;
  }
  ~Asker() {
    VniLock lock;
    delete c_;
  }
  Vni::ClientConnection& connection() { return *c_; }
  // The answer's root element (kept until the next request).
  pugi::xml_node Ask(const std::string& xml) {
    auto doc = std::make_unique<pugi::xml_document>();
    EXPECT_TRUE(doc->load_string(xml.c_str())) << xml;
    VniLock lock;
    // The request takes over the parsed document. When none can be made from it, Ask returns
    // pugi's null node, which gives empty text for any attribute and has no children.
    std::unique_ptr<Vni::Request> r = Vni::CreateRequest(*c_, std::move(doc));
    if (!r) return {};
    r->Process(false, nullptr);
    // The answer is moved out of the request, which ends with this call, into answer_. Nodes and
    // value() pointers from an earlier Ask point into the document replaced here, so compare or
    // copy them before asking the same Asker again.
    answer_ = std::move(r->answer_doc);
    return answer_->first_child();
  }

 private:
  Vni::ClientConnection* c_;
  std::unique_ptr<pugi::xml_document> answer_;
};

// Raw format adds no indentation or line breaks, so a whole answer can be compared with one
// literal, including the order of its attributes.
std::string text(pugi::xml_node n) {
  std::ostringstream os;
  n.print(os, "", pugi::format_raw);
  return os.str();
}

std::string plain(const char* enciphered) {
  // The buffer has the length of the enciphered text plus the NUL. A negative result becomes a
  // marker text, so that a failed decipherment shows up as a readable mismatch.
  std::vector<char> out(strlen(enciphered) + 1);
  const int n = axiUtilDecryptAttr(out.data(), enciphered);
  return n < 0 ? "<undecryptable>" : std::string(out.data());
}

std::string cipher(const char* text) {
  char* c = axiUtilEncryptAttr(text);
  // The text is copied before dossFreeMem releases the buffer that the cipher handed out; a null
  // result becomes an empty string.
  std::string s = c ? c : "";
  dossFreeMem(c);
  return s;
}

// The number of users in the store.
int user_count() {
  int n = 0;
  std::vector<QcnfPpUsr_t> page(20);
  for (uint32_t start = 1;;) {
    const int got = qcnf_get_pp_usr_range(page.data(), start, 20);
    n += got;
    if (got < 20) return n;
    // The next page starts just above the last UID seen, so gaps between UIDs do no harm. With 25
    // users the pages hold 20 and 5 and the sum is 25; with exactly 20 a second, empty page ends
    // the loop.
    start = page[19].uid + 1u;
  }
}

// Removes every user and device the test made.
void clear_store() {
  std::vector<QcnfPpUsr_t> page(1);
  // Asking from UID 1 each time works because the user found last has been removed by then. The
  // ASSERTs leave the function on a failure; without them a user that cannot be deleted would keep
  // this loop running for ever.
  while (qcnf_get_pp_usr_range(page.data(), 1, 1) == 1) {
    QcnfPp_t pp{};
    ASSERT_EQ(qcnf_get_pp(&pp, 0, page[0].uid), RV_OK);
    // The record read by UID holds the user and the device bound to it. The device half is named
    // for removal only when it is in use, since a user may have no device.
    ASSERT_EQ(qcnf_set_pp(&pp, qcnf_pp_in_use(pp.dev.flags), 1, 0, nullptr), RV_OK);
  }
}

class VniUser : public testing::Test {
 protected:
  void SetUp() override {
    clear_store();
    VniLock lock;
    // The baseline is taken after the clean-up and under the lock. TearDown holds the requests of
    // the test against this count, before its own clean-up touches the store again.
    tags_ = Vni::vniChangeTagCount();
  }
  void TearDown() override {
    EXPECT_TRUE(vni_test::tags_settled(tags_)) << "a change tag was left behind";
    clear_store();
  }
  // Creates a user and returns its UID (0 when refused).
  uint32_t create(const std::string& user_attrs) {
    // The attributes are pasted into the XML as they are, so the caller escapes them. A refusal is
    // recorded as a test failure, and the absent uid then reads as 0.
    pugi::xml_node a = asker.Ask("<CreatePPUser><user " + user_attrs + "/></CreatePPUser>");
    EXPECT_FALSE(a.attribute("errCode")) << text(a);
    return a.child("user").attribute("uid").as_uint();
  }
  QcnfPpUsr_t stored(uint32_t uid) {
    QcnfPpUsr_t u{};
    EXPECT_EQ(qcnf_get_pp_usr(&u, uid), RV_OK) << uid;
    return u;
  }
  // As a member it is built before SetUp and destroyed after TearDown, so its connection exists
  // the whole time between the two looks at the change tags.
  Asker asker;
  size_t tags_ = 0;
};

// ---------------------------------------------------------------- creating

TEST_F(VniUser, NewUserGetsTheDefaultRightsAndCredentials) {
  pugi::xml_node a = asker.Ask("<CreatePPUser seq=\"5\"><user num=\"100\"/></CreatePPUser>");
  ASSERT_FALSE(a.attribute("errCode")) << text(a);
  EXPECT_STREQ(a.attribute("seq").value(), "5");
  pugi::xml_node u = a.child("user");
  const uint32_t uid = u.attribute("uid").as_uint();
  ASSERT_GE(uid, 1u);
  // The store's own mark of a migrated logout right aside.
  EXPECT_EQ(stored(uid).flags & ~uint32_t{PP_USR_AUTH_LOGOUT_MIGRATED}, 0x80200208u);
  for (const char* on : {"msgRight", "sendVcardRight", "authenticateLogout", "keyLockEnable"})
    EXPECT_STREQ(u.attribute(on).value(), "true") << on;
  for (const char* off : {"locatable", "locRight", "trackingActive", "recvVcardRight", "vip",
                          "external", "permanent", "hotDeskingSupport"})
    EXPECT_STREQ(u.attribute(off).value(), "false") << off;
  // The request gave none of these secrets, yet the answer carries them, enciphered. They are
  // deciphered before the comparison with the store's default credential.
  for (const char* secret : {"pin", "serviceAuthPassword", "keyLockPin"})
    EXPECT_EQ(plain(u.attribute(secret).value()), qcnf_pp_default_credential()) << secret;
  EXPECT_STREQ(u.attribute("num").value(), "100");
}

// Every refusal of the reader leaves the store as it was; the answer names the attribute,
// and reading stops where a wrong value makes the rest meaningless.
TEST_F(VniUser, ReaderRefusalsChangeNothing) {
  struct Case {
    const char* user;
    const char* err;
    const char* bad;
    const char* info;  // nullptr: no info at all
    // The value -1 stands for an answer without maxLen: as_int(-1) below returns it when the
    // attribute is absent. Rows that leave it out therefore also check that no length was sent.
    int max_len = -1;
  };
  // The length rows go one over the limit: 21 characters for a name of 20, 17 for a hierarchy1 of
  // 16, 32 for a sosNum of 31. The autoAnswer row is the one whose info quotes the rejected value;
  // the other info texts name the attribute.
  const Case cases[] = {
      {"name=\"x\"", "EMissing", "num", "missing (num in user)"},
      {"num=\"1\" forwardState=\"Never\"", "EInval", "forwardState",
       "invalid (forwardState in user)"},
      {"num=\"1\" autoAnswer=\"Sometimes\"", "EInval", "autoAnswer", "invalid (Sometimes in user)"},
      {"num=\"1\" monitoringMode=\"active\"", "EInval", "monitoringMode",
       "invalid (monitoringMode in user)"},
      {"num=\"1\" HBS=\"Sick\"", "EInval", "HBS", "invalid (HBS in user)"},
      {"num=\"1\" ppProfileId=\"21\"", "EInval", "ppProfileId", nullptr},
      {"num=\"1\" keyLockTime=\"45\"", "EInval", "keyLockTime", nullptr},
      {"num=\"1\" name=\"123456789012345678901\"", "ETooLong", "name", "too long (name in user)",
       20},
      {"num=\"1\" hierarchy1=\"12345678901234567\"", "ETooLong", "hierarchy1",
       "too long (hierarchy1 in user)", 16},
      {"num=\"1\" sipPw=\"secret\"", "EInval", "sipPw", "undecryptable (sipPw in user)"},
      {"num=\"1\" forwardTime=\"65536\"", "EInval", "forwardTime", nullptr},
      {"num=\"1\" vip=\"maybe\"", "EInval", "vip", "not a bool value (vip in user)"},
      // A wrong enumeration ends the reading: the later failure is not reported.
      {"num=\"1\" forwardState=\"x\" keyLockTime=\"45\"", "EInval", "forwardState",
       "invalid (forwardState in user)"},
      // Failures before the end of the flag group end it there.
      {"num=\"1\" vip=\"x\" name=\"123456789012345678901\"", "EInval", "vip",
       "not a bool value (vip in user)"},
      // Failures after it go on to be reported together, newest first.
      {"num=\"1\" name=\"123456789012345678901\" sosNum=\"12345678901234567890123456789012\"",
       "ETooLong", "sosNum", "too long (sosNum in user) - too long (name in user)", 31},
      {"uid=\"x\" num=\"1\" vip=\"y\"", "EInval", "uid", "not an unsigned int value (uid in user)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    pugi::xml_node a =
        asker.Ask(std::string("<CreatePPUser><user ") + c.user + "/></CreatePPUser>");
    EXPECT_STREQ(a.attribute("errCode").value(), c.err) << text(a);
    EXPECT_STREQ(a.attribute("bad").value(), c.bad);
    if (c.info)
      EXPECT_STREQ(a.attribute("info").value(), c.info);
    else
      EXPECT_FALSE(a.attribute("info")) << text(a);
    EXPECT_EQ(a.attribute("maxLen").as_int(-1), c.max_len);
    EXPECT_FALSE(a.child("user"));
    // Counting after each row shows that a refused create stores nothing, not even a user with
    // defaults. It is also what lets the rows use the number 1 again and again without meeting a
    // duplicate.
    EXPECT_EQ(user_count(), 0);
  }
  pugi::xml_node a = asker.Ask("<CreatePPUser><user/></CreatePPUser>");
  EXPECT_EQ(text(a),
            "<CreatePPUserResp errCode=\"EMissing\" info=\"missing (num in user)\" "
            "bad=\"num\"/>");
  a = asker.Ask("<CreatePPUser/>");
  // A missing user element is reported by its name in bad and without info, unlike the missing
  // attribute above, whose info also names the element it belongs in.
  EXPECT_EQ(text(a), "<CreatePPUserResp errCode=\"EMissing\" bad=\"user\"/>");
}

TEST_F(VniUser, SecretsComeEncipheredUnlessPlainTextIsSet) {
  const std::string sip = cipher("sip-Pw.1");
  const uint32_t uid = create("num=\"200\" sipPw=\"" + sip + "\"");
  ASSERT_NE(uid, 0u);
  EXPECT_STREQ(stored(uid).sip_password, "sip-Pw.1");
  pugi::xml_node a = asker.Ask("<GetPPUser uid=\"" + std::to_string(uid) + "\"/>");
  const char* answered = a.child("user").attribute("sipPw").value();
  // Two checks are needed: the answer must differ from the plain text, and it must decipher back
  // to it. The cipher text itself is not compared with the one sent.
  EXPECT_STRNE(answered, "sip-Pw.1");
  EXPECT_EQ(plain(answered), "sip-Pw.1");
  a = asker.Ask("<SetPPUser plainText=\"true\"><user uid=\"" + std::to_string(uid) +
                "\" sipPw=\"other\"/></SetPPUser>");
  ASSERT_FALSE(a.attribute("errCode")) << text(a);
  EXPECT_STREQ(stored(uid).sip_password, "other");
  // A secret that fills its field: 32 characters at most.
  a = asker.Ask("<SetPPUser plainText=\"true\"><user uid=\"" + std::to_string(uid) + "\" sipPw=\"" +
                std::string(33, 'p') + "\"/></SetPPUser>");
  EXPECT_STREQ(a.attribute("errCode").value(), "ETooLong");
  EXPECT_EQ(a.attribute("maxLen").as_int(), 32);
  // The value of 33 characters is refused outright, not cut to 32, so the secret of the previous
  // request is still stored.
  EXPECT_STREQ(stored(uid).sip_password, "other");
}

// With "truncate PP user names" a long name is cut at a character boundary to what the
// field holds; without it the same name is refused.
TEST_F(VniUser, NamesAreCutWhenTheSettingSaysSo) {
  struct Case {
    std::string name;
    std::string stored;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  std::string euros25, euros13;
  for (int i = 0; i < 25; ++i) euros25 += euro;
  for (int i = 0; i < 13; ++i) euros13 += euro;
  // Two limits act on a name. The letters stop at 20 characters, but 25 euro signs are cut to 13,
  // because 13 take 39 bytes and a fourteenth would make 42. The last row has a three-byte
  // character in the twentieth place, which must neither be split nor dropped.
  const Case cases[] = {
      {std::string(25, 'a'), std::string(20, 'a')},
      {euros25, euros13},
      {"Short Name", "Short Name"},
      {std::string(19, 'b') + euro, std::string(19, 'b') + euro},  // 20 characters, 22 bytes
  };
  QcnfAddSet_t as{};
  ASSERT_EQ(qcnf_get_add_set(&as), RV_OK);
  const QcnfAddSet_t saved = as;
  for (bool truncate : {false, true}) {
    as.flags = truncate ? (saved.flags | QCNF_ADD_SET_TRUNCATE_PP_USER_NAME)
                        : (saved.flags & ~QCNF_ADD_SET_TRUNCATE_PP_USER_NAME);
    // Any result below RV_NOT_FOUND is accepted, not RV_OK alone. Whatever state the flag had at
    // first, one of the three writes in this test stores settings that are already in place.
    ASSERT_LT(qcnf_set_add_set(&as, nullptr), RV_NOT_FOUND);
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(truncate ? "truncating: " : "as given: ") + c.name);
      pugi::xml_node a = asker.Ask("<CreatePPUser><user num=\"" + std::to_string(300 + ++n) +
                                   "\" name=\"" + c.name + "\"/></CreatePPUser>");
      const bool fits = c.name == c.stored;
      if (!truncate && !fits) {
        EXPECT_STREQ(a.attribute("errCode").value(), "ETooLong") << text(a);
        continue;
      }
      ASSERT_FALSE(a.attribute("errCode")) << text(a);
      EXPECT_EQ(a.child("user").attribute("name").value(), c.stored);
    }
    // The second pass counts from number 301 again. Users left from the first pass would make its
    // creates fail as duplicates.
    clear_store();
  }
  ASSERT_LT(qcnf_set_add_set(&saved, nullptr), RV_NOT_FOUND);
}

// ---------------------------------------------------------------- changing

TEST_F(VniUser, AnExternalUserChangesOnlyWithItsMarkCleared) {
  const uint32_t uid = create("num=\"400\" external=\"true\" name=\"Ext\"");
  const std::string id = std::to_string(uid);
  pugi::xml_node a = asker.Ask("<SetPPUser><user uid=\"" + id + "\" name=\"New\"/></SetPPUser>");
  EXPECT_STREQ(a.attribute("errCode").value(), "EForbidden") << text(a);
  EXPECT_FALSE(a.attribute("bad")) << text(a);  // the error code alone
  EXPECT_STREQ(stored(uid).name, "Ext");
  // Clearing the mark and changing the name may come in one request; the mark that counts is the
  // one the request leaves, not the one stored before it.
  a = asker.Ask("<SetPPUser><user uid=\"" + id +
                "\" name=\"New\" external=\"false\"/></SetPPUser>");
  ASSERT_FALSE(a.attribute("errCode")) << text(a);
  EXPECT_STREQ(a.child("user").attribute("external").value(), "false");
  EXPECT_STREQ(stored(uid).name, "New");
}

TEST_F(VniUser, SetPPUserRefusals) {
  const uint32_t uid = create("num=\"410\" name=\"Keep\"");
  const std::string id = std::to_string(uid);
  struct Case {
    std::string request;
    const char* err;
    const char* bad;
  };
  // UIDs 0 and 50001 are refused as invalid, while a UID in range with no user is ENoEnt and names
  // no attribute. A missing user element is ENoEnt here too, whereas CreatePPUser answers
  // EMissing. The last row gives a valid name ahead of the bad keyLockTime, and the name must not
  // be stored either.
  const Case cases[] = {
      {"<SetPPUser/>", "ENoEnt", ""},
      {"<SetPPUser><user name=\"x\"/></SetPPUser>", "EMissing", "uid"},
      {"<SetPPUser><user uid=\"0\" name=\"x\"/></SetPPUser>", "EInval", "uid"},
      {"<SetPPUser><user uid=\"50001\" name=\"x\"/></SetPPUser>", "EInval", "uid"},
      {"<SetPPUser><user uid=\"" + std::to_string(uid + 1) + "\" name=\"x\"/></SetPPUser>",
       "ENoEnt", ""},
      {"<SetPPUser><user uid=\"" + id + "\" name=\"x\" keyLockTime=\"7\"/></SetPPUser>", "EInval",
       "keyLockTime"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    pugi::xml_node a = asker.Ask(c.request);
    EXPECT_STREQ(a.attribute("errCode").value(), c.err) << text(a);
    EXPECT_STREQ(a.attribute("bad").value(), c.bad);
    EXPECT_STREQ(stored(uid).name, "Keep");
  }
}

// The marker 1608 stands for "not given": the stored stamp stays, and a change without a
// stamp is stamped by the store.
TEST_F(VniUser, TimeStampsNotGivenKeepTheStoredOnes) {
  const uint32_t uid = create("num=\"420\"");
  const std::string id = std::to_string(uid);
  // A known old stamp is stored first, so that a later stamp made by the store can be told from
  // one that was kept.
  pugi::xml_node a = asker.Ask("<SetPPUser><user uid=\"" + id +
                               "\" timeStamp=\"1700000000\" name=\"A\"/></SetPPUser>");
  ASSERT_FALSE(a.attribute("errCode")) << text(a);
  const QcnfPpUsr_t before = stored(uid);
  EXPECT_EQ(before.ts, 1700000000);
  // Nothing changes: nothing is stamped.
  a = asker.Ask("<SetPPUser><user uid=\"" + id + "\" name=\"A\"/></SetPPUser>");
  ASSERT_FALSE(a.attribute("errCode")) << text(a);
  EXPECT_EQ(stored(uid).ts, 1700000000);
  EXPECT_EQ(stored(uid).ts_admin, before.ts_admin);
  EXPECT_EQ(stored(uid).ts_roaming, before.ts_roaming);
  for (const std::string given : {"", " timeStamp=\"1608\""}) {
    SCOPED_TRACE(given);
    const int64_t now = time(nullptr);
    // The length of the given text goes into the name to make it differ in each round: B0 without
    // a stamp, B17 with the marker. With an equal name nothing would change and the store would
    // not stamp the record.
    a = asker.Ask("<SetPPUser><user uid=\"" + id + "\" name=\"B" + std::to_string(given.size()) +
                  "\"" + given + "/></SetPPUser>");
    ASSERT_FALSE(a.attribute("errCode")) << text(a);
    const QcnfPpUsr_t after = stored(uid);
    EXPECT_GE(after.ts, now);
    EXPECT_EQ(after.ts_roaming, before.ts_roaming);
    EXPECT_NE(after.ts_admin, 1608);
  }
  // A stamp may come alone and is taken as given, even when it is older than the stored one, as
  // 1234 is here.
  a = asker.Ask("<SetPPUser><user uid=\"" + id + "\" timeStamp=\"1234\"/></SetPPUser>");
  ASSERT_FALSE(a.attribute("errCode")) << text(a);
  EXPECT_EQ(stored(uid).ts, 1234);
}

TEST_F(VniUser, SetPPUserIgnoresPpData) {
  const uint32_t uid = create("num=\"430\"");
  pugi::xml_node a = asker.Ask("<SetPPUser><user uid=\"" + std::to_string(uid) +
                               "\" name=\"n\" ppData=\"UD_ConfigurationName=a\"/></SetPPUser>");
  ASSERT_FALSE(a.attribute("errCode")) << text(a);
  int32_t length = 0;
  // The COA text of a user is a file of its own, with the id CNF_FILE_USR_COA_BASE plus the UID.
  // SetPPUser answers without an error although it drops ppData, so only the missing file shows
  // that it was ignored.
  EXPECT_NE(qcnf_get_file_length(CNF_FILE_USR_COA_BASE + uid, &length), RV_OK);
}

// replaceData and the synchronisation attributes follow the login's mark of the configuration
// client, never the user name a login gave.
TEST_F(VniUser, ReplacingFollowsTheConfigurationClientsMark) {
  const uint32_t uid = create("num=\"440\" name=\"Old\"");
  const std::string again =
      "<CreatePPUser replaceData=\"true\"><user num=\"440\" name=\"New\" uidSec=\"7\"/>"
      "</CreatePPUser>";
  Asker named;
  {
    // The inner block releases the lock before Ask, which takes it itself.
    VniLock lock;
    named.connection().SetUser("IntCvnUsr");
  }
  pugi::xml_node a = named.Ask(again);
  EXPECT_STREQ(a.attribute("errCode").value(), "EExist") << text(a);
  EXPECT_STREQ(stored(uid).name, "Old");

  Asker config;
  {
    VniLock lock;
    config.connection().config_client = true;
  }
  a = config.Ask(again);
  ASSERT_FALSE(a.attribute("errCode")) << text(a);
  // Replacing keeps the user's UID and overwrites the record in place. The count of 1 rules out a
  // second user with the same number.
  EXPECT_EQ(a.child("user").attribute("uid").as_uint(), uid);
  EXPECT_EQ(user_count(), 1);
  EXPECT_STREQ(stored(uid).name, "New");
  EXPECT_EQ(stored(uid).uid_sec, 7);
  // A plain client's uidSec is not read.
  a = asker.Ask("<SetPPUser><user uid=\"" + std::to_string(uid) + "\" uidSec=\"9\"/></SetPPUser>");
  ASSERT_FALSE(a.attribute("errCode")) << text(a);
  EXPECT_EQ(stored(uid).uid_sec, 7);
}

// ---------------------------------------------------------------- the COA text

class VniUserCoa : public VniUser {
 protected:
  void SetUp() override {
    VniUser::SetUp();
    const std::string dir = std::string(HVN_SOURCE_DIR) + "/coa/";
    // The option table comes from the source tree and is loaded before each test of this fixture,
    // because ppData is checked line by line against the known option names.
    ASSERT_EQ(setcoa__init((dir + "setcoa.txt").c_str(), dir.c_str(), nullptr, nullptr), 0);
  }
  std::string file_of(uint32_t uid) {
    int32_t length = 0;
    if (qcnf_get_file_length(CNF_FILE_USR_COA_BASE + uid, &length) != RV_OK) return "<none>";
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    QcnfFileContent_t f{};
    f.id = CNF_FILE_USR_COA_BASE + uid;
    f.content = bytes.data();
    f.length = length;
    EXPECT_EQ(qcnf_get_file_content(&f), RV_OK);
    return std::string(bytes.begin(), bytes.end());
  }
};

TEST_F(VniUserCoa, CheckedCompactedStoredAndDeleted) {
  // The line ends are written as character references because an XML parser turns a literal line
  // break inside an attribute into a space, which would join the lines.
  pugi::xml_node a = asker.Ask(
      "<CreatePPUser><user num=\"500\" ppData=\"UD_ConfigurationName=Ward 3&#13;&#10;"
      "UD_RingerMelodyAlarm=4&#10;17=2\"/></CreatePPUser>");
  ASSERT_FALSE(a.attribute("errCode")) << text(a);
  const uint32_t uid = a.child("user").attribute("uid").as_uint();
  // Names become their option numbers, a line already given by number stays, and each line end is
  // kept as it came: CR LF after the first line, LF after the second.
  EXPECT_EQ(file_of(uid), "0=Ward 3\r\n15=4\n17=2");
  // An empty text is no file.
  a = asker.Ask("<CreatePPUser><user num=\"501\" ppData=\"\"/></CreatePPUser>");
  ASSERT_FALSE(a.attribute("errCode")) << text(a);
  EXPECT_EQ(file_of(a.child("user").attribute("uid").as_uint()), "<none>");
}

TEST_F(VniUserCoa, AFailingLineIsNamedAndTheUserStays) {
  struct Case {
    const char* data;
    const char* info;
  };
  // Only the first failing line is quoted. In the first row that is the second line, as the one
  // before it is valid; in the second row the line without a "=" is quoted and the valid one after
  // it goes unmentioned.
  const Case cases[] = {
      {"UD_ConfigurationName=a&#10;not an option", "not an option"},
      {"UD_RingMode&#10;UD_ToneKey=1", "UD_RingMode"},
      {"nothing known here", "nothing known here"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    // Each row needs a fresh number, 511 to 513, since the user of the row before is still in the
    // store despite its error.
    const std::string num = std::to_string(510 + ++n);
    pugi::xml_node a = asker.Ask("<CreatePPUser><user num=\"" + num + "\" ppData=\"" + c.data +
                                 "\"/></CreatePPUser>");
    EXPECT_STREQ(a.attribute("errCode").value(), "EInval") << text(a);
    EXPECT_STREQ(a.attribute("bad").value(), "ppData");
    EXPECT_EQ(std::string(a.attribute("info").value()),
              std::string("Invalid COA configuration line - could not be parsed (") + c.info +
                  " in user)");
    // The answer is an error without a usable UID, so the user is looked up by number. Unlike a
    // refusal by the attribute reader, a bad COA text comes to light after the user has been
    // stored; only its file is missing.
    const uint32_t uid = qcnf_get_uid_by_number(num.c_str());
    EXPECT_NE(uid, 0u) << "the user stays stored";
    EXPECT_EQ(file_of(uid), "<none>");
  }
}

TEST(VniCoaText, CompactionReplacesEveryOptionName) {
  // A name is replaced together with the "=" that follows it, wherever the two stand: the value
  // "UD_LockPin=" is turned into "78=" as well. A name followed by a space is left alone.
  EXPECT_EQ(Vni::vniCompactCoaText("UD_ConfigurationName=x"), "0=x");
  EXPECT_EQ(Vni::vniCompactCoaText("UD_FunctionPinProtected=1\nUD_LockPin=UD_LockPin="),
            "130=1\n78=78=");
  EXPECT_EQ(Vni::vniCompactCoaText("UD_ConfigurationName x"), "UD_ConfigurationName x");
  EXPECT_EQ(Vni::vniCompactCoaText(""), "");
}

// ---------------------------------------------------------------- reading

TEST_F(VniUser, PagesComeInOrderAndAreLimited) {
  std::vector<uint32_t> uids;
  // Twenty-five users are more than one page of 20 holds. The list keeps the order of creation,
  // which the rows below take to be the order of the UIDs.
  for (int i = 0; i < 25; ++i) uids.push_back(create("num=\"" + std::to_string(600 + i) + "\""));
  struct Case {
    std::string request;
    size_t first;  // index in uids of the first user answered
    size_t count;
    const char* err;
  };
  const std::string from3 = std::to_string(uids[3]);
  // The UID is a starting point, not an exact match, when maxRecords is given. From index 22 of 25
  // a page of 20 brings the 3 users left. An absent maxRecords and 0 both answer a single user,
  // and 21 is refused, not cut to 20.
  const Case cases[] = {
      {"<GetPPUser uid=\"1\" maxRecords=\"20\"/>", 0, 20, nullptr},
      {"<GetPPUser uid=\"" + from3 + "\" maxRecords=\"20\"/>", 3, 20, nullptr},
      {"<GetPPUser uid=\"" + std::to_string(uids[22]) + "\" maxRecords=\"20\"/>", 22, 3, nullptr},
      {"<GetPPUser uid=\"" + from3 + "\"/>", 3, 1, nullptr},
      {"<GetPPUser uid=\"" + from3 + "\" maxRecords=\"0\"/>", 3, 1, nullptr},
      {"<GetPPUser uid=\"1\" maxRecords=\"21\"/>", 0, 0, "EInval"},
      {"<GetPPUser uid=\"" + std::to_string(uids[24] + 1) + "\" maxRecords=\"5\"/>", 0, 0,
       "ENoEnt"},
      {"<GetPPUser maxRecords=\"5\"/>", 0, 0, "EMissing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    pugi::xml_node a = asker.Ask(c.request);
    EXPECT_STREQ(a.attribute("errCode").value(), c.err ? c.err : "") << text(a);
    std::vector<uint32_t> got;
    for (pugi::xml_node u : a.children("user")) got.push_back(u.attribute("uid").as_uint());
    // Comparing whole lists checks the order, the count and the absence of gaps at once. For the
    // refused rows the expected range is empty, so an error must come without any user.
    EXPECT_EQ(got, std::vector<uint32_t>(uids.begin() + static_cast<long>(c.first),
                                         uids.begin() + static_cast<long>(c.first + c.count)));
  }
}

TEST_F(VniUser, LookupByNumber) {
  const uint32_t uid = create("num=\"700\" name=\"Seven\"");
  pugi::xml_node a = asker.Ask("<GetPPUserByNumber num=\"700\"/>");
  ASSERT_FALSE(a.attribute("errCode")) << text(a);
  EXPECT_EQ(a.child("user").attribute("uid").as_uint(), uid);
  EXPECT_STREQ(a.child("user").attribute("name").value(), "Seven");
  EXPECT_EQ(text(asker.Ask("<GetPPUserByNumber/>")),
            "<GetPPUserByNumberResp errCode=\"EMissing\" info=\"missing (num in "
            "GetPPUserByNumber)\" bad=\"num\"/>");
  EXPECT_EQ(text(asker.Ask("<GetPPUserByNumber num=\"701\"/>")),
            "<GetPPUserByNumberResp errCode=\"ENoEnt\"/>");
  a = asker.Ask("<GetPPUserByNumber num=\"" + std::string(63, '1') + "\"/>");
  EXPECT_STREQ(a.attribute("errCode").value(), "ETooLong");
}

TEST_F(VniUser, ReadersNeedTheReadRightAndWritersTheWriteRight) {
  const uint32_t uid = create("num=\"710\"");
  // The two rights are independent: the write right does not include reading. The final count
  // shows that the refused deletion did not touch the user.
  Asker reader(Vni::kPermRead);
  EXPECT_STREQ(reader.Ask("<GetPPUserByNumber num=\"710\"/>").attribute("errCode").value(), "");
  EXPECT_STREQ(reader.Ask("<DeletePPUser uid=\"" + std::to_string(uid) + "\"/>")
                   .attribute("errCode")
                   .value(),
               "EPerm");
  Asker writer(Vni::kPermWrite);
  EXPECT_STREQ(writer.Ask("<GetPPUser uid=\"1\"/>").attribute("errCode").value(), "EPerm");
  EXPECT_EQ(user_count(), 1);
}

// ---------------------------------------------------------------- relations and deletions

// A user with a device bound to it by rel (both made by the store's own setter).
uint32_t bound_user(uint32_t n, int32_t rel, uint32_t* ppn) {
  QcnfPp_t pp{};
  pp.dev.flags = QCNF_PP_IN_USE;
  char digits[13];
  snprintf(digits, sizeof digits, "00077%07u", n);
  // The last character of the IPEI is a check digit: each of the 12 digits times its position from
  // 1, summed, modulo 11, with 10 written as "*". For n = 1 the digits 000770000001 give 28 + 35 +
  // 12 = 75, so 9; for n = 2 the sum is 87, the remainder 10 and the character "*".
  int check = 0;
  for (int i = 0; i < 12; ++i) check += (digits[i] - '0') * (i + 1);
  check %= 11;
  snprintf(pp.dev.ipei, sizeof pp.dev.ipei, "%.5s %.7s %c", digits, digits + 5,
           check == 10 ? '*' : static_cast<char>('0' + check));
  pp.dev.rel_type = rel;
  pp.usr.flags = QCNF_PP_IN_USE;
  pp.usr.rel_type = rel;
  snprintf(pp.usr.number, sizeof pp.usr.number, "%u", 900 + n);
  // The setter writes the new PPN and UID back into the record, from where both are handed to the
  // caller.
  EXPECT_EQ(qcnf_set_pp(&pp, 0, 0, 0, nullptr), RV_OK);
  *ppn = pp.dev.ppn;
  return pp.usr.uid;
}

TEST_F(VniUser, RelationTypeOfUserAndDevice) {
  uint32_t ppn = 0;
  const uint32_t uid = bound_user(1, PP_REL_DYNAMIC, &ppn);
  ASSERT_NE(uid, 0u);
  const std::string id = std::to_string(uid);
  pugi::xml_node a = asker.Ask("<SetPPUserDevRelation uid=\"" + id + "\" relType=\"Fixed\"/>");
  EXPECT_EQ(text(a), "<SetPPUserDevRelationResp uid=\"" + id + "\" relType=\"Fixed\"/>");
  QcnfPp_t pp{};
  ASSERT_EQ(qcnf_get_pp(&pp, 0, uid), RV_OK);
  // The request names only the user, but the type is kept in both halves of the pair and has to
  // change in both, with the device still the same one.
  EXPECT_EQ(pp.usr.rel_type, PP_REL_FIXED);
  EXPECT_EQ(pp.dev.rel_type, PP_REL_FIXED);
  EXPECT_EQ(pp.dev.ppn, ppn);
  // The same again changes nothing.
  a = asker.Ask("<SetPPUserDevRelation uid=\"" + id + "\" relType=\"Fixed\"/>");
  EXPECT_FALSE(a.attribute("errCode")) << text(a);
  struct Case {
    std::string request;
    const char* err;
    const char* bad;
  };
  // Type names are case-sensitive: "fixed" is refused just as "Unbound" is, which this request
  // does not accept as a target.
  const Case cases[] = {
      {"<SetPPUserDevRelation uid=\"" + id + "\" relType=\"Unbound\"/>", "EForbidden", "relType"},
      {"<SetPPUserDevRelation uid=\"" + id + "\" relType=\"fixed\"/>", "EForbidden", "relType"},
      {"<SetPPUserDevRelation uid=\"" + id + "\"/>", "EMissing", "relType"},
      {"<SetPPUserDevRelation relType=\"Dynamic\"/>", "EMissing", "uid"},
      {"<SetPPUserDevRelation uid=\"" + std::to_string(uid + 1) + "\" relType=\"Dynamic\"/>",
       "ENoEnt", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    a = asker.Ask(c.request);
    EXPECT_STREQ(a.attribute("errCode").value(), c.err) << text(a);
    EXPECT_STREQ(a.attribute("bad").value(), c.bad);
    // The device is read again after each refusal. The rows asking for "Dynamic" would show here
    // if a request with a missing or unknown UID had reached this pair.
    ASSERT_EQ(qcnf_get_pp(&pp, 0, uid), RV_OK);
    EXPECT_EQ(pp.dev.rel_type, PP_REL_FIXED);
  }
}

TEST_F(VniUser, DeletingAUserTakesAFixedDeviceAndUnbindsADynamicOne) {
  for (int32_t rel : {PP_REL_FIXED, PP_REL_DYNAMIC}) {
    SCOPED_TRACE(rel);
    uint32_t ppn = 0;
    // Both rounds use n = 2, hence the same IPEI and number. The second round can do so because
    // deleting the fixed pair removes the device too.
    const uint32_t uid = bound_user(2, rel, &ppn);
    pugi::xml_node a = asker.Ask("<DeletePPUser seq=\"9\" uid=\"" + std::to_string(uid) + "\"/>");
    EXPECT_EQ(text(a), "<DeletePPUserResp seq=\"9\"/>");
    // The null record makes this a mere question of existence.
    EXPECT_EQ(qcnf_get_pp_usr(nullptr, uid), RV_NOT_FOUND);
    QcnfPpDev_t dev{};
    if (rel == PP_REL_FIXED) {
      EXPECT_EQ(qcnf_get_pp_dev(&dev, ppn), RV_NOT_FOUND);
    } else {
      // A dynamic device outlives its user, but the link must be gone from its own record: UID 0
      // and the type unbound.
      ASSERT_EQ(qcnf_get_pp_dev(&dev, ppn), RV_OK);
      EXPECT_EQ(dev.uid, 0u);
      EXPECT_EQ(dev.rel_type, PP_REL_UNBOUND);
    }
    clear_store();
  }
  EXPECT_STREQ(asker.Ask("<DeletePPUser uid=\"3\"/>").attribute("errCode").value(), "ENoEnt");
  EXPECT_STREQ(asker.Ask("<DeletePPUser/>").attribute("errCode").value(), "EMissing");
}

}  // namespace
