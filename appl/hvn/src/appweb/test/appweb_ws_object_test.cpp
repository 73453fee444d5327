// The member tables of the web-socket API's objects, walked by the shared encoder and
// decoder: every member of each object in order with its value, every enumeration text both
// ways, and what the decoder ignores or refuses.
#include "appweb_ws_object.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qcnf_cr.h"
#include "qcnf_cvn.h"
#include "qcnf_health.h"
#include "spy.h"

namespace {

// Checks the encoders and the table-driven ws_decode_members for the objects the web-socket API
// exchanges. Encoder tests fill a record, encode it and compare the dumped JSON as one string,
// which pins names, order and values together. Decoder tests start from a filled record and look
// at what changed, what stayed and whether the call was refused; one call handles the members of
// one WsRule, so a whole site or room takes two calls. The JSON values are owned by the Json
// pointer, except those handed to an object with json_object_set_new, which takes them over.
struct JsonFree {
  void operator()(json_t* j) const { json_decref(j); }
};
using Json = std::unique_ptr<json_t, JsonFree>;

// json_dumps returns a string the caller must free, or null on failure, which becomes an empty
// text here and so fails the comparison. Members keep the order in which they were added.
std::string dumped(const json_t* j) {
  char* t = json_dumps(j, JSON_COMPACT | JSON_PRESERVE_ORDER);
  std::string s = t ? t : "";
  free(t);
  return s;
}

// Each call builds a fresh record, so a test can change it freely. The values differ from zero
// except for noticeEnabled, which makes a member that was left at its default show up.
std::unique_ptr<WsSysRecord> sample() {
  auto r = std::make_unique<WsSysRecord>();
  memset(r.get(), 0, sizeof *r);
  strcpy(r->sariHex, "1234567890");
  strcpy(r->sariPark, "12345678901234");
  r->autoCreate = 1;
  strcpy(r->fac, "*7");
  strcpy(r->name, "hq");
  strcpy(r->upload, "upload/0000ABCD");
  r->noticeEnabled = 0;
  strcpy(r->noticeText, "n\xC3\xA4\xFF");  // a byte that is no UTF-8
  r->subscription = 2;
  r->notify = 1;
  r->securityLevel = 1;
  r->suitesLevel = 2;
  r->useDefaults = 1;
  strcpy(r->suites, "TLS_AES_128_GCM_SHA256:AES128-SHA");
  strcpy(r->supported, "0x002F    \tAES128-SHA");
  return r;
}

TEST(WsSysObject, EncodesEveryMemberInOrder) {
  Json o(json_object());
  encode_sys_data(o.get(), *sample());
  // The byte 0xFF comes out as U+FFFD, EF BF BD, because jansson takes only UTF-8. The numbers 2,
  // 1, 1 and 2 of the four enumerations turn into the texts "sSW", "sNP", "secLevel_M" and
  // "secSuitesLevel_H".
  EXPECT_EQ(
      dumped(o.get()),
      "{\"sSa\":\"1234567890\",\"sSs\":\"12345678901234\",\"sAc\":true,\"sFa\":\"*7\","
      "\"sSn\":\"hq\",\"sUu\":\"upload/0000ABCD\",\"sGa\":false,\"sGt\":\"n\xC3\xA4\xEF\xBF\xBD\","
      "\"sSu\":\"sSW\",\"sNn\":\"sNP\",\"secLevel\":\"secLevel_M\","
      "\"secSuitesLevel\":\"secSuitesLevel_H\",\"secUseDefaults\":true,"
      "\"secSuites\":\"TLS_AES_128_GCM_SHA256:AES128-SHA\","
      "\"secSupported\":\"0x002F    \\tAES128-SHA\"}");
}

// Each enumeration value and its text; a value without a text shows the member's fallback or
// leaves the member out (nullptr).
TEST(WsSysObject, EnumerationsBothWays) {
  struct Case {
    const char* key;
    int32_t WsSysRecord::*field;
    int32_t value;
    const char* text;
  };
  const Case cases[] = {
      {"sSu", &WsSysRecord::subscription, 0, "sSO"},
      {"sSu", &WsSysRecord::subscription, 1, "sSA"},
      {"sSu", &WsSysRecord::subscription, 2, "sSW"},
      {"sSu", &WsSysRecord::subscription, 3, nullptr},
      {"sNn", &WsSysRecord::notify, 0, "sNR"},
      {"sNn", &WsSysRecord::notify, 1, "sNP"},
      {"sNn", &WsSysRecord::notify, 0x1000, "sNA"},
      {"sNn", &WsSysRecord::notify, 7, "sNA"},
      {"secLevel", &WsSysRecord::securityLevel, 0, "secLevel_L"},
      {"secLevel", &WsSysRecord::securityLevel, 1, "secLevel_M"},
      {"secLevel", &WsSysRecord::securityLevel, 2, "secLevel_H"},
      {"secLevel", &WsSysRecord::securityLevel, 3, nullptr},
      {"secSuitesLevel", &WsSysRecord::suitesLevel, 0, "secSuitesLevel_L"},
      {"secSuitesLevel", &WsSysRecord::suitesLevel, 1, "secSuitesLevel_M"},
      {"secSuitesLevel", &WsSysRecord::suitesLevel, 2, "secSuitesLevel_H"},
      {"secSuitesLevel", &WsSysRecord::suitesLevel, -1, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.key) + " " + std::to_string(k.value));
    auto r = sample();
    (*r).*k.field = k.value;
    Json o(json_object());
    encode_sys_data(o.get(), *r);
    const json_t* v = json_object_get(o.get(), k.key);
    if (!k.text) {
      EXPECT_EQ(v, nullptr);
      continue;
    }
    ASSERT_TRUE(json_is_string(v));
    EXPECT_STREQ(json_string_value(v), k.text);
    // 7 is shown as "sNA", and that text decodes to 0x1000, so the comparison below would fail.
    if (k.value == 7) continue;  // the fallback reads back as its own value
    // 99 stands in no row: a decoder that accepts the text but writes nothing fails the
    // comparison.
    auto back = sample();
    (*back).*k.field = 99;
    Json in(json_pack("{ss}", k.key, k.text));
    ASSERT_TRUE(
        ws_decode_members(in.get(), back.get(), wsSysMembers, wsSysMemberCount, WsRule::kRead));
    EXPECT_EQ((*back).*k.field, k.value);
  }
}

