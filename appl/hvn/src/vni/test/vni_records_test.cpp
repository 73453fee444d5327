// Account, site connection and conference room requests against the running server over TLS:
// reads at or above an id, creates and changes with the store's refusals, a change that names
// exactly one slot, the rights of open connections following account changes from any source,
// the connections an account change closes, the replacing creates of the configuration
// client, and a read-only login that changes nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <pugixml.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "hvn_settings.h"
#include "qcnf_cr.h"
#include "qcnf_cvn.h"
#include "qcnf_ma.h"
#include "qcnf_sf.h"
#include "vni_login.h"
#include "vni_session.h"
#include "vni_test_env.h"

using namespace vni_test;

namespace {

// The element's text without its enciphered secrets, which differ from one answer to the next.
std::string text_of(pugi::xml_node n) {
  std::ostringstream os;
  // format_raw adds no indentation or line breaks, so the result can be compared with literal XML.
  // An empty node prints nothing and gives "".
  n.print(os, "", pugi::format_raw);
  // The blank before the attribute goes with it, so the rest closes up: a room with id="0"
  // sipPw="x" name="a" becomes one with id="0" name="a".
  return std::regex_replace(os.str(), std::regex(" (password|sipPw)=\"[^\"]*\""), "");
}

// Accounts are stored with kPw; kPw2 is what changes and replacing creates set. A login with one
// or the other thus tells which password holds.
constexpr char kPw[] = "Ls-5521-qq!";
constexpr char kPw2[] = "Tq-4890-kb!";

std::string account_xml(const std::string& attrs, const std::string& children = "") {
  // Both parts go in as they are, so a caller has to escape XML characters itself.
  return "<account " + attrs + ">" + children + "</account>";
}

std::vector<std::string> ids_of(pugi::xml_node a, const char* child) {
  std::vector<std::string> ids;
  // Ids are kept as text, so an element without an id shows up as "" and not as slot 0.
  for (pugi::xml_node e : a.children(child)) ids.push_back(e.attribute("id").value());
  return ids;
}

}  // namespace

// ---------------------------------------------------------------- accounts

TEST(VniAccounts, FreshStoreHasTheBuiltInAdministrator) {
  // The test needs a store that holds nothing but the built-in account in slot 0. Other tests here
  // rely on the same start when they expect slot 1 from their first store_account.
  auto admin = Session::Admin();
  ASSERT_TRUE(admin->LoggedIn());
  // Raw compares the whole answer text, so the order of the attributes and the returned seq are
  // checked too.
  EXPECT_EQ(admin->Raw("<GetAccountSummary seq=\"4\"/>"),
            "<GetAccountSummaryResp nRecords=\"1\" idFirst=\"0\" seq=\"4\"/>");
  pugi::xml_node a = admin->Ask("<GetAccount id=\"0\"/>").child("account");
  EXPECT_STREQ(a.attribute("id").value(), "0");
  EXPECT_STREQ(a.attribute("username").value(), "hvn");
  EXPECT_STREQ(a.attribute("active").value(), "true");
  EXPECT_TRUE(a.attribute("password")) << "a writer reads the password, enciphered";
  EXPECT_NE(std::string(a.attribute("password").value()), kAdminPassword);
  std::vector<std::string> rights;
  for (pugi::xml_node p : a.children("permission")) rights.push_back(p.text().get());
  // The order of the rights is part of the check: read comes first, write second.
  EXPECT_EQ(rights.front(), "AllCnfRead");
  EXPECT_EQ(rights.at(1), "AllCnfWrite");
  // A read-only login reads accounts without their passwords.
  store_account("peek", kPw, QCNF_HVN_PERMISSION_READ);
  Session reader("peek", kPw);
  ASSERT_TRUE(reader.LoggedIn());
  pugi::xml_node r = reader.Ask("<GetAccount id=\"0\"/>").child("account");
  EXPECT_STREQ(r.attribute("username").value(), "hvn");
  // The same request as the administrator's above; only the rights of the login make the password
  // go missing.
  EXPECT_FALSE(r.attribute("password"));
}

TEST(VniAccounts, ReadsStartAtOrAboveTheSlot) {
  auto admin = Session::Admin();
  // The slots are handed out in order, so slot 0 is the built-in account and acc1 to acc6 take 1
  // to 6.
  for (int i = 1; i <= 6; ++i)
    ASSERT_EQ(store_account(("acc" + std::to_string(i)).c_str(), kPw, QCNF_HVN_PERMISSION_READ), i);
  // The gap at 3 and 4 leaves slots 0, 1, 2, 5 and 6. A read from 3 then gives 5, and three
  // records from 2 give 2, 5, 6.
  ASSERT_EQ(qcnf_del_hvn_account(3, nullptr), RV_OK);
  ASSERT_EQ(qcnf_del_hvn_account(4, nullptr), RV_OK);
  struct Case {
    const char* request;
    std::vector<std::string> ids;
    const char* failure;
  } cases[] = {
      {"<GetAccount id=\"3\"/>", {"5"}, ""},
      {"<GetAccount id=\"2\" maxRecords=\"3\"/>", {"2", "5", "6"}, ""},
      {"<GetAccount id=\"0\" maxRecords=\"20\"/>", {"0", "1", "2", "5", "6"}, ""},
      {"<GetAccount id=\"7\"/>", {}, "ENoEnt/"},
      {"<GetAccount id=\"7\" maxRecords=\"5\"/>", {}, ""},
      {"<GetAccount id=\"100\"/>", {}, "ENoEnt/"},
      {"<GetAccount id=\"100\" maxRecords=\"1\"/>", {}, ""},
      {"<GetAccount id=\"0\" maxRecords=\"21\"/>", {}, "EInval/maxRecords"},
      {"<GetAccount/>", {}, "EMissing/id"},
  };
  // Without maxRecords one record is asked for, and finding none is ENoEnt. With maxRecords the
  // request asks for a list, and an empty list is a success, even from id 100.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    pugi::xml_node a = admin->Ask(c.request);
    EXPECT_EQ(failure(a), c.failure);
    EXPECT_EQ(ids_of(a, "account"), c.ids);
  }
  // The summary counts used slots, not the highest id: 0, 1, 2, 5 and 6 make 5.
  EXPECT_STREQ(admin->Ask("<GetAccountSummary/>").attribute("nRecords").value(), "5");
}

