// The handset messages: the device and user records with their limits, secrets and
// passwords, the PP requests as a site receives them, and what the readers make of the
// sites' PP answers and events (golden files in test/data).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "qacl_cipher.h"
#include "qacl_conversion.h"
#include "qacl_proxy.h"
#include "qacl_sample.h"
#include "qacl_test_env.h"
#include "spy.h"

namespace {

using qacl_test::data_path;
using qacl_test::read_file;
using qacl_test::take_logs;
using qacl_test::wire_text;

using Dev = QaclPPDevType_t;
using User = QaclPPUserType_t;

// Puts the padded key in front of a message, as the QACL readers and writers log it. Lines are
// compared whole, so the padding has to match to the blank. A line logged with a single blank
// after the key, such as the axiUtil one, is spelled out where it is expected.
std::string q(const std::string& text) { return "QACL:                          " + text; }

// The presence bytes of a structure (a head has a single byte).
template <class T>
auto* presence(T& s) {
  // Both branches end in a pointer to the first presence byte. The choice has to be made at
  // compile time: for a head, present is no array and its address is taken, while an array decays
  // to a pointer. With an ordinary if both returns would be compiled, and their types differ for
  // an array.
  if constexpr (std::is_array_v<decltype(s.present)>)
    return s.present;
  else
    return &s.present;
}
template <class T>
void mark(T& s, std::initializer_list<int> bits) {
  // Bits add up over several calls: a structure marked first with one bit and later with another
  // carries both. Nothing here clears a flag.
  for (int b : bits) Qacl::set_present(presence(s), b);
}
template <class T>
bool has(const T& s, int bit) {
  return Qacl::is_present(presence(s), bit);
}

// A parse failure is reported but does not stop the caller, because a function that returns a
// value can only use EXPECT. The nodes belong to the returned document, so callers keep it in a
// named variable for as long as they use its first child.
pugi::xml_document parse(const std::string& text) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(text.c_str())) << text;
  return doc;
}

// Writes a record onto an element of its own name, as the message writers do.
template <class T>
std::string write_record(const char* name, const T& s) {
  // The caller picks the element name and the converter only fills the element, so one record type
  // can be written as "pp", "user" or "tr". A record whose bad value is left out still has to
  // return true here.
  pugi::xml_document doc;
  pugi::xml_node e = doc.append_child(name);
  EXPECT_TRUE(Qacl::convert_to_xml(e, s));
  return wire_text(e);
}

// Reads a response through the proxy the QACL task uses; the caller owns the signal.
struct SignalFree {
  // unique_ptr calls this only for a pointer that is not null, so a read that produced no signal
  // frees nothing. The signal must go back through dossFreeSignal and not through delete.
  void operator()(void* s) const { dossFreeSignal(s); }
};
template <class T>
using Owned = std::unique_ptr<T, SignalFree>;

// T has to be the structure that belongs to the root element of the text. The proxy is found by
// the element name and hands back an untyped signal, and the cast to T is not checked. The result
// of the read goes to ok, so that tests can still look at the record after a failed read.
template <class T>
Owned<T> read_response(const std::string& text, bool* ok) {
  pugi::xml_document doc = parse(text);
  void* sig = nullptr;
  *ok = Qacl::get_tag_to_proxy().at(doc.first_child().name())->from_xml(sig, doc.first_child());
  return Owned<T>(static_cast<T*>(sig));
}

// Reads an event into a zero-filled event buffer, as the receive path does.
std::unique_ptr<QaclEventSig_t> read_event(const std::string& text, bool* ok, int cvn_id = 0) {
  auto ev = std::make_unique<QaclEventSig_t>();
  // The readers set only what the text holds, so the fields and flags of everything else keep what
  // was in the buffer. Zeroing first gives tests a known value for them, and the site number is
  // stored after it, or it would be wiped.
  memset(ev.get(), 0, sizeof *ev);
  ev->common.cvn_id = cvn_id;
  pugi::xml_document doc = parse(text);
  *ok = Qacl::get_tag_to_proxy().at(doc.first_child().name())->from_xml(*ev, doc.first_child());
  return ev;
}

// Writes a message structure (the element is appended under a document).
template <class T>
std::string write_message(const T& s, bool expect_ok = true) {
  // The converter appends its own element, named after the message, and the text is taken from
  // that first child. With expect_ok false the call must fail, and what was written up to then is
  // still returned for comparison.
  pugi::xml_document doc;
  EXPECT_EQ(Qacl::convert_to_xml(doc, s), expect_ok);
  return wire_text(doc.first_child());
}

class QaclPP : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taking the logs also empties them, so a test sees only the lines it caused itself, without
    // those of the key installation or an earlier test.
    qacl_test::install_test_key();
    take_logs();
  }
  // Installs the key again even when the test failed half way, because one test removes it and the
  // next ones need it to encipher passwords.
  void TearDown() override { qacl_test::install_test_key(); }
};

// ---- the golden documents ----