TEST(WsSysObject, DecoderReadsOnlyItsRuleAndRefusesUnknownTexts) {
  // Read-only members, wrong JSON types and the suites (another rule) leave the record as is.
  auto r = sample();
  // An integer for "sFa" is skipped, not refused, so its field keeps "*7". "sGt", "sSn" and "sAc"
  // belong to kRead and are written.
  Json in(json_pack("{ss ss ss si sb ss ss ss sb}", "sSa", "9999999999", "sUu", "x", "secSupported",
                    "y", "sFa", 5, "sSn", true, "sGt", "new", "secSuites", "AES256-SHA", "sSn", "z",
                    "sAc", false));
  ASSERT_TRUE(ws_decode_members(in.get(), r.get(), wsSysMembers, wsSysMemberCount, WsRule::kRead));
  EXPECT_STREQ(r->sariHex, "1234567890");
  EXPECT_STREQ(r->upload, "upload/0000ABCD");
  EXPECT_STREQ(r->fac, "*7");
  EXPECT_STREQ(r->name, "z");
  EXPECT_STREQ(r->noticeText, "new");
  EXPECT_EQ(r->autoCreate, 0);
  EXPECT_STREQ(r->suites, "TLS_AES_128_GCM_SHA256:AES128-SHA");
  Json suites(json_pack("{ss sb}", "secSuites", "AES256-SHA", "secUseDefaults", false));
  ASSERT_TRUE(
      ws_decode_members(suites.get(), r.get(), wsSysMembers, wsSysMemberCount, WsRule::kSuites));
  EXPECT_STREQ(r->suites, "AES256-SHA");
  EXPECT_EQ(r->useDefaults, 0);

  // Texts are exact: case and neighbours of the names fail.
  for (const auto& [key, text] :
       std::vector<std::pair<const char*, const char*>>{{"sSu", "sso"},
                                                        {"sSu", "sSX"},
                                                        {"sNn", ""},
                                                        {"secLevel", "secLevel_h"},
                                                        {"secSuitesLevel", "secLevel_H"}}) {
    // An unknown text makes the call fail, unlike the wrong JSON type above. "secLevel_H" is a
    // valid text of another member, so each member is matched against its own texts.
    SCOPED_TRACE(std::string(key) + "=" + text);
    Json bad(json_pack("{ss}", key, text));
    EXPECT_FALSE(
        ws_decode_members(bad.get(), r.get(), wsSysMembers, wsSysMemberCount, WsRule::kRead));
  }
}

