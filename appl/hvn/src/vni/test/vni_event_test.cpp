// Record elements, subscriptions and configuration events against the running server: the
// element rows under their masks and receivers, "Subscribe" and its limits, every group of
// store changes made by the store's own setters reaching exactly the subscribed clients, the
// change tags, client information and event-log entries, and a client that never reads.
#include "vni_event.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "qcnf_cipher.h"
#include "qcnf_core.h"
#include "qcnf_cr.h"
#include "qcnf_cvn.h"
#include "qcnf_ma.h"
#include "qcnf_pp.h"
#include "qcnf_pp_set.h"
#include "qcnf_sf.h"
#include "qcnf_sys.h"
#include "vni.h"
#include "vni_connection.h"
#include "vni_element.h"
#include "vni_login.h"
#include "vni_network.h"
#include "vni_request.h"
#include "vni_task.h"
#include "vni_test_env.h"

using namespace vni_test;

namespace {

// Raw format adds no indentation or line breaks and the declaration is left out, so the tests can
// compare whole documents as exact strings.
std::string text_of(const pugi::xml_document& doc) {
  std::ostringstream os;
  doc.save(os, "", pugi::format_raw | pugi::format_no_declaration);
  return os.str();
}

// A connection of the test's own on no socket.
struct TestConnection {
  // The permissions and the CVP mark are set directly, without any login, so a test can build each
  // kind of receiver. The server's lock is held while the connection is made.
  TestConnection(uint32_t permissions, bool cvp = false) {
    VniLock lock;
    c = new Vni::ClientConnection(nullptr, 0, "0.0.0.0", 0, nullptr);
    c->link_state = 1;
    c->permissions = permissions;
    c->cvp_client = cvp;
  }
  // The lock is taken again for the delete. Tests that hold a VniLock of their own declare it
  // after the connection, so it is released before this destructor runs.
  ~TestConnection() {
    VniLock lock;
    delete c;
  }
  // The answer to one request on this connection.
  std::string Ask(const std::string& xml) {
    // The text is parsed outside the lock; creating and processing the request happen under it.
    // The request is declared after the lock and is therefore destroyed while the lock is still
    // held. The answer is read from the request's document, not from a socket. When no request is
    // created the result is "closed", which no expected answer matches.
    auto doc = std::make_unique<pugi::xml_document>();
    EXPECT_TRUE(doc->load_string(xml.c_str())) << xml;
    VniLock lock;
    std::unique_ptr<Vni::Request> r = Vni::CreateRequest(*c, std::move(doc));
    if (!r) return "closed";
    r->Process(false, nullptr);
    return text_of(*r->answer_doc);
  }
  // Owned by this struct: made in the constructor and deleted in the destructor.
  Vni::ClientConnection* c;
};

// Writes one element under an "ev" root and returns the document's text.
std::string element(const std::function<void(pugi::xml_node)>& write) {
  // The writer gets the root rather than an element of its own, because some marks, such as
  // deleted="true" of a user or a device, are written on the root and have to show in the text.
  pugi::xml_document d;
  write(d.append_child("ev"));
  return text_of(d);
}

// Appends the NUL that ends a message on the wire. It has to be the character '\0': adding the
// string "\0" would append nothing, since a C string ends at its first NUL.
std::string req(const std::string& text) { return text + '\0'; }

// The next message without its LF NUL; "" when none came.
std::string next(Client& c) {
  // A text shorter than two bytes is returned as it came, so the subtraction cannot wrap around
  // when nothing was read.
  const std::string a = c.Read();
  return a.size() >= 2 ? a.substr(0, a.size() - 2) : a;
}

// Returns whichever message comes next, which is the answer only when no event is waiting. Tests
// therefore drain a subscribed client before they ask it something whose answer they compare.
std::string ask(Client& c, const std::string& text) {
  if (!c.Write(req(text))) return "closed";
  return next(c);
}

// A failed login is recorded as a test failure, but the client is still returned, so callers need
// no null check.
std::unique_ptr<Client> admin() {
  auto c = std::make_unique<Client>();
  const std::string a =
      ask(*c, "<Open username=\"hvn\" password=\"" + std::string(kAdminPassword) + "\"/>");
  EXPECT_EQ(a.find("errCode"), std::string::npos) << a;
  return c;
}

// Everything a client received before the answer to a Ping (which is read too).
std::vector<std::string> drain(Client& c) {
  // The Ping works as a fence: what the server queued for this client before it handled the Ping
  // arrives ahead of PingResp. An empty list thus proves that no event was sent, provided the
  // caller first waited until the change was dispatched, as tags_done does. A read that brings
  // nothing also ends the loop.
  std::vector<std::string> got;
  if (!c.Write(req("<Ping seq=\"drain\"/>"))) return {"closed"};
  for (;;) {
    const std::string m = next(c);
    if (m.empty() || m.rfind("<PingResp", 0) == 0) return got;
    got.push_back(m);
  }
}

// An enabled management account, to be added.
QcnfHvnAccount_t account(const char* name, uint32_t permissions, const char* password) {
  // The id of -1 asks the store for a new account; the number it assigns is found in the same
  // record after the add. The rest starts as zero, and snprintf cuts a text that is too long for
  // its field.
  QcnfHvnAccount_t a{};
  a.id = -1;
  a.flags = 1;
  a.permissions = permissions;
  snprintf(a.name, sizeof a.name, "%s", name);
  snprintf(a.password, sizeof a.password, "%s", password);
  return a;
}

// Name and password go into the request without XML escaping, so test accounts must not contain an
// ampersand, a less-than sign or a double quote.
std::unique_ptr<Client> login(const QcnfHvnAccount_t& a) {
  auto c = std::make_unique<Client>();
  const std::string answer = ask(*c, "<Open username=\"" + std::string(a.name) + "\" password=\"" +
                                         std::string(a.password) + "\"/>");
  EXPECT_EQ(answer.find("errCode"), std::string::npos) << answer;
  return c;
}

// Only one tag is remembered. A test has to wait for it with tags_done before it makes the next
// one, or the earlier tag is no longer watched.
Vni::VniChangeTag* g_tag = nullptr;  // the tag of the test's last change

Vni::VniChangeTag* new_tag() {
  VniLock lock;
  return g_tag = Vni::vniCreateChangeTag();
}

// The server's socket number of a test client (found by the client's own port).
int sock_of(const Client& client) {
  // The port the client uses locally is the peer's port on the server's side, which makes it a key
  // for finding the connection. The result stays -1 when no connection has that port.
  VniLock lock;
  int sock = -1;
  vni_state.net->ForEach([&](Vni::ClientConnection* c) {
    if (c->port() == client.LocalPort()) sock = c->sock();
  });
  return sock;
}

// Waits until the QAXI task has dispatched the change that named the last tag, which
// counts it down and destroys it.
bool tags_done() {
  // Polls every 10 milliseconds, kWait / 10 times. The lock is held only for the check and
  // released before the sleep, because the QAXI task needs it to dispatch the change.
  for (int i = 0; i < kWait / 10; ++i) {
    {
      VniLock lock;
      if (!Vni::vniIsChangeTag(g_tag)) return true;
    }
    usleep(10000);
  }
  // The wait ran out. The tag is destroyed here so that it does not outlive the test that made it,
  // and false lets the caller fail.
  VniLock lock;
  Vni::vniDestroyChangeTag(g_tag);
  return false;
}

// Number and name follow from the uid, so tests can predict them: uid 5 gives number "4705" and
// name "user 5". The device half of the record stays zero, so the record describes a user without
// a handset until a test fills in the device.
QcnfPp_t user_record(uint16_t uid) {
  QcnfPp_t pp{};
  pp.usr.flags = QCNF_PP_IN_USE;
  pp.usr.uid = uid;
  snprintf(pp.usr.number, sizeof pp.usr.number, "%u", 4700u + uid);
  snprintf(pp.usr.pin, sizeof pp.usr.pin, "1234");
  snprintf(pp.usr.name, sizeof pp.usr.name, "user %u", uid);
  snprintf(pp.usr.service_password, sizeof pp.usr.service_password, "5678");
  snprintf(pp.usr.key_lock_pin, sizeof pp.usr.key_lock_pin, "1357");
  return pp;
}

}  // namespace

// ---------------------------------------------------------------- record elements