void golden_device(Dev& d) {
  memset(&d, 0, sizeof d);
  d.ppn = 4711;
  d.ppnSec = 4712;
  d.timeStamp = 1700000000;
  d.relType = QaclRelationType_t::Fixed;
  d.uid = 42;
  strcpy(d.ipei, "00077 0000003 1");
  strcpy(d.ac, "12345678");
  d.s = QaclPPSubscribedType_t::Yes;
  // All 32 digits are used, in upper and lower case. The key is kept as text and has to come back
  // with the same case, unlike the binary fields below, which are decoded to bytes and written in
  // upper case.
  strcpy(d.uak, "0123456789ABCDEF0123456789abcdef");
  d.encrypt = d.capMessaging = d.capEnhLocating = d.ppDefaultProfileLoaded = d.autoCreate = 1;
  d.hwType = QaclHwType_t::GAP;
  // Leading zero bytes and a trailing 0xFF make the golden text sensitive to dropped zeros and to
  // sign extension: cvnIdAck has to travel as 000000FF, eight digits for four bytes.
  const uint8_t cvn[] = {0x0A, 0x0B, 0x0C, 0x0D}, ack[] = {0, 0, 0, 0xFF},
                loc[] = {1, 2, 3, 4, 5, 6}, fixed[] = {0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xFF},
                sub[] = {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  memcpy(d.cvnId, cvn, 4);
  memcpy(d.cvnIdAck, ack, 4);
  d.modicType[0] = 0x1F;
  memcpy(d.locationData, loc, 6);
  memcpy(d.dectIeFixedId, fixed, 8);
  memcpy(d.subscriptionId, sub, 8);
  d.roaming = QaclRoamingStateType_t::RoamingComplete;
  // The time stamps are signed: -1 and 2147483647, the largest 32-bit value, both have to survive
  // the way out and back.
  d.timeStampAdmin = -1;
  d.timeStampRelation = 1700000100;
  d.timeStampSubscription = 2147483647;
  // Flags the whole range, both ends included, so a field that was left at zero above is written
  // as well. A new bit inside this range changes the text and needs the golden file to change with
  // it.
  for (int b = Dev::BIT_ppn; b <= Dev::BIT_timeStampSubscription; ++b)
    Qacl::set_present(d.present, b);
}

TEST_F(QaclPP, GoldenDeviceRecordIsWrittenAndReadExactly) {
  Dev d;
  golden_device(d);
  const std::string golden = read_file(data_path("pp_record.xml"));
  EXPECT_EQ(write_record("pp", d), golden);
  Dev got;
  // Cleared first because the reader leaves alone what the text does not mention. Leftovers on the
  // stack would otherwise show up as differences.
  memset(&got, 0, sizeof got);
  pugi::xml_document doc = parse(golden);
  EXPECT_TRUE(Qacl::convert_from_xml(got, doc.first_child()));
  EXPECT_EQ(qacl_test::difference(got, d), "");
  EXPECT_TRUE(take_logs("QACL").empty());

  // Only what is flagged travels; a hex binary always in full.
  Dev two{};
  two.ppn = 9;
  memcpy(two.cvnId, d.cvnId, 4);
  mark(two, {Dev::BIT_ppn, Dev::BIT_cvnId});
  EXPECT_EQ(write_record("pp", two), "<pp ppn=\"9\" cvnId=\"0A0B0C0D\" />\n");
}

void golden_dev_list(QaclGetPPDevResponse_t& r) {
  memset(&r, 0, sizeof r);
  r.common.signo = QACL_GETPPDEV_RES;
  r.common.cvn_id = 7;
  // The error code is flagged but left at zero, so it is written with the name of its zero value.
  // The site number needs no flag: it is written in each head.
  mark(r.common, {QaclResponseCommon_t::BIT_errCode});
  // The count, not the flags, decides how many records of the array are written. The slots behind
  // it stay zero, and the record read back must match there too.
  r.pp_count = 2;
  Dev& a = r.pp[0];
  a.ppn = 1;
  strcpy(a.ipei, "00077 0000001 5");
  a.s = QaclPPSubscribedType_t::Yes;
  a.hwType = QaclHwType_t::Hqc;
  // Only the last byte is set, and all four travel: the text is 00000007, not 7.
  a.cvnId[3] = 7;
  mark(a, {Dev::BIT_ppn, Dev::BIT_ipei, Dev::BIT_s, Dev::BIT_hwType, Dev::BIT_cvnId});
  Dev& b = r.pp[1];
  b.ppn = 2;
  b.uid = 12;
  strcpy(b.ipei, "00077 0000002 3");
  b.s = QaclPPSubscribedType_t::Unconfirmed;
  b.roaming = QaclRoamingStateType_t::None;
  mark(b, {Dev::BIT_ppn, Dev::BIT_uid, Dev::BIT_ipei, Dev::BIT_s, Dev::BIT_roaming});
}

// The response is written as the golden file holds it, and the file reads back into it.
template <class T>
void expect_golden_response(void (*golden)(T&), const char* file) {
  auto r = std::make_unique<T>();
  golden(*r);
  const std::string text = read_file(data_path(file));
  // Has to run while cvn_id is still 7, the value in the golden file. It is set to 0 only
  // afterwards, for the comparison with a structure that was read without a session. Clearing it
  // earlier would write cvnId="0".
  EXPECT_EQ(write_message(*r), text);
  bool ok = false;
  Owned<T> got = read_response<T>(text, &ok);
  EXPECT_TRUE(ok);
  r->common.cvn_id = 0;  // the receive path fills it from the session
  EXPECT_EQ(qacl_test::difference(*got, *r), "");
  EXPECT_TRUE(take_logs("QACL").empty());
}

TEST_F(QaclPP, GoldenGetPPDevRespIsWrittenAndReadExactly) {
  expect_golden_response(golden_dev_list, "get_pp_dev_resp.xml");
}

void golden_set_pp_resp(QaclSetPPResponse_t& r) {
  memset(&r, 0, sizeof r);
  r.common.signo = QACL_SETPP_RES;
  r.common.cvn_id = 7;
  mark(r.common, {QaclResponseCommon_t::BIT_errCode});
  User& u = r.user;
  u.uid = 12;
  u.timeStamp = 1700000000;
  u.relType = QaclRelationType_t::Dynamic;
  u.ppn = 2;
  // The umlaut is two bytes of UTF-8 and the ampersand has to be escaped in XML, so the name is
  // longer in the file than in the field. The escape \xBC ends at the l, which is no hex digit.
  strcpy(u.name, "Anne M\xC3\xBCller & Co");
  strcpy(u.num, "4012");
  u.lang = QaclLanguageType_t::German;
  u.autoAnswer = QaclOffOnGlobalType_t::Global;
  u.locatable = 1;
  u.CUS = QaclServiceStateType_t::Available;
  u.keyLockEnable = 1;
  u.keyLockTime = QaclKeyLockTimeType_t::Sec30;
  mark(u, {User::BIT_uid, User::BIT_timeStamp, User::BIT_relType, User::BIT_ppn, User::BIT_name,
           User::BIT_num, User::BIT_lang, User::BIT_autoAnswer, User::BIT_locatable, User::BIT_CUS,
           User::BIT_keyLockEnable, User::BIT_keyLockTime});
  Dev& d = r.pp;
  d.ppn = 2;
  d.uid = 12;
  strcpy(d.ipei, "00077 0000002 3");
  d.s = QaclPPSubscribedType_t::Yes;
  mark(d, {Dev::BIT_ppn, Dev::BIT_uid, Dev::BIT_ipei, Dev::BIT_s});
  // Two levels of flags work together: those of the response decide whether the "user" and "pp"
  // elements are written at all, those inside each record decide which attributes the element
  // gets. Setting only one level loses the data.
  mark(r, {QaclSetPPResponse_t::BIT_user, QaclSetPPResponse_t::BIT_pp});
}

TEST_F(QaclPP, GoldenSetPPRespIsWrittenAndReadExactly) {
  expect_golden_response(golden_set_pp_resp, "set_pp_resp.xml");
}

TEST_F(QaclPP, GoldenEventPPStateIsWrittenAndReadExactly) {
  QaclPPStateEvent_t e;
  memset(&e, 0, sizeof e);
  e.common.signo = QACL_PPSTATE_EVT;
  e.common.cvn_id = 7;
  e.ppn = 12;
  e.onHook = 1;
  e.callState = QaclCallStateType_t::idle;
  e.batteryLevel = 80;
  e.registered = 1;
  using S = QaclPPStateEvent_t;
  mark(e, {S::BIT_ppn, S::BIT_onHook, S::BIT_callState, S::BIT_batteryLevel, S::BIT_registered});
  const std::string golden = read_file(data_path("event_pp_state.xml"));
  EXPECT_EQ(write_message(e), golden);

  // The golden file and the site's spelling with "true" read the same; the event's site
  // is the session's, whatever "cvnId" says.
  std::string with_true = golden;
  // The 14 is the length of registered="1": ten letters, the equals sign and three characters for
  // the quoted digit. If the golden file lost this attribute, find would give npos and replace
  // would throw.
  with_true.replace(with_true.find("registered=\"1\""), 14, "registered=\"true\"");
  for (const std::string& text : {golden, with_true}) {
    SCOPED_TRACE(text);
    bool ok = false;
    // The 7 is passed in as the session's site because the expected event e holds 7. The cvnId in
    // the text would not fill it.
    auto ev = read_event(text, &ok, 7);
    EXPECT_TRUE(ok);
    EXPECT_EQ(qacl_test::difference(ev->PPState, e), "");
    // The flags come to 1 + 2 + 8 + 16 + 64 = 91 = 0x5B. This fixes the bit numbers themselves,
    // which a comparison by BIT_ names alone would not notice changing.
    EXPECT_EQ(ev->PPState.present[0], 0x5B);  // bits 0, 1, 3, 4 and 6
    EXPECT_EQ(ev->PPState.present[1], 0);
  }
  bool ok = false;
  // The file says site 7 and the session says 3, so a reader that took the attribute would return
  // 7 here.
  EXPECT_EQ(read_event(golden, &ok, 3)->common.cvn_id, 3);
  EXPECT_TRUE(take_logs("QACL").empty());
}

// ---- the device record ----

struct AttrCase {
  // One attribute and what reading it must give. The same ok is expected of the converter's result
  // and of the presence bit, so a refused value is never flagged. The logs are complete lines in
  // order, and an empty list means that nothing may be logged. A null secret skips the search for
  // leaked text.
  const char* what;
  std::string attrs;  // of the "pp" element
  bool ok;
  int bit;
  std::vector<std::string> logs;  // of the key QACL
  const char* secret;             // a text no log line may hold
};

TEST_F(QaclPP, DeviceRecordLimitsAndSecrets) {
  const std::string ipei15 = "123456789012345", uak32(32, 'F');
  // Text fields need room for the final NUL: an ipei of 15 fits a field of 16, one of 16 fails
  // with "16 >= 16". Binary fields have no NUL, so four bytes fill cvnId and five fail with "5 >
  // 4". Refused values are quoted in the log, except for ac and uak, which show as asterisks
  // whatever the reason. A bool is taken as "true" but not as "TRUE".
  const AttrCase cases[] = {
      {"uid at its limit", "uid=\"65535\"", true, Dev::BIT_uid, {}, nullptr},
      {"uid beyond",
       "uid=\"65536\"",
       false,
       Dev::BIT_uid,
       {q("PARSE_ATTRIBUTE_AS_NUMBER uid failed to convert '65536'")},
       nullptr},
      {"ipei of 15", "ipei=\"" + ipei15 + "\"", true, Dev::BIT_ipei, {}, nullptr},
      {"ipei of 16",
       "ipei=\"" + ipei15 + "6\"",
       false,
       Dev::BIT_ipei,
       {q("PARSE_ATTRIBUTE_AS_STRING ipei failed: string is too large 16 >= 16 '" + ipei15 + "6'")},
       nullptr},
      {"ac of 8", "ac=\"12345678\"", true, Dev::BIT_ac, {}, nullptr},
      {"ac of 9",
       "ac=\"987654321\"",
       false,
       Dev::BIT_ac,
       {q("PARSE_ATTRIBUTE_AS_STRING ac failed: string is too large 9 >= 9 '*********'")},
       "98765432"},
      {"uak of 32", "uak=\"" + uak32 + "\"", true, Dev::BIT_uak, {}, nullptr},
      {"uak of 33",
       "uak=\"" + uak32 + "E\"",
       false,
       Dev::BIT_uak,
       {q("PARSE_ATTRIBUTE_AS_HEXSTRING uak failed: data too large 33 >= 33 '*********'")},
       "FFFFFFFF"},
      {"uak with a hyphen",
       "uak=\"ABCD-1234\"",
       false,
       Dev::BIT_uak,
       {q("PARSE_ATTRIBUTE_AS_HEXSTRING uak failed: '*********' not a hexstring")},
       "ABCD-1234"},
      {"encrypt true", "encrypt=\"true\"", true, Dev::BIT_encrypt, {}, nullptr},
      {"encrypt 0", "encrypt=\"0\"", true, Dev::BIT_encrypt, {}, nullptr},
      {"encrypt TRUE",
       "encrypt=\"TRUE\"",
       false,
       Dev::BIT_encrypt,
       {q("PARSE_ATTRIBUTE_AS_BOOL encrypt failed to convert 'TRUE'")},
       nullptr},
      {"cvnId of 5 bytes",
       "cvnId=\"0A0B0C0D0E\"",
       false,
       Dev::BIT_cvnId,
       {q("PARSE_ATTRIBUTE_AS_HEXBINARY cvnId failed: decoded data too large 5 > 4 '0A0B0C0D0E'")},
       nullptr},
      {"cvnId of odd length",
       "cvnId=\"ABC\"",
       false,
       Dev::BIT_cvnId,
       {q("PARSE_ATTRIBUTE_AS_HEXBINARY cvnId failed 'ABC'")},
       nullptr},
      {"cvnId not hex",
       "cvnId=\"0G\"",
       false,
       Dev::BIT_cvnId,
       {q("PARSE_ATTRIBUTE_AS_HEXBINARY cvnId failed '0G'")},
       nullptr},
      {"cvnId empty", "cvnId=\"\"", true, Dev::BIT_cvnId, {}, nullptr},
      {"modicType of one byte", "modicType=\"7f\"", true, Dev::BIT_modicType, {}, nullptr},
      {"modicType of two bytes",
       "modicType=\"7F01\"",
       false,
       Dev::BIT_modicType,
       {q("PARSE_ATTRIBUTE_AS_HEXBINARY modicType failed: decoded data too large 2 > 1 '7F01'")},
       nullptr},
  };
  for (const AttrCase& c : cases) {
    SCOPED_TRACE(c.what);
    Dev d{};
    // ppn is placed after the attribute under test, and its flag is checked for each case, so a
    // reader that gave up at the first bad value would fail here.
    pugi::xml_document doc = parse("<pp " + c.attrs + " ppn=\"5\"/>");
    EXPECT_EQ(Qacl::convert_from_xml(d, doc.first_child()), c.ok);
    EXPECT_EQ(has(d, c.bit), c.ok);
    EXPECT_TRUE(has(d, Dev::BIT_ppn)) << "a bad value stops no other attribute";
    // All lines are taken, not only those of the QACL key, so that a secret logged under another
    // key is found as well. Only the QACL lines go on to the comparison.
    std::vector<std::string> all = take_logs();
    std::vector<std::string> qacl;
    for (const std::string& line : all) {
      if (c.secret) {
        // The secrets are partly shorter than the value in the text, such as the first 8 of the 9
        // digits of ac, so a log line that cuts the value off is caught too.
        EXPECT_EQ(line.find(c.secret), std::string::npos) << line;
      }
      if (line.rfind("QACL: ", 0) == 0) qacl.push_back(line);
    }
    EXPECT_EQ(qacl, c.logs);
  }
}

TEST_F(QaclPP, ShortHexBinaryKeepsTheRestOfTheField) {
  Dev d{};
  // Two bytes are decoded over the first two, and 0x33 and 0x44 stay behind them. The writer then
  // sends all four, giving 0A0B3344. Whoever needs zeros behind a short value has to clear the
  // field before reading.
  const uint8_t before[] = {0xEE, 0xEE, 0x33, 0x44};
  memcpy(d.cvnId, before, 4);
  pugi::xml_document doc = parse("<pp cvnId=\"0a0b\"/>");
  EXPECT_TRUE(Qacl::convert_from_xml(d, doc.first_child()));
  EXPECT_TRUE(has(d, Dev::BIT_cvnId));
  EXPECT_EQ(write_record("pp", d), "<pp cvnId=\"0A0B3344\" />\n");
}

TEST_F(QaclPP, MalformedUakIsLeftOutWithoutShowingIt) {
  Dev d{};
  d.ppn = 1;
  // The hyphen makes this no hex string. The writer drops the attribute, goes on with s and still
  // reports success, so the log line is the only sign of the loss, and it masks the value.
  strcpy(d.uak, "0011-2233");
  d.s = QaclPPSubscribedType_t::Yes;
  mark(d, {Dev::BIT_ppn, Dev::BIT_uak, Dev::BIT_s});
  EXPECT_EQ(write_record("pp", d), "<pp ppn=\"1\" s=\"Yes\" />\n");
  EXPECT_EQ(take_logs(),
            std::vector<std::string>{q("WRITE_HEXSTRING_ATTRIBUTE uak failed '*********'")});
}

// ---- the user record ----

// A user with every password: pin, sipPw, serviceAuthPassword, credentialPw, keyLockPin.
void user_with_passwords(User& u) {
  // Fills each password with a text of another kind: with punctuation, with UTF-8 letters, and a
  // keyLockPin of four digits, which is the most its field takes. The caller may flag more fields
  // afterwards.
  memset(&u, 0, sizeof u);
  u.uid = 7;
  strcpy(u.pin, "pin-1234");
  strcpy(u.sipPw, "s1p-s3cret");
  strcpy(u.serviceAuthPassword, "service \xC3\xA9t\xC3\xA9");
  strcpy(u.credentialPw, "cr3d!x");
  strcpy(u.keyLockPin, "0815");
  u.keyLockEnable = 1;
  u.keyLockTime = QaclKeyLockTimeType_t::Sec60;
  mark(u, {User::BIT_uid, User::BIT_pin, User::BIT_sipPw, User::BIT_serviceAuthPassword,
           User::BIT_credentialPw, User::BIT_keyLockEnable, User::BIT_keyLockPin,
           User::BIT_keyLockTime});
}

TEST_F(QaclPP, FivePasswordsTravelEncipheredAndKeyLockEnableGoesFirst) {
  User u;
  user_with_passwords(u);
  // The port is set and flagged, and still must not appear in the exact list of names below.
  u.calculatedSipPort = 5066;  // never travels
  mark(u, {User::BIT_calculatedSipPort});
  pugi::xml_document doc;
  pugi::xml_node e = doc.append_child("user");
  ASSERT_TRUE(Qacl::convert_to_xml(e, u));
  std::vector<std::string> names;
  for (pugi::xml_attribute a : e.attributes()) names.push_back(a.name());
  // The list is compared in order: keyLockEnable has to stand before keyLockPin and keyLockTime.
  // An attribute added to the writer for one of these flags needs a place here.
  EXPECT_EQ(names,
            (std::vector<std::string>{"uid", "pin", "sipPw", "serviceAuthPassword", "credentialPw",
                                      "keyLockEnable", "keyLockPin", "keyLockTime"}));
  const std::string text = wire_text(e);
  for (const char* plain : {u.pin, u.sipPw, u.serviceAuthPassword, u.credentialPw, u.keyLockPin}) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(text.find(plain), std::string::npos);
  }
  // Each attribute deciphers to its password and the NUL sent with it.
  const std::pair<const char*, const char*> secrets[] = {
      {"pin", u.pin},
      {"sipPw", u.sipPw},
      {"serviceAuthPassword", u.serviceAuthPassword},
      {"credentialPw", u.credentialPw},
      {"keyLockPin", u.keyLockPin}};
  for (const auto& [attr, plain] : secrets) {
    SCOPED_TRACE(attr);
    std::string enc = e.attribute(attr).value();
    // The plain text is shorter than its Base64 form, so a buffer of the enciphered length and one
    // more is enough for it.
    std::vector<char> out(enc.size() + 1);
    int n = axiUtilDecryptAttr(out.data(), enc.c_str());
    // The count includes the NUL: "0815" gives 5. It is an ASSERT because the next line uses n as
    // a length, and a failed decipher must not reach it.
    ASSERT_EQ(n, static_cast<int>(strlen(plain)) + 1);
    EXPECT_EQ(std::string(out.data(), n), std::string(plain) + '\0');
  }

  // Read back into a record whose calculated port the reader must leave alone.
  User got{};
  // The value and its flag are set beforehand because the text does not carry them and u holds
  // both. If the reader cleared either one, the comparison with u would show it.
  got.calculatedSipPort = 5066;
  mark(got, {User::BIT_calculatedSipPort});
  pugi::xml_document back = parse(text);
  EXPECT_TRUE(Qacl::convert_from_xml(got, back.first_child()));
  EXPECT_EQ(qacl_test::difference(got, u), "");
  EXPECT_TRUE(take_logs("QACL").empty());
}