TEST(WsSysObject, OverlongTextIsNamedAndNeverStoredCut) {
  // A text over its field is not cut to fit, and the member is named for the refusal; a text
  // that fits names nothing.
  for (const char* key : {"sSn", "sGt"}) {
    SCOPED_TRACE(key);
    const bool name = strcmp(key, "sSn") == 0;
    auto r = sample();
    const WsMember* too_long = nullptr;
    Json fits(json_pack("{ss}", key, "short"));
    ASSERT_TRUE(ws_decode_members(fits.get(), r.get(), wsSysMembers, wsSysMemberCount,
                                  WsRule::kRead, &too_long));
    EXPECT_EQ(too_long, nullptr);
    const size_t size = name ? sizeof r->name : sizeof r->noticeText;
    // size counts the closing NUL, so a text of size characters is one byte more than the field
    // can hold.
    Json in(json_pack("{ss}", key, std::string(size, 'n').c_str()));
    // The call still returns true for an overlong text. A caller that looks only at the result
    // would go on without the value, so it must check too_long as well.
    ASSERT_TRUE(ws_decode_members(in.get(), r.get(), wsSysMembers, wsSysMemberCount, WsRule::kRead,
                                  &too_long));
    ASSERT_NE(too_long, nullptr);
    EXPECT_STREQ(too_long->key, key);
    EXPECT_NE(std::string(name ? r->name : r->noticeText), std::string(size - 1, 'n'));
  }
}