// Each row's attributes appear under their own mask bit, in the order of the form; the
// identifying attributes are always written, a deleted record carries only them.
TEST(VniElement, RowsUnderTheirMasks) {
  // One record of each kind serves all the cases. More fields are filled than a single case asks
  // for, so a row written without its mask bit would show up as an extra attribute.
  QcnfPpUsr_t u{};
  u.uid = 5;
  u.uid_sec = 9;
  u.rel_type = PP_REL_FIXED;
  u.flags = PP_USR_AUTHENTICATE_LOGOUT | PP_USR_LOCATABLE;
  snprintf(u.name, sizeof u.name, "Ann");
  snprintf(u.number, sizeof u.number, "4711");
  // This state is what the first case expects as SRS="Escalated". The same bit, 0x20 of the second
  // mask, also brings out authenticateLogout, while the 0x20 of the third mask brings out
  // authenticateLogout alone.
  u.monitor_state[5] = 4;
  u.key_lock_time = 45;
  u.conf_server_mode = 1;
  u.ts_admin = 77;
  QcnfPpDev_t d{};
  d.ppn = 7;
  d.ppn_sec = 2;
  d.uid = 5;
  // The element has no name of its own for this type and writes "Unknown" instead of dropping the
  // attribute, unlike the user values without a name, which are left out.
  d.hw_type = 18;
  d.ts_admin = 88;
  QcnfCvnConnect_t cvn{};
  cvn.id = 3;
  snprintf(cvn.name, sizeof cvn.name, "north");
  cvn.flags = QCNF_CVN_CONNECTED_2;
  struct Case {
    const char* what;
    std::function<void(pugi::xml_node)> write;
    const char* expected;
  };
  // Masks are sums of bits: 0x414 is 0x400, 0x10 and 0x4 and yields relType, name and num. Bit 0x2
  // means deleted and wins over the others, so 0x2 | 0x10 writes no name. Users and devices carry
  // the deleted mark on the root, a site carries it on its own element. A null receiver is treated
  // as a plain one, which is why the admin time stamp is missing although its bit is set.
  const Case cases[] = {
      {"user: the SIP registration bit",
       [&](auto n) { Vni::AddPPUserElement(nullptr, n, 0, 0x20, 0, 0, u); },
       "<ev><user uid=\"5\" uidSec=\"9\" SRS=\"Escalated\" authenticateLogout=\"true\"/></ev>"},
      {"user: the store's own bit of authenticateLogout",
       [&](auto n) { Vni::AddPPUserElement(nullptr, n, 0, 0, 0x20, 0, u); },
       "<ev><user uid=\"5\" uidSec=\"9\" authenticateLogout=\"true\"/></ev>"},
      {"user: name, number and relation",
       [&](auto n) { Vni::AddPPUserElement(nullptr, n, 0x414, 0, 0, 0, u); },
       "<ev><user uid=\"5\" uidSec=\"9\" relType=\"Fixed\" name=\"Ann\" num=\"4711\"/></ev>"},
      {"user: values without a name are left out",
       [&](auto n) { Vni::AddPPUserElement(nullptr, n, 0x8000000, 0, 0x100, 0, u); },
       "<ev><user uid=\"5\" uidSec=\"9\"/></ev>"},
      {"user: deleted", [&](auto n) { Vni::AddPPUserElement(nullptr, n, 0x2 | 0x10, 0, 0, 0, u); },
       "<ev deleted=\"true\"><user uid=\"5\" uidSec=\"9\"/></ev>"},
      {"user: the data-file flag",
       [&](auto n) { Vni::AddPPUserElement(nullptr, n, 0, 0, 0, 1, u); },
       "<ev><user uid=\"5\" uidSec=\"9\" ppData=\"\"/></ev>"},
      {"user: a plain receiver gets no admin time stamp",
       [&](auto n) { Vni::AddPPUserElement(nullptr, n, 0, 0x8000000, 0, 0, u); },
       "<ev><user uid=\"5\" uidSec=\"9\"/></ev>"},
      {"device: the linked user", [&](auto n) { Vni::AddPPDevElement(nullptr, n, 0x2000, 0, d); },
       "<ev><pp ppn=\"7\" ppnSec=\"2\" uid=\"5\"/></ev>"},
      {"device: hwType 18 is Unknown",
       [&](auto n) { Vni::AddPPDevElement(nullptr, n, 0x800, 0, d); },
       "<ev><pp ppn=\"7\" ppnSec=\"2\" hwType=\"Unknown\"/></ev>"},
      {"device: deleted", [&](auto n) { Vni::AddPPDevElement(nullptr, n, 0x2, 0xFF, d); },
       "<ev deleted=\"true\"><pp ppn=\"7\" ppnSec=\"2\"/></ev>"},
      {"site: connected through the second address",
       [&](auto n) { Vni::AddCVNElement(n, 0x2000 | 0x4, cvn); },
       "<ev><cvn id=\"3\" name=\"north\" connected=\"2\"/></ev>"},
      {"site: a health notification names only the site",
       [&](auto n) { Vni::AddCVNElement(n, 0x10000, cvn); }, "<ev><cvn id=\"3\"/></ev>"},
      {"site: deleted on the element", [&](auto n) { Vni::AddCVNElement(n, 0x2, cvn); },
       "<ev><cvn id=\"3\" deleted=\"true\"/></ev>"},
      {"permissions: change only", [](auto n) { Vni::AddPermissionElements(0x4, n); },
       "<ev><permission>AllCnfWrite</permission></ev>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(element(c.write), c.expected);
  }
}

// A whole record writes every row for the receiver it applies to, in table order; the CVP
// client gets the portal's time stamps, a plain one does not.
TEST(VniElement, WholeRecordFollowsTheTableAndTheReceiver) {
  // Both have the same permissions, so a difference between the two texts can come only from the
  // CVP mark.
  TestConnection plain(0x6), cvp(0x6, true);
  QcnfPpDev_t d{};
  d.ppn = 7;
  // State 0 means not subscribed. This keeps the uak attribute out of both forms even though the
  // masks ask for the whole record.
  d.subscr_state = 0;
  d.ts_admin = 88;
  const std::string p = element(
      [&](auto n) { Vni::AddPPDevElement(plain.c, n, Vni::kWholeMask, Vni::kWholeDevMask2, d); });
  const std::string v = element(
      [&](auto n) { Vni::AddPPDevElement(cvp.c, n, Vni::kWholeMask, Vni::kWholeDevMask2, d); });
  EXPECT_EQ(p.find("timeStampAdmin"), std::string::npos) << p;
  EXPECT_NE(v.find("timeStampAdmin=\"88\""), std::string::npos) << v;
  EXPECT_EQ(p.find("uak="), std::string::npos) << "no UAK while not subscribed: " << p;
  // Attribute order of the CVP form is the table's (uak aside, as the device is unsubscribed).
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(v.c_str()));
  std::vector<std::string> written, rows;
  for (pugi::xml_attribute a : doc.child("ev").child("pp").attributes())
    written.push_back(a.name());
  // Apart from uak every row of the table must have been written, those whose field is zero
  // included. Comparing the two lists as vectors checks the order as well as the names.
  for (const Vni::ElemRow& r : Vni::vniDevRows())
    if (strcmp(r.name, "uak") != 0) rows.push_back(r.name);
  EXPECT_EQ(written, rows);

  QcnfPpUsr_t u{};
  u.uid = 5;
  u.ts_admin = 99;
  // The same difference is checked for users: all bits of the second and third masks are set, so
  // the missing time stamp is the receiver's doing and not the mask's.
  const std::string up =
      element([&](auto n) { Vni::AddPPUserElement(plain.c, n, Vni::kWholeMask, ~0u, ~0u, 0, u); });
  const std::string uv =
      element([&](auto n) { Vni::AddPPUserElement(cvp.c, n, Vni::kWholeMask, ~0u, ~0u, 0, u); });
  EXPECT_EQ(up.find("timeStampAdmin"), std::string::npos) << up;
  EXPECT_NE(uv.find("timeStampAdmin=\"99\""), std::string::npos) << uv;
}

// The account's password goes only to receivers that may change accounts.
TEST(VniElement, AccountPasswordOnlyForWriters) {
  // 0x6 is 0x2, read, together with 0x4, change. The reader lacks only the second bit, and that
  // bit decides about the password.
  TestConnection reader(0x2), writer(0x6);
  QcnfHvnAccount_t a{};
  a.id = 4;
  a.flags = 1;
  a.permissions = 0x2;
  snprintf(a.name, sizeof a.name, "ops");
  snprintf(a.password, sizeof a.password, "Secret-Pw-1");
  const std::string r = element([&](auto n) { Vni::AddAccountElement(reader.c, n, 0x1, a); });
  const std::string w = element([&](auto n) { Vni::AddAccountElement(writer.c, n, 0x1, a); });
  // The pattern puts active directly behind username, so a password attribute, even an empty one,
  // would make the match fail.
  EXPECT_TRUE(
      std::regex_match(r, std::regex("<ev><account id=\"4\" username=\"ops\" active=\"true\">"
                                     "<permission>AllCnfRead</permission>.*</account></ev>")))
      << r;
  EXPECT_TRUE(std::regex_search(w, std::regex("username=\"ops\" password=\"[A-Za-z0-9+/=]+\"")))
      << w;
  // Even a receiver that may change accounts gets the password in enciphered form; the plain text
  // must not appear anywhere in the element.
  EXPECT_EQ(w.find("Secret-Pw-1"), std::string::npos) << w;
}

