// The users/devices grid over a running store in the test process: the user/device object's
// member table walked member by member, the value texts of rows, filters and sorts over a
// fixture of about 30 rows, and the change requests with the records they touch. A recording
// link stands in for the web server; the store's notifications are read off NH's queue.
#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "appweb.h"
#include "appweb_internal.h"
#include "appweb_push.h"
#include "appweb_udv.h"
#include "appweb_ws.h"
#include "appweb_ws_handlers.h"
#include "pp_fixture.h"
#include "qcnf_cr.h"
#include "qcnf_health.h"
#include "qcnf_nh_runtime.h"
#include "qcnf_pp_query.h"
#include "qcnf_pp_set.h"
#include "qcnf_sys.h"

namespace {

// The root of the one runtime that the whole test process shares: UdvEnv starts it before the
// first test and stops it after the last. Store contents therefore outlive a single test, which is
// why the fixtures clear the store instead of starting a new one.
std::string g_root;

class UdvEnv : public testing::Environment {
 public:
  void SetUp() override {
    g_root = qcnf_test_nh_runtime("hvn_appweb_udv");
    appwebInit();
  }
  void TearDown() override { hvn_test_runtime_stop(g_root); }
};
// Registered while the globals are initialised, so that it is in place before gtest runs its
// tests. gtest takes ownership of the pointer; deleting it here would free it twice.
testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new UdvEnv);

// Gives back one reference. A Json must hold a reference of its own, as from json_object() or
// json_loads(); wrapping the borrowed pointer that json_object_get() returns would free a member
// still inside its parent.
struct JsonFree {
  void operator()(json_t* j) const { json_decref(j); }
};
using Json = std::unique_ptr<json_t, JsonFree>;

std::string dumped(const json_t* j) {
  // The order flag makes the text show the members in the order they were written, so comparing
  // two texts compares the order too. ENCODE_ANY lets a single string, number or boolean be
  // dumped. The buffer belongs to the caller, and a failed dump becomes an empty string.
  char* t = json_dumps(j, JSON_COMPACT | JSON_PRESERVE_ORDER | JSON_ENCODE_ANY);
  std::string s = t ? t : "";
  free(t);
  return s;
}

Json parsed(const std::string& text) {
  json_error_t err;
  // With flags 0 only an object or an array is accepted at the top. A failure is recorded and the
  // test goes on with a null Json, which Jansson's getters answer with null or 0.
  Json j(json_loads(text.c_str(), 0, &err));
  EXPECT_TRUE(j) << text;
  return j;
}

// The notifications the store sent so far are dropped (NH does not run here).
void drop_notifications() {
  while (void* s = dossReceiveSignalTimeout(0, nh_queue)) dossFreeSignal(s);
}

// ---------------------------------------------------------------- store records

uint32_t add_user(const std::string& number, const std::string& name) {
  // All other fields stay 0, the device half and the ids included. With a uid of 0 the store
  // chooses one and writes it back into p, which is what makes the return value useful.
  QcnfPp_t p{};
  p.usr.flags = QCNF_PP_IN_USE;
  snprintf(p.usr.number, sizeof p.usr.number, "%s", number.c_str());
  snprintf(p.usr.name, sizeof p.usr.name, "%s", name.c_str());
  EXPECT_EQ(qcnf_set_pp(&p, 0, 0, 0, nullptr), RV_OK) << number;
  return p.usr.uid;
}

// The argument only selects the IPEI, so callers pass a different n for each device. The device
// number is chosen by the store and returned; it need not equal n.
uint32_t add_device(uint32_t n) {
  QcnfPp_t p{};
  p.dev.flags = QCNF_PP_IN_USE;
  snprintf(p.dev.ipei, sizeof p.dev.ipei, "%s", pp_ipei(n).c_str());
  EXPECT_EQ(qcnf_set_pp(&p, 0, 0, 0, nullptr), RV_OK) << n;
  return p.dev.ppn;
}

// A free user and a free device become a pair of this relation.
void link(uint32_t uid, uint32_t ppn, int32_t rel = PP_REL_DYNAMIC) {
  // Both halves are read back from the store first, so that saving the pair keeps their other
  // fields. The two references and the two relation types have to agree: the user names the
  // device, the device names the user. A failed ASSERT leaves this helper only, and the calling
  // test goes on.
  QcnfPp_t pp{};
  ASSERT_EQ(qcnf_get_pp_usr(&pp.usr, uid), RV_OK);
  ASSERT_EQ(qcnf_get_pp_dev(&pp.dev, ppn), RV_OK);
  pp.usr.rel_type = pp.dev.rel_type = rel;
  pp.usr.ppn = static_cast<int32_t>(ppn);
  pp.dev.uid = static_cast<uint16_t>(uid);
  ASSERT_EQ(qcnf_set_pp(&pp, 0, 0, 0, nullptr), RV_OK);
}

void delete_user(uint32_t uid) {
  QcnfPp_t p{};
  ASSERT_EQ(qcnf_get_pp(&p, 0, uid), RV_OK);
  // The non-zero third argument names the user to be deleted. The helpers that save a record pass
  // 0 there.
  ASSERT_EQ(qcnf_set_pp(&p, 0, static_cast<int>(uid), 0, nullptr), RV_OK);
}

void clear_store() {
  QcnfLock lock;
  qcnf_pp_clear_all();
}

// ---------------------------------------------------------------- sessions

struct Recorder : WsLink {
  // The texts per socket in sending order. The tests read it with operator[], which creates an
  // empty list for a socket that received nothing, so checking for silence needs no lookup first.
  std::map<web::SocketId, std::vector<std::string>> sent;
  bool send(web::SocketId id, std::string text) override {
    sent[id].push_back(std::move(text));
    return true;
  }
  // Nothing is recorded here, so a test cannot tell from this link that a session was
  // disconnected.
  void disconnect(web::SocketId) override {}
};

class UdvTest : public testing::Test {
 protected:
  void SetUp() override {
    // Records of the previous test are still in the store and would add rows to the grid. The
    // fixture object itself is new for each test, so the recorder is empty and the socket ids
    // begin at 1 again.
    clear_store();
    appweb_ws_attach(&link_);
  }
  void TearDown() override {
    // The recorder is a member and dies with the fixture right after this, so the web code must
    // let go of it first. The rows are then freed under the lock, and the queue is emptied so that
    // the next test does not read this test's notifications.
    appweb_ws_attach(nullptr);
    WebLock lock;
    udv_rows_free();
    drop_notifications();
  }
  static void build_rows() {
    // The rows show the store as it is at this moment. Records added later appear after another
    // build or once their notifications have been handled, as UdvPush does in deliver().
    WebLock lock;
    (void)udv_rows_build();
  }
  // Opens a logged-in session under a new id. The default 6 allows both reading and changing; 2 is
  // enough for reading but is refused a change, and 0 is refused both the grid and the pushes.
  web::SocketId session(uint32_t permissions = 6) {
    const web::SocketId id = ++next_;
    appweb_ws_open(id, web::SocketPeer{"127.0.0.1", 40000, "/websock/", "/websock/"});
    EXPECT_TRUE(ws_test_grant(id, permissions));
    return id;
  }
  // The answer to one request (members added to "do" and "id").
  Json ask(web::SocketId id, const std::string& members) {
    // Pushes that arrived earlier are thrown away, so the one text counted below is the answer to
    // this request. A test that cares about pushes has to read them before it asks.
    link_.sent.erase(id);
    const std::string text = R"({"do":)" + members + "}";
    appweb_ws_data(id, text, true, false);
    EXPECT_EQ(link_.sent[id].size(), 1u) << text;
    // When nothing came back, an empty object takes the place of the answer. The size check has
    // already failed by then, and the caller's lookups find no members instead of reading past an
    // empty list.
    Json answer = link_.sent[id].empty() ? Json(json_object()) : parsed(link_.sent[id][0]);
    link_.sent.erase(id);
    return answer;
  }
  Json get(web::SocketId id, const std::string& filter_and_sort, int take = 100, int skip = 0) {
    // The last argument is raw JSON text that must be empty or start with a comma. With take 5,
    // skip 10 and a sort, the request reads
    // {"do":"getUDv","id":"1","take":5,"skip":10,"sort":[...]}.
    return ask(id, R"("getUDv","id":"1","take":)" + std::to_string(take) + R"(,"skip":)" +
                       std::to_string(skip) + filter_and_sort);
  }
  Json change(web::SocketId id, const char* request, const json_t* udv) {
    // The object is copied into the request as text, so the caller keeps its reference and can
    // alter the same object for the next request.
    return ask(id, std::string("\"") + request + R"(","id":"2","udv":)" + dumped(udv));
  }
  Recorder link_;
  web::SocketId next_ = 0;
};