// The refusal answers the row that marks the member as too long, naming the field's limit.
TEST(WsSysObject, OverlongTextIsRefusedWithItsRow) {
  struct Case {
    const char* key;
    int code;
    const char* text;
  };
  // The first three have a code and a text of their own, while "sFa" gets a general text with its
  // key filled in. The limit in brackets is part of what is compared.
  const Case cases[] = {
      {"sSn", 31, "System name too long (at most 20 bytes)"},
      {"sGt", 144, "Invalid or too long notice! (at most 16000 bytes)"},
      {"secSuites", 145, "Cipher string too long (at most 3600 bytes)"},
      {"sFa", 4, "Text of \"sFa\" too long (at most 62 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const WsMember* m = nullptr;
    for (size_t i = 0; i < wsSysMemberCount; ++i)
      if (strcmp(wsSysMembers[i].key, c.key) == 0) m = &wsSysMembers[i];
    ASSERT_NE(m, nullptr);
    WsCall call;
    EXPECT_EQ(ws_refuse_too_long(call, *m), c.code);
    EXPECT_EQ(call.error, c.text);
  }
}

// A record with some bits set and some clear in both flag words, so that the encoder and decoder
// tests see both cases. The id 7 shows as "0007" in "idx".
QcnfCvnConnect_t stored_site() {
  QcnfCvnConnect_t r{};
  r.id = 7;
  strcpy(r.name, "north");
  strcpy(r.domain1, "10.0.0.7");
  strcpy(r.user, "admin");
  strcpy(r.password, "stored-pw");
  strcpy(r.cloudid, "001B00000007");
  r.flags = QCNF_CVN_ENABLED | QCNF_CVN_CONNECTED_2 | 0x4;  // bit 2: kept, not a member
  r.sslflags = QCNF_SSL_VALIDATE_HOST_NAME | QCNF_SSL_IMPORT_CERTS;
  r.health = QCNF_CVN_HEALTH_WARNING;
  return r;
}

// Decodes a whole site by two passes over the same table, and the second runs only if the first
// accepted the object. r must already hold the stored record, because shown-only members and a
// masked password leave its fields as they are.
bool decode_site(const json_t* o, QcnfCvnConnect_t* r) {
  return ws_decode_members(o, r, wsCvnMembers, wsCvnMemberCount, WsRule::kNeeded) &&
         ws_decode_members(o, r, wsCvnMembers, wsCvnMemberCount, WsRule::kTyped);
}

TEST(WsCvnObject, EncodesBitsHealthAndNeverThePassword) {
  const QcnfCvnConnect_t r = stored_site();
  Json o(json_object());
  encode_cvn_data(o.get(), r);
  // The password's place holds kWsBullets and not "stored-pw". "oCo" comes from
  // QCNF_CVN_CONNECTED_2, "oCh" and "oCi" from the two sslflags bits; the 0x4 bit shows nowhere.
  EXPECT_EQ(dumped(o.get()),
            "{\"idx\":\"0007\",\"oNm\":\"north\",\"oDs\":\"\",\"oD1\":\"10.0.0.7\",\"oD2\":\"\","
            "\"oUs\":\"admin\",\"oPw\":\"" +
                std::string(kWsBullets) +
                "\",\"oEn\":true,\"oCo\":true,\"oCI\":\"001B00000007\",\"oPv\":false,"
                "\"oCv\":false,\"oCe\":false,\"oCh\":true,\"oCa\":false,\"oCi\":true,"
                "\"oHs\":\"hSw\",\"oPb\":\"\"}");
  // Each health value and its text; any other value is "hSc".
  for (const auto& [health, text] : std::vector<std::pair<int32_t, const char*>>{
           {1, "hSi"}, {2, "hSw"}, {3, "hSE"}, {0, "hSc"}, {9, "hSc"}}) {
    QcnfCvnConnect_t h = r;
    h.health = health;
    Json e(json_object());
    encode_cvn_data(e.get(), h);
    EXPECT_STREQ(json_string_value(json_object_get(e.get(), "oHs")), text) << health;
  }
}

TEST(WsCvnObject, DecoderNeedsEveryMemberAndKeepsThePasswordForTheBullets) {
  const QcnfCvnConnect_t stored = stored_site();
  Json sent(json_object());
  encode_cvn_data(sent.get(), stored);
  json_object_set_new(sent.get(), "oPv", json_true());
  json_object_set_new(sent.get(), "oCe", json_true());
  json_object_set_new(sent.get(), "oCh", json_false());
  json_object_set_new(sent.get(), "oCo", json_false());      // shown only
  json_object_set_new(sent.get(), "oHs", json_string("x"));  // only its type counts
  QcnfCvnConnect_t r = stored;
  ASSERT_TRUE(decode_site(sent.get(), &r));
  EXPECT_STREQ(r.password, "stored-pw");
  // Bits are set and cleared one by one: "oPv" adds provisioning, the connected bit stays although
  // "oCo" is false, and 0x4, which has no member, survives.
  EXPECT_EQ(r.flags, QCNF_CVN_ENABLED | QCNF_CVN_PROVISIONING | QCNF_CVN_CONNECTED_2 | 0x4u);
  // "oCe" sets the expiry check, "oCh" clears the host name check, and the import bit stays since
  // "oCi" is still true.
  EXPECT_EQ(r.sslflags, QCNF_SSL_VALIDATE_EXPIRES | QCNF_SSL_IMPORT_CERTS);
  EXPECT_EQ(r.health, QCNF_CVN_HEALTH_WARNING);
  // Any other text, an empty one too, is the new password.
  for (const char* pw : {"", "new-pw", "\xE2\x80\xA2"}) {
    QcnfCvnConnect_t p = stored;
    json_object_set_new(sent.get(), "oPw", json_string(pw));
    ASSERT_TRUE(decode_site(sent.get(), &p));
    EXPECT_STREQ(p.password, pw);
  }
  // Every member but "idx" and "oCo" is needed with its JSON type.
  for (size_t i = 0; i < wsCvnMemberCount; ++i) {
    const WsMember& m = wsCvnMembers[i];
    if (m.rule == WsRule::kShown) continue;
    SCOPED_TRACE(m.key);
    Json missing(json_deep_copy(sent.get()));
    json_object_del(missing.get(), m.key);
    QcnfCvnConnect_t a = stored;
    EXPECT_FALSE(decode_site(missing.get(), &a));
    Json wrong(json_deep_copy(sent.get()));
    // An integer is wrong for each of them, as they are texts or booleans.
    json_object_set_new(wrong.get(), m.key, json_integer(1));
    QcnfCvnConnect_t b = stored;
    EXPECT_FALSE(decode_site(wrong.get(), &b));
  }
}

// Two passes as for a site, but the second uses kZeroed: "cOi" may be left out and then becomes 0,
// whereas a missing "cPf" makes the result false.
bool decode_room(const json_t* o, QcnfConfRoom_t* r) {
  return ws_decode_members(o, r, wsCroMembers, wsCroMemberCount, WsRule::kNeeded) &&
         ws_decode_members(o, r, wsCroMembers, wsCroMemberCount, WsRule::kZeroed);
}

TEST(WsCroObject, NumbersMaskAndTheUnassignedSite) {
  QcnfConfRoom_t stored{};
  stored.id = 7;
  stored.cvnid = 12;
  strcpy(stored.name, "r7");
  strcpy(stored.number, "8007");
  strcpy(stored.sipuser, "s7");
  strcpy(stored.sippassword, "stored-sip");
  stored.portf = 5060;
  stored.timestamp = -5;
  Json sent(json_object());
  encode_conf_room_data(sent.get(), stored);
  EXPECT_EQ(dumped(sent.get()),
            "{\"idx\":\"0007\",\"cNm\":\"r7\",\"cNu\":\"8007\",\"cOi\":12,\"cSu\":\"s7\","
            "\"cSp\":\"" +
                std::string(kWsBullets) + "\",\"cPf\":5060,\"cTm\":-5}");
  // Each sent "cOi" and "cPf" and what the record takes: 16 bits of an integer or of a
  // string's leading number; "cOi" left out or of another type is 0.
  struct Case {
    // The rows hold new references that json_object_set_new takes over, so each row can be used
    // once only and needs no release of its own.
    json_t* oi;  // nullptr: left out
    json_t* pf;
    uint32_t cvnid;
    uint16_t portf;
  };
  // 70000 is over 16 bits, and 70000 - 65536 leaves 4464; in the same way 65536 + 1024 leaves
  // 1024. Reading "6000x" stops at the letter, and "none" has no leading number and gives 0.
  const Case cases[] = {
      {json_integer(3), json_integer(5070), 3, 5070},
      {json_string("70000"), json_string("6000x"), 70000 & 0xFFFF, 6000},
      {nullptr, json_string("none"), 0, 0},
      {json_true(), json_integer(65536 + 1024), 0, 1024},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.cvnid);
    // The copy still has "cOi" 12 from the stored record, so a row without one has to delete it.
    Json o(json_deep_copy(sent.get()));
    if (k.oi)
      json_object_set_new(o.get(), "cOi", k.oi);
    else
      json_object_del(o.get(), "cOi");
    json_object_set_new(o.get(), "cPf", k.pf);
    QcnfConfRoom_t r = stored;
    ASSERT_TRUE(decode_room(o.get(), &r));
    EXPECT_EQ(r.cvnid, k.cvnid);
    EXPECT_EQ(r.portf, k.portf);
    EXPECT_STREQ(r.sippassword, "stored-sip");  // the mask keeps it
    EXPECT_EQ(r.timestamp, -5);                 // never read
  }
  // "cPf" is needed; a password other than the mask replaces the stored one.
  Json no_port(json_deep_copy(sent.get()));
  json_object_del(no_port.get(), "cPf");
  QcnfConfRoom_t r = stored;
  EXPECT_FALSE(decode_room(no_port.get(), &r));
  json_object_set_new(sent.get(), "cSp", json_string(""));
  r = stored;
  ASSERT_TRUE(decode_room(sent.get(), &r));
  EXPECT_STREQ(r.sippassword, "");
}

}  // namespace