TEST_F(QaclPP, PasswordWorkBufferStartsAt300Bytes) {
  // Set before any conversion, as the line about the growing buffer is expected in the logs at
  // this level.
  qacl_test::QaclLevel level(SPY_INFO);
  User u{};
  // The rest of the zeroed field ends each password, as memset writes no NUL. The enciphered pin
  // needs 256 + 1 = 257 bytes and fits the 300. The other needs 428 + 1 = 429, so the buffer grows
  // once and exactly one line is expected.
  memset(u.pin, 'p', 128);                  // three blocks: 256 Base64 characters
  memset(u.serviceAuthPassword, 's', 254);  // five blocks: 428 characters
  mark(u, {User::BIT_pin, User::BIT_serviceAuthPassword});
  const std::string text = write_record("user", u);
  // Drops what the writer logged, so that only the reader's lines are compared.
  take_logs();
  User got{};
  pugi::xml_document doc = parse(text);
  EXPECT_TRUE(Qacl::convert_from_xml(got, doc.first_child()));
  EXPECT_EQ(qacl_test::difference(got, u), "");
  EXPECT_EQ(take_logs("QACL"),
            std::vector<std::string>{q("PARSE_ATTRIBUTE_AS_PASSWORD serviceAuthPassword buffer "
                                       "increasing capacity 300 => 429")});
}