// The values of one member over the objects of an answer's "udvs".
std::vector<std::string> column(const json_t* answer, const char* key) {
  std::vector<std::string> out;
  size_t i;
  json_t* o;
  // An answer without "udvs", such as an error, gives no passes and so an empty vector.
  json_array_foreach(json_object_get(answer, "udvs"), i, o) {
    const json_t* v = json_object_get(o, key);
    // Strings come out bare and other types as their JSON text, so a boolean true becomes the
    // string "true" and both kinds can be compared in one list.
    out.push_back(json_is_string(v) ? json_string_value(v) : dumped(v));
  }
  return out;
}

long long integer(const json_t* o, const char* key) {
  // A missing member and one that is no integer both give 0, so a comparison with 0 would not
  // prove that the member is there. The tests compare with 4 or with a real total.
  return json_integer_value(json_object_get(o, key));
}

// The object of one stored record.
Json object_of(uint32_t ppn, uint32_t uid) {
  // A non-zero ppn decides the lookup and the uid is then ignored. For a linked device the record
  // read this way carries its user as well, so the object is that of the pair.
  QcnfPp_t p{};
  if (ppn)
    EXPECT_EQ(qcnf_get_pp(&p, ppn, 0), RV_OK);
  else
    EXPECT_EQ(qcnf_get_pp(&p, 0, uid), RV_OK);
  Json o(json_object());
  encode_user_dev_data(o.get(), p);
  return o;
}

// ---------------------------------------------------------------- the member table

// A value of the member's JSON type that the decoder must refuse.
json_t* wrong_type(const WsMember& m) {
  // Returns a new reference that the caller hands on to json_object_set_new(). Booleans get a
  // string, numbers get a boolean, and the remaining types get an integer where they expect text.
  switch (m.type) {
    case WsType::kBit:
    case WsType::kFlag:
      return json_string("true");
    case WsType::kU16:
    case WsType::kU32:
      return json_true();
    case WsType::kCustom:
      // The custom members need a choice by key. "puKt" takes a number and also a text such as "20
      // minutes", so neither would be refused; a boolean is.
      return strcmp(m.key, "pdSu") == 0                                 ? json_string("true")
             : strcmp(m.key, "pdOi") == 0 || strcmp(m.key, "puKt") == 0 ? json_true()
                                                                        : json_integer(1);
    default:
      return json_integer(1);
  }
}

// A new row's object with a distinct value in every member that a request sets.
Json sample_object() {
  QcnfPp_t r{};
  r.dev.flags = QCNF_PP_IN_USE | PP_ENCRYPTION;
  r.usr.flags = QCNF_PP_IN_USE | PP_USR_VIP | PP_USR_AUTHENTICATE_LOGOUT;
  // The numbers from here on are not 0, because a member that the decoder lost would leave 0 in a
  // cleared record and could not be told from a stored 0.
  r.usr.fixed_sip_port = 5070;
  r.usr.zcm_profile_id = 7;
  r.usr.conf_server_mode = 57;
  r.usr.icom_auto_answer = 2;
  r.usr.icom_mic_mute = 1;
  r.usr.monitoring_mode = 64;
  r.usr.key_lock_enable = 1;
  // This lock time comes back from the decoder as it went in. A value such as 45 would return as
  // 60 and break the decode and encode comparison.
  r.usr.key_lock_time = 90;
  int n = 0;
  for (size_t i = 0; i < wsUdvMemberCount; ++i) {
    const WsMember& m = wsUdvMembers[i];
    // The table's offset and size address the field inside the record, so a new text member is
    // covered without a change here. The running number gives each text field its own value, and
    // two members mapped to each other's fields would show up in the written texts.
    if (m.type == WsType::kText) snprintf(reinterpret_cast<char*>(&r) + m.field, m.size, "%d", ++n);
  }
  Json o(json_object());
  encode_user_dev_data(o.get(), r);
  return o;
}

TEST_F(UdvTest, MemberTableWritesSixtyMembersInOrder) {
  // Pins the size of the table. A member added to it or removed from it has to be matched here on
  // purpose, since the browser's side depends on the same set.
  ASSERT_EQ(wsUdvMemberCount, 60u);
  Json o = sample_object();
  std::vector<std::string> keys;
  const char* k;
  json_t* v;
  // Jansson walks an object in the order its members were set, so the collected keys show the
  // order in which the encoder wrote them.
  json_object_foreach(o.get(), k, v) keys.push_back(k);
  ASSERT_EQ(keys.size(), wsUdvMemberCount);
  for (size_t i = 0; i < wsUdvMemberCount; ++i) EXPECT_EQ(keys[i], wsUdvMembers[i].key);
  EXPECT_STREQ(json_string_value(json_object_get(o.get(), "idx")), "0000000000");
  EXPECT_STREQ(json_string_value(json_object_get(o.get(), "puPi")), kWsBullets);
}

// Every member a request sets travels through the decoder and back; the members only shown
// are the same for the sample.
TEST_F(UdvTest, EveryMemberSurvivesADecodeAndEncode) {
  Json o = sample_object();
  QcnfPp_t r{};
  ASSERT_TRUE(decode_user_dev_data(o.get(), &r));
  Json again(json_object());
  encode_user_dev_data(again.get(), r);
  // Compares values and member order in one go. The PIN is masked in both texts, so a PIN lost on
  // the way would not be seen here; the test of the secrets looks at the field itself.
  EXPECT_EQ(dumped(again.get()), dumped(o.get()));
}

// Each required member missing or of another JSON type refuses the object; the four ids are
// optional and become 0.
TEST_F(UdvTest, EveryRequiredMemberIsChecked) {
  for (size_t i = 0; i < wsUdvMemberCount; ++i) {
    const WsMember& m = wsUdvMembers[i];
    SCOPED_TRACE(m.key);
    Json without = sample_object();
    json_object_set_new(without.get(), "dPpn", json_string("0x0000"));
    json_object_set_new(without.get(), "uUid", json_string("0x0000"));
    // The copy is taken before the member is deleted. That leaves two objects that differ from a
    // good one in a single point: one lacks the member, the other has it with another JSON type.
    Json wrong(json_deep_copy(without.get()));
    json_object_del(without.get(), m.key);
    json_object_set_new(wrong.get(), m.key, wrong_type(m));
    QcnfPp_t r{};
    // The rule decides what is expected: a member that is only shown may be absent, an id that may
    // be zeroed is accepted and read as 0, and the others make the decoder refuse the object in
    // both forms.
    if (m.rule == WsRule::kShown) {
      EXPECT_TRUE(decode_user_dev_data(without.get(), &r));
    } else if (m.rule == WsRule::kZeroed) {
      json_object_set_new(without.get(), "dUid", json_string("0x0012"));
      json_object_set_new(without.get(), "uPpn", json_string("0x0034"));
      // When the member under test is "dUid" or "uPpn", one of the two lines above has just put it
      // back, so it is removed once more.
      json_object_del(without.get(), m.key);
      ASSERT_TRUE(decode_user_dev_data(without.get(), &r));
      // The id fields differ in width, so the table's size is copied into a cleared 32-bit
      // variable. Bytes that are not copied stay 0 and cannot spoil the comparison.
      uint32_t field = 0;
      memcpy(&field, reinterpret_cast<const char*>(&r) + m.field, m.size);
      EXPECT_EQ(field, 0u);
      ASSERT_TRUE(decode_user_dev_data(wrong.get(), &r));
      memcpy(&field, reinterpret_cast<const char*>(&r) + m.field, m.size);
      EXPECT_EQ(field, 0u);
    } else {
      EXPECT_FALSE(decode_user_dev_data(without.get(), &r));
      EXPECT_FALSE(decode_user_dev_data(wrong.get(), &r));
    }
  }
}

TEST_F(UdvTest, EnumerationsBothWays) {
  for (size_t i = 0; i < wsUdvMemberCount; ++i) {
    const WsMember& m = wsUdvMembers[i];
    if (m.type != WsType::kEnum) continue;
    SCOPED_TRACE(m.key);
    for (size_t n = 0; n < m.nameCount; ++n) {
      QcnfPp_t r{};
      // The value is written straight into the record through the table's offset, as the store
      // could hold it, so the encoder is tested alone before its text goes back through the
      // decoder.
      memcpy(reinterpret_cast<char*>(&r) + m.field, &m.names[n].value, sizeof(int32_t));
      Json o(json_object());
      encode_user_dev_data(o.get(), r);
      EXPECT_STREQ(json_string_value(json_object_get(o.get(), m.key)), m.names[n].text);
      // Members that are only shown are not taken from a request, so there is no way back to test
      // for them.
      if (m.rule != WsRule::kNeeded) continue;
      QcnfPp_t back{};
      ASSERT_TRUE(decode_user_dev_data(o.get(), &back));
      int32_t value;
      memcpy(&value, reinterpret_cast<const char*>(&back) + m.field, sizeof value);
      EXPECT_EQ(value, m.names[n].value);
    }
    QcnfPp_t r{};
    // This number must not be a value of any of the enumerations. If one of them came to use it,
    // the encoder would write that name and not the fallback text expected below.
    const int32_t odd = 1234;
    memcpy(reinterpret_cast<char*>(&r) + m.field, &odd, sizeof odd);
    Json o(json_object());
    encode_user_dev_data(o.get(), r);
    EXPECT_STREQ(json_string_value(json_object_get(o.get(), m.key)), m.fallback);
    if (m.rule == WsRule::kNeeded) {
      // Texts are exact: another case or an unknown text refuses the object.
      json_object_set_new(o.get(), m.key, json_string("global"));
      EXPECT_FALSE(decode_user_dev_data(o.get(), &r));
    }
  }
}