namespace {

// Builds an entry with fixed level, count and time. key and text are copied without a length
// check, so they must be shorter than their fields.
spy_eventlog_entry_t log_entry(uint32_t id, const char* key, const char* text) {
  spy_eventlog_entry_t e{};
  e.id = id;
  e.level = 3;
  e.count = 2;
  strcpy(e.time, "2026/12/17 02:50:21.123");
  strcpy(e.key, key);
  strcpy(e.text, text);
  return e;
}

TEST(WsEvlObject, MembersInOrderAndTheMessageBehindTheKey) {
  // The text repeats the key in front; "enm" is taken from the key field and "ems" is the text
  // behind the first ": ".
  const spy_eventlog_entry_t e =
      log_entry(5, "APPWEB", "APPWEB: 127.0.0.1:40000 User 'hvn' logged in!");
  Json o(json_object());
  encode_event_log_data(o.get(), &e);
  EXPECT_EQ(dumped(o.get()),
            "{\"idx\":\"0005\",\"ect\":2,\"elv\":3,\"etm\":\"2026/12/17 02:50:21.123\","
            "\"enm\":\"APPWEB\",\"ems\":\"127.0.0.1:40000 User 'hvn' logged in!\"}");
  // The entry's text and the "ems" it gives.
  const struct {
    const char* text;
    std::string ems;
  } kCases[] = {
      {"QC  : Connection to CVN[3] failed", "Connection to CVN[3] failed"},
      {"APPWEB: a: b", "a: b"},                    // only the first ": " counts
      {"no separator here", "no separator here"},  // sent whole
      {"KEY:no blank", "KEY:no blank"},            // a colon alone is none
      {"[::1]:4000 x", "[::1]:4000 x"},            // nor an address's colons
      {"t: APPWEB     APPWEB: x: y", "x: y"},      // the task's column first
      {"APPWEB: ", ""},                            // nothing behind the key
      {"APPWEB: caf\xC3", "caf\xEF\xBF\xBD"},      // cut inside a character
      {"APPWEB: a\x01z", "a\x01z"},                // control characters escaped by JSON
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.text);
    // The key "X" stands in none of these texts, so the cut depends on the text alone and not on
    // the key field.
    const spy_eventlog_entry_t c = log_entry(1, "X", k.text);
    Json j(json_object());
    encode_event_log_data(j.get(), &c);
    const json_t* ems = json_object_get(j.get(), "ems");
    ASSERT_TRUE(json_is_string(ems));
    EXPECT_EQ(std::string(json_string_value(ems), json_string_length(ems)), k.ems);
  }
  // A text filling its field without a NUL, and a running id past four digits.
  spy_eventlog_entry_t full = log_entry(123456, "K", "");
  // Overwrites the NUL too, so the encoder has to stop at the end of the field by itself; it sends
  // one character less than the field's size.
  memset(full.text, 'a', sizeof full.text);
  Json f(json_object());
  encode_event_log_data(f.get(), &full);
  EXPECT_EQ(strlen(json_string_value(json_object_get(f.get(), "ems"))), sizeof full.text - 1);
  // "idx" is padded to at least four digits but not cut to four.
  EXPECT_STREQ(json_string_value(json_object_get(f.get(), "idx")), "123456");
  // Without an entry nothing is added.
  Json none(json_object());
  encode_event_log_data(none.get(), nullptr);
  encode_event_log_data(nullptr, &e);
  EXPECT_EQ(json_object_size(none.get()), 0u);
}