TEST_F(QaclPP, UserReaderLimits) {
  // Enciphers a text for use in an attribute. The result is copied before the C buffer is given
  // back with dossFreeMem, and a failed call yields an empty string.
  auto enc = [](const char* plain) {
    char* e = axiUtilEncryptAttr(plain);
    std::string out = e ? e : "";
    dossFreeMem(e);
    return out;
  };
  // Enciphered once and kept, because the expected log line has to quote the very text that stands
  // in the attribute.
  const std::string enc4 = enc("1234"), enc5 = enc("12345");
  const std::string name64(64, 'n');
  // The limit of a password applies to the deciphered text without its NUL: four digits fit the
  // keyLockPin field of five, and five fail with "5 >= 5". The log then quotes the enciphered
  // text, never the digits. The name is a plain text, so its refused value is shown as it is.
  const AttrCase cases[] = {
      {"name of 64", "name=\"" + name64 + "\"", true, User::BIT_name, {}, nullptr},
      {"name of 65",
       "name=\"" + name64 + "x\"",
       false,
       User::BIT_name,
       {q("PARSE_ATTRIBUTE_AS_STRING name failed: string is too large 65 >= 65 '" + name64 + "x'")},
       nullptr},
      {"keyLockPin of 4", "keyLockPin=\"" + enc4 + "\"", true, User::BIT_keyLockPin, {}, nullptr},
      {"keyLockPin of 5",
       "keyLockPin=\"" + enc5 + "\"",
       false,
       User::BIT_keyLockPin,
       {q("PARSE_ATTRIBUTE_AS_PASSWORD keyLockPin failed: plaintext too large 5 >= 5 '" + enc5 +
          "'")},
       "12345"},
      {"uidSec beyond",
       "uidSec=\"70000\"",
       false,
       User::BIT_uidSec,
       {q("PARSE_ATTRIBUTE_AS_NUMBER uidSec failed to convert '70000'")},
       nullptr},
  };
  for (const AttrCase& c : cases) {
    SCOPED_TRACE(c.what);
    User u{};
    // Attributes before and after the bad one are still read.
    pugi::xml_document doc =
        parse("<user uid=\"3\" " + c.attrs + " lang=\"German\" keyLockTime=\"120\"/>");
    EXPECT_EQ(Qacl::convert_from_xml(u, doc.first_child()), c.ok);
    EXPECT_EQ(has(u, c.bit), c.ok);
    EXPECT_TRUE(has(u, User::BIT_uid) && has(u, User::BIT_lang) && has(u, User::BIT_keyLockTime));
    // The lock time travels as a number of seconds, not as a name: "120" has to become Sec120.
    EXPECT_EQ(u.keyLockTime, QaclKeyLockTimeType_t::Sec120);
    std::vector<std::string> qacl;
    for (const std::string& line : take_logs()) {
      if (c.secret) {
        EXPECT_EQ(line.find(c.secret), std::string::npos) << line;
      }
      if (line.rfind("QACL: ", 0) == 0) qacl.push_back(line);
    }
    EXPECT_EQ(qacl, c.logs);
  }
}