TEST_F(UdvTest, KeysRelationsAndIds) {
  const uint32_t uid = add_user("700", "seven");
  const uint32_t ppn = add_device(3);
  Json user = object_of(0, uid);
  char key[16];
  // The key is the device number times 65536 plus the uid, as ten digits padded with zeros. Device
  // 3 with user 7 gives 196608 + 7, written "0000196615". Ten digits hold every 32-bit value, and
  // the padding makes the order of the texts the order of the numbers.
  snprintf(key, sizeof key, "%010u", uid);
  EXPECT_STREQ(json_string_value(json_object_get(user.get(), "idx")), key);
  Json device = object_of(ppn, 0);
  // A device without a user has 0 in the lower 16 bits, just as a user without a device has 0 in
  // the upper ones. The same formula therefore serves all three kinds of row.
  snprintf(key, sizeof key, "%010u", ppn * 65536);
  EXPECT_STREQ(json_string_value(json_object_get(device.get(), "idx")), key);
  EXPECT_STREQ(json_string_value(json_object_get(device.get(), "uUid")), "0x0000");
  link(uid, ppn);
  Json pair = object_of(ppn, 0);
  snprintf(key, sizeof key, "%010u", ppn * 65536 + uid);
  EXPECT_STREQ(json_string_value(json_object_get(pair.get(), "idx")), key);
  char hex[8];
  snprintf(hex, sizeof hex, "0x%04X", ppn);
  EXPECT_STREQ(json_string_value(json_object_get(pair.get(), "dPpn")), hex);
  EXPECT_STREQ(json_string_value(json_object_get(pair.get(), "uPpn")), hex);
  snprintf(hex, sizeof hex, "0x%04X", uid);
  EXPECT_STREQ(json_string_value(json_object_get(pair.get(), "uUid")), hex);
  EXPECT_STREQ(json_string_value(json_object_get(pair.get(), "pdRl")), "Dynamic");

  // The relation texts decide only for a pair that has one relation: as the table says.
  struct Case {
    const char* device;
    const char* user;
    bool decoded;
    int32_t rel;
  };
  // Equal texts give their relation to both halves. Fixed on one side and Dynamic on the other
  // ends as Dynamic for both, while Unbound contradicts an existing pair and is refused. The
  // lower-case row shows that the spelling must match exactly.
  const Case cases[] = {
      {"Fixed", "Fixed", true, PP_REL_FIXED},
      {"Dynamic", "Dynamic", true, PP_REL_DYNAMIC},
      {"Fixed", "Dynamic", true, PP_REL_DYNAMIC},
      {"Unbound", "Unbound", false, 0},
      {"fixed", "fixed", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device) + "/" + c.user);
    Json o(json_deep_copy(pair.get()));
    json_object_set_new(o.get(), "pdRl", json_string(c.device));
    json_object_set_new(o.get(), "puRl", json_string(c.user));
    QcnfPp_t r{};
    ASSERT_EQ(decode_user_dev_data(o.get(), &r), c.decoded);
    if (c.decoded) {
      EXPECT_EQ(std::make_pair(r.dev.rel_type, r.usr.rel_type), std::make_pair(c.rel, c.rel));
    }
  }
  // A new row reaches the store unbound whatever the texts say.
  Json fresh = sample_object();
  json_object_set_new(fresh.get(), "pdRl", json_string("Fixed"));
  json_object_set_new(fresh.get(), "puRl", json_string("Fixed"));
  QcnfPp_t r{};
  ASSERT_TRUE(decode_user_dev_data(fresh.get(), &r));
  EXPECT_EQ(std::make_pair(r.dev.rel_type, r.usr.rel_type), std::make_pair(0, 0));
}

// An "idx" loads exactly its record: a key whose record is gone, or one that is no number,
// refuses the object (the range read would deliver the next record).
TEST_F(UdvTest, IdxLoadsExactlyItsRecord) {
  const uint32_t a = add_user("701", "a");
  // Created second, so that a record still follows the deleted one. Without it, a lookup that
  // takes the next record in the range would find nothing and the test would pass for the wrong
  // reason.
  const uint32_t b = add_user("702", "b");
  Json gone = object_of(0, a);
  delete_user(a);
  QcnfPp_t r{};
  EXPECT_FALSE(decode_user_dev_data(gone.get(), &r));
  // A plain strtoul() would accept several of these: it takes a sign and a leading blank, and
  // stops quietly at the x in "12x". The eleven-digit number does not fit into 32 bits.
  for (const char* idx : {"-1", "12x", "", "99999999999", " 5"}) {
    SCOPED_TRACE(idx);
    Json o = object_of(0, b);
    json_object_set_new(o.get(), "idx", json_string(idx));
    EXPECT_FALSE(decode_user_dev_data(o.get(), &r));
  }
  Json o = object_of(0, b);
  ASSERT_TRUE(decode_user_dev_data(o.get(), &r));
  EXPECT_STREQ(r.usr.number, "702");
}

// Secrets: the mask keeps the stored value, any other text replaces it; over-long texts of
// the fixed fields stay terminated and meet the store's length check.
TEST_F(UdvTest, SecretsLockTimeAndLongTexts) {
  const uint32_t uid = add_user("703", "c");
  QcnfPpUsr_t stored{};
  ASSERT_EQ(qcnf_get_pp_usr(&stored, uid), RV_OK);
  // The helper set no PIN, so the one found here came from the store. It has to be there, or the
  // comparison below would also hold if the mask had simply emptied the field.
  ASSERT_NE(stored.pin[0], '\0');
  Json o = object_of(0, uid);
  QcnfPp_t r{};
  ASSERT_TRUE(decode_user_dev_data(o.get(), &r));
  EXPECT_STREQ(r.usr.pin, stored.pin);
  EXPECT_STREQ(r.usr.service_password, stored.service_password);
  EXPECT_STREQ(r.usr.key_lock_pin, stored.key_lock_pin);
  json_object_set_new(o.get(), "puPi", json_string("4711"));
  ASSERT_TRUE(decode_user_dev_data(o.get(), &r));
  EXPECT_STREQ(r.usr.pin, "4711");
  // With "idx" and the uid at 0 the object stands for a new row. There is no stored record whose
  // secrets the mask could keep, so the same bullets now lead to empty fields and never to a PIN
  // made of bullets.
  json_object_set_new(o.get(), "idx", json_string("0"));
  json_object_set_new(o.get(), "uUid", json_string("0x0000"));
  json_object_set_new(o.get(), "puPi", json_string(kWsBullets));
  ASSERT_TRUE(decode_user_dev_data(o.get(), &r));
  EXPECT_STREQ(r.usr.pin, "");
  EXPECT_STREQ(r.usr.sip_password, "");

  // Pairs of the minutes sent and the minutes kept: 45 rises to 60 and 61 falls to 60, while 0 and
  // 120 stay. 65566 shows that only the low 16 bits count, since 65566 - 65536 = 30.
  for (auto [sent, kept] : {std::pair{45, 60}, {0, 0}, {120, 120}, {65536 + 30, 30}, {61, 60}}) {
    json_object_set_new(o.get(), "puKt", json_integer(sent));
    ASSERT_TRUE(decode_user_dev_data(o.get(), &r));
    EXPECT_EQ(r.usr.key_lock_time, kept) << sent;
  }
  // The lock time may also come as a text, and the number at its start is what counts.
  json_object_set_new(o.get(), "puKt", json_string("20 minutes"));
  ASSERT_TRUE(decode_user_dev_data(o.get(), &r));
  EXPECT_EQ(r.usr.key_lock_time, 20);

  for (const char* key : {"pdIp", "pdAc", "puCu", "puKp"}) {
    SCOPED_TRACE(key);
    const WsMember* m = std::find_if(wsUdvMembers, wsUdvMembers + wsUdvMemberCount,
                                     [&](const WsMember& x) { return strcmp(x.key, key) == 0; });
    // The longest text that fits, since the last byte is needed for the terminator. The text
    // further down is one character longer and would fill the field completely.
    const std::string fits(m->size - 1, '7');
    json_object_set_new(o.get(), key, json_string(fits.c_str()));
    ASSERT_TRUE(decode_user_dev_data(o.get(), &r));
    const char* field = reinterpret_cast<const char*>(&r) + m->field;
    EXPECT_EQ(std::string(field), fits);
    const std::string over(m->size, '7');
    json_object_set_new(o.get(), key, json_string(over.c_str()));
    ASSERT_TRUE(decode_user_dev_data(o.get(), &r));
    // Checked before strlen(), which would run on into the following fields if the terminator were
    // missing.
    ASSERT_NE(memchr(field, '\0', m->size), nullptr);
    EXPECT_EQ(strlen(field), m->size - 1);
    EXPECT_NE(std::string(field), over.substr(0, m->size - 1));  // never the text cut to fit
  }
}