// Profile keys by number become keys by name; unknown content is sent as it is stored.
TEST(VniElement, ProfileKeys) {
  struct Case {
    std::string content;
    uint32_t mask;
    const char* expected;
  };
  // Bit 0x1 asks for the content and 0x2 for the name. Key 15 becomes UD_RingerMelodyAlarm and key
  // 115 becomes UD_KeyAssignmentAlertMaster, each keeping its value. Line feeds have to leave as
  // character references, because an XML parser turns a plain line feed inside an attribute into a
  // blank. Empty content is announced as a deleted profile, with the mark on the root.
  const Case cases[] = {
      {"15=3\n115=1\n", 0x1,
       "<ev><ppProfile id=\"2\" "
       "ppData=\"UD_RingerMelodyAlarm=3&#10;UD_KeyAssignmentAlertMaster=1&#10;\"/></ev>"},
      {"hello\nworld", 0x1, "<ev><ppProfile id=\"2\" ppData=\"hello&#10;world\"/></ev>"},
      {"", 0x1, "<ev deleted=\"true\"><ppProfile id=\"2\"/></ev>"},
      {"15=3\n", 0x2, "<ev><ppProfile id=\"2\" name=\"p2\"/></ev>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    QcnfFileContent_t f{};
    f.id = 2;
    snprintf(f.name, sizeof f.name, "p2");
    std::vector<uint8_t> bytes(c.content.begin(), c.content.end());
    // Empty content is passed as a null pointer with length 0. Otherwise the record only points
    // into the vector, which has to live until the element is written.
    f.content = bytes.empty() ? nullptr : bytes.data();
    f.length = static_cast<int32_t>(bytes.size());
    EXPECT_EQ(element([&](auto n) { Vni::AddPpProfileElement(n, c.mask, f); }), c.expected);
  }
}

// Every attribute a request may set is written back by the element under the same name from
// the same field; what the writer has beyond that is the store's or the site's own.
TEST(VniElement, EveryWrittenAttributeHasItsReaderRow) {
  struct Case {
    const char* element;
    std::span<const Vni::ElemRow> writer;
    std::span<const Vni::ReadRow> reader;
    std::set<std::string> output_only;
  };
  // The last member of each case lists what a request cannot set. An attribute added to a writer
  // table must get either a reader row or an entry here, or the test fails.
  const Case cases[] = {
      {"user",
       Vni::vniUserRows(),
       Vni::vniUserReadRows(),
       {"uidSec", "cvnId", "relType", "ppn", "ppData", "calculatedSipPort", "ppnOld",
        "timeStampAdmin", "timeStampRelation"}},
      // Written for site synchronisation only: the store and the sites own them.
      {"pp",
       Vni::vniDevRows(),
       Vni::vniDevReadRows(),
       {"ppnSec",
        "relType",
        "uid",
        "capMessaging",
        "capMessagingForInternalUse",
        "capEnhLocating",
        "hwType",
        "ppProfileCapability",
        "ppDefaultProfileLoaded",
        "cvnId",
        "cvnIdAck",
        "timeStampAdmin",
        "timeStampRelation",
        "timeStampRoaming",
        "timeStampSubscription",
        "autoCreate",
        "roaming",
        "modicType",
        "locationData",
        "dectIeFixedId",
        "subscriptionId"}},
      {"account", Vni::vniAccountRows(), Vni::vniAccountReadRows(), {}},
      {"cvn", Vni::vniCvnRows(), Vni::vniCvnReadRows(), {"cloudId", "connected"}},
      {"room", Vni::vniRoomRows(), Vni::vniRoomReadRows(), {"calculatedSipPort"}},
  };
  for (const Case& k : cases) {
    for (const Vni::ElemRow& w : k.writer) {
      SCOPED_TRACE(std::string(k.element) + " " + w.name);
      const auto r = std::find_if(k.reader.begin(), k.reader.end(), [&](const Vni::ReadRow& x) {
        return strcmp(x.name, w.name) == 0;
      });
      // An output-only attribute must have no reader row, so a request that names it cannot reach
      // the field through the table.
      if (k.output_only.count(w.name)) {
        EXPECT_EQ(r, k.reader.end());
        continue;
      }
      ASSERT_NE(r, k.reader.end());
      EXPECT_EQ(r->offset, w.offset);
      EXPECT_EQ(r->size, w.size);
      // For a flag row the argument is the bit within the flags word, so both tables must name the
      // same one; offset and size alone would not tell two flags apart. For other kinds the
      // arguments are not compared.
      if (w.kind == Vni::ElemKind::Flag) {
        EXPECT_EQ(r->arg, w.arg);
      }
    }
    // The loop starts from the writer's rows and would miss a reader row without a writer. The
    // sizes close that gap, and they also catch an output-only name that the writer no longer has.
    // For a user, the reader's rows plus 9 output-only names must add up to the writer's rows.
    EXPECT_EQ(k.reader.size() + k.output_only.size(), k.writer.size()) << k.element;
  }
}

// What the writer writes of a whole record, the reader reads back into the same fields
// (flag rows: their bit).
TEST(VniElement, RecordsReadBackAsWritten) {
  QcnfPpDev_t dev{};
  dev.ppn = 812;
  dev.ts = 1700000001;
  // State 3 is a subscribed device. Without a subscription the uak would not be written and could
  // not be read back.
  dev.subscr_state = 3;
  // The messaging capability is set although it is output only. It is written but not read back,
  // so the two flags words differ as a whole, and the comparison below has to go bit by bit.
  dev.flags = PP_ENCRYPTION | PP_DEV_SUBSCRIBE_TO_PARI_ONLY | PP_CAP_MESSAGING;
  snprintf(dev.ipei, sizeof dev.ipei, "012340000000001");
  snprintf(dev.ac, sizeof dev.ac, "1234");
  for (int i = 0; i < 16; ++i) dev.uak[i] = static_cast<uint8_t>(0xF0 + i);
  QcnfHvnAccount_t account{};
  account.id = 7;
  account.flags = QCNF_HVN_ACCOUNT_ENABLED;
  account.permissions = Vni::kPermRead | Vni::kPermWrite;
  // The ampersand here, the angle brackets in the password and the quotes in the site's name test
  // that the writer escapes what XML reserves; the site's description does the same for a
  // character outside ASCII.
  snprintf(account.name, sizeof account.name, "ops&co");
  snprintf(account.password, sizeof account.password, "S3cret<pw>");
  QcnfCvnConnect_t cvn{};
  cvn.id = 41;
  cvn.flags = QCNF_CVN_ENABLED | QCNF_CVN_PROVISIONING;
  cvn.sslmethod = 3;
  cvn.sslflags = QCNF_SSL_VALIDATE_EXPIRES | QCNF_SSL_IMPORT_CERTS;
  snprintf(cvn.name, sizeof cvn.name, "Nord \"1\"");
  snprintf(cvn.description, sizeof cvn.description, "Halle Süd");
  snprintf(cvn.domain1, sizeof cvn.domain1, "10.0.0.1");
  snprintf(cvn.domain2, sizeof cvn.domain2, "site.example");
  snprintf(cvn.user, sizeof cvn.user, "hvn");
  snprintf(cvn.password, sizeof cvn.password, "pw&1");
  QcnfConfRoom_t room{};
  room.id = 12;
  room.idsec = 3;
  room.cvnid = 41;
  room.portf = 5080;
  room.portc = 5090;
  room.timestamp = 1700000002;
  snprintf(room.number, sizeof room.number, "8100");
  snprintf(room.name, sizeof room.name, "Board");
  snprintf(room.sipuser, sizeof room.sipuser, "room12");
  snprintf(room.sippassword, sizeof room.sippassword, "rpw");

  // The change permission is needed here: for a receiver without it the account's password would
  // be left out, and the field would come back empty.
  TestConnection c(Vni::kPermRead | Vni::kPermWrite);
  struct Case {
    const char* request;
    const char* element;
    std::function<void(pugi::xml_node)> write;
    std::span<const Vni::ReadRow> rows;
    const void* record;
    size_t size;
  };
  // Each case pairs the writer of a record with the reader's table of the same kind. The request's
  // name becomes the root of the document, so the written element stands where a client would have
  // put it.
  const Case cases[] = {
      {"SetPPDev", "pp",
       [&](auto n) { Vni::AddPPDevElement(c.c, n, Vni::kWholeMask, Vni::kWholeDevMask2, dev); },
       Vni::vniDevReadRows(), &dev, sizeof dev},
      {"SetAccount", "account",
       [&](auto n) { Vni::AddAccountElement(c.c, n, Vni::kWholeMask, account); },
       Vni::vniAccountReadRows(), &account, sizeof account},
      {"SetCVN", "cvn", [&](auto n) { Vni::AddCVNElement(n, Vni::kWholeMask, cvn); },
       Vni::vniCvnReadRows(), &cvn, sizeof cvn},
      {"SetConferenceRoom", "room",
       [&](auto n) { Vni::AddConferenceRoomElement(n, Vni::kWholeMask, room); },
       Vni::vniRoomReadRows(), &room, sizeof room},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.element);
    auto doc = std::make_unique<pugi::xml_document>();
    k.write(doc->append_child(k.request));
    // The text is taken before the document moves into the request, and serves the failure
    // message.
    const std::string written = text_of(*doc);
    VniLock lock;
    Vni::Request r(c.c, std::move(doc), Vni::vniFindRequest(k.request));
    // The buffer starts as zeros, so a field that the reader does not fill differs from the
    // nonzero value in the original record.
    std::vector<uint8_t> back(k.size);
    // The last argument is false for a change. A create would insist on further attributes, as the
    // refusal tests show with ipei, password and num.
    Vni::ReadElement(r, r.root.child(k.element), k.rows, back.data(), false);
    EXPECT_EQ(r.err_code, Vni::kNoError) << r.info << " " << written;
    const auto* was = static_cast<const uint8_t*>(k.record);
    for (const Vni::ReadRow& row : k.rows) {
      SCOPED_TRACE(row.name);
      // Several rows share one flags word, so only the row's own bit is compared. The words are
      // copied out with memcpy because the buffer is plain bytes.
      if (row.kind == Vni::ReadKind::Flag) {
        uint32_t a, b;
        memcpy(&a, was + row.offset, 4);
        memcpy(&b, back.data() + row.offset, 4);
        EXPECT_EQ(a & row.arg, b & row.arg);
      } else {
        EXPECT_EQ(memcmp(was + row.offset, back.data() + row.offset, row.size), 0);
      }
    }
  }
}