TEST_F(QaclPP, PasswordWithoutAKeyIsLeftOut) {
  // Without the key nothing can be enciphered, and the password must be left out rather than sent
  // in plain text. The name still goes, and the write counts as a success. TearDown puts the key
  // back.
  qacl_test::remove_test_key();
  User u{};
  strcpy(u.name, "Bo");
  strcpy(u.pin, "9999");
  mark(u, {User::BIT_name, User::BIT_pin});
  EXPECT_EQ(write_record("user", u), "<user name=\"Bo\" />\n");
  std::vector<std::string> logs = take_logs();
  // Taken without a filter, to fix the order: the cipher library reports first, then the writer
  // names the attribute it left out, with the value masked.
  EXPECT_EQ(logs, (std::vector<std::string>{"QACL: Converting data failed (axiUtil)",
                                            q("WRITE_PASSWORD_ATTRIBUTE pin failed '*********'")}));
}

TEST_F(QaclPP, UserDevicePair) {
  // Two users: the first is read (and fails), the second only counted.
  using P = QaclPPUserDevType_t;
  P p{};
  pugi::xml_document doc =
      parse("<ppUserDev><user uid=\"x\" num=\"1\"/><user uid=\"2\"/></ppUserDev>");
  EXPECT_FALSE(Qacl::convert_from_xml(p, doc.first_child()));
  // The flag says that a "user" element was there, not that all of it was good: uid failed, yet
  // the record is flagged and its num was read. Callers have to look at the result as well.
  EXPECT_TRUE(has(p, P::BIT_user));
  EXPECT_FALSE(has(p, P::BIT_pp));
  EXPECT_STREQ(p.user.num, "1");
  EXPECT_EQ(take_logs("QACL"),
            (std::vector<std::string>{
                q("PARSE_ATTRIBUTE_AS_NUMBER uid failed to convert 'x'"),
                q("PARSE_ELEMENT Parent node ppUserDev has too many children user - 2 > 1")}));

  P empty{};
  pugi::xml_document none = parse("<ppUserDev/>");
  EXPECT_TRUE(Qacl::convert_from_xml(empty, none.first_child()));
  EXPECT_EQ(empty.present[0], 0);

  // Written: the user, then the device, each when flagged.
  P w{};
  w.user.uid = 4;
  mark(w.user, {User::BIT_uid});
  w.pp.ppn = 8;
  mark(w.pp, {Dev::BIT_ppn});
  // The user record already has a flagged uid, but the pair does not flag the user, so only the
  // device is written. Flagging the user later still puts it in front of the device.
  mark(w, {P::BIT_pp});
  EXPECT_EQ(write_record("ppUserDev", w), "<ppUserDev>\n\t<pp ppn=\"8\" />\n</ppUserDev>\n");
  mark(w, {P::BIT_user});
  EXPECT_EQ(write_record("ppUserDev", w),
            "<ppUserDev>\n\t<user uid=\"4\" />\n\t<pp ppn=\"8\" />\n</ppUserDev>\n");
}

TEST_F(QaclPP, TransactionRecordFillsTheGivenElement) {
  using T = QaclPPTransactionRecordType_t;
  T t{};
  t.ppn = 3;
  // Two values share the wire name "SsRelease", so this one does not survive the round trip: it is
  // written under that name and read back as SsRelease.
  t.trType = QaclPPTransactionType_t::SsReleaseAgain;
  t.rfpId = 17;
  t.relTime = -5;
  mark(t, {T::BIT_ppn, T::BIT_trType, T::BIT_rfpId, T::BIT_relTime});
  const std::string text = write_record("tr", t);
  EXPECT_EQ(text, "<tr ppn=\"3\" trType=\"SsRelease\" rfpId=\"17\" relTime=\"-5\" />\n");
  T got{};
  pugi::xml_document doc = parse(text);
  EXPECT_TRUE(Qacl::convert_from_xml(got, doc.first_child()));
  EXPECT_EQ(got.trType, QaclPPTransactionType_t::SsRelease);  // the first row of the name
  EXPECT_EQ(got.relTime, -5);
}