// ---------------------------------------------------------------- value texts

TEST(UdvText, ValueTexts) {
  struct Case {
    const char* text;
    const char* pattern;
    std::string value;
  };
  // A value of 512 characters is one too long and reads as empty, while 511 still comes back
  // whole. The member after the long one must be found all the same, so its length may not stop
  // the search.
  const std::string long_value(512, 'x');
  const std::string long_row = R"({"a":")" + long_value + R"(","b":1})";
  const Case cases[] = {
      {R"({"puNm":"Anna","puNu":"10"})", R"("puNu":)", "10"},
      {R"({"puNm":"say \"hi\"","x":1})", R"("puNm":)", R"(say "hi")"},
      {R"({"puNm":"back\\","puNu":"11"})", R"("puNm":)", R"(back\)"},
      {R"({"puNm":"a\\\"b","puNu":"11"})", R"("puNm":)", R"(a\"b)"},
      {R"({"puNm":"tab\t\u0001","puNu":"11"})", R"("puNm":)", R"(tab\t\u0001)"},
      {R"({"pdOi":10,"x":2})", R"("pdOi":)", "10"},
      {R"({"x":[1],"pdVl":true})", R"("pdVl":)", "true"},
      {R"({"pdVl":false)", R"("pdVl":)", "false"},
      {R"({"pdTm":-5])", R"("pdTm":)", "-5"},
      {R"({"puNm":"no end)", R"("puNm":)", ""},
      {R"({"puNm":"a"})", R"("puNx":)", ""},
      {"", R"("a":)", ""},
      {R"({"a":1})", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_text_value(c.text, c.pattern), c.value);
  }
  EXPECT_EQ(json_text_value(long_row, R"("a":)"), "");
  EXPECT_EQ(json_text_value(long_row, R"("b":)"), "1");
  const std::string just(511, 'y');
  EXPECT_EQ(json_text_value(R"({"a":")" + just + "\"}", R"("a":)"), just);
}

// ---------------------------------------------------------------- filters and sorts

// About 30 rows: users alone, devices alone and two dynamic pairs.
const char* const kNumbers[] = {"10",  "9",  "100", "11", "2",  "20", "3",  "30",
                                "300", "31", "4",   "40", "5",  "50", "6",  "60",
                                "7",   "70", "8",   "80", "12", "13", "14", "15"};
std::string name_of(size_t i) {
  // The first two names hold a quote and a backslash, which the row's JSON text stores escaped;
  // filters and sorts have to see them unescaped. "anna" and "Anna" differ in case alone, and the
  // numbers of these four users are 10, 9, 100 and 11.
  if (i == 0) return "Carl \"Q\" King";
  if (i == 1) return "back\\";
  if (i == 2) return "anna";
  if (i == 3) return "Anna";
  return "n" + std::to_string(i);
}

// Fills the store with 24 users and 6 devices and links two of each. That leaves 22 users alone, 4
// devices alone and 2 pairs, so 28 rows.
class UdvGrid : public UdvTest {
 protected:
  void SetUp() override {
    UdvTest::SetUp();
    std::vector<uint32_t> uids;
    for (size_t i = 0; i < std::size(kNumbers); ++i)
      uids.push_back(add_user(kNumbers[i], name_of(i)));
    std::vector<uint32_t> ppns;
    for (uint32_t n = 1; n <= 6; ++n) ppns.push_back(add_device(n));
    // The last two users, numbers 14 and 15, get the last two devices. These are the numbers that
    // turn up beside the empty ones when a filter asks for rows with a device.
    link(uids[22], ppns[4]);
    link(uids[23], ppns[5]);
    // Comes last on purpose: rows built before the links would show the four linked records singly
    // and give 32 rows.
    build_rows();
  }
};

// A multiset, because the four devices without a user all have an empty number and must be
// counted, while the order of the rows is left to the sort test.
std::multiset<std::string> numbers(std::initializer_list<const char*> list) {
  return {list.begin(), list.end()};
}