// A value the reader of a device, account, site or room refuses is the request's error.
TEST(VniElement, RecordReaderRefusals) {
  struct Case {
    const char* request;
    std::span<const Vni::ReadRow> rows;
    const char* element;
    bool create;
    const char* answer;
  };
  // The limits count characters, not bytes: "Zoë4567890a" has 11 characters against a limit of 10.
  // A port of 70000 does not fit 16 bits, whose largest value is 65535. When several attributes
  // are missing, info lists them all, while bad names the first one found. A second permission
  // that is unknown refuses the request although the first one is valid.
  const Case cases[] = {
      {"SetPPDev", Vni::vniDevReadRows(), "<pp ppn=\"3\" s=\"Maybe\"/>", false,
       "errCode=\"EInval\" info=\"invalid (s in pp)\" bad=\"s\""},
      {"CreatePPDev", Vni::vniDevReadRows(), "<pp ac=\"1\"/>", true,
       "errCode=\"EMissing\" info=\"missing (ipei in pp)\" bad=\"ipei\""},
      {"CreatePPDev", Vni::vniDevReadRows(), "<pp ipei=\"0123456789012345\"/>", true,
       "errCode=\"ETooLong\" info=\"too long (ipei in pp)\" bad=\"ipei\" maxLen=\"15\""},
      {"CreateAccount", Vni::vniAccountReadRows(), "<account username=\"a\"/>", true,
       "errCode=\"EMissing\" info=\"missing (password in account)\" bad=\"password\""},
      {"SetAccount", Vni::vniAccountReadRows(),
       "<account id=\"3\"><permission>AllCnfRead</permission><permission>Root</permission>"
       "</account>",
       false, "errCode=\"EInval\" info=\"invalid (permission in account)\" bad=\"permission\""},
      {"CreateCVN", Vni::vniCvnReadRows(), "<cvn name=\"x\"/>", true,
       "errCode=\"EMissing\" info=\"missing (password in cvn) - missing (username in cvn) - "
       "missing (domain1 in cvn)\" bad=\"password\""},
      {"SetCVN", Vni::vniCvnReadRows(), "<cvn id=\"7\" sslMethod=\"TLS1.4\"/>", false,
       "errCode=\"EInval\" info=\"invalid (sslMethod in cvn)\" bad=\"sslMethod\""},
      {"SetCVN", Vni::vniCvnReadRows(), "<cvn id=\"7\" name=\"Zoë4567890a\"/>", false,
       "errCode=\"ETooLong\" info=\"too long (name in cvn)\" bad=\"name\" maxLen=\"10\""},
      {"SetConferenceRoom", Vni::vniRoomReadRows(), "<room id=\"4\" fixedSipPort=\"70000\"/>",
       false,
       "errCode=\"EInval\" info=\"out of data type range (fixedSipPort in room)\" "
       "bad=\"fixedSipPort\""},
  };
  TestConnection c(Vni::kPermRead | Vni::kPermWrite);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.element);
    const std::string xml = std::string("<") + k.request + ">" + k.element + "</" + k.request + ">";
    auto doc = std::make_unique<pugi::xml_document>();
    ASSERT_TRUE(doc->load_string(xml.c_str()));
    VniLock lock;
    Vni::Request r(c.c, std::move(doc), Vni::vniFindRequest(k.request));
    // The answer's root has to exist before the error attributes are put on it further down.
    r.CreateResponse();
    // Fields the refused values would land in keep what they held.
    std::vector<uint8_t> record(sizeof(QcnfPpDev_t) + sizeof(QcnfCvnConnect_t), 0x5A);
    // The filling of 0x5A is neither zero nor a likely value, so a reader that clears the field of
    // a refused value is noticed as well as one that stores it.
    const std::vector<uint8_t> before = record;
    Vni::ReadElement(r, r.root.first_child(), k.rows, record.data(), k.create);
    r.AddErrorAttributes();
    EXPECT_EQ(text_of(*r.answer_doc), std::string("<") + k.request + "Resp " + k.answer + "/>");
    // The row is found through the attribute the request reports as bad, which gives the offset
    // and size to compare. A report that names no attribute of the table fails the test.
    const Vni::ReadRow* bad = nullptr;
    for (const Vni::ReadRow& row : k.rows)
      if (r.bad && strcmp(row.name, r.bad) == 0) bad = &row;
    ASSERT_NE(bad, nullptr);
    // Only the field of the reported attribute has to be unchanged. Valid attributes of the same
    // element, such as the id, may have been stored already.
    EXPECT_EQ(memcmp(record.data() + bad->offset, before.data() + bad->offset, bad->size), 0);
  }
}

// What the writer writes of a whole user, the reader reads back into the same record.
TEST(VniElement, UserReadBackAsWritten) {
  TestConnection c(0x6);
  QcnfPpUsr_t u{};
  u.uid = 321;
  u.ts = 1700000000;
  // Only flags that a request can set belong here, because the comparison at the end takes the
  // flag rows without masking them to their own bit.
  u.flags = PP_USR_VIP | PP_USR_LOCATABLE | PP_USR_AUTHENTICATE_LOGOUT | PP_USR_HVN_PERMANENT;
  snprintf(u.name, sizeof u.name, "Zoë <x>");
  snprintf(u.number, sizeof u.number, "4711");
  snprintf(u.pin, sizeof u.pin, "9876");
  snprintf(u.sip_password, sizeof u.sip_password, "sip&pw");
  snprintf(u.key_lock_pin, sizeof u.key_lock_pin, "1357");
  snprintf(u.service_password, sizeof u.service_password, "svc");
  snprintf(u.conf_server_uri, sizeof u.conf_server_uri, "sip:conf@x");
  u.cf_mode = 4;
  u.cf_time = 30;
  u.icom_auto_answer = 2;
  u.icom_barge_in = 1;
  u.monitor_state[5] = 3;
  u.monitor_state[0] = 4;
  u.monitoring_mode = 64;
  u.conf_server_mode = 57;
  u.zcm_profile_id = 7;
  u.fixed_sip_port = 5070;
  // The lock time of 90 used with this is one the reader accepts; 45 is refused, as the next test
  // shows.
  u.key_lock_enable = 1;
  u.key_lock_time = 90;
  u.use_sip_auth = 2;
  u.call_waiting_off = 1;
  u.hold_ring_back = 12;
  auto doc = std::make_unique<pugi::xml_document>();
  pugi::xml_node root = doc->append_child("SetPPUser");
  // All bits of the second and third masks are set to get the whole user; the data-file argument
  // stays 0.
  Vni::AddPPUserElement(c.c, root, Vni::kWholeMask, ~0u, ~0u, 0, u);
  const std::string written = text_of(*doc);
  VniLock lock;
  Vni::Request r(c.c, std::move(doc), Vni::vniFindRequest("SetPPUser"));
  QcnfPpUsr_t back{};
  Vni::ReadElement(r, r.root.child("user"), Vni::vniUserReadRows(), &back, false);
  EXPECT_EQ(r.err_code, Vni::kNoError) << r.info << " " << written;
  // Both records began as zeros, so the bytes behind the end of a text are equal too, and each
  // field can be compared over its full size.
  for (const Vni::ReadRow& row : Vni::vniUserReadRows()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(memcmp(reinterpret_cast<const char*>(&u) + row.offset,
                     reinterpret_cast<const char*>(&back) + row.offset, row.size),
              0);
  }
}

// A value the reader refuses is reported as the request's error, and the field stays.
TEST(VniElement, UserReaderRefusals) {
  struct Case {
    const char* attributes;
    bool create;
    const char* answer;
  };
  // The name has 21 characters and the limit is 20; profile 21 is the first one beyond the handset
  // profiles. The last flag of the reader decides what is mandatory: a create needs num, a change
  // needs uid. Not every refusal carries an info text, and for autoAnswer the info quotes the
  // value instead of the attribute, so the answers are compared whole.
  const Case cases[] = {
      {"uid=\"3\" forwardState=\"Bogus\"", false,
       "errCode=\"EInval\" info=\"invalid (forwardState in user)\" bad=\"forwardState\""},
      {"uid=\"3\" autoAnswer=\"Maybe\"", false,
       "errCode=\"EInval\" info=\"invalid (Maybe in user)\" bad=\"autoAnswer\""},
      {"uid=\"3\" ppProfileId=\"21\"", false, "errCode=\"EInval\" bad=\"ppProfileId\""},
      {"uid=\"3\" keyLockTime=\"45\"", false, "errCode=\"EInval\" bad=\"keyLockTime\""},
      {"name=\"x\"", true, "errCode=\"EMissing\" info=\"missing (num in user)\" bad=\"num\""},
      {"num=\"1\"", false, "errCode=\"EMissing\" info=\"missing (uid in user)\" bad=\"uid\""},
      {"uid=\"3\" name=\"123456789012345678901\"", false,
       "errCode=\"ETooLong\" info=\"too long (name in user)\" bad=\"name\" maxLen=\"20\""},
  };
  TestConnection c(0x6);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.attributes);
    auto doc = std::make_unique<pugi::xml_document>();
    ASSERT_TRUE(doc->load_string(
        (std::string("<SetPPUser><user ") + k.attributes + "/></SetPPUser>").c_str()));
    VniLock lock;
    Vni::Request r(c.c, std::move(doc), Vni::vniFindRequest("SetPPUser"));
    r.CreateResponse();
    QcnfPpUsr_t u{};
    // Both fields start with values other than zero, so a refused forwardState or ppProfileId that
    // was stored or cleared anyway would be seen.
    u.cf_mode = 3;
    u.zcm_profile_id = 2;
    Vni::ReadElement(r, r.root.child("user"), Vni::vniUserReadRows(), &u, k.create);
    r.AddErrorAttributes();
    EXPECT_EQ(text_of(*r.answer_doc), std::string("<SetPPUserResp ") + k.answer + "/>");
    EXPECT_EQ(u.cf_mode, 3);
    EXPECT_EQ(u.zcm_profile_id, 2);
  }
}

// ---------------------------------------------------------------- Subscribe