// ---- requests ----

struct RequestCase {
  // One request from structure to text. The message number picks the proxy, and fill must touch
  // only the member of the signal that belongs to that number, since the proxy reads the same
  // storage.
  const char* what;
  SIGSELECT signo;
  std::function<void(QaclRequestSig_t&)> fill;
  std::string wire;
  std::vector<std::string> logs;
};

TEST_F(QaclPP, RequestsAsTheSiteReceivesThem) {
  // In each expected text cvnId="7" comes first, from the header, and seq="3" last, from the
  // number given to wire_text. The request's own attributes stand between them, and its records
  // follow as children.
  const RequestCase cases[] = {
      {"GetPPDev with its start only",
       QACL_GETPPDEV_REQ,
       [](QaclRequestSig_t& r) {
         r.GetPPDev.ppn = 100;
         mark(r.GetPPDev, {QaclGetPPDevRequest_t::BIT_ppn});
       },
       "<GetPPDev cvnId=\"7\" ppn=\"100\" seq=\"3\" />\n",
       {}},
      {"DeletePPUser writes uid before num",
       QACL_DELETEPPUSER_REQ,
       [](QaclRequestSig_t& r) {
         r.DeletePPUser.uid = 12;
         strcpy(r.DeletePPUser.num, "4012");
         mark(r.DeletePPUser,
              {QaclDeletePPUserRequest_t::BIT_uid, QaclDeletePPUserRequest_t::BIT_num});
       },
       "<DeletePPUser cvnId=\"7\" uid=\"12\" num=\"4012\" seq=\"3\" />\n",
       {}},
      {"SetPPUserDevRelation by name",
       QACL_SETPPUSERDEVRELATION_REQ,
       [](QaclRequestSig_t& r) {
         r.SetPPUserDevRelation.uid = 12;
         r.SetPPUserDevRelation.relType = QaclRelationType_t::Fixed;
         mark(r.SetPPUserDevRelation, {QaclSetPPUserDevRelationRequest_t::BIT_uid,
                                       QaclSetPPUserDevRelationRequest_t::BIT_relType});
       },
       "<SetPPUserDevRelation cvnId=\"7\" uid=\"12\" relType=\"Fixed\" seq=\"3\" />\n",
       {}},
      {"SetPP with a bool of 5 and no record",
       QACL_SETPP_REQ,
       [](QaclRequestSig_t& r) {
         // A bool other than 0 or 1 is corrected, not refused: 5 is written as 1 with a log line,
         // and the conversion still succeeds.
         r.SetPP.deletedUser = 5;
         mark(r.SetPP, {QaclSetPPRequest_t::BIT_deletedUser});
       },
       "<SetPP cvnId=\"7\" deletedUser=\"1\" seq=\"3\" />\n",
       {q("WRITE_BOOL_ATTRIBUTE SetPP::deletedUser set to 5 using 1 (TRUE) instead")}},
      {"SetPP with both records",
       QACL_SETPP_REQ,
       [](QaclRequestSig_t& r) {
         r.SetPP.user.uid = 12;
         strcpy(r.SetPP.user.num, "4012");
         mark(r.SetPP.user, {User::BIT_uid, User::BIT_num});
         r.SetPP.pp.ppn = 2;
         r.SetPP.pp.uid = 12;
         mark(r.SetPP.pp, {Dev::BIT_ppn, Dev::BIT_uid});
         r.SetPP.deletedDev = 1;
         mark(r.SetPP, {QaclSetPPRequest_t::BIT_user, QaclSetPPRequest_t::BIT_pp,
                        QaclSetPPRequest_t::BIT_deletedDev});
       },
       "<SetPP cvnId=\"7\" deletedDev=\"1\" seq=\"3\">\n\t<user uid=\"12\" num=\"4012\" />\n"
       "\t<pp ppn=\"2\" uid=\"12\" />\n</SetPP>\n",
       {}},
      {"PPSIPRegister with a cloud identifier",
       QACL_PPSIPREGISTER_REQ,
       [](QaclRequestSig_t& r) {
         strcpy(r.PPSIPRegister.common.cloudId, "A1B2C3D4E5F6");
         mark(r.PPSIPRegister.common, {QaclRequestCommon_t::BIT_cloudId});
         r.PPSIPRegister.uid = 12;
         r.PPSIPRegister.ppn = 2;
         r.PPSIPRegister.ppnSec = -1;
         using R = QaclPPSIPRegisterRequest_t;
         // uidSec is flagged but never set, so it travels as 0: the flag decides, not the value.
         // The cloud identifier is flagged in the head and is written right after cvnId, before
         // the request's own attributes.
         mark(r.PPSIPRegister, {R::BIT_uid, R::BIT_uidSec, R::BIT_ppn, R::BIT_ppnSec});
       },
       "<PPSIPRegister cvnId=\"7\" cloudId=\"A1B2C3D4E5F6\" uid=\"12\" uidSec=\"0\" ppn=\"2\" "
       "ppnSec=\"-1\" seq=\"3\" />\n",
       {}},
      {"CreatePPDev with its record",
       QACL_CREATEPPDEV_REQ,
       [](QaclRequestSig_t& r) {
         strcpy(r.CreatePPDev.pp.ipei, "00077 0000009 2");
         strcpy(r.CreatePPDev.pp.ac, "1234");
         mark(r.CreatePPDev.pp, {Dev::BIT_ipei, Dev::BIT_ac});
         mark(r.CreatePPDev, {QaclCreatePPDevRequest_t::BIT_pp});
       },
       "<CreatePPDev cvnId=\"7\" seq=\"3\">\n\t<pp ipei=\"00077 0000009 2\" ac=\"1234\" />\n"
       "</CreatePPDev>\n",
       {}},
      {"GetPP",
       QACL_GETPP_REQ,
       [](QaclRequestSig_t& r) {
         r.GetPP.uid = 12;
         mark(r.GetPP, {QaclGetPPRequest_t::BIT_uid});
       },
       "<GetPP cvnId=\"7\" uid=\"12\" seq=\"3\" />\n",
       {}},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto sig = std::make_unique<QaclRequestSig_t>();
    // The order counts: clear the signal, set the header, then fill. The header shares its storage
    // with the common part of each request, so a fill that cleared its member would also wipe the
    // site number.
    memset(sig.get(), 0, sizeof *sig);
    sig->header.signo = c.signo;
    sig->header.cvn_id = 7;
    c.fill(*sig);
    pugi::xml_document doc;
    EXPECT_TRUE(Qacl::get_signo_to_proxy().at(c.signo)->to_xml(doc, sig.get()));
    EXPECT_EQ(wire_text(doc.first_child(), 3), c.wire);
    EXPECT_EQ(take_logs("QACL"), c.logs);
  }
}