TEST_F(UdvGrid, FiltersAsOneTable) {
  ASSERT_EQ(udv_rows().size(), 28u);
  const web::SocketId s = session();
  // The value goes in as raw JSON, so callers bring their own quotes for a text and leave them out
  // for a boolean.
  const auto term = [](const char* field, const char* op, const char* value) {
    return std::string(R"({"field":")") + field + R"(","operator":")" + op + R"(","value":)" +
           value + "}";
  };
  const auto filter = [](const char* logic, const std::string& filters) {
    return std::string(R"(,"filter":{"logic":")") + logic + R"(","filters":[)" + filters + "]}";
  };
  std::multiset<std::string> all;
  for (const char* n : kNumbers) all.insert(n);
  // The four devices without a user have no number, and they belong to every result that does not
  // filter by one.
  for (int i = 0; i < 4; ++i) all.insert("");
  const std::multiset<std::string> none;
  struct Case {
    std::string filter;
    std::multiset<std::string> rows;  // their "puNu"
  };
  // Numbers compare as bytes: above "8" come "80" and "9" but not "10", and an empty number lies
  // below "11". An operator that is not known, "EQ" in capitals included, lets all rows through. A
  // nested group without terms is true under "and" and false under "or", yet a filter whose outer
  // list is empty lets all rows through.
  const Case cases[] = {
      {filter("and", term("puNu", "eq", R"("9")")), numbers({"9"})},
      {filter("and", term("dPpn", "neq", R"("0x0000")")), numbers({"", "", "", "", "14", "15"})},
      {filter("or", term("dPpn", "neq", R"("0x0000")")), numbers({"", "", "", "", "14", "15"})},
      {filter("and", term("puNu", "gt", R"("8")")), numbers({"80", "9"})},
      {filter("and", term("puNu", "gte", R"("80")")), numbers({"80", "9"})},
      {filter("and", term("puNu", "lt", R"("11")")), numbers({"", "", "", "", "10", "100"})},
      {filter("and", term("puNu", "lte", R"("10")")), numbers({"", "", "", "", "10"})},
      {filter("and", term("puNu", "contains", R"("00")")), numbers({"100", "300"})},
      {filter("and", term("puNu", "doesnotcontain", R"("1")") + "," +
                         term("puNu", "doesnotcontain", R"("0")") + "," +
                         term("puNu", "isnotempty", R"("")")),
       numbers({"9", "2", "3", "4", "5", "6", "7", "8"})},
      {filter("and", term("puNu", "endswith", R"("00")")), numbers({"100", "300"})},
      {filter("and", term("puNu", "endswith", R"("1000")")), none},
      {filter("and", term("puNu", "startswith", R"("3")")), numbers({"3", "30", "300", "31"})},
      {filter("and", term("puNu", "isnull", R"("")")), none},
      {filter("and", term("puNu", "isnotnull", R"("")")), all},
      {filter("and", term("puNu", "isempty", R"("")")), numbers({"", "", "", ""})},
      {filter("and", term("puNu", "like", R"("9")")), all},
      {filter("and", term("puNu", "EQ", R"("9")")), all},
      {filter("and", term("puVl", "eq", "false")), numbers({"", "", "", ""})},
      {filter("and", term("puNm", "eq", R"("Carl \"Q\" King")")), numbers({"10"})},
      {filter("and", term("puNm", "eq", R"("back\\")")), numbers({"9"})},
      {filter("and", term("puNm", "startswith", R"("anna")")), numbers({"100"})},
      // Fields are cut to 10 characters; no key is that long.
      {filter("and", term("puNm0123456789", "isempty", R"("")")), all},
      {filter("and", term("puNm0123456789", "eq", R"("anna")")), none},
      {filter("and",
              term("puNu", "startswith", R"("3")") + "," + term("puNu", "endswith", R"("0")")),
       numbers({"30", "300"})},
      {filter("or", term("puNu", "eq", R"("9")") + "," + term("puNu", "eq", R"("10")")),
       numbers({"9", "10"})},
      // Under "or" a row failing the first term but every term of an "and" group is in.
      {filter("or", term("puNu", "eq", R"("9")") + R"(,{"logic":"and","filters":[)" +
                        term("puNu", "startswith", R"("5")") + "," +
                        term("puNu", "endswith", R"("0")") + "]}"),
       numbers({"9", "50"})},
      {filter("and", R"({"logic":"or","filters":[)" + term("puNu", "eq", R"("2")") + "," +
                         term("puNu", "eq", R"("20")") + "]}"),
       numbers({"2", "20"})},
      {filter("and", R"({"logic":"or","filters":[]})"), none},
      {filter("and", R"({"logic":"and","filters":[]})"), all},
      {filter("or", R"({"logic":"or","filters":[]})"), none},
      // Elements that are no objects, or groups without a usable logic, are skipped.
      {filter("or", R"(5,{"logic":1,"filters":[]},{"logic":"or"})"), all},
      {filter("and", R"({"field":"puNu","operator":"eq"})"), all},
      {filter("and", ""), all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    Json a = get(s, c.filter);
    // A filter that leaves no row is answered with error 4 and without "udvs", not with an empty
    // list.
    if (c.rows.empty()) {
      EXPECT_EQ(integer(a.get(), "errId"), 4);
      EXPECT_EQ(json_object_get(a.get(), "udvs"), nullptr);
      continue;
    }
    const std::vector<std::string> got = column(a.get(), "puNu");
    EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), c.rows);
    EXPECT_EQ(integer(a.get(), "total"), static_cast<long long>(c.rows.size()));
  }
}

TEST_F(UdvGrid, SortsByBytesBothWays) {
  const web::SocketId s = session();
  const std::string threes =
      R"(,"filter":{"logic":"and","filters":[{"field":"puNu","operator":"startswith","value":"3"}]})";
  const std::string ones =
      R"(,"filter":{"logic":"or","filters":[{"field":"puNu","operator":"eq","value":"10"},)"
      R"({"field":"puNu","operator":"eq","value":"9"},{"field":"puNu","operator":"eq","value":"100"}]})";
  struct Case {
    std::string request;
    std::vector<std::string> rows;
  };
  // The order of the cases matters, since they share one session and its view keeps the last
  // order; the last case relies on what the one before left. Bytes decide here too: "300" comes
  // before "31", and "Carl" before "anna" because capitals have the lower codes. Any direction
  // other than the exact "desc" sorts upwards.
  const Case cases[] = {
      {threes + R"(,"sort":[{"field":"puNu","dir":"asc"}])", {"3", "30", "300", "31"}},
      {threes + R"(,"sort":[{"field":"puNu","dir":"desc"}])", {"31", "300", "30", "3"}},
      {threes + R"(,"sort":[{"field":"puNu","dir":"DESC"}])", {"3", "30", "300", "31"}},
      {ones + R"(,"sort":[{"dir":"asc","field":"puNu"}])", {"10", "100", "9"}},
      {ones + R"(,"sort":[{"field":"puNm","dir":"desc"}])", {"9", "100", "10"}},
      {ones + R"(,"sort":[{"field":"puNm","dir":"x"}])", {"10", "100", "9"}},
      // A field over 10 characters sorts by nothing: the rows keep their order.
      {ones + R"(,"sort":[{"field":"puNuXXXXXXXXX","dir":"desc"}])", {"10", "100", "9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Json a = get(s, c.request);
    EXPECT_EQ(column(a.get(), "puNu"), c.rows);
  }
  // Without a sort the last order stays; the next sort starts from it.
  Json kept = get(s, ones);
  EXPECT_EQ(column(kept.get(), "puNu"), (std::vector<std::string>{"10", "100", "9"}));
}

TEST_F(UdvGrid, PagesAndTotals) {
  const web::SocketId s = session();
  const std::string sort = R"(,"sort":[{"field":"idx","dir":"asc"}])";
  Json all = get(s, sort, 100);
  const std::vector<std::string> keys = column(all.get(), "idx");
  ASSERT_EQ(keys.size(), 28u);
  // Sorting the keys as text is enough for the order of the numbers, because they are padded to
  // the same length.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  Json page = get(s, sort, 5, 10);
  EXPECT_EQ(column(page.get(), "idx"),
            std::vector<std::string>(keys.begin() + 10, keys.begin() + 15));
  EXPECT_EQ(integer(page.get(), "total"), 28);
  // Pages count from 1: page 3 with 5 rows each starts at (3 - 1) * 5 = 10, the same rows as skip
  // 10.
  Json by_page = ask(s, R"("getUDv","id":"1","take":5,"page":3)" + sort);
  EXPECT_EQ(column(by_page.get(), "idx"), column(page.get(), "idx"));
  // Rows 25, 26 and 27 are left of 28, so the last page is short and still succeeds.
  Json last = get(s, sort, 5, 25);
  EXPECT_EQ(column(last.get(), "idx").size(), 3u);
  // A skip equal to the total is already past the last row. Taking nothing and skipping a negative
  // number fail with the same error number; their message is left open, hence the null text.
  for (auto [take, skip, text] :
       {std::tuple{5, 28, "Data not found!"}, {0, 0, nullptr}, {5, -1, nullptr}}) {
    SCOPED_TRACE(skip);
    Json a = get(s, sort, take, skip);
    EXPECT_EQ(integer(a.get(), "errId"), 4);
    if (text) {
      EXPECT_STREQ(json_string_value(json_object_get(a.get(), "errStr")), text);
    }
    EXPECT_EQ(json_object_get(a.get(), "udvs"), nullptr);
  }
  // Neither "skip" nor "page" says where to start, and the request is refused rather than read
  // from the first row.
  Json none = ask(s, R"("getUDv","id":"1","take":5)");
  EXPECT_EQ(integer(none.get(), "errId"), 4);
  // Reading needs the read right.
  const web::SocketId guest = session(0);
  EXPECT_STREQ(json_string_value(json_object_get(get(guest, "").get(), "errStr")),
               "Invalid permissions!");
}

// A filter of more terms than one request may ask for is refused, not evaluated.
TEST_F(UdvGrid, OversizedFilterRefused) {
  const web::SocketId s = session();
  std::string terms;
  // Each term holds for each of the 28 rows, so a filter that was evaluated would return the whole
  // grid. The error therefore shows that the request was turned down before that.
  for (int i = 0; i < 65; ++i)
    terms += std::string(i ? "," : "") + R"({"field":"puNu","operator":"neq","value":"x"})";
  Json a = get(s, R"(,"filter":{"logic":"and","filters":[)" + terms + "]}");
  EXPECT_EQ(integer(a.get(), "errId"), 4);
  EXPECT_STREQ(json_string_value(json_object_get(a.get(), "errStr")),
               "Function parameter problem!");
}

// ---------------------------------------------------------------- changes

TEST_F(UdvTest, ChangesAndTheirRefusals) {
  // The order of the two users matters: the second is the record that a lookup by the deleted
  // user's key would run into, and the test checks that its name has not been overwritten.
  const uint32_t uid = add_user("800", "eight");
  const uint32_t next = add_user("801", "eight-one");
  build_rows();
  const web::SocketId s = session();

  // A row deleted meanwhile: 4, and the next record is left as it was.
  Json gone = object_of(0, uid);
  delete_user(uid);
  json_object_set_new(gone.get(), "puNm", json_string("changed"));
  Json a = change(s, "chgUDv", gone.get());
  EXPECT_EQ(integer(a.get(), "errId"), 4);
  EXPECT_EQ(json_object_get(a.get(), "udvs"), nullptr);
  QcnfPpUsr_t u{};
  ASSERT_EQ(qcnf_get_pp_usr(&u, next), RV_OK);
  EXPECT_STREQ(u.name, "eight-one");

  Json fresh = sample_object();
  // A row with "idx" 0 is new and may not name a device that it claims to have already, so the
  // object is refused before it reaches the store.
  json_object_set_new(fresh.get(), "dPpn", json_string("0x0005"));
  EXPECT_EQ(integer(change(s, "addUDv", fresh.get()).get(), "errId"), 4);
  Json unknown = object_of(0, next);
  json_object_set_new(unknown.get(), "puCm", json_string("None"));
  EXPECT_EQ(integer(change(s, "chgUDv", unknown.get()).get(), "errId"), 4);

  // The mask keeps the stored PIN; a lock time of 45 is stored as 60.
  QcnfPpUsr_t before{};
  ASSERT_EQ(qcnf_get_pp_usr(&before, next), RV_OK);
  Json o = object_of(0, next);
  json_object_set_new(o.get(), "puKt", json_integer(45));
  json_object_set_new(o.get(), "puNm", json_string("renamed"));
  a = change(s, "chgUDv", o.get());
  // A successful answer has no "errId" at all, so its absence is the sign of success; the answer's
  // text is printed if the member is there.
  EXPECT_EQ(json_object_get(a.get(), "errId"), nullptr) << dumped(a.get());
  ASSERT_EQ(qcnf_get_pp_usr(&u, next), RV_OK);
  EXPECT_STREQ(u.name, "renamed");
  EXPECT_STREQ(u.pin, before.pin);
  EXPECT_EQ(u.key_lock_time, 60);
  json_object_set_new(o.get(), "puPi", json_string("9876"));
  a = change(s, "chgUDv", o.get());
  ASSERT_EQ(qcnf_get_pp_usr(&u, next), RV_OK);
  EXPECT_STREQ(u.pin, "9876");
  // The store now holds the new PIN, but the answer shows the row with the mask, so a secret just
  // sent is not echoed to the browser.
  EXPECT_EQ(column(a.get(), "puPi"), std::vector<std::string>{kWsBullets});

  // A new user gets its UID back; the store names the member at fault.
  Json user = object_of(0, next);
  // Clearing the key and the uid turns the copy of an existing user into a new row. The number has
  // to change as well, since the store refuses one that is in use.
  json_object_set_new(user.get(), "idx", json_string("0"));
  json_object_set_new(user.get(), "uUid", json_string("0x0000"));
  json_object_set_new(user.get(), "puNu", json_string("802"));
  json_object_set_new(user.get(), "puPi", json_string(kWsBullets));
  a = change(s, "addUDv", user.get());
  EXPECT_EQ(json_object_get(a.get(), "errId"), nullptr) << dumped(a.get());
  // The uid was chosen by the store, so it is looked up through the number. The user has no
  // device, so the row's key is the uid alone.
  const uint32_t made = qcnf_get_uid_by_number("802");
  ASSERT_NE(made, 0u);
  char key[16];
  snprintf(key, sizeof key, "%010u", made);
  EXPECT_EQ(column(a.get(), "idx"), std::vector<std::string>{key});
  // The same request a second time now meets the user it has just created. The refusal names the
  // member at fault and returns the row as it was sent, so the browser can mark the field and keep
  // the input.
  a = change(s, "addUDv", user.get());
  EXPECT_STREQ(json_string_value(json_object_get(a.get(), "errStr")), "Number is already in use!");
  EXPECT_STREQ(json_string_value(json_object_get(a.get(), "errBad")), "puNu");
  EXPECT_EQ(column(a.get(), "puNu"), std::vector<std::string>{"802"});
  // Changing needs the change right.
  const web::SocketId reader = session(2);
  EXPECT_STREQ(
      json_string_value(json_object_get(change(reader, "chgUDv", o.get()).get(), "errStr")),
      "Invalid permissions!");
}

// delUDv of a dynamic pair deletes what the browser's grid shows: from the devices view the
// device, from the users view the user, from any other view both.
TEST_F(UdvTest, DeleteFollowsTheView) {
  struct Case {
    const char* filter;
    bool device_stays, user_stays;
  };
  // The filter of the last getUDv tells the views apart: a device number that is not zero means
  // the devices, a uid that is not zero means the users. The third filter has the same form but
  // asks for another member, so it counts as neither view and both halves go, as without a filter.
  const Case cases[] = {
      {R"({"logic":"and","filters":[{"field":"dPpn","operator":"neq","value":"0x0000"}]})", false,
       true},
      {R"({"logic":"and","filters":[{"field":"uUid","operator":"neq","value":"0x0000"}]})", true,
       false},
      {R"({"logic":"and","filters":[{"field":"puNu","operator":"neq","value":"0x0000"}]})", false,
       false},
      {nullptr, false, false},
  };
  // The store is not cleared between the cases, so each needs a user number and an IPEI of its
  // own. The first case uses 910 and device seed 10, the next 911 and 11.
  uint32_t n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter ? c.filter : "no filter");
    const uint32_t uid = add_user(std::to_string(900 + n), "pair");
    const uint32_t ppn = add_device(n++);
    link(uid, ppn);
    build_rows();
    const web::SocketId s = session();
    (void)get(s, c.filter ? std::string(R"(,"filter":)") + c.filter : "");
    // Read before the deletion, because afterwards the pair no longer exists under this key. The
    // answer carries the key of the row the browser knows, even when one half of the pair
    // survives.
    Json pair = object_of(ppn, 0);
    Json a = change(s, "delUDv", pair.get());
    EXPECT_EQ(json_object_get(a.get(), "errId"), nullptr) << dumped(a.get());
    EXPECT_EQ(column(a.get(), "idx"),
              std::vector<std::string>{json_string_value(json_object_get(pair.get(), "idx"))});
    QcnfPpDev_t d{};
    QcnfPpUsr_t u{};
    EXPECT_EQ(qcnf_get_pp_dev(&d, ppn) == RV_OK, c.device_stays);
    EXPECT_EQ(qcnf_get_pp_usr(&u, uid) == RV_OK, c.user_stays);
    // The half that stays must have lost both its reference and its relation, or it would point to
    // a record that is gone.
    if (c.device_stays) {
      EXPECT_EQ(std::make_pair(d.uid, d.rel_type), std::make_pair(uint16_t{0}, 0));
    }
    if (c.user_stays) {
      EXPECT_EQ(std::make_pair(u.ppn, u.rel_type), std::make_pair(0, 0));
    }
  }
}

// ---------------------------------------------------------------- pushes

// The events one session received since the last call: "do" and the rows' "idx".
using Events = std::vector<std::pair<std::string, std::string>>;

class UdvPush : public UdvTest {
 protected:
  void SetUp() override {
    UdvTest::SetUp();
    // The mask is a setting of the shared store, so it is put back here in case an earlier test
    // stopped half way. RV_NO_CHANGE counts as success, since the mask is usually right already.
    // Setting it can leave a notification in the queue, which the next line removes.
    ASSERT_EQ(qcnf_set_web_client_no_notify(QCNF_WEB_NOTIFY_ALL, nullptr) <= RV_NO_CHANGE, true);
    drop_notifications();
  }
  // The store's notifications so far, handled as the APPWEB task handles them.
  void deliver() {
    WebLock lock;
    // A timeout of 0 takes what is waiting and returns null once the queue is empty, so the loop
    // never waits for more.
    while (void* raw = dossReceiveSignalTimeout(0, nh_queue)) {
      HvnTestInbox::Sig sig(raw);
      const auto* e = static_cast<const NhEvent_t*>(raw);
      // The component of the event chooses the handler. Signals of other components are taken off
      // the queue and ignored.
      if (e->comp == NH_COMP_QCNF) handleQcnfModifiedDataSignal(*e, e->signo);
      if (e->comp == NH_COMP_EVTLG) handleEventLogModifiedDataSignal(*e);
    }
  }
  Events events(web::SocketId id) {
    Events out;
    for (const std::string& text : link_.sent[id]) {
      Json m = parsed(text);
      const char* what = json_string_value(json_object_get(m.get(), "do"));
      std::string idx;
      const char* k;
      json_t* v;
      json_object_foreach(m.get(), k, v) {
        // The list has a different name in each kind of event, so the first array with a single
        // element is not looked up by key but found by its shape. An event without such a list,
        // like the one for the system data, keeps an empty key.
        if (json_is_array(v) && json_array_size(v) == 1) {
          const json_t* i = json_object_get(json_array_get(v, 0), "idx");
          if (json_is_string(i)) idx = json_string_value(i);
        }
      }
      out.emplace_back(what ? what : "?", idx);
    }
    // Removes what was read, so that the next call returns only events sent after this one.
    link_.sent.erase(id);
    return out;
  }
  uint32_t user_with(uint32_t uid, const std::string& number) {
    QcnfPp_t p{};
    // Saves a user under a uid chosen by the test, creating it if it is new. The keys of the rows
    // are then known in advance and can be written out in the expected events.
    p.usr.uid = static_cast<uint16_t>(uid);
    p.usr.flags = QCNF_PP_IN_USE;
    snprintf(p.usr.number, sizeof p.usr.number, "%s", number.c_str());
    EXPECT_EQ(qcnf_set_pp(&p, 0, 0, 0, nullptr), RV_OK);
    return p.usr.uid;
  }
  uint32_t device_with(uint32_t ppn) {
    QcnfPp_t p{};
    p.dev.ppn = ppn;
    p.dev.flags = QCNF_PP_IN_USE;
    snprintf(p.dev.ipei, sizeof p.dev.ipei, "%s", pp_ipei(ppn).c_str());
    EXPECT_EQ(qcnf_set_pp(&p, 0, 0, 0, nullptr), RV_OK);
    return p.dev.ppn;
  }
  // Asks for the grid, so it has two side effects: pushes not yet read are dropped, and the
  // session's view becomes one without a filter. Read events() first.
  std::vector<std::string> all_keys(web::SocketId id) { return column(get(id, "").get(), "idx"); }
};

Events ev(std::initializer_list<std::pair<const char*, const char*>> list) {
  Events out;
  for (auto [a, b] : list) out.emplace_back(a, b);
  return out;
}

// Linking user 7 and device 3 replaces their single rows by the pair's; deleting the device
// of the pair leaves the user alone. Sessions that never asked for the grid see nothing.
TEST_F(UdvPush, LinksAndDeletionsReplaceRows) {
  user_with(5, "105");
  user_with(7, "107");
  device_with(3);
  build_rows();
  const web::SocketId a = session(), b = session(), quiet = session();
  (void)get(a, "");
  (void)get(b, "");
  // Creating the three records has queued notifications of its own; left there, they would reach
  // the sessions as events in front of those of the link.
  drop_notifications();
  link(7, 3);
  deliver();
  // The single rows have the keys 7 and 3 * 65536 = 196608, and the pair has their sum, 196615.
  // Both old rows are deleted before the new one is added, so a browser never shows a record
  // twice.
  const Events linked =
      ev({{"delUDvEvt", "0000000007"}, {"delUDvEvt", "0000196608"}, {"addUDvEvt", "0000196615"}});
  EXPECT_EQ(events(a), linked);
  EXPECT_EQ(events(b), linked);
  EXPECT_EQ(events(quiet), Events{});
  ASSERT_EQ(udv_rows().size(), 2u);
  EXPECT_EQ(json_text_value(udv_rows().back(), "\"idx\":"), "0000196615");
  EXPECT_EQ(all_keys(a), (std::vector<std::string>{"0000000005", "0000196615"}));

  QcnfPp_t pair{};
  ASSERT_EQ(qcnf_get_pp(&pair, 3, 0), RV_OK);
  // The user's half is unbound by hand, and the non-zero second argument of the call below then
  // names the device to delete. What remains is the user alone, whose row returns under its old
  // key 7.
  pair.usr.rel_type = 0;
  pair.usr.ppn = 0;
  ASSERT_EQ(qcnf_set_pp(&pair, 3, 0, 0, nullptr), RV_OK);
  deliver();
  const Events deleted = ev({{"delUDvEvt", "0000196615"}, {"addUDvEvt", "0000000007"}});
  EXPECT_EQ(events(a), deleted);
  EXPECT_EQ(events(b), deleted);
  EXPECT_EQ(events(quiet), Events{});
  EXPECT_EQ(all_keys(b), (std::vector<std::string>{"0000000005", "0000000007"}));
}

// A session's own change reaches every other session with a view, not itself; a session
// whose filter leaves the row out sees nothing, but its view follows the rows moving up.
TEST_F(UdvPush, OwnChangesAndFilteredViews) {
  // Users 1 to 6 get the numbers 101 to 106. They all have three digits, so comparing bytes gives
  // the same result as comparing numbers, and the filter from 105 up leaves users 5 and 6.
  for (uint32_t uid = 1; uid <= 6; ++uid) user_with(uid, std::to_string(100 + uid));
  build_rows();
  const web::SocketId a = session(), b = session(), fives = session(), reader = session();
  const std::string five = R"(,"filter":{"logic":"and","filters":[)"
                           R"({"field":"puNu","operator":"gte","value":"105"}]})";
  (void)get(a, "");
  (void)get(b, "");
  (void)get(reader, "");
  EXPECT_EQ(column(get(fives, five).get(), "puNu"), (std::vector<std::string>{"105", "106"}));
  (void)ws_test_grant(reader, 0);  // rights taken away: pushes need the read right now
  drop_notifications();

  Json one = object_of(0, 1);
  json_object_set_new(one.get(), "puNm", json_string("first"));
  Json answer = change(a, "chgUDv", one.get());
  ASSERT_EQ(json_object_get(answer.get(), "errId"), nullptr) << dumped(answer.get());
  link_.sent.erase(a);
  deliver();
  EXPECT_EQ(events(a), Events{});
  EXPECT_EQ(events(b), ev({{"chgUDvEvt", "0000000001"}}));
  EXPECT_EQ(events(fives), Events{});
  EXPECT_EQ(events(reader), Events{});

  // This deletion goes straight to the store and not through a request, so no session is its
  // author and the first one is told about it as well.
  delete_user(2);
  deliver();
  EXPECT_EQ(events(a), ev({{"delUDvEvt", "0000000002"}}));
  EXPECT_EQ(events(fives), Events{});
  // The same filter reads the patched view: still users 5 and 6.
  EXPECT_EQ(column(get(fives, five).get(), "puNu"), (std::vector<std::string>{"105", "106"}));
  // A change that brings a row into the filter adds it; one that takes it out deletes it.
  Json four = object_of(0, 4);
  json_object_set_new(four.get(), "puNu", json_string("199"));
  ASSERT_EQ(json_object_get(change(b, "chgUDv", four.get()).get(), "errId"), nullptr);
  Json six = object_of(0, 6);
  json_object_set_new(six.get(), "puNu", json_string("100"));
  ASSERT_EQ(json_object_get(change(b, "chgUDv", six.get()).get(), "errId"), nullptr);
  link_.sent.erase(b);
  deliver();
  EXPECT_EQ(events(fives), ev({{"addUDvEvt", "0000000004"}, {"delUDvEvt", "0000000006"}}));
  EXPECT_EQ(column(get(fives, five).get(), "puNu"), (std::vector<std::string>{"105", "199"}));
  // The row added behind a later row is still found there: changed, not added twice.
  json_object_set_new(four.get(), "puNm", json_string("fourth"));
  ASSERT_EQ(json_object_get(change(b, "chgUDv", four.get()).get(), "errId"), nullptr);
  link_.sent.erase(b);
  deliver();
  EXPECT_EQ(events(fives), ev({{"chgUDvEvt", "0000000004"}}));
  EXPECT_EQ(column(get(fives, five).get(), "puNu"), (std::vector<std::string>{"105", "199"}));
}

// A sorted view puts a changed or new row in its place without a rebuild.
TEST_F(UdvPush, SortedViewsStaySorted) {
  // The numbers are 202, 204 and so on to 210, leaving odd numbers free between them. User 1 later
  // moves from 202 to 207, between 208 and 206, and the new user 9 takes 205, between 206 and 204.
  for (uint32_t uid = 1; uid <= 5; ++uid) user_with(uid, std::to_string(200 + 2 * uid));
  build_rows();
  const web::SocketId s = session();
  const std::string desc = R"(,"sort":[{"field":"puNu","dir":"desc"}])";
  EXPECT_EQ(column(get(s, desc).get(), "puNu"),
            (std::vector<std::string>{"210", "208", "206", "204", "202"}));
  Json one = object_of(0, 1);
  json_object_set_new(one.get(), "puNu", json_string("207"));
  QcnfPp_t r{};
  ASSERT_TRUE(decode_user_dev_data(one.get(), &r));
  ASSERT_EQ(qcnf_set_pp(&r, 0, 0, 0, nullptr), RV_OK);
  user_with(9, "205");
  deliver();
  EXPECT_EQ(events(s), ev({{"chgUDvEvt", "0000000001"}, {"addUDvEvt", "0000000009"}}));
  EXPECT_EQ(column(get(s, desc).get(), "puNu"),
            (std::vector<std::string>{"210", "208", "207", "206", "205", "204"}));
}

// The notification mask: 1 stops the user/device events only, 0x1000 all but the system's;
// a change of the security level alone sends nothing.
TEST_F(UdvPush, NotificationMaskAndSystemEvents) {
  user_with(1, "301");
  build_rows();
  const web::SocketId s = session();
  (void)get(s, "");
  // Counts up over all cases, so each room gets a number and a name not used before: 7700 and
  // room0, then 7701 and room1. The number is written before the count goes up.
  int room = 0;
  const auto add_room = [&] {
    QcnfConfRoom_t cr{};
    cr.id = -1;
    snprintf(cr.number, sizeof cr.number, "77%02d", room);
    snprintf(cr.name, sizeof cr.name, "room%d", room++);
    EXPECT_EQ(qcnf_add_conf_room(&cr, nullptr), RV_OK);
  };
  struct Case {
    uint32_t mask;
    bool udv, room;
  };
  const Case cases[] = {{QCNF_WEB_NOTIFY_ALL, true, true},
                        {QCNF_WEB_NOTIFY_NO_PP, false, true},
                        {QCNF_WEB_NOTIFY_NONE, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    // Has to be read before the new mask is set. The first case sets the mask that SetUp has
    // already set, so nothing changes and no system event is expected; the later cases each change
    // it and expect one.
    const bool changed = qcnf_get_web_client_no_notify() != c.mask;
    ASSERT_LE(qcnf_set_web_client_no_notify(c.mask, nullptr), RV_NO_CHANGE);
    deliver();
    // The mask is shown on the system page: its change is an event of its own.
    EXPECT_EQ(events(s), changed ? ev({{"chgSysEvt", ""}}) : Events{});
    Json one = object_of(0, 1);
    QcnfPp_t r{};
    // The mask is part of the name, so each case stores a name that differs from the last one and
    // really changes the record.
    json_object_set_new(one.get(), "puNm", json_string(("m" + std::to_string(c.mask)).c_str()));
    ASSERT_TRUE(decode_user_dev_data(one.get(), &r));
    ASSERT_EQ(qcnf_set_pp(&r, 0, 0, 0, nullptr), RV_OK);
    add_room();
    deliver();
    Events want;
    if (c.udv) want.emplace_back("chgUDvEvt", "0000000001");
    if (c.room) want.emplace_back("addCRoEvt", "");
    Events got = events(s);
    // The key of a new room is chosen by the store, so it is blanked and only the kind of event is
    // compared.
    for (auto& e : got)
      if (e.first == "addCRoEvt") e.second.clear();
    EXPECT_EQ(got, want);
    // The view followed all the same: its row shows the new name.
    EXPECT_EQ(column(get(s, "").get(), "puNm"),
              std::vector<std::string>{"m" + std::to_string(c.mask)});
  }
  // Switches to whichever of 1 and 2 is not set, so that the level really changes and the silence
  // afterwards is not due to a save without effect.
  ASSERT_LE(qcnf_set_security_level(qcnf_get_security_level() == 2 ? 1 : 2, nullptr), RV_NO_CHANGE);
  deliver();
  EXPECT_EQ(events(s), Events{});
  // The strictest mask of the cases above is still set here. The system event arrives in spite of
  // it.
  ASSERT_EQ(qcnf_set_hvn_sys_name("hq", nullptr), RV_OK);
  deliver();
  ASSERT_EQ(link_.sent[s].size(), 1u);
  Json sys = parsed(link_.sent[s][0]);
  EXPECT_STREQ(json_string_value(json_object_get(json_object_get(sys.get(), "sys"), "sSn")), "hq");
  EXPECT_EQ(dumped(json_object_get(sys.get(), "do")), "\"chgSysEvt\"");
  ASSERT_LE(qcnf_set_web_client_no_notify(QCNF_WEB_NOTIFY_ALL, nullptr), RV_NO_CHANGE);
}

// The event log's and the health state's events: "do" and the entry's message or the
// severity, with the members of each event in order.
std::vector<std::string> log_and_health(std::vector<std::string>& sent) {
  std::vector<std::string> out;
  for (const std::string& text : sent) {
    Json m = parsed(text);
    std::string members;
    const char* k;
    json_t* v;
    json_object_foreach(m.get(), k, v) members += std::string(k) + " ";
    // Relies on the list being the first member of the message, whatever its name. A message such
    // as {"evls":[...],"do":"chgEvLEvt"} becomes "evls do chgEvLEvt 0000 ...", so a changed order
    // of the members shows up in the text.
    const json_t* list = json_object_get(m.get(), json_object_iter_key(json_object_iter(m.get())));
    const json_t* o = json_array_get(list, 0);
    std::string what = members + json_string_value(json_object_get(m.get(), "do"));
    // One event is expected to carry one entry. More than one is marked in the text, so that the
    // comparison fails although only the first is spelled out.
    if (json_array_size(list) > 1) what += " +more";
    if (const char* ems = json_string_value(json_object_get(o, "ems")))
      what += std::string(" ") + json_string_value(json_object_get(o, "idx")) + " " + ems;
    if (const char* sv = json_string_value(json_object_get(o, "hSv")))
      what += std::string(" ") + json_string_value(json_object_get(o, "hNm")) + " " + sv;
    out.push_back(what);
  }
  // Empties the caller's list, so the next call covers only messages sent later.
  sent.clear();
  return out;
}

// Event-log entries reach every session that may read, the one whose request made the entry
// included (its own failed login); the cleared log is an empty list. The health of the site
// connections reaches them whatever the mask; 0x1000 stops the event log's events.
TEST_F(UdvPush, EventLogAndHealthReachEveryReader) {
  // Log entries reach NH's queue through this hook, and deliver() then handles them like the
  // store's notifications. The hook and the log level hold for the whole process, so both are put
  // back at the end of the test.
  spy_eventlog_set_fcn([](spy_eventlog_entry_t e) { nhEventLogHook(e); });
  const int level = spy_get_level(appweb_key());
  ASSERT_TRUE(spy_set_level(appweb_key(), SPY_NORMAL));  // the entries are logged at 2
  const web::SocketId a = session(), reader = session(2), barred = session(0);
  // This connection is opened but never granted anything, so it stands for a browser that has not
  // logged in. The barred session differs from it: it is logged in but has no rights.
  const web::SocketId anon = ++next_;
  appweb_ws_open(anon, web::SocketPeer{"127.0.0.1", 40001, "/websock/", "/websock/"});
  const auto nothing_for_others = [&] {
    for (web::SocketId id : {barred, anon}) EXPECT_EQ(link_.sent[id], std::vector<std::string>{});
  };
  spy_eventlog_clear();
  deliver();
  for (web::SocketId id : {a, reader})
    EXPECT_EQ(link_.sent[id], std::vector<std::string>{R"({"evls":[],"do":"chgEvLEvt"})"});
  nothing_for_others();
  link_.sent.clear();

  // The first entry after the clear has id 0 and is sent all the same.
  Json refused = ask(a, R"("chkAct","id":"3","act":{"idx":"0","aNm":"nobody","aPw":"wrong-1",)"
                        R"("aPo":"","aPR":true,"aPW":true,"aEn":true,"aUc":false})");
  EXPECT_NE(json_object_get(refused.get(), "errId"), nullptr);
  // Needed after the answer, because the log entry of the failed login waits in the queue until it
  // is handled. The session that made the request is told too, unlike with its own changes to
  // users and devices.
  deliver();
  for (web::SocketId id : {a, reader})
    EXPECT_EQ(log_and_health(link_.sent[id]),
              std::vector<std::string>{
                  "evls do chgEvLEvt 0000 127.0.0.1:40000 User 'nobody' login failed!"});
  nothing_for_others();

  struct Case {
    uint32_t mask;
    bool log;
  };
  const Case cases[] = {
      {QCNF_WEB_NOTIFY_ALL, true}, {QCNF_WEB_NOTIFY_NO_PP, true}, {QCNF_WEB_NOTIFY_NONE, false}};
  // Starts at clear and then alternates between warning and error, so that each case sets a state
  // different from the one before and causes an event.
  int32_t severity = QCNF_HEALTH_SEVERITY_CLEAR;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    // Clearing the log makes the ids start again, so the entry of each case is 0000. The events of
    // the clearing and of the new mask are delivered and thrown away before the part that counts.
    spy_eventlog_clear();
    ASSERT_LE(qcnf_set_web_client_no_notify(c.mask, nullptr), RV_NO_CHANGE);
    deliver();
    link_.sent.clear();
    SPY_LOG(appweb_key(), SPY_NORMAL | SPY_FLAG_EVENTLOG, "mask %u", c.mask);
    severity = severity == QCNF_HEALTH_SEVERITY_WARNING ? QCNF_HEALTH_SEVERITY_ERROR
                                                        : QCNF_HEALTH_SEVERITY_WARNING;
    ASSERT_EQ(qcnf_set_health_state(QCNF_ENTITY_CVN_CONNECT, severity,
                                    QCNF_HEALTH_REASON_CVN_NOT_CONNECTED),
              RV_OK);
    // The store's own entity is not shown on the page: nothing.
    ASSERT_EQ(qcnf_set_health_state(QCNF_ENTITY_HVN, severity, 0), RV_OK);
    deliver();
    // The entry is logged before the state is set, and the events must arrive in that order. The
    // mask removes only the first of them; the health event is expected in all cases.
    std::vector<std::string> want;
    if (c.log) want.push_back("evls do chgEvLEvt 0000 mask " + std::to_string(c.mask));
    want.push_back(std::string("hsts do chgHStEvt CVN connections ") +
                   (severity == QCNF_HEALTH_SEVERITY_WARNING ? "hSw" : "hSE"));
    for (web::SocketId id : {a, reader}) EXPECT_EQ(log_and_health(link_.sent[id]), want);
    nothing_for_others();
  }
  spy_eventlog_set_fcn(nullptr);
  (void)spy_set_level(appweb_key(), level);
  // The health states and the mask belong to the shared runtime and would be seen by later tests.
  // Resetting them queues notifications again, so the queue is emptied last.
  for (int32_t entity : {QCNF_ENTITY_HVN, QCNF_ENTITY_CVN_CONNECT})
    (void)qcnf_set_health_state(entity, QCNF_HEALTH_SEVERITY_CLEAR, 0);
  ASSERT_LE(qcnf_set_web_client_no_notify(QCNF_WEB_NOTIFY_ALL, nullptr), RV_NO_CHANGE);
  drop_notifications();
}

}  // namespace