TEST(WsTcoObject, MembersInOrderWithTheFixedOnes) {
  const int32_t values[] = {4, 0, 7};
  WsStatRecord r;
  r.idx = 3;
  strcpy(r.name, "Appweb: Number of data in Kbytes received");
  strcpy(r.period, "hour");
  r.multiplier = 1;
  r.historyLen = 168;
  r.filled = 3;
  r.sum = 11;
  r.sumAge = 2;
  r.slotSecs = 0xFFFFFFFFu;  // taken as unsigned
  r.firstSlot = 3600;
  r.values = {values, 3};
  Json o(json_object());
  encode_stat_counter_data(o.get(), r);
  // "tOi", "tNu", "tMi", "tMa" and "tOc" are -1, "tTy" is "tT1", and "tUn", "tGr" and "tUs" are
  // empty, although nothing above sets them.
  EXPECT_EQ(dumped(o.get()),
            "{\"idx\":\"0003\",\"tOi\":-1,\"tTy\":\"tT1\","
            "\"tNm\":\"Appweb: Number of data in Kbytes received\",\"tRe\":\"hour\",\"tDu\":1,"
            "\"tRm\":168,\"tRc\":3,\"tUn\":\"\",\"tNu\":-1,\"tGr\":\"\",\"tSu\":11,\"tAg\":2,"
            "\"tTc\":4294967295,\"tTo\":3600,\"tMi\":-1,\"tMa\":-1,\"tOc\":-1,\"tUs\":[],"
            "\"tVa\":[4,0,7]}");
}