// Each refused request differs from a good one in one point, so the failure text tells which check
// caught it. A create may not choose its own id, and an account without any permission is refused
// just like one with an unknown permission.
TEST(VniAccounts, CreateAndItsRefusals) {
  auto admin = Session::Admin();
  const std::string read = "<permission>AllCnfRead</permission>";
  struct Case {
    std::string request;
    const char* failure;
  } cases[] = {
      {"<CreateAccount plainText=\"true\">" + account_xml("username=\"ann\"", read) +
           "</CreateAccount>",
       "EMissing/password"},
      {"<CreateAccount plainText=\"true\">" +
           account_xml("username=\"ann\" password=\"ab\"", read) + "</CreateAccount>",
       "EInval/password"},
      {"<CreateAccount plainText=\"true\">" +
           account_xml("username=\"hvn\" password=\"" + std::string(kPw) + "\"", read) +
           "</CreateAccount>",
       "EExist/username"},
      {"<CreateAccount plainText=\"true\">" +
           account_xml("id=\"7\" username=\"ann\" password=\"" + std::string(kPw) + "\"", read) +
           "</CreateAccount>",
       "EInval/id"},
      {"<CreateAccount plainText=\"true\">" +
           account_xml("username=\"ann\" password=\"" + std::string(kPw) + "\"",
                       "<permission>Root</permission>") +
           "</CreateAccount>",
       "EInval/permission"},
      {"<CreateAccount plainText=\"true\">" +
           account_xml("username=\"ann\" password=\"" + std::string(kPw) + "\"") +
           "</CreateAccount>",
       "EInval/permission"},
      {"<CreateAccount/>", "EMissing/account"},
      // The password comes enciphered unless the request says plainText.
      {"<CreateAccount>" +
           account_xml("username=\"ann\" password=\"" + std::string(kPw) + "\"", read) +
           "</CreateAccount>",
       "EInval/password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(failure(admin->Ask(c.request)), c.failure);
    // Only the built-in account may be there after each refusal; a create that stored first and
    // checked later would show up here.
    EXPECT_EQ(qcnf_get_num_hvn_account(), 1) << "nothing stored";
  }
  // Only the write right is asked for, so the read right found below must have been added on the
  // way.
  pugi::xml_node a = admin->Ask(
      "<CreateAccount plainText=\"true\" seq=\"9\">" +
      account_xml("username=\"ann\" password=\"" + std::string(kPw) + "\" active=\"true\"",
                  "<permission>AllCnfWrite</permission>") +
      "</CreateAccount>");
  EXPECT_EQ(failure(a), "");
  EXPECT_STREQ(a.attribute("seq").value(), "9");
  pugi::xml_node acc = a.child("account");
  // Slot 1 is the first free one, which also shows that the refused creates above used up none.
  EXPECT_STREQ(acc.attribute("id").value(), "1");
  EXPECT_STREQ(acc.attribute("username").value(), "ann");
  // The store adds the read right to a writer.
  EXPECT_EQ(text_of(acc.child("permission")), "<permission>AllCnfRead</permission>");
  // The login proves that the plain text password was stored in a form the login check accepts.
  EXPECT_TRUE(Session("ann", kPw).LoggedIn());
  // The standard variant takes the locating rights (the other one: test_qaxi_records.py).
  pugi::xml_node loc = admin->Ask(
      "<SetAccount><account id=\"1\"><permission>Locating</permission></account></SetAccount>");
  EXPECT_EQ(failure(loc), "");
  EXPECT_NE(text_of(loc).find("<permission>Locating</permission>"), std::string::npos);
}

TEST(VniAccounts, ChangesNameExactlyOneSlot) {
  auto admin = Session::Admin();
  ASSERT_EQ(store_account("first", kPw, QCNF_HVN_PERMISSION_READ), 1);
  ASSERT_EQ(store_account("second", kPw, QCNF_HVN_PERMISSION_READ | QCNF_HVN_PERMISSION_WRITE), 2);
  // Slot 1 is freed while slot 2 above it stays in use. A change that looked for its account at or
  // above the id, as GetAccount does, would then hit "second" when it is asked to change slot 1.
  ASSERT_EQ(qcnf_del_hvn_account(1, nullptr), RV_OK);
  // Taken before the refused changes and compared after them, to show that the neighbour in slot 2
  // was not touched.
  const std::string before = text_of(admin->Ask("<GetAccount id=\"2\"/>").child("account"));
  EXPECT_EQ(failure(admin->Ask("<SetAccount>" + account_xml("id=\"1\" username=\"moved\"") +
                               "</SetAccount>")),
            "ENoEnt/id");
  // An id beyond the table is EInval, while a free slot within it is ENoEnt.
  EXPECT_EQ(failure(admin->Ask("<SetAccount>" + account_xml("id=\"100\" active=\"false\"") +
                               "</SetAccount>")),
            "EInval/id");
  EXPECT_EQ(failure(admin->Ask("<SetAccount/>")), "EMissing/account");
  EXPECT_EQ(text_of(admin->Ask("<GetAccount id=\"2\"/>").child("account")), before);
  // The two are the built-in account and "second"; a SetAccount that created what it did not find
  // would make it three.
  EXPECT_EQ(qcnf_get_num_hvn_account(), 2) << "slot 1 stays free";

  // Only the given attributes change.
  pugi::xml_node a =
      admin->Ask("<SetAccount>" + account_xml("id=\"2\" active=\"false\"") + "</SetAccount>");
  EXPECT_EQ(failure(a), "");
  pugi::xml_node acc = a.child("account");
  EXPECT_STREQ(acc.attribute("active").value(), "false");
  EXPECT_STREQ(acc.attribute("username").value(), "second");
  EXPECT_NE(text_of(acc).find("<permission>AllCnfWrite</permission>"), std::string::npos);
  QcnfHvnAccount_t stored{};
  // The arguments are the first slot and the number of records; the result is the number read. The
  // request carried no password, so the store must still hold the old one.
  ASSERT_EQ(qcnf_get_hvn_account(&stored, 2, 1), 1);
  EXPECT_STREQ(stored.password, kPw);

  // The built-in administrator stays enabled and stays.
  EXPECT_EQ(failure(admin->Ask("<SetAccount>" + account_xml("id=\"0\" active=\"false\"") +
                               "</SetAccount>")),
            "EInval/active");
  // Slot 0 can be neither switched off nor deleted.
  EXPECT_EQ(failure(admin->Ask("<DeleteAccount id=\"0\"/>")), "EInval/id");
  EXPECT_EQ(failure(admin->Ask("<DeleteAccount id=\"2\"/>")), "");
  // The second delete of the same slot finds it free and is refused with EInval, where SetAccount
  // answers ENoEnt for a free slot.
  EXPECT_EQ(failure(admin->Ask("<DeleteAccount id=\"2\"/>")), "EInval/id");
  EXPECT_EQ(qcnf_get_num_hvn_account(), 1);
}

// New rights hold for an open connection from its next request on, without a new login.
TEST(VniAccounts, NewRightsHoldAtOnce) {
  auto admin = Session::Admin();
  // The account starts with the read right only, and the connection below stays open through all
  // the changes, so no new login can account for the new rights.
  const int slot = store_account("grow", kPw, QCNF_HVN_PERMISSION_READ);
  Session user("grow", kPw);
  ASSERT_TRUE(user.LoggedIn());
  const std::string create =
      "<CreateConferenceRoom><room conferenceId=\"7001\"/></CreateConferenceRoom>";
  // The same request is refused here and accepted further down, so only the rights can make the
  // difference.
  EXPECT_EQ(failure(user.Ask(create)), "EPerm/");
  // Only the start of the request; the calls below add the permissions and the closing tags.
  const std::string set = "<SetAccount><account id=\"" + std::to_string(slot) + "\">";
  EXPECT_EQ(failure(admin->Ask(set + "<permission>AllCnfRead</permission><permission>AllCnfWrite"
                                     "</permission></account></SetAccount>")),
            "");
  // This creates room 0, which the deletes below are aimed at.
  EXPECT_EQ(failure(user.Ask(create)), "");
  // The permissions given replace the earlier set as a whole: naming only the read right takes the
  // write right away.
  EXPECT_EQ(failure(admin->Ask(set + "<permission>AllCnfRead</permission></account></SetAccount>")),
            "");
  // Refused, so room 0 is still there for the delete at the end.
  EXPECT_EQ(failure(user.Ask("<DeleteConferenceRoom id=\"0\"/>")), "EPerm/");
  // The same from the store's own setter, with no request of this server behind it.
  QcnfHvnAccount_t a{};
  ASSERT_EQ(qcnf_get_hvn_account(&a, slot, 1), 1);
  a.permissions = QCNF_HVN_PERMISSION_READ | QCNF_HVN_PERMISSION_WRITE;
  ASSERT_EQ(qcnf_chg_hvn_account(&a, nullptr), RV_OK);
  std::string answer;
  // The setter's change may reach the open connection a little later, so the delete is repeated
  // with 10 ms between tries, kWait / 10 times at most. The first answer other than EPerm ends the
  // loop and has to be the success that removes room 0.
  for (int i = 0; i < kWait / 10; ++i) {
    answer = failure(user.Ask("<DeleteConferenceRoom id=\"0\"/>"));
    if (answer != "EPerm/") break;
    usleep(10000);
  }
  EXPECT_EQ(answer, "");
}

// A deleted, deactivated, re-keyed or renamed account loses its other connections, whoever
// changed it; a change of its rights alone closes nothing.
TEST(VniAccounts, ChangesThatCloseTheAccountsConnections) {
  // This connection belongs to another account and makes the changes, so it has to outlive all the
  // cases.
  auto admin = Session::Admin();
  struct Case {
    const char* name;
    const char* why;  // of the log line; nullptr: the connections stay
    // The text is used as a printf format with the slot for %d, so it may hold no other percent
    // sign.
    std::string request;
    bool by_store;  // the store's setter instead of a request
  };
  const std::string pw = "plainText=\"true\" ";
  const Case cases[] = {
      {"del1", "deleted", "<DeleteAccount id=\"%d\"/>", false},
      {"off1", "deactivated", "<SetAccount><account id=\"%d\" active=\"false\"/></SetAccount>",
       false},
      {"key1", "given a new password",
       "<SetAccount " + pw + "><account id=\"%d\" password=\"" + kPw2 + "\" oldPassword=\"" + kPw +
           "\"/></SetAccount>",
       false},
      {"ren1", "renamed", "<SetAccount><account id=\"%d\" username=\"ren2\"/></SetAccount>", false},
      {"off2", "deactivated", "", true},
      {"perm1", nullptr,
       "<SetAccount><account id=\"%d\"><permission>AllCnfRead</permission></account>"
       "</SetAccount>",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Accounts of earlier cases can remain in the store, so each case has a name of its own and
    // works with the slot returned here, not with a fixed one.
    const int slot =
        store_account(c.name, kPw, QCNF_HVN_PERMISSION_READ | QCNF_HVN_PERMISSION_WRITE);
    // Two connections, so that a change that closes only one of them fails.
    Session one(c.name, kPw), two(c.name, kPw);
    ASSERT_TRUE(one.LoggedIn() && two.LoggedIn());
    if (c.by_store) {
      QcnfHvnAccount_t a{};
      ASSERT_EQ(qcnf_get_hvn_account(&a, slot, 1), 1);
      // Only the enabled flag is cleared in the record just read; the other fields go back as they
      // were.
      a.flags &= ~QCNF_HVN_ACCOUNT_ENABLED;
      ASSERT_EQ(qcnf_chg_hvn_account(&a, nullptr), RV_OK);
    } else {
      char request[512];
      snprintf(request, sizeof request, c.request.c_str(), slot);
      ASSERT_EQ(failure(admin->Ask(request)), "") << request;
    }
    if (c.why) {
      EXPECT_TRUE(one.client.WaitClosed());
      EXPECT_TRUE(two.client.WaitClosed());
      // The log line has the name from before the change: for the rename case it says "ren1", not
      // "ren2".
      EXPECT_TRUE(wait_log(std::string("because its account ") + c.name + " was " + c.why));
    } else {
      EXPECT_TRUE(one.client.Works());
      EXPECT_TRUE(two.client.Works());
      // The connection stayed, but the write right is gone. The refusal comes from the rights and
      // not from the room, as a missing room would give ENoEnt.
      EXPECT_EQ(failure(one.Ask("<DeleteConferenceRoom id=\"0\"/>")), "EPerm/");
    }
    // Connections of other accounts must not be closed along with them.
    EXPECT_TRUE(admin->client.Works());
  }
}

// The connection whose request changed its own account keeps its link and gets the answer;
// the account's other connections close.
TEST(VniAccounts, OwnPasswordChangeKeepsTheRequester) {
  // On a fresh store this account gets slot 1, the id that the requests below name.
  store_account("self", kPw, QCNF_HVN_PERMISSION_READ | QCNF_HVN_PERMISSION_WRITE);
  Session me("self", kPw), other("self", kPw);
  ASSERT_TRUE(me.LoggedIn() && other.LoggedIn());
  pugi::xml_node a = me.Ask(std::string("<SetAccount plainText=\"true\"><account id=\"1\" "
                                        "password=\"") +
                            kPw2 + "\" oldPassword=\"" + kPw + "\"/></SetAccount>");
  EXPECT_EQ(failure(a), "");
  // Waiting for the other connection to close first makes sure that the closing has taken place
  // before the requester's own link is tried.
  EXPECT_TRUE(other.client.WaitClosed());
  // The requester goes on without a new login, although the password it logged in with no longer
  // holds.
  EXPECT_EQ(failure(me.Ask("<GetAccount id=\"1\"/>")), "");
  // Both logins are tried: the new password must be accepted and the old one refused. From here on
  // kPw is the wrong old password, which the last request makes use of.
  EXPECT_TRUE(Session("self", kPw2).LoggedIn());
  EXPECT_FALSE(Session("self", kPw).LoggedIn());
  // A wrong old password changes nothing.
  EXPECT_EQ(failure(me.Ask(std::string("<SetAccount plainText=\"true\"><account id=\"1\" "
                                       "password=\"Zz-9191-tt#\" oldPassword=\"") +
                           kPw + "\"/></SetAccount>")),
            "EInval/oldPassword");
}

// Only the configuration client replaces an account of the same name, in its own slot.
TEST(VniAccounts, ReplacingCreateOfTheConfigurationClient) {
  // The name comes from the server's own function, so the test follows if that name changes.
  const std::string cfg = Vni::vniAccountName(Vni::Account::CFG);
  // The account needs the write right like any other that creates accounts; its name alone gives
  // it only the right to replace.
  store_account(cfg.c_str(), kPw, QCNF_HVN_PERMISSION_READ | QCNF_HVN_PERMISSION_WRITE);
  const int slot = store_account("kept", kPw, QCNF_HVN_PERMISSION_READ);
  const std::string request =
      "<CreateAccount plainText=\"true\" replaceData=\"true\"><account username=\"kept\" "
      "password=\"" +
      std::string(kPw2) + "\"><permission>AllCnfWrite</permission></account></CreateAccount>";
  auto admin = Session::Admin();
  // The administrator can write as well, yet the same request with replaceData is refused for it.
  // This has to be tried first, while "kept" is still unchanged.
  EXPECT_EQ(failure(admin->Ask(request)), "EExist/username");
  Session config(cfg, kPw);
  ASSERT_TRUE(config.LoggedIn());
  pugi::xml_node a = config.Ask(request).child("account");
  // The id must be the old slot: the account is overwritten in place and not deleted and added
  // again elsewhere.
  EXPECT_STREQ(a.attribute("id").value(), std::to_string(slot).c_str());
  EXPECT_NE(text_of(a).find("AllCnfWrite"), std::string::npos);
  // The built-in account, the configuration client and "kept"; a create that added instead of
  // replacing would make four.
  EXPECT_EQ(qcnf_get_num_hvn_account(), 3);
  EXPECT_TRUE(Session("kept", kPw2).LoggedIn());
}

// ---------------------------------------------------------------- site connections

TEST(VniCvn, CreateReadChangeDelete) {
  auto admin = Session::Admin();
  EXPECT_EQ(failure(admin->Ask("<GetCVN id=\"1\"/>")), "ENoEnt/");
  pugi::xml_node a = admin->Ask("<CreateCVN><cvn name=\"north\"/></CreateCVN>");
  // The failure names one missing attribute only; the info text lists all three, beginning with
  // the same one.
  EXPECT_EQ(failure(a), "EMissing/password");
  EXPECT_EQ(std::string(a.attribute("info").value()),
            "missing (password in cvn) - missing (username in cvn) - missing (domain1 in cvn)");
  // A printf format: %d makes the domain differ from site to site.
  const std::string site = "domain1=\"site%d.example\" username=\"admin\" password=\"Pw-1\"";
  // Only the fixed part goes through the 256 byte buffer. The attributes in "more" are appended
  // afterwards, so they are neither cut off nor read as a format.
  const auto create = [&](int n, const std::string& more = "") {
    char attrs[256];
    snprintf(attrs, sizeof attrs, site.c_str(), n);
    return admin->Ask("<CreateCVN plainText=\"true\"><cvn " + std::string(attrs) + more +
                      "/></CreateCVN>");
  };
  EXPECT_EQ(failure(create(9, " id=\"4\"")), "EInval/id");
  // The name has 11 characters, too many for a site.
  EXPECT_EQ(failure(create(9, " name=\"elevenchars\"")), "ETooLong/name");
  EXPECT_EQ(failure(create(9, " sslMethod=\"TLS1.4\"")), "EInval/sslMethod");
  EXPECT_EQ(failure(admin->Ask("<CreateCVN/>")), "EMissing/cvn");
  // None of the refused creates may have stored a site.
  EXPECT_EQ(qcnf_get_num_cvn_connect(), 0);
  for (int n = 1; n <= 3; ++n) {
    pugi::xml_node c =
        create(n, " name=\"s" + std::to_string(n) + "\" enable=\"true\" sslMethod=\"TLS1.2\"")
            .child("cvn");
    // Site ids start at 1, unlike the slots of accounts and rooms, which start at 0.
    EXPECT_STREQ(c.attribute("id").value(), std::to_string(n).c_str());
    EXPECT_STREQ(c.attribute("connected").value(), "0");
  }
  // Site 2 leaves a gap, so that reads which move on to site 3 can be told from changes which must
  // not.
  ASSERT_EQ(qcnf_del_cvn_connect(2, nullptr), RV_OK);
  EXPECT_EQ(ids_of(admin->Ask("<GetCVN id=\"2\"/>"), "cvn"), std::vector<std::string>{"3"});
  EXPECT_EQ(ids_of(admin->Ask("<GetCVN id=\"1\" maxRecords=\"20\"/>"), "cvn"),
            (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(failure(admin->Ask("<GetCVN id=\"1\" maxRecords=\"21\"/>")), "EInval/maxRecords");

  // A change names exactly one site and keeps what it does not carry.
  const std::string three = text_of(admin->Ask("<GetCVN id=\"3\"/>").child("cvn"));
  // The gap, an id above the table and one below the first site. A read from 2 gives site 3, but a
  // change to 2 must not move on to it.
  for (const char* id : {"2", "600", "0"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(failure(admin->Ask("<SetCVN><cvn id=\"" + std::string(id) +
                                 "\" name=\"moved\"/></SetCVN>")),
              "ENoEnt/");
  }
  EXPECT_EQ(failure(admin->Ask("<SetCVN><cvn id=\"3\" sslMethod=\"TLS1.4\"/></SetCVN>")),
            "EInval/sslMethod");
  // Shows that neither the refused changes to other ids nor the refused sslMethod altered site 3.
  EXPECT_EQ(text_of(admin->Ask("<GetCVN id=\"3\"/>").child("cvn")), three);
  pugi::xml_node c = admin->Ask("<SetCVN><cvn id=\"3\" enable=\"false\"/></SetCVN>").child("cvn");
  std::string expected = three;
  // The 13 characters are the length of enable="true". Comparing the whole element with this
  // edited copy proves that nothing but the one attribute changed.
  expected.replace(expected.find("enable=\"true\""), 13, "enable=\"false\"");
  EXPECT_EQ(text_of(c), expected);

  EXPECT_EQ(failure(admin->Ask("<DeleteCVN id=\"3\"/>")), "");
  // A free id is ENoEnt; an id beyond the range, as in the next request, is EInval.
  EXPECT_EQ(failure(admin->Ask("<DeleteCVN id=\"3\"/>")), "ENoEnt/");
  EXPECT_EQ(failure(admin->Ask("<DeleteCVN id=\"501\"/>")), "EInval/id");
  // Site 1 is left: 2 was deleted through the store and 3 by request.
  EXPECT_EQ(qcnf_get_num_cvn_connect(), 1);
}

TEST(VniCvn, DeleteRemovesTheProvisioningFile) {
  auto admin = Session::Admin();
  pugi::xml_node c =
      admin
          ->Ask(
              "<CreateCVN plainText=\"true\"><cvn domain1=\"prov.example\" username=\"a\" "
              "password=\"b\"/></CreateCVN>")
          .child("cvn");
  const int id = c.attribute("id").as_int();
  // as_int gives 0 for a missing id, so this also stops the test when the create failed.
  ASSERT_GT(id, 0);
  uint8_t bytes[] = "values";
  QcnfFileContent_t f{};
  // The file belongs to the site through its id alone: the base plus the site's id.
  f.id = CNF_FILE_CVN_VALUES_BASE + static_cast<uint32_t>(id);
  snprintf(f.name, sizeof f.name, "cvn%d", id);
  // The length leaves out the NUL that ends the array.
  f.length = 6;
  f.content = bytes;
  ASSERT_EQ(qcnf_set_file_content(&f, 0, nullptr), RV_OK);
  int32_t length = 0;
  // The file has to be there before the delete, or RV_NOT_FOUND afterwards would prove nothing.
  ASSERT_EQ(qcnf_get_file_length(f.id, &length), RV_OK);
  EXPECT_EQ(failure(admin->Ask("<DeleteCVN id=\"" + std::to_string(id) + "\"/>")), "");
  EXPECT_EQ(qcnf_get_file_length(f.id, &length), RV_NOT_FOUND);
}

// A change made through these requests reaches the "HVNCVNCnf" subscribers.
TEST(VniCvn, ChangesReachSiteSubscribers) {
  auto admin = Session::Admin();
  auto watcher = Session::Admin();
  ASSERT_EQ(watcher->Raw("<Subscribe><e cmd=\"On\" eventType=\"HVNCVNCnf\"/></Subscribe>"),
            "<SubscribeResp/>");
  // The create is answered before the watcher is read, so the event that follows belongs to a
  // change known to have succeeded.
  ASSERT_EQ(failure(admin->Ask("<CreateCVN plainText=\"true\"><cvn domain1=\"ev.example\" "
                               "username=\"a\" password=\"b\" name=\"ev\"/></CreateCVN>")),
            "");
  const std::string ev = watcher->client.Read();
  EXPECT_EQ(ev.rfind("<EventCVNCnf><cvn id=\"1\" name=\"ev\"", 0), 0u) << ev;
  EXPECT_NE(ev.find("connected=\"0\""), std::string::npos) << ev;
  ASSERT_EQ(failure(admin->Ask("<DeleteCVN id=\"1\"/>")), "");
  // The whole document is compared, with its closing LF and NUL. The NUL is added as a string of
  // length 1 because a conversion from a literal would stop at it.
  EXPECT_EQ(watcher->client.Read(),
            "<EventCVNCnf><cvn id=\"1\" deleted=\"true\"/></EventCVNCnf>\n" + std::string(1, '\0'));
}

// ---------------------------------------------------------------- conference rooms

TEST(VniRooms, CreateReadChangeDelete) {
  auto admin = Session::Admin();
  EXPECT_EQ(failure(admin->Ask("<CreateConferenceRoom/>")), "EMissing/room");
  pugi::xml_node a = admin->Ask(
      "<CreateConferenceRoom plainText=\"true\"><room name=\"Board\" conferenceId=\"7100\" "
      "sipAuthId=\"conf\" sipPw=\"pw\" fixedSipPort=\"5070\"/></CreateConferenceRoom>");
  EXPECT_EQ(failure(a), "");
  pugi::xml_node room = a.child("room");
  // Room ids start at 0. The request gave no secondary id and no site, so the answer shows their
  // defaults, -1 and 0.
  EXPECT_STREQ(room.attribute("id").value(), "0");
  EXPECT_STREQ(room.attribute("idSec").value(), "-1");
  EXPECT_STREQ(room.attribute("cvnId").value(), "0");
  EXPECT_STREQ(room.attribute("name").value(), "Board");
  EXPECT_STREQ(room.attribute("conferenceId").value(), "7100");
  EXPECT_STREQ(room.attribute("sipAuthId").value(), "conf");
  EXPECT_TRUE(room.attribute("sipPw"));
  EXPECT_STREQ(room.attribute("fixedSipPort").value(), "5070");
  EXPECT_TRUE(room.attribute("timeStamp"));

  // 70000 is above 65535, the highest port number; the info text has to say that the value does
  // not fit its type.
  pugi::xml_node bad = admin->Ask(
      "<CreateConferenceRoom><room conferenceId=\"7101\" fixedSipPort=\"70000\"/>"
      "</CreateConferenceRoom>");
  EXPECT_EQ(failure(bad), "EInval/fixedSipPort");
  EXPECT_NE(std::string(bad.attribute("info").value()).find("out of data type range"),
            std::string::npos);
  // The number of a room is unique: 7100 already belongs to "Board".
  EXPECT_EQ(failure(admin->Ask("<CreateConferenceRoom><room conferenceId=\"7100\"/>"
                               "</CreateConferenceRoom>")),
            "EExist/conferenceId");
  EXPECT_EQ(qcnf_get_num_conf_room(), 1);
  // Three more rooms take ids 1 to 3, the lowest free ones, as neither refused create used up an
  // id.
  for (int n = 7102; n < 7105; ++n)
    ASSERT_EQ(failure(admin->Ask("<CreateConferenceRoom><room conferenceId=\"" + std::to_string(n) +
                                 "\"/></CreateConferenceRoom>")),
              "");
  EXPECT_EQ(ids_of(admin->Ask("<GetConferenceRoom id=\"0\" maxRecords=\"20\"/>"), "room"),
            (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(ids_of(admin->Ask("<GetConferenceRoom id=\"2\"/>"), "room"),
            std::vector<std::string>{"2"});
  // Nothing lies at or above 4, so a read of one record fails.
  EXPECT_EQ(failure(admin->Ask("<GetConferenceRoom id=\"4\"/>")), "ENoEnt/");
  EXPECT_EQ(failure(admin->Ask("<GetConferenceRoom id=\"0\" maxRecords=\"21\"/>")),
            "EInval/maxRecords");

  // A name alone changes the name alone.
  const std::string before = text_of(admin->Ask("<GetConferenceRoom id=\"0\"/>").child("room"));
  pugi::xml_node set =
      admin->Ask("<SetConferenceRoom><room id=\"0\" name=\"Lobby\"/></SetConferenceRoom>");
  EXPECT_EQ(failure(set), "");
  std::string expected = before;
  // The 12 characters are the length of name="Board".
  expected.replace(expected.find("name=\"Board\""), 12, "name=\"Lobby\"");
  std::string got = text_of(set.child("room"));
  // The store stamps the change.
  const auto no_stamp = [](std::string s) {
    // Removes the attribute from its name to its closing quote; 11 is the length of timeStamp=" so
    // the search for the quote starts inside the value. The blank before it stays, in both texts
    // alike.
    const size_t at = s.find("timeStamp=\"");
    return s.erase(at, s.find('"', at + 11) - at + 1);
  };
  EXPECT_EQ(no_stamp(got), no_stamp(expected));
  // No room has id 9, and the change must not create one.
  EXPECT_EQ(
      failure(admin->Ask("<SetConferenceRoom><room id=\"9\" name=\"x\"/></SetConferenceRoom>")),
      "ENoEnt/");
  EXPECT_EQ(failure(admin->Ask("<DeleteConferenceRoom id=\"3\"/>")), "");
  // Room 3 was the highest, so a read from 3 finds nothing to move on to.
  EXPECT_EQ(failure(admin->Ask("<GetConferenceRoom id=\"3\"/>")), "ENoEnt/");
}

// Only the configuration client replaces the room with the requested number: its name, SIP
// credentials and port; its site and secondary id stay.
TEST(VniRooms, ReplacingCreateOfTheConfigurationClient) {
  // The site and the room go in through the store, since the room needs a secondary id and a site
  // of its own.
  QcnfCvnConnect_t site{};
  snprintf(site.domain1, sizeof site.domain1, "room.example");
  snprintf(site.user, sizeof site.user, "a");
  snprintf(site.password, sizeof site.password, "b");
  ASSERT_EQ(qcnf_add_cvn_connect(&site, nullptr), RV_OK);
  QcnfConfRoom_t room{};
  room.id = -1;
  // 4 and the site's id differ from the -1 and 0 that a new room gets, so it shows whether the
  // replacing create kept them.
  room.idsec = 4;
  room.cvnid = static_cast<uint32_t>(site.id);
  snprintf(room.number, sizeof room.number, "7200");
  snprintf(room.name, sizeof room.name, "old");
  // After the add the test takes room.id as the id the store gave the room.
  ASSERT_EQ(qcnf_add_conf_room(&room, nullptr), RV_OK);
  const std::string cfg = Vni::vniAccountName(Vni::Account::CFG);
  store_account(cfg.c_str(), kPw, QCNF_HVN_PERMISSION_READ | QCNF_HVN_PERMISSION_WRITE);
  // The request names cvnId 0 on purpose: the room must keep its site all the same.
  const std::string request =
      "<CreateConferenceRoom replaceData=\"true\"><room conferenceId=\"7200\" name=\"new\" "
      "fixedSipPort=\"5090\" cvnId=\"0\"/></CreateConferenceRoom>";
  auto admin = Session::Admin();
  // Without the configuration client's login the same request is an ordinary create and fails on
  // the number already in use.
  EXPECT_EQ(failure(admin->Ask(request)), "EExist/conferenceId");
  Session config(cfg, kPw);
  ASSERT_TRUE(config.LoggedIn());
  pugi::xml_node a = config.Ask(request);
  EXPECT_EQ(failure(a), "");
  pugi::xml_node r = a.child("room");
  EXPECT_STREQ(r.attribute("id").value(), std::to_string(room.id).c_str());
  EXPECT_STREQ(r.attribute("name").value(), "new");
  EXPECT_STREQ(r.attribute("fixedSipPort").value(), "5090");
  EXPECT_STREQ(r.attribute("idSec").value(), "4");
  EXPECT_STREQ(r.attribute("cvnId").value(), std::to_string(site.id).c_str());
  // Still one room, so the old one was changed and no second one added.
  EXPECT_EQ(qcnf_get_num_conf_room(), 1);
}

// Changes made through these requests reach the subscribers of their kind; a refused one
// sends nothing.
TEST(VniRecords, ChangesReachTheirSubscribers) {
  auto admin = Session::Admin();
  auto watcher = Session::Admin();
  ASSERT_EQ(watcher->Raw("<Subscribe><e cmd=\"On\" eventType=\"AccountCnf\"/>"
                         "<e cmd=\"On\" eventType=\"ConferenceCnf\"/></Subscribe>"),
            "<SubscribeResp/>");
  // The refused delete comes before the first accepted change. Had it sent an event, the watcher
  // would read that one first and the check for the new account's id below would fail.
  EXPECT_EQ(failure(admin->Ask("<DeleteAccount id=\"0\"/>")), "EInval/id");
  // This change goes straight to the store, with no request behind it, and has to reach the
  // subscribers as well.
  const int slot = store_account("watched", kPw, QCNF_HVN_PERMISSION_READ);
  const std::string added = watcher->client.Read();
  EXPECT_NE(added.find("<EventAccountCnf><account id=\"" + std::to_string(slot) + "\""),
            std::string::npos)
      << added << " (no event for the refused delete before it)";
  // The cases build on each other: the second creates room 0, the third renames it and the last
  // deletes it. The first event closes right after active="false", so it carries only the id and
  // what changed.
  struct Case {
    std::string request;
    std::string event;  // the start of the event it sends
  } cases[] = {
      {"<SetAccount><account id=\"" + std::to_string(slot) + "\" active=\"false\"/></SetAccount>",
       "<EventAccountCnf><account id=\"" + std::to_string(slot) + "\" active=\"false\"/>"},
      {"<CreateConferenceRoom><room conferenceId=\"7500\" name=\"Deck\"/></CreateConferenceRoom>",
       "<EventConferenceRoomCnf><room id=\"0\" idSec=\"-1\""},
      {"<SetConferenceRoom><room id=\"0\" name=\"Dock\"/></SetConferenceRoom>",
       "<EventConferenceRoomCnf><room id=\"0\" idSec=\"-1\" timeStamp="},
      {"<DeleteConferenceRoom id=\"0\"/>",
       "<EventConferenceRoomCnf deleted=\"true\"><room id=\"0\" idSec=\"-1\"/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(failure(admin->Ask(c.request)), "");
    // One document is read for each request, so a missing event or one out of order shows up in
    // the case it belongs to.
    const std::string ev = watcher->client.Read();
    EXPECT_EQ(ev.rfind(c.event, 0), 0u) << ev;
  }
  // Raw takes the next document as its answer, so an event left over would be read in place of the
  // PingResp.
  EXPECT_EQ(watcher->Raw("<Ping/>"), "<PingResp/>") << "nothing more was sent";
}

// ---------------------------------------------------------------- permissions

// A read-only login reads every record and changes none.
TEST(VniRecords, ReadOnlyLoginChangesNothing) {
  auto admin = Session::Admin();
  const int slot = store_account("viewer", kPw, QCNF_HVN_PERMISSION_READ);
  ASSERT_EQ(failure(admin->Ask("<CreateCVN plainText=\"true\"><cvn domain1=\"ro.example\" "
                               "username=\"a\" password=\"b\"/></CreateCVN>")),
            "");
  ASSERT_EQ(failure(admin->Ask("<CreateConferenceRoom><room conferenceId=\"7300\"/>"
                               "</CreateConferenceRoom>")),
            "");
  // The administrator reads all three kinds, up to 20 records each. text_of drops the enciphered
  // secrets, which would make two snapshots of the same records differ.
  const auto snapshot = [&] {
    return text_of(admin->Ask("<GetAccount id=\"0\" maxRecords=\"20\"/>")) +
           text_of(admin->Ask("<GetCVN id=\"1\" maxRecords=\"20\"/>")) +
           text_of(admin->Ask("<GetConferenceRoom id=\"0\" maxRecords=\"20\"/>"));
  };
  const std::string before = snapshot();
  Session viewer("viewer", kPw);
  ASSERT_TRUE(viewer.LoggedIn());
  const std::string id = std::to_string(slot);
  // The targets exist: the viewer's own account, site 1 and room 0. Without the check of the
  // rights the requests would find something to change. The SetAccount tries to give the viewer
  // itself the write right.
  const std::string writes[] = {
      "<CreateAccount plainText=\"true\"><account username=\"x\" password=\"" + std::string(kPw2) +
          "\"><permission>AllCnfRead</permission></account></CreateAccount>",
      "<SetAccount><account id=\"" + id +
          "\"><permission>AllCnfWrite</permission></account></SetAccount>",
      "<DeleteAccount id=\"" + id + "\"/>",
      "<CreateCVN plainText=\"true\"><cvn domain1=\"x.example\" username=\"a\" password=\"b\"/>"
      "</CreateCVN>",
      "<SetCVN><cvn id=\"1\" name=\"x\"/></SetCVN>",
      "<DeleteCVN id=\"1\"/>",
      "<CreateConferenceRoom><room conferenceId=\"7301\"/></CreateConferenceRoom>",
      "<SetConferenceRoom><room id=\"0\" name=\"x\"/></SetConferenceRoom>",
      "<DeleteConferenceRoom id=\"0\"/>",
  };
  for (const std::string& w : writes) {
    SCOPED_TRACE(w);
    // EPerm with nothing after the slash: the refusal concerns the request as a whole and not one
    // of its attributes.
    EXPECT_EQ(failure(viewer.Ask(w)), "EPerm/");
  }
  for (const char* read : {"<GetAccountSummary/>", "<GetAccount id=\"0\"/>", "<GetCVN id=\"1\"/>",
                           "<GetConferenceRoom id=\"0\"/>"}) {
    SCOPED_TRACE(read);
    EXPECT_EQ(failure(viewer.Ask(read)), "");
  }
  // The answers alone do not prove that nothing was written; the records read again by the
  // administrator do.
  EXPECT_EQ(snapshot(), before);
}