TEST_F(QaclPP, RequestReaders) {
  {
    QaclGetPPDevByIPEIRequest_t r{};
    pugi::xml_document ok = parse("<GetPPDevByIPEI cvnId=\"1\" ipei=\"123456789012345\"/>");
    EXPECT_TRUE(Qacl::convert_from_xml(r, ok.first_child()));
    EXPECT_STREQ(r.ipei, "123456789012345");
    pugi::xml_document bad = parse("<GetPPDevByIPEI ipei=\"1234567890123456\"/>");
    // Read into the record of the first read, where the ipei flag is already set. A refused value
    // has to clear it again, or the old identity would pass for the new one.
    EXPECT_FALSE(Qacl::convert_from_xml(r, bad.first_child()));
    EXPECT_FALSE(has(r, QaclGetPPDevByIPEIRequest_t::BIT_ipei));
    EXPECT_EQ(take_logs("QACL"),
              std::vector<std::string>{q("PARSE_ATTRIBUTE_AS_STRING ipei failed: string is too "
                                         "large 16 >= 16 '1234567890123456'")});
  }
  {
    auto r = std::make_unique<QaclCreatePPUserRequest_t>();
    memset(r.get(), 0, sizeof *r);
    pugi::xml_document two =
        parse("<CreatePPUser><user uid=\"1\"/><user uid=\"x\"/></CreatePPUser>");
    // The second user has a bad uid and the read still succeeds with no line about it: surplus
    // elements are counted for the log but not parsed.
    EXPECT_TRUE(Qacl::convert_from_xml(*r, two.first_child()));
    EXPECT_EQ(r->user.uid, 1);
    EXPECT_TRUE(has(*r, QaclCreatePPUserRequest_t::BIT_user));
    EXPECT_EQ(take_logs("QACL"),
              std::vector<std::string>{
                  q("PARSE_ELEMENT Parent node CreatePPUser has too many children user - 2 > 1")});
  }
  {
    using R = QaclPPSIPRegisterRequest_t;
    R r{};
    pugi::xml_document doc =
        parse("<PPSIPRegister uid=\"12x\" uidSec=\"1\" ppn=\"2\" ppnSec=\"3\"/>");
    // Trailing letters make the whole number invalid: "12x" is not read as 12. The three
    // attributes after it are read all the same.
    EXPECT_FALSE(Qacl::convert_from_xml(r, doc.first_child()));
    EXPECT_FALSE(has(r, R::BIT_uid));
    EXPECT_TRUE(has(r, R::BIT_uidSec) && has(r, R::BIT_ppn) && has(r, R::BIT_ppnSec));
    EXPECT_EQ(r.ppnSec, 3);
    take_logs();
  }
}

// ---- responses ----