TEST(WsHstObject, EntityNamesSeveritiesAndReasons) {
  // Reason 0 gives an empty text and an unknown one a fixed text; a severity outside 1 to 3 shows
  // as "hSc". Index 0 has an entry in the state but no name, so its severity and reason are still
  // shown.
  const struct {
    int32_t index, severity, reason;
    const char *idx, *name, *sv, *rs;
  } kCases[] = {
      {1, 0, 0, "0001", "CVN connections", "hSc", ""},
      {1, 1, 0, "0001", "CVN connections", "hSi", ""},
      {1, 2, 7, "0001", "CVN connections", "hSw", "CVN not connected"},
      {1, 3, 9, "0001", "CVN connections", "hSE", "Unknown health state reason"},
      {1, 4, -1, "0001", "CVN connections", "hSc", "Unknown health state reason"},
      {0, 2, 7, "0000", "Unknown health state!", "hSw", "CVN not connected"},
      // An index past the entities reads nothing of the state.
      {5, 0, 0, "0005", "Unknown health state!", "hSc", ""},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(std::to_string(k.index) + " " + std::to_string(k.severity) + " " +
                 std::to_string(k.reason));
    QcnfHealthState_t state{};
    // Guards the test's own write: index 5 is past the array, so the state stays zeroed there.
    if (k.index < QCNF_HEALTH_ENTITIES) state.entity[k.index] = {k.severity, k.reason};
    Json o(json_object());
    encode_health_state_data(o.get(), &state, k.index);
    // Both sides are dumped in order, so this compares the order of the members too.
    Json want(json_pack("{ss ss ss ss}", "idx", k.idx, "hNm", k.name, "hSv", k.sv, "hRs", k.rs));
    EXPECT_EQ(dumped(o.get()), dumped(want.get()));
  }
  // Without a state not even "idx" is added.
  Json none(json_object());
  encode_health_state_data(none.get(), nullptr, 1);
  EXPECT_EQ(json_object_size(none.get()), 0u);
}

}  // namespace