TEST(VniSubscribe, ItemsAreCheckedBeforeAnyIsApplied) {
  // Builds n equal items, which lets a case reach the item limit without creating more than one
  // subscription.
  const auto items = [](int n, const std::string& attrs) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "<e cmd=\"On\" " + attrs + "/>";
    return s;
  };
  // The upper bound is not included: schemes(20, 25) gives s20 to s24. Each item brings a new
  // name, and names are what the table limits.
  const auto schemes = [](int from, int to) {
    std::string s;
    for (int i = from; i < to; ++i)
      s += "<e cmd=\"On\" eventType=\"MessageSend\" ppn=\"3\" scheme=\"s" + std::to_string(i) +
           "\"/>";
    return "<Subscribe>" + s + "</Subscribe>";
  };
  using Table = Vni::SubscriptionTable;
  // The table check gets a null pointer when the connection has no table yet. That is how a case
  // proves that a refused request left nothing behind.
  struct Case {
    const char* what;
    uint32_t permissions;
    std::vector<std::string> before;  // requests answered without error first
    std::string request;
    const char* answer;  // a regular expression
    std::function<bool(const Table*)> table;
  };
  // A request may carry 20 items; 21 are refused as a whole. In the case of the unknown type the
  // first item is valid, yet no table exists afterwards, so the check of all items comes before
  // the first change. The 25 names need two requests, 20 and then 5, because of the item limit;
  // the 26th is answered with ENoMem and the table keeps its 25.
  const Case cases[] = {
      {"cmd in lower case",
       0x6,
       {},
       "<Subscribe><e cmd=\"on\" eventType=\"SystemCnf\"/></Subscribe>",
       "<SubscribeResp errCode=\"EInval\" info=\"invalid \\(cmd in e\\)\" bad=\"cmd\"/>",
       [](const Table* t) { return t == nullptr; }},
      {"21 items",
       0x6,
       {},
       "<Subscribe>" + items(21, "eventType=\"SystemCnf\"") + "</Subscribe>",
       "<SubscribeResp errCode=\"ETooLong\" info=\"too many entries \\(e in e\\)\" bad=\"e\" "
       "maxLen=\"20\"/>",
       [](const Table* t) { return t == nullptr; }},
      {"20 items",
       0x6,
       {},
       "<Subscribe>" + items(20, "eventType=\"SystemCnf\"") + "</Subscribe>",
       "<SubscribeResp/>",
       [](const Table* t) { return t && t->Global1() == Vni::kG1SystemCnf; }},
      {"unknown type",
       0x6,
       {},
       "<Subscribe><e cmd=\"On\" eventType=\"SystemCnf\"/><e cmd=\"On\" eventType=\"Nope\"/>"
       "</Subscribe>",
       "<SubscribeResp errCode=\"EInval\" info=\"Invalid event type \\(eventType in e\\)\" "
       "bad=\"eventType\"/>",
       [](const Table* t) { return t == nullptr; }},
      {"no read permission",
       0x4,
       {},
       "<Subscribe><e cmd=\"On\" eventType=\"PPUserCnf\" uid=\"-1\"/></Subscribe>",
       "<SubscribeResp eventType=\"PPUserCnf\" errCode=\"EPerm\" "
       "info=\"No permission for event type \\(eventType in e\\)\"/>",
       [](const Table* t) { return t == nullptr; }},
      {"PPDevCnf without ppn",
       0x6,
       {},
       "<Subscribe><e cmd=\"On\" eventType=\"PPDevCnf\"/></Subscribe>",
       "<SubscribeResp/>",
       [](const Table* t) { return t && t->CountPpn(~0u) == 0; }},
      {"uid 7 off after every uid",
       0x6,
       {"<Subscribe><e cmd=\"On\" eventType=\"PPUserCnf\" uid=\"-1\"/></Subscribe>"},
       "<Subscribe><e cmd=\"Off\" eventType=\"PPUserCnf\" uid=\"7\"/></Subscribe>",
       "<SubscribeResp/>",
       [](const Table* t) {
         // A uid of -1 stands for all 50000 users, so taking one off leaves 49999. The neighbour,
         // uid 8, must keep its bit.
         return t && t->CountUid(Vni::kUidUserCnf) == 49999 && t->Uid(7) == 0 && t->Uid(8) == 1;
       }},
      {"a 26th name",
       0x6,
       {schemes(0, 20), schemes(20, 25)},
       schemes(25, 26),
       "<SubscribeResp errCode=\"ENoMem\" bad=\"trigger\"/>",
       [](const Table* t) { return t && t->NameCount() == 25 && t->Schemes().size() == 25; }},
      {"a uid out of range",
       0x6,
       {},
       "<Subscribe><e cmd=\"On\" eventType=\"PPUserCnf\" uid=\"50001\"/></Subscribe>",
       "<SubscribeResp errCode=\"EInval\" .*bad=\"uid\"/>",
       [](const Table* t) { return t == nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has a connection of its own, so a missing table cannot be confused with one left
    // by the case before.
    TestConnection conn(c.permissions);
    for (const std::string& b : c.before) EXPECT_EQ(conn.Ask(b), "<SubscribeResp/>");
    const std::string a = conn.Ask(c.request);
    EXPECT_TRUE(std::regex_match(a, std::regex(c.answer))) << a;
    // Taken only after Ask has returned, since Ask takes the lock itself. It protects the look
    // into the connection's table.
    VniLock lock;
    EXPECT_TRUE(c.table(conn.c->subscriptions.get()));
  }
}

// ---------------------------------------------------------------- configuration events

// Every group of store changes, made by the store's setters with a change tag, reaches the
// clients subscribed to it, and only them; each tag is counted down and destroyed. The tags
// name the subscriber "all" as a request of its own would: the notification hub skips only
// the queue that made a change, so QAXI, and the requester itself, still receive it.
TEST(VniEvents, EachGroupReachesExactlyItsSubscribers) {
  // One client subscribes to nearly everything, one to a single user, and one to nothing at all.
  // The last two show that an event does not go astray.
  auto all = admin(), uid6 = admin(), none = admin();
  ASSERT_EQ(ask(*all,
                "<Subscribe><e cmd=\"On\" eventType=\"SystemCnf\"/>"
                "<e cmd=\"On\" eventType=\"Roaming\"/><e cmd=\"On\" eventType=\"FACCnf\"/>"
                "<e cmd=\"On\" eventType=\"AccountCnf\"/>"
                "<e cmd=\"On\" eventType=\"HVNCVNCnf\"/>"
                "<e cmd=\"On\" eventType=\"ConferenceCnf\"/>"
                "<e cmd=\"On\" eventType=\"PPZCM\"/>"
                "<e cmd=\"On\" eventType=\"PPUserCnf\" uid=\"5\"/>"
                "<e cmd=\"On\" eventType=\"PPDevCnf\" ppn=\"-1\"/></Subscribe>"),
            "<SubscribeResp/>");
  ASSERT_EQ(ask(*uid6, "<Subscribe><e cmd=\"On\" eventType=\"PPUserCnf\" uid=\"6\"/></Subscribe>"),
            "<SubscribeResp/>");
  // The current level is read first so that the next two cases can pick a different one and then
  // return to it. A level of 2 changes to 1, "Medium"; any other level changes to 2, "High".
  const int level = qcnf_get_security_level();
  struct Case {
    const char* what;
    std::function<CnfRetValue(XqId_t tag)> change;
    std::vector<std::string> all;  // regular expressions, in order
    std::vector<std::string> uid6;
  };
  // The order matters, since the cases build on each other: user 5 has to be stored before a
  // device is linked to it and before its data file is set, and the changed security level and
  // cipher list are each put back by the case that follows.
  const Case cases[] = {
      {"device auto-create",
       [](XqId_t t) { return qcnf_set_hvn_pp_dev_auto_create(1, t); },
       {"<EventDevAutoCreateCnf enable=\"true\"/>"},
       {}},
      {"subscription mode",
       [](XqId_t t) { return qcnf_set_hvn_subscription_state(2, t); },
       {"<EventDECTSubscriptionMode mode=\"Wildcard\"/>"},
       {}},
      {"security level",
       [level](XqId_t t) { return qcnf_set_security_level(level == 2 ? 1 : 2, t); },
       {level == 2 ? "<EventSystemSecurityCnf securityLevel=\"Medium\"/>"
                   : "<EventSystemSecurityCnf securityLevel=\"High\"/>"},
       {}},
      {"security level back",
       [level](XqId_t t) { return qcnf_set_security_level(level, t); },
       {"<EventSystemSecurityCnf securityLevel=\"\\w+\"/>"},
       {}},
      {"SARI",
       [](XqId_t t) { return qcnf_set_sari("1F0A0B0C0D", t); },
       {"<EventSARICnf sari=\"[0-9A-F]{10}\"/>"},
       {}},
      {"FAC prefix",
       [](XqId_t t) { return qcnf_set_fac_number("*77", t); },
       {"<EventFACPrefixCnf prefix=\"\\*77\"/>"},
       {}},
      {"account",
       [](XqId_t t) {
         QcnfHvnAccount_t a{};
         a.id = -1;
         a.flags = 1;
         // Only the read bit is set, so the expected element begins its permissions with
         // AllCnfRead.
         a.permissions = 0x2;
         snprintf(a.name, sizeof a.name, "viewer");
         snprintf(a.password, sizeof a.password, "Vw-9283-xq!");
         return qcnf_add_hvn_account(&a, t);
       },
       {"<EventAccountCnf><account id=\"\\d+\" username=\"viewer\" password=\"[^\"]+\" "
        "active=\"true\"><permission>AllCnfRead</permission>.*</account></EventAccountCnf>"},
       {}},
      {"site",
       [](XqId_t t) {
         QcnfCvnConnect_t c{};
         snprintf(c.name, sizeof c.name, "west");
         snprintf(c.domain1, sizeof c.domain1, "10.9.8.7");
         snprintf(c.user, sizeof c.user, "u");
         snprintf(c.password, sizeof c.password, "p");
         return qcnf_add_cvn_connect(&c, t);
       },
       {"<EventCVNCnf><cvn id=\"\\d+\" name=\"west\" desc=\"\".*/></EventCVNCnf>"},
       {}},
      {"conference room",
       [](XqId_t t) {
         QcnfConfRoom_t r{};
         r.id = -1;
         snprintf(r.number, sizeof r.number, "8001");
         snprintf(r.name, sizeof r.name, "blue");
         return qcnf_add_conf_room(&r, t);
       },
       {"<EventConferenceRoomCnf><room id=\"\\d+\" idSec=\"\\d+\" .*name=\"blue\" "
        "conferenceId=\"8001\".*/></EventConferenceRoomCnf>"},
       {}},
      {"user 5",
       [](XqId_t t) {
         QcnfPp_t pp = user_record(5);
         return qcnf_set_pp(&pp, 0, 0, 0, t);
       },
       {"<EventPPUserCnf><user uid=\"5\" uidSec=\"0\" .*name=\"user 5\" num=\"4705\".*/>"
        "</EventPPUserCnf>"},
       {}},
      {"user 6",
       [](XqId_t t) {
         // The counterpart of the case before: the first client asked for uid 5 only and must get
         // nothing, while the client of uid 6 gets its single event.
         QcnfPp_t pp = user_record(6);
         return qcnf_set_pp(&pp, 0, 0, 0, t);
       },
       {},
       {"<EventPPUserCnf><user uid=\"6\" .*</EventPPUserCnf>"}},
      {"device linked to user 5",
       [](XqId_t t) {
         // One call changes both halves of the pair and gives three events in a fixed order: the
         // user, the device, and then the user again with its cvnId alone. The link has to be
         // named from both sides, by the uid in the device and the ppn in the user.
         QcnfPp_t pp = user_record(5);
         pp.dev.flags = QCNF_PP_IN_USE;
         pp.dev.ppn = 21;
         pp.dev.uid = 5;
         pp.usr.ppn = 21;
         pp.dev.rel_type = pp.usr.rel_type = PP_REL_FIXED;
         return qcnf_set_pp(&pp, 0, 0, 0, t);
       },
       {"<EventPPUserCnf>.*uid=\"5\".*</EventPPUserCnf>",
        "<EventPPDevCnf><pp ppn=\"21\" .*/></EventPPDevCnf>",
        "<EventPPUserCnf><user uid=\"5\" cvnId=\"0\"/></EventPPUserCnf>"},
       {}},
      {"profile 3",
       [](XqId_t t) {
         char text[] = "15=3\n";
         QcnfFileContent_t f{};
         f.id = 3;
         snprintf(f.name, sizeof f.name, "p3");
         f.content = reinterpret_cast<uint8_t*>(text);
         // The length counts the five bytes "15=3" and the line feed, without the closing NUL of
         // the array.
         f.length = 5;
         return qcnf_set_file_content(&f, 0, t);
       },
       {"<EventPpProfileCnf><ppProfile id=\"3\" name=\"p3\" timeStamp=\"\\d+\" "
        "ppData=\"UD_RingerMelodyAlarm=3&#10;\"/></EventPpProfileCnf>"},
       {}},
      {"data file of user 5",
       [](XqId_t t) {
         char text[] = "UD_RingMode=1\n";
         QcnfFileContent_t f{};
         // The file's id is a base plus the uid, so this is the data file of user 5. It is
         // announced as an event of that user, with an empty ppData in place of the content.
         f.id = CNF_FILE_USR_COA_BASE + 5;
         f.content = reinterpret_cast<uint8_t*>(text);
         f.length = static_cast<int32_t>(strlen(text));
         return qcnf_set_file_content(&f, 0, t);
       },
       {"<EventPPUserCnf><user uid=\"5\" uidSec=\"0\" (cvnId=\"\\d+\" "
        ")?ppData=\"\"/></EventPPUserCnf>"},
       {}},
      {"cipher suites of a level that is not in use",
       [](XqId_t t) {
         char list[] = "ECDHE-ECDSA-AES128-GCM-SHA256";
         const QcnfCipherSuites_t cs{0, 1, list};
         return qcnf_set_cipher_suites_list(0, &cs, t);
       },
       {"<EventCipherSuitesCnf securityLevel=\"Legacy\" useDefault=\"false\" "
        "cipherString=\"ECDHE-ECDSA-AES128-GCM-SHA256\"/>"},
       {}},
      {"back to the level's defaults",
       [](XqId_t t) {
         // No list is given here, yet the event has to carry a cipher string that is not empty:
         // the defaults of the level are filled in for the clients.
         const QcnfCipherSuites_t cs{1, 0, nullptr};
         return qcnf_set_cipher_suites_list(0, &cs, t);
       },
       {"<EventCipherSuitesCnf securityLevel=\"Legacy\" useDefault=\"true\" "
        "cipherString=\"[^\"]+\"/>"},
       {}},
      {"additional settings",
       [](XqId_t t) {
         QcnfAddSet_t as{};
         as.flags = QCNF_ADD_SET_TRUNCATE_PP_USER_NAME;
         return qcnf_set_add_set(&as, t);
       },
       {"<EventAdditionalSettingsCnf truncatePpUserName=\"true\"/>"},
       {}},
  };
  const int requester = sock_of(*all);
  ASSERT_GT(requester, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Vni::VniChangeTag* tag = new_tag();
    // The fields are set before the setter gets the tag. Once the change is made, the QAXI task
    // may count the tag down and destroy it at any moment, so it must not be touched after a
    // successful call.
    tag->sock = requester;
    tag->seq = 1;
    const CnfRetValue rv = c.change(Vni::vniTagHandle(tag));
    // A change the store refuses sends no notification that would count the tag down. It has to be
    // destroyed here, before the assertion below leaves the test.
    if (rv != RV_OK) {
      VniLock lock;
      Vni::vniDestroyChangeTag(tag);
    }
    ASSERT_EQ(rv, RV_OK);
    // Waiting comes before draining: when the tag is gone the change was dispatched, so its events
    // are queued ahead of the answer to the Ping.
    ASSERT_TRUE(tags_done()) << "the tag was counted down and destroyed";
    const auto check = [](Client& cl, const std::vector<std::string>& expected) {
      const std::vector<std::string> got = drain(cl);
      // The sizes are compared first, which keeps the index below within both lists. The assertion
      // leaves only this lambda, so the remaining clients are still checked.
      ASSERT_EQ(got.size(), expected.size()) << (got.empty() ? "" : got[0]);
      for (size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(std::regex_match(got[i], std::regex(expected[i]))) << got[i];
    };
    check(*all, c.all);
    check(*uid6, c.uid6);
    check(*none, {});
  }
}

// A profile of id 21 or more is no handset profile: no event.
TEST(VniEvents, NoProfileEventBeyondId20) {
  auto c = admin();
  ASSERT_EQ(ask(*c, "<Subscribe><e cmd=\"On\" eventType=\"PPZCM\"/></Subscribe>"),
            "<SubscribeResp/>");
  // The notification is built by hand instead of going through the store, so the test decides the
  // id that arrives.
  VniChangeSig_t sig{};
  sig.group = QCNF_FILE_PARAMS;
  sig.mod[0] = 0x1;
  // The payload has to follow directly behind the head, which is why both sit in one struct and
  // only the size of the id is passed as the length. 21 is the first id beyond the limit.
  struct {
    VniChangeSig_t head;
    uint32_t id;
  } s{sig, 21};
  {
    VniLock lock;
    // Called on the test's own thread, under the lock that the QAXI task would hold. The
    // distribution is finished when the call returns, so no tag is needed before draining.
    Vni::vniDistributeChange(s.head, VNI_NH_MODIFY_IND, sizeof s.id);
  }
  EXPECT_TRUE(drain(*c).empty());
}

// A change of an account's rights holds for its open connections at once, through the
// store: a login that loses the read permission receives nothing more, not even the event of
// its own change, while another subscriber gets every event.
TEST(VniEvents, AccountRightsHoldAtOnce) {
  QcnfHvnAccount_t a = account("loser", 0x6, "Ls-5521-qq!");
  // No tag is passed, as no client is subscribed to this yet. The call fills in the account's id,
  // which the later changes, the expected texts and the final delete use.
  ASSERT_EQ(qcnf_add_hvn_account(&a, nullptr), RV_OK);
  auto c = login(a);
  auto watcher = admin();
  for (Client* cl : {c.get(), watcher.get()})
    ASSERT_EQ(ask(*cl,
                  "<Subscribe><e cmd=\"On\" eventType=\"SystemCnf\"/>"
                  "<e cmd=\"On\" eventType=\"AccountCnf\"/></Subscribe>"),
              "<SubscribeResp/>");
  // Reads the rights from the server's open connection and not from the store, because the point
  // is that the connection follows the store. The result is 0 when no connection of that user is
  // open, which matches neither of the expected values.
  const auto permissions = [] {
    VniLock lock;
    uint32_t p = 0;
    vni_state.net->ForEach([&](Vni::ClientConnection* o) {
      if (strcmp(o->user, "loser") == 0) p = o->permissions;
    });
    return p;
  };
  // Returns only after the change was dispatched, so the rights and the events can be examined
  // right away. It waits only for an accepted change.
  const auto change = [](const std::function<CnfRetValue(XqId_t)>& set) {
    const CnfRetValue rv = set(Vni::vniTagHandle(new_tag()));
    EXPECT_EQ(rv, RV_OK);
    if (rv == RV_OK) {
      EXPECT_TRUE(tags_done());
    }
  };
  const std::string account = "<EventAccountCnf><account id=\"" + std::to_string(a.id) + "\"";
  const auto matches = [](const std::vector<std::string>& got,
                          const std::vector<std::string>& expected) {
    EXPECT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < std::min(got.size(), expected.size()); ++i)
      EXPECT_TRUE(std::regex_match(got[i], std::regex(expected[i]))) << got[i];
  };

  // From 0x6 to 0x2 the account loses the change permission but can still read, so it does receive
  // the event of this first change. The event carries just the id and the permissions.
  a.permissions = 0x2;
  change([&](XqId_t t) { return qcnf_chg_hvn_account(&a, t); });
  EXPECT_EQ(permissions(), 0x2u);
  const std::string read_only = account + "><permission>AllCnfRead</permission>.*";
  matches(drain(*c), {read_only});
  matches(drain(*watcher), {read_only});

  // The store refuses only an empty word: 0x1 is a login without the read permission.
  a.permissions = 0x1;
  change([&](XqId_t t) { return qcnf_chg_hvn_account(&a, t); });
  EXPECT_EQ(permissions(), 0x1u);
  // Picks a mode other than the current one, 2 when it is 1 and otherwise 1, because setting the
  // same mode again would not be a change to report.
  const int32_t mode = qcnf_get_hvn_subscription_state() == 1 ? 2 : 1;
  change([&](XqId_t t) { return qcnf_set_hvn_subscription_state(mode, t); });
  // Two changes were made since the last drain, the account's own and the mode's. The login
  // without the read permission gets neither, the watcher gets both in order.
  EXPECT_TRUE(drain(*c).empty());
  matches(drain(*watcher), {account + ".*", "<EventDECTSubscriptionMode mode=\"\\w+\"/>"});
  // The store is shared with the tests that follow, so the account is removed again.
  EXPECT_EQ(qcnf_del_hvn_account(a.id, nullptr), RV_OK);
}

// Receivers of one change that differ in kind each get their own form of its event, though
// the walk writes each form once: the CVP client the portal's time stamp, the logins with
// the change permission the account's new password.
TEST(VniEvents, ReceiversOfOneChangeGetTheirOwnForm) {
  QcnfHvnAccount_t a = account("reader", 0x2, "Rd-7731-qq!");
  ASSERT_EQ(qcnf_add_hvn_account(&a, nullptr), RV_OK);
  auto plain = admin(), cvp = admin();
  auto reader = login(a);
  {
    VniLock lock;
    // The mark is set directly on the server's connection, which is found by the client's port.
    // Apart from that the two administrators are alike.
    vni_state.net->ForEach([&](Vni::ClientConnection* c) {
      if (c->port() == cvp->LocalPort()) c->cvp_client = true;
    });
  }
  for (Client* c : {plain.get(), cvp.get(), reader.get()})
    ASSERT_EQ(ask(*c,
                  "<Subscribe><e cmd=\"On\" eventType=\"PPUserCnf\" uid=\"9\"/>"
                  "<e cmd=\"On\" eventType=\"AccountCnf\"/></Subscribe>"),
              "<SubscribeResp/>");
  // Takes everything that is waiting and requires exactly one event, so a second form sent to the
  // same client would also fail the test.
  const auto one = [](Client& c) {
    const std::vector<std::string> got = drain(c);
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? std::string() : got[0];
  };
  QcnfPp_t pp = user_record(9);
  ASSERT_EQ(qcnf_set_pp(&pp, 0, 0, 0, Vni::vniTagHandle(new_tag())), RV_OK);
  ASSERT_TRUE(tags_done());
  // The three logins cover two differences: the CVP mark separates the second from the first, the
  // missing change permission separates the reader from both.
  const std::string user_plain = one(*plain), user_cvp = one(*cvp), user_reader = one(*reader);
  EXPECT_EQ(user_cvp.find("<EventPPUserCnf><user uid=\"9\""), 0u) << user_cvp;
  EXPECT_NE(user_cvp.find(" timeStampAdmin=\""), std::string::npos) << user_cvp;
  EXPECT_EQ(user_plain.find(" timeStampAdmin="), std::string::npos) << user_plain;
  EXPECT_EQ(user_reader.find(" timeStampAdmin="), std::string::npos) << user_reader;

  // Another account's password: a new password of the reader's own account would close the
  // reader's connection.
  QcnfHvnAccount_t b = account("target", 0x2, "Tg-5519-pp!");
  ASSERT_EQ(qcnf_add_hvn_account(&b, Vni::vniTagHandle(new_tag())), RV_OK);
  ASSERT_TRUE(tags_done());
  // Removes the event of the new account from each client, so that the next one read belongs to
  // the change of the password.
  for (Client* c : {plain.get(), cvp.get(), reader.get()}) one(*c);
  snprintf(b.password, sizeof b.password, "Tg-8842-zz!");
  // The flag goes with the new password. The event that follows names only the id and the
  // password, not the whole account.
  b.flags |= QCNF_HVN_ACCOUNT_SET_PASSWORD;
  ASSERT_EQ(qcnf_chg_hvn_account(&b, Vni::vniTagHandle(new_tag())), RV_OK);
  ASSERT_TRUE(tags_done());
  const std::string acc_plain = one(*plain), acc_cvp = one(*cvp), acc_reader = one(*reader);
  for (const std::string& e : {acc_plain, acc_cvp})
    EXPECT_TRUE(std::regex_match(e, std::regex("<EventAccountCnf><account id=\"\\d+\" "
                                               "password=\"[^\"]+\"/></EventAccountCnf>")))
        << e;
  // The reader still gets an event of the change, but without the password.
  EXPECT_EQ(acc_reader.find("password"), std::string::npos) << acc_reader;
  EXPECT_EQ(acc_reader.rfind("<EventAccountCnf><account id=", 0), 0u) << acc_reader;
  EXPECT_EQ(qcnf_del_hvn_account(b.id, nullptr), RV_OK);
  EXPECT_EQ(qcnf_del_hvn_account(a.id, nullptr), RV_OK);
}

// ClientInfo reaches the other "SystemCnf" subscribers and, through the event log, the
// "EventLog" subscribers; control characters leave as text XML 1.0 allows.
TEST(VniEvents, ClientInfoReachesSystemAndEventLogSubscribers) {
  auto sender = admin(), sys = admin(), log = admin();
  // The sender subscribes to the same type as the receiver. Without this, the missing echo at the
  // end would prove nothing.
  ASSERT_EQ(ask(*sender, "<Subscribe><e cmd=\"On\" eventType=\"SystemCnf\"/></Subscribe>"),
            "<SubscribeResp/>");
  ASSERT_EQ(ask(*sys, "<Subscribe><e cmd=\"On\" eventType=\"SystemCnf\"/></Subscribe>"),
            "<SubscribeResp/>");
  ASSERT_EQ(ask(*log, "<Subscribe><e cmd=\"On\" eventType=\"EventLog\"/></Subscribe>"),
            "<SubscribeResp/>");
  // The character reference stands for control character 1, which XML 1.0 does not allow even as a
  // reference. The event therefore shows it as the text "0x01;", while the log entry has a single
  // character in its place.
  EXPECT_EQ(ask(*sender, "<ClientInfo info=\"tool&#1;7\" seq=\"1\"/>"),
            "<ClientInfoResp seq=\"1\"/>");
  const std::string ev = next(*sys);
  EXPECT_EQ(ev, "<EventClientInfo info=\"tool0x01;7\"/>");
  std::string entry;
  // Other log entries may arrive first, so up to 50 messages are read until the wanted text
  // appears.
  for (int i = 0; i < 50 && entry.find("client information") == std::string::npos; ++i)
    entry = next(*log);
  EXPECT_TRUE(std::regex_match(
      entry, std::regex("<EventEventLogEntry><e id=\"\\d+\" time=\"[0-9/ :.]+\" level=\"MinorErr\" "
                        "name=\"QAXI\" count=\"1\" msg=\".*client information: tool.7\"/>"
                        "</EventEventLogEntry>")))
      << entry;
  // An independent parser checks that both messages are well-formed XML. They use the same file
  // name, the second overwriting the first.
  for (const std::string& doc : {ev, entry}) {
    const std::string path = "event.xml";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    fputs(doc.c_str(), f);
    fclose(f);
    std::string out;
    EXPECT_EQ(run({"xmllint", "--noout", path}, &out), 0) << out;
  }
  EXPECT_TRUE(drain(*sender).empty()) << "no echo to the sender";
}

// Clearing the event log announces it to the "EventLog" subscribers.
TEST(VniEvents, ClearedEventLog) {
  auto c = admin();
  ASSERT_EQ(ask(*c, "<Subscribe><e cmd=\"On\" eventType=\"EventLog\"/></Subscribe>"),
            "<SubscribeResp/>");
  spy_eventlog_clear();
  std::string m;
  // Entries logged around the clearing may come before the announcement, hence the bounded loop.
  for (int i = 0; i < 50 && m.rfind("<EventEventLogBufferDelete", 0) != 0; ++i) m = next(*c);
  EXPECT_EQ(m, "<EventEventLogBufferDelete deleted=\"true\"/>");
}

// A security level set while no client is connected rules the next handshake.
TEST(VniEvents, SecurityLevelWithoutClientsRulesTheNextHandshake) {
  QaxiLevel lv(SPY_FUNC);
  refresh_tls();
  const auto connected = [] {
    VniLock lock;
    return vni_state.net->Count();
  };
  // Clients of earlier tests disappear only when the server notices their closing. The lock is
  // taken inside the lambda for each count, so the server can work between the polls.
  for (int i = 0; i < kWait / 10 && connected() > 0; ++i) usleep(10000);
  ASSERT_EQ(connected(), 0u) << "the clients of earlier tests are gone";
  const int level = qcnf_get_security_level();
  // TLS 1.2 is forced because the -cipher option does not govern the suites of TLS 1.3. Otherwise
  // the handshake under the high level could succeed with a newer version and hide the refusal.
  const std::vector<std::string> legacy_suite = {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA"};
  std::string out;
  clear_log();
  ASSERT_EQ(qcnf_set_security_level(CNF_SEC_LEVEL_LEGACY, nullptr), RV_OK);
  ASSERT_TRUE(wait_log("RefreshSslCtx(bFallback=0)"));
  EXPECT_TRUE(s_client("127.0.0.1", legacy_suite, &out)) << out;
  // Emptied again, since the line of the first refresh would satisfy the second wait before the
  // new level is in force.
  clear_log();
  ASSERT_EQ(qcnf_set_security_level(CNF_SEC_LEVEL_HIGH, nullptr), RV_OK);
  ASSERT_TRUE(wait_log("RefreshSslCtx(bFallback=0)"));
  EXPECT_FALSE(s_client("127.0.0.1", legacy_suite, &out)) << out;
  // Puts the earlier level back. The store answers RV_NO_CHANGE when that level was the high one,
  // which is already set.
  const CnfRetValue rv = qcnf_set_security_level(level, nullptr);
  EXPECT_TRUE(rv == RV_OK || rv == RV_NO_CHANGE) << rv;
}

// A subscriber that never reads is closed once 2 MiB wait for it, while another subscriber
// keeps taking each event as it comes.
TEST(VniEvents, NonReadingSubscriberIsCutOthersServed) {
  auto reader = admin();
  // The small receive buffer lets the kernel accept little for this client, so the unread data
  // piles up in the server instead.
  auto stuck = std::make_unique<Client>(Client::Options{.rcvbuf = 4096});
  ASSERT_EQ(ask(*stuck, "<Open username=\"hvn\" password=\"" + std::string(kAdminPassword) + "\"/>")
                .find("errCode"),
            std::string::npos);
  for (Client* c : {reader.get(), stuck.get()})
    ASSERT_EQ(ask(*c, "<Subscribe><e cmd=\"On\" eventType=\"PPZCM\"/></Subscribe>"),
              "<SubscribeResp/>");
  clear_log();
  // A profile of 60 KiB without known keys travels as it is stored.
  std::string content;
  // Each line is 1023 characters and a line feed, 1024 bytes; 60 of them make 61440 bytes.
  for (int line = 0; line < 60; ++line) content += std::string(1023, 'x') + '\n';
  bool cut = false;
  size_t queued = 0;
  for (int i = 0; i < 2000 && !cut; ++i) {
    // Two leading letters vary with the round, so each content differs from the one before and is
    // a change to announce: round 0 begins with "aa", round 27 with "bb".
    content[0] = static_cast<char>('a' + i % 26);
    content[1] = static_cast<char>('a' + i / 26 % 26);
    QcnfFileContent_t f{};
    f.id = 4;
    f.content = reinterpret_cast<uint8_t*>(content.data());
    f.length = static_cast<int32_t>(content.size());
    Vni::VniChangeTag* tag = new_tag();
    ASSERT_EQ(qcnf_set_file_content(&f, 0, Vni::vniTagHandle(tag)), RV_OK);
    ASSERT_TRUE(tags_done());
    const std::string m = next(*reader);
    ASSERT_EQ(m.rfind("<EventPpProfileCnf><ppProfile id=\"4\"", 0), 0u) << "event " << i;
    // Counts what the reading client received, including the two bytes that next() strips. The
    // other client was sent the same events, so this is a measure of what has piled up for it.
    queued += m.size() + 2;
    cut = count_log("too much data left to sent") > 0;
  }
  EXPECT_TRUE(cut);
  // 2 MiB are 2097152 bytes. With somewhat more than 61440 bytes in each event, the cut cannot
  // come before roughly 34 events.
  EXPECT_GE(queued, size_t{2} << 20) << "cut before 2 MiB waited";
  EXPECT_TRUE(stuck->WaitClosed());
  EXPECT_TRUE(reader->Works());
}

// The events one round of the QAXI task writes for a client leave together, a TLS record
// at a time, rather than in one write each; they arrive whole and in order.
TEST(VniEvents, EventsOfOneRoundLeaveTogether) {
  auto c = admin();
  ASSERT_EQ(ask(*c, "<Subscribe><e cmd=\"On\" eventType=\"PPUserCnf\" uid=\"-1\"/></Subscribe>"),
            "<SubscribeResp/>");
  constexpr int kEvents = 100;  // whole records: several TLS records
  // Taken after the answer to the subscription was read, so the records of the login and the
  // subscription are not counted.
  const size_t before = c->Records();
  {
    VniLock lock;
    // Opens the round, and the second call with the arguments swapped closes it. The lock is held
    // from the first to the second, so all 100 events belong to one round.
    Vni::vniEventRound(true, false);
    for (int i = 0; i < kEvents; ++i) {
      const QcnfPp_t pp = user_record(static_cast<uint16_t>(100 + i));
      // The record has to follow the head without a gap, as in a real notification, so both are
      // laid into one buffer and the record is copied in right behind the head.
      std::vector<char> sig(sizeof(VniChangeSig_t) + sizeof pp);
      auto* head = reinterpret_cast<VniChangeSig_t*>(sig.data());
      head->group = QCNF_PP_PARAMS;
      head->mod[0] = Vni::kMaskWhole;
      head->length = sizeof pp;
      memcpy(head + 1, &pp, sizeof pp);
      Vni::vniDistributeChange(*head, VNI_NH_MODIFY_IND_USR, sizeof pp);
    }
    Vni::vniEventRound(false, true);
  }
  size_t bytes = 0;
  for (int i = 0; i < kEvents; ++i) {
    const std::string e = next(*c);
    // The uids run from 100 to 199 in the order they were distributed, so an event that is lost,
    // split or out of order fails at its own index.
    ASSERT_EQ(e.rfind("<EventPPUserCnf><user uid=\"" + std::to_string(100 + i) + "\"", 0), 0u)
        << i;
    bytes += e.size() + 2;
  }
  // A kick at each 16 KiB queued: the socket task takes what is queued by then, and one
  // write of it may end in a short record.
  const size_t records = c->Records() - before;
  // Allows two records for each 16 KiB begun and one more. With 50000 bytes, for example, 50000 /
  // 16384 is 3, and the bound is 2 * 4 + 1 = 9. The second check holds whatever the size: fewer
  // than 25 records for 100 events.
  EXPECT_LE(records, 2 * (bytes / 16384 + 1) + 1) << bytes << " bytes";
  EXPECT_LT(records, static_cast<size_t>(kEvents) / 4);
}

// A message event of MSGH reaches exactly the connections subscribed to its type for its
// handset, in the client's names; a text that fills its field is bounded by it.
TEST(VniEvents, MessageEventsReachTheirHandsetSubscribers) {
  // The first client asks for handset 12, the second for all handsets but not for progress, the
  // third for 13 and only for empty queues. Each pair differs in type or in handset, so both parts
  // of the match are tested.
  auto q12 = admin(), all = admin(), q13 = admin();
  ASSERT_EQ(ask(*q12,
                "<Subscribe><e cmd=\"On\" eventType=\"MessageQueueEmpty\" ppn=\"12\"/>"
                "<e cmd=\"On\" eventType=\"MessageProgress\" ppn=\"12\"/></Subscribe>"),
            "<SubscribeResp/>");
  ASSERT_EQ(ask(*all,
                "<Subscribe><e cmd=\"On\" eventType=\"MessageQueueEmpty\" ppn=\"-1\"/>"
                "<e cmd=\"On\" eventType=\"MessageConfirmation\" ppn=\"-1\"/></Subscribe>"),
            "<SubscribeResp/>");
  ASSERT_EQ(ask(*q13,
                "<Subscribe><e cmd=\"On\" eventType=\"MessageQueueEmpty\" ppn=\"13\"/>"
                "</Subscribe>"),
            "<SubscribeResp/>");
  const auto empty = [](int32_t ppn) {
    auto* s = dossAllocSig<VniMsgQueueEmptySig_t>(VNI_EVENT_MSG_QUEUE_EMPTY);
    s->ppn = ppn;
    return static_cast<void*>(s);
  };
  // Each signal is allocated anew, because it is handed over to the server's queue. Code 4 is
  // expected as "Delivered".
  const auto progress = [](int32_t ppn, uint32_t code) {
    auto* s = dossAllocSig<VniMsgProgressSig_t>(VNI_EVENT_MSG_PROGR);
    s->send_time = 1700000100;
    s->id = 7;
    snprintf(s->to_addr, sizeof s->to_addr, "ppn:%d", ppn);
    s->progress = code;
    s->ppn = ppn;
    return static_cast<void*>(s);
  };
  const auto confirm = [](int32_t ppn, uint16_t code, const std::string& from) {
    auto* s = dossAllocSig<VniMsgConfirmSig_t>(VNI_EVENT_MSG_CONFIRM);
    s->send_time = 1700000200;
    s->id = 0xFFFFF;
    // Copied with memcpy instead of snprintf, so a text as long as the field fills it to the last
    // byte and leaves no NUL. The minimum keeps longer texts within the field.
    memcpy(s->from_addr, from.data(), std::min(from.size(), sizeof s->from_addr));
    snprintf(s->to_addr, sizeof s->to_addr, "ppn:%d", ppn);
    s->conf_time = 1700000300;
    s->confirmation = code;
    s->ppn = ppn;
    return static_cast<void*>(s);
  };
  // Exactly as long as the field. The event must carry all of these characters and nothing of the
  // field behind it.
  const std::string full(sizeof VniMsgConfirmSig_t::from_addr, 'a');  // no NUL in the field
  for (void* sig : {empty(12), progress(12, 4), progress(0, 4), progress(13, 9),
                    confirm(13, 64, "num:4711&<x>"), confirm(12, 32, full), empty(13), empty(0)})
    dossSendSignal(vni_queue, sig);
  // 50001 is one past the highest handset number and reaches nobody, not even the subscriber of
  // all handsets. 50000 in the next line is the last valid number.
  dossSendSignal(vni_queue, empty(50001));
  dossSendSignal(vni_queue, confirm(50000, 1, "last"));

  // The id 0xFFFFF appears in decimal as 1048575.
  const std::string conf = "sendTime=\"1700000200\" id=\"1048575\" fromAddr=\"";
  // Signals for handset 0 and the progress of handset 13 appear in no list: 0 is not a handset,
  // and nobody subscribed to progress for 13. Codes 64, 32 and 1 become CompleteDone,
  // CompleteFailed and ReadYes. In the address the ampersand and the less-than sign are escaped,
  // while the greater-than sign may stand as it is in an attribute.
  const std::vector<std::pair<Client*, std::vector<std::string>>> expected = {
      {all.get(),
       {"<EventMessageQueueEmpty ppn=\"12\"/>",
        "<EventMessageConfirmation " + conf +
            "num:4711&amp;&lt;x>\" toAddr=\"ppn:13\" confTime=\"1700000300\" "
            "confirmation=\"CompleteDone\"/>",
        "<EventMessageConfirmation " + conf + full +
            "\" toAddr=\"ppn:12\" confTime=\"1700000300\" confirmation=\"CompleteFailed\"/>",
        "<EventMessageQueueEmpty ppn=\"13\"/>",
        "<EventMessageConfirmation " + conf +
            "last\" toAddr=\"ppn:50000\" confTime=\"1700000300\" confirmation=\"ReadYes\"/>"}},
      {q12.get(),
       {"<EventMessageQueueEmpty ppn=\"12\"/>",
        "<EventMessageProgress sendTime=\"1700000100\" id=\"7\" toAddr=\"ppn:12\" "
        "event=\"Delivered\"/>"}},
      {q13.get(), {"<EventMessageQueueEmpty ppn=\"13\"/>"}},
  };
  // The last signal reaches "all" last: once it is read, every signal was handled.
  for (const auto& [client, events] : expected)
    for (const std::string& e : events) EXPECT_EQ(next(*client), e);
  // After the expected events nothing more may be waiting, which proves that no client got an
  // event meant for another.
  for (const auto& [client, events] : expected) EXPECT_TRUE(drain(*client).empty());
}