TEST_F(QaclPP, ListAnswerOfMoreThan20IsCutTo20) {
  // More records than the array holds are no failure: the first 20 are kept in their order, the
  // rest is dropped with one log line, and ok stays true. A caller cannot tell from the result
  // that the list was cut.
  std::string text = "<GetPPUserResp cvnId=\"7\" seq=\"9\">";
  for (int i = 1; i <= 25; ++i)
    text += "<user uid=\"" + std::to_string(i) + "\" num=\"" + std::to_string(100 + i) + "\"/>";
  text += "</GetPPUserResp>";
  bool ok = false;
  Owned<QaclGetPPUserResponse_t> r = read_response<QaclGetPPUserResponse_t>(text, &ok);
  EXPECT_TRUE(ok);
  ASSERT_EQ(r->user_count, 20u);
  for (uint32_t i = 0; i < 20; ++i) {
    EXPECT_EQ(r->user[i].uid, i + 1);
    EXPECT_EQ(std::string(r->user[i].num), std::to_string(101 + i));
  }
  EXPECT_EQ(take_logs("QACL"),
            std::vector<std::string>{q(
                "PARSE_ELEMENTS Parent node GetPPUserResp has too many children user - 25 > 20")});

  // A bad record among them fails the read and still counts.
  text.replace(text.find("uid=\"3\""), 7, "uid=\"-3\"");
  // The changed text is the third user, index 2: uid="3" with its quotes does not match 13 or 23.
  // A negative number is refused, but the slot keeps its place, so the records after it do not
  // move up.
  r = read_response<QaclGetPPUserResponse_t>(text, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(r->user_count, 20u);
  EXPECT_FALSE(has(r->user[2], User::BIT_uid));
  EXPECT_STREQ(r->user[2].num, "103");
  take_logs();

  // The writer refuses more than 20: only the element and its head.
  r->user_count = 21;
  // The size is checked before any record is written, so no partial list comes out. The cvnId is 0
  // although the text said 7, as the reader leaves the site to the receive path.
  EXPECT_EQ(write_message(*r, false), "<GetPPUserResp cvnId=\"0\" />\n");
  EXPECT_EQ(take_logs("QACL"),
            std::vector<std::string>{
                q("WRITE_ELEMENTS user failed: size is bigger than capacity 21 > 20")});
}

TEST_F(QaclPP, OneRecordAnswers) {
  bool ok = false;
  {  // Two devices: the first is read, the second counted.
    auto r = read_response<QaclSetPPDevResponse_t>(
        "<SetPPDevResp cvnId=\"1\"><pp ppn=\"5\"/><pp ppn=\"6\"/></SetPPDevResp>", &ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(has(*r, QaclSetPPDevResponse_t::BIT_pp));
    EXPECT_EQ(r->pp.ppn, 5u);
    EXPECT_EQ(take_logs("QACL"),
              std::vector<std::string>{
                  q("PARSE_ELEMENT Parent node SetPPDevResp has too many children pp - 2 > 1")});
  }
  {  // A bad value in the record: present all the same, the read fails.
    auto r = read_response<QaclCreatePPUserResponse_t>(
        "<CreatePPUserResp errCode=\"ENone\"><user uid=\"4\" lang=\"german\"/></CreatePPUserResp>",
        &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(has(*r, QaclCreatePPUserResponse_t::BIT_user));
    EXPECT_EQ(r->user.uid, 4);
    // Enum names are compared with their case: "german" is not German. The uid before it is kept.
    EXPECT_FALSE(has(r->user, User::BIT_lang));
    EXPECT_EQ(take_logs("QACL"), std::vector<std::string>{
                                     q("PARSE_ATTRIBUTE_AS_ENUM lang failed to convert 'german'")});
  }
  {  // Children of another name are no devices.
    auto r = read_response<QaclGetPPDevResponse_t>(
        "<GetPPDevResp errCode=\"ENoEnt\"><user uid=\"1\"/></GetPPDevResp>", &ok);
    // The result tells whether the text could be read, not whether the site did what was asked: an
    // answer with ENoEnt reads well, and the error is found in errCode.
    EXPECT_TRUE(ok);
    EXPECT_EQ(r->pp_count, 0u);
    EXPECT_EQ(r->common.errCode, QaclErrCodeType_t::ENoEnt);
  }
  {  // The relation answer carries the user.
    auto r = read_response<QaclSetPPUserDevRelationResponse_t>(
        "<SetPPUserDevRelationResp><user uid=\"3\" "
        "relType=\"Unbound\"/></SetPPUserDevRelationResp>",
        &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(r->user.relType, QaclRelationType_t::Unbound);
  }
  {  // SetPPResp: the device without its user.
    auto r = read_response<QaclSetPPResponse_t>("<SetPPResp><pp ppn=\"2\"/></SetPPResp>", &ok);
    EXPECT_TRUE(ok);
    EXPECT_FALSE(has(*r, QaclSetPPResponse_t::BIT_user));
    EXPECT_TRUE(has(*r, QaclSetPPResponse_t::BIT_pp));
  }
  {  // GetPPResp: both inside one "ppUserDev".
    auto r = read_response<QaclGetPPResponse_t>(
        "<GetPPResp><ppUserDev><user uid=\"3\"/><pp ppn=\"2\"/></ppUserDev><user uid=\"9\"/>"
        "</GetPPResp>",
        &ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(has(*r, QaclGetPPResponse_t::BIT_ppUserDev));
    EXPECT_EQ(r->ppUserDev.user.uid, 3);
    EXPECT_EQ(r->ppUserDev.pp.ppn, 2u);
    // 3 is bits 0 and 1, the user and the device inside the pair. The user with uid 9 stands
    // outside "ppUserDev" and is passed over without a log line.
    EXPECT_EQ(r->ppUserDev.present[0], 3);
  }
  EXPECT_TRUE(take_logs("QACL").empty());
}

// ---- events ----

TEST_F(QaclPP, EventReadersGoOnAfterABadValue) {
  using S = QaclPPStateEvent_t;
  // Starts as true, so the false expected below has to come from the reader.
  bool ok = true;
  auto ev = read_event(
      "<EventPPState ppn=\"12\" batteryLevel=\"full\" swVersion=\"" + std::string(255, 'v') +
          "\" regServerType=\"Secondary\" regServerAddr=\"10.0.0.1\" regServerPort=\"5060\" "
          "sipEvent=\"sipNotifyEvent\" isInCharger=\"true\"/>",
      &ok);
  EXPECT_FALSE(ok);
  const S& s = ev->PPState;
  EXPECT_EQ(ev->common.signo, static_cast<SIGSELECT>(QACL_PPSTATE_EVT));
  EXPECT_FALSE(has(s, S::BIT_batteryLevel));
  // The field takes 254 characters and the NUL. The 255 given here are refused as a whole, not cut
  // to fit.
  EXPECT_FALSE(has(s, S::BIT_swVersion));
  EXPECT_TRUE(has(s, S::BIT_ppn) && has(s, S::BIT_regServerType) && has(s, S::BIT_regServerPort) &&
              has(s, S::BIT_sipEvent) && has(s, S::BIT_isInCharger));
  EXPECT_EQ(s.regServerPort, 5060);
  EXPECT_EQ(s.sipEvent, QaclSipEventType_t::sipNotifyEvent);
  EXPECT_EQ(take_logs("QACL"),
            (std::vector<std::string>{
                q("PARSE_ATTRIBUTE_AS_NUMBER batteryLevel failed to convert 'full'"),
                q("PARSE_ATTRIBUTE_AS_STRING swVersion failed: string is too large 255 >= 255 '" +
                  std::string(255, 'v') + "'")}));

  auto locate = read_event("<EventDECTLocate ipei=\"1\" detached=\"yes\"/>", &ok);
  EXPECT_FALSE(ok);
  // A refused bool leaves the field as it was, here the 0 of the cleared buffer. Only the missing
  // flag tells it from a real "false".
  EXPECT_EQ(locate->DECTLocate.detached, 0);
  EXPECT_FALSE(has(locate->DECTLocate, QaclDECTLocateEvent_t::BIT_detached));
  EXPECT_EQ(take_logs("QACL"), std::vector<std::string>{
                                   q("PARSE_ATTRIBUTE_AS_BOOL detached failed to convert 'yes'")});

  auto tr = read_event("<EventPPTransaction trType=\"SsRelease\" ppn=\"4\" rfpId=\"2\"/>", &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(tr->PPTransaction.trType, QaclPPTransactionType_t::SsRelease);
  auto unknown = read_event("<EventPPTransaction trType=\"ssrelease\" ppn=\"4\"/>", &ok);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(has(unknown->PPTransaction, QaclPPTransactionEvent_t::BIT_trType));
  EXPECT_EQ(
      take_logs("QACL"),
      std::vector<std::string>{q("PARSE_ATTRIBUTE_AS_ENUM trType failed to convert 'ssrelease'")});
}

TEST_F(QaclPP, EventsWithRecords) {
  bool ok = false;
  auto cnf = read_event(
      "<EventPPCnf deletedUser=\"1\"><user uid=\"5\"/><user uid=\"6\"/></EventPPCnf>", &ok);
  EXPECT_TRUE(ok);
  using C = QaclPPCnfEvent_t;
  // An event keeps the first of two users, as the responses do, and the surplus one is logged
  // without failing the read.
  EXPECT_TRUE(has(cnf->PPCnf, C::BIT_user));
  EXPECT_FALSE(has(cnf->PPCnf, C::BIT_pp));
  EXPECT_EQ(cnf->PPCnf.user.uid, 5);
  EXPECT_TRUE(has(cnf->PPCnf, C::BIT_deletedUser));
  EXPECT_EQ(take_logs("QACL"),
            std::vector<std::string>{
                q("PARSE_ELEMENT Parent node EventPPCnf has too many children user - 2 > 1")});

  auto user = read_event("<EventPPUserCnf deleted=\"true\"/>", &ok);
  EXPECT_TRUE(ok);
  EXPECT_FALSE(has(user->PPUserCnf, QaclPPUserCnfEvent_t::BIT_user));
  EXPECT_TRUE(has(user->PPUserCnf, QaclPPUserCnfEvent_t::BIT_deleted));
  // The word "true" is stored as 1, the same as the digit would be.
  EXPECT_EQ(user->PPUserCnf.deleted, 1);

  // Written: only the flagged time stamp, after the head.
  QaclPPLinkEvent_t link{};
  link.common.cvn_id = 4;
  link.timeStampRelation = -1;
  // The time stamp is the only thing flagged, and -1 is sent like any other value. The site in the
  // head goes along without a flag.
  mark(link, {QaclPPLinkEvent_t::BIT_timeStampRelation});
  EXPECT_EQ(write_message(link), "<EventPPLink cvnId=\"4\" timeStampRelation=\"-1\" />\n");
  EXPECT_TRUE(take_logs("QACL").empty());
}

}  // namespace
