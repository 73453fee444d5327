// The web-socket API without a server: the message and result tables, the dispatch of
// messages through test handlers, the texts put into JSON and into the log, and the limits
// on sockets not logged in. A recording link stands in for the server.
#include "appweb_ws.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "appweb_ws_handlers.h"
#include "doss.h"
#include "hvn_settings.h"
#include "qcnf_core.h"
#include "spy.h"
#include "stat.h"
#include "stat_lock.h"

namespace {

struct Recorder : WsLink {
  std::map<web::SocketId, std::vector<std::string>> sent;
  std::vector<web::SocketId> closed;
  bool send(web::SocketId id, std::string text) override {
    sent[id].push_back(std::move(text));
    return true;
  }
  void disconnect(web::SocketId id) override { closed.push_back(id); }
  // Long work handed to the server, run by the test; with take_slow false the server
  // declines and the message is answered in place.
  bool take_slow = false;
  std::vector<std::function<void()>> slow;
  bool run_slow(web::SocketId, std::function<void()> fn) override {
    if (take_slow) slow.push_back(std::move(fn));
    return take_slow;
  }
};

// What a test handler saw and what it returns.
struct Seen {
  int calls = 0;
  int idx = 0, cnt = 0;
  int result = 0;
  std::string error;
};
Seen g_seen;

int test_handler(WsCall& c) {
  ++g_seen.calls;
  g_seen.idx = c.idx;
  g_seen.cnt = c.cnt;
  json_object_set_new(c.answer, "data", json_string("x"));
  c.error = g_seen.error;
  return g_seen.result;
}

class WsTest : public testing::Test {
 protected:
  void SetUp() override {
    appweb_ws_attach(&link_);
    for (uint32_t id : {1u, 10u, 13u, 17u, 4u, 23u}) old_[id] = ws_set_handler(id, test_handler);
    g_seen = Seen{};
  }
  void TearDown() override {
    for (auto& [id, h] : old_) (void)ws_set_handler(id, h);
    appweb_ws_attach(nullptr);
  }
  web::SocketId open(const std::string& address = "127.0.0.1") {
    const web::SocketId id = ++next_;
    appweb_ws_open(id, web::SocketPeer{address, 40000, "/websock/", "/websock/"});
    return id;
  }
  // The answers to one text message sent in one piece.
  std::vector<std::string> ask(web::SocketId id, const std::string& text) {
    link_.sent.erase(id);
    appweb_ws_data(id, text, true, false);
    return link_.sent[id];
  }
  Recorder link_;
  std::map<uint32_t, WsRequestHandler> old_;
  web::SocketId next_ = 0;
};

TEST(WsTables, EveryStoreCodeHasAResultRow) {
#define CODE(code, name, err, attr) code,
  const uint32_t codes[] = {QCNF_RET_VALUES(CODE)};
#undef CODE
  for (uint32_t code : codes) {
    SCOPED_TRACE(code);
    const WsResultRow* row = ws_result_row(code);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->code, code);
  }
  for (size_t i = 1; i < wsResultCount; ++i)
    EXPECT_LT(wsResultTable[i - 1].code, wsResultTable[i].code);
  EXPECT_EQ(ws_result_row(36), nullptr);
  EXPECT_EQ(ws_result_row(151), nullptr);
}

TEST(WsTables, MessageRowsAndPartners) {
  int kinds[4] = {};
  for (uint32_t i = 1; i <= WS_MESSAGE_COUNT; ++i) {
    const WsMessageEntry& e = wsMessageTable[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.id, i);
    ++kinds[e.kind];
    if (e.kind == WS_REQUEST) {
      EXPECT_EQ(ws_find_request(e.name), &e);
      const WsMessageEntry& a = wsMessageTable[e.partnerId];
      EXPECT_EQ(a.kind, WS_ANSWER);
      EXPECT_EQ(a.partnerId, e.id);
      EXPECT_EQ(std::string(a.name), std::string(e.name) + "Resp");
      EXPECT_EQ(e.idRequired, 1);
    } else {
      EXPECT_EQ(ws_find_request(e.name), nullptr);
    }
  }
  EXPECT_EQ(kinds[WS_REQUEST], 35);
  EXPECT_EQ(kinds[WS_ANSWER], 35);
  EXPECT_EQ(kinds[WS_EVENT], 15);
  EXPECT_EQ(wsMessageTable[WS_MESSAGE_COUNT + 1].name, nullptr);
  EXPECT_EQ(ws_find_request("getver"), nullptr);
}

// Every row of the result table reaches the answer through a handler.
TEST_F(WsTest, EveryResultRowThroughAHandler) {
  const web::SocketId id = open();
  std::vector<std::pair<int, std::string>> cases;
  for (size_t i = 0; i < wsResultCount; ++i) cases.emplace_back(wsResultTable[i].code, "");
  for (int code : {36, 200, -5}) cases.emplace_back(code, "");
  cases.emplace_back(0, "own text");
  cases.emplace_back(139, "own text");
  for (const auto& [code, text] : cases) {
    SCOPED_TRACE(code);
    SCOPED_TRACE(text);
    g_seen.result = code;
    g_seen.error = text;
    const auto out = ask(id, R"({"do":"getVer","id":"9"})");
    ASSERT_EQ(out.size(), 1u);
    json_error_t err;
    json_t* a = json_loads(out[0].c_str(), 0, &err);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(json_string_value(json_object_get(a, "do")), "getVerResp");
    EXPECT_STREQ(json_string_value(json_object_get(a, "id")), "9");
    EXPECT_STREQ(json_string_value(json_object_get(a, "data")), "x");
    const WsResultRow* row = code >= 0 ? ws_result_row(static_cast<uint32_t>(code)) : nullptr;
    if (code <= 3 && text.empty()) {
      EXPECT_EQ(json_object_get(a, "errStr"), nullptr);
      EXPECT_EQ(json_object_get(a, "errId"), nullptr);
      EXPECT_EQ(json_object_get(a, "errBad"), nullptr);
    } else {
      const std::string want = !text.empty() ? text
                               : row && row->text && code <= 149
                                   ? row->text
                                   : "CNF error: " + std::to_string(code);
      EXPECT_EQ(json_string_value(json_object_get(a, "errStr")), want);
      EXPECT_EQ(json_integer_value(json_object_get(a, "errId")), code == 0 ? 4 : code);
      const json_t* bad = json_object_get(a, "errBad");
      if (row && row->bad && code >= 4)
        EXPECT_STREQ(json_string_value(bad), row->bad);
      else
        EXPECT_EQ(bad, nullptr);
    }
    json_decref(a);
  }
}

// The envelope's checks, each case a message and the answer it gets.
TEST_F(WsTest, EnvelopeCases) {
  const web::SocketId id = open();
  const struct {
    const char* in;
    const char* out;  // the whole answer
    int calls;        // handler calls
    int idx, cnt;     // what the handler saw
  } kCases[] = {
      {R"({"do":"getVer"})",
       R"({"do":"getVerResp","errStr":"JSON protocol problem with id!","errId":4})", 0, 0, 0},
      {R"({"do":"getVer","id":7})",
       R"({"do":"getVerResp","errStr":"JSON protocol problem with id!","errId":4})", 0, 0, 0},
      {R"({"do":"getSys","id":"7"})",
       R"({"do":"getSysResp","id":"7","errStr":"Invalid permissions!","errId":4})", 0, 0, 0},
      {R"({"do":"getSys"})", R"({"do":"getSysResp","errStr":"Invalid permissions!","errId":4})", 0,
       0, 0},
      {R"({"do":"getVer","id":"1","idx":5})", R"({"do":"getVerResp","id":"1","data":"x"})", 1, -1,
       -1},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.in);
    g_seen = Seen{};
    const auto out = ask(id, k.in);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], k.out);
    EXPECT_EQ(g_seen.calls, k.calls);
    if (k.calls) {
      EXPECT_EQ(g_seen.idx, k.idx);
      EXPECT_EQ(g_seen.cnt, k.cnt);
    }
  }
}

// Requests that need rights, as a session with them sees them: idx, cnt and the paging.
TEST_F(WsTest, IdxCntAndPaging) {
  // The handler cases run in a session given read and change rights by hand.
  const web::SocketId id = open();
  ASSERT_TRUE(ws_test_grant(id, 6));
  const struct {
    const char* in;
    const char* err;  // errStr, or "" for none
    int calls, idx, cnt;
    const char* echoed;  // paging members the answer must carry, or ""
  } kCases[] = {
      {R"({"do":"getCvn","id":"1","idx":"2","cnt":20})", "", 1, 2, 20, ""},
      {R"({"do":"getCvn","id":"1","idx":" +12x","cnt":3})", "", 1, 12, 3, ""},
      {R"({"do":"getCvn","id":"1","idx":2,"cnt":"20"})", "JSON protocol problem with cnt!", 0, 0, 0,
       ""},
      {R"({"do":"getCvn","id":"1","idx":-1,"cnt":1})", "JSON protocol problem with idx!", 0, 0, 0,
       ""},
      {R"({"do":"getCvn","id":"1","cnt":1})", "JSON protocol problem with idx!", 0, 0, 0, ""},
      {R"({"do":"updCvn","id":"1"})", "", 1, -1, -1, ""},
      {R"({"do":"updCvn","id":"1","idx":-3})", "", 1, -3, -1, ""},
      {R"({"do":"getCVP","id":"1"})", "JSON protocol problem with idx!", 0, 0, 0, ""},
      {R"({"do":"getUDv","id":"1","take":25,"page":3})", "", 1, 50, 25, "take,page"},
      {R"({"do":"getUDv","id":"1","take":10,"skip":4})", "", 1, 4, 10, "take,skip"},
      {R"({"do":"getUDv","id":"1","take":0})", "JSON protocol problem with take!", 0, 0, 0, "take"},
      {R"({"do":"getUDv","id":"1","page":2})", "JSON protocol problem with page!", 0, 0, 0, "page"},
      {R"({"do":"getUDv","id":"1","skip":"3"})", "JSON protocol problem with skip!", 0, 0, 0, ""},
      {R"({"do":"getUDv","id":"1","sort":[{"a":1}],"filter":{"logic":"or"}})", "", 1, -1, -1,
       "sort,filter"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.in);
    g_seen = Seen{};
    g_seen.result = 0;
    const auto out = ask(id, k.in);
    ASSERT_EQ(out.size(), 1u);
    json_error_t err;
    json_t* a = json_loads(out[0].c_str(), 0, &err);
    ASSERT_NE(a, nullptr);
    const json_t* s = json_object_get(a, "errStr");
    if (*k.err)
      EXPECT_STREQ(json_string_value(s), k.err);
    else
      EXPECT_EQ(s, nullptr) << out[0];
    EXPECT_EQ(g_seen.calls, k.calls);
    if (k.calls) {
      EXPECT_EQ(g_seen.idx, k.idx);
      EXPECT_EQ(g_seen.cnt, k.cnt);
    }
    std::string names = k.echoed;
    for (size_t at = 0; !names.empty();) {
      at = names.find(',');
      const std::string n = names.substr(0, at);
      EXPECT_NE(json_object_get(a, n.c_str()), nullptr) << n;
      names = at == std::string::npos ? "" : names.substr(at + 1);
    }
    json_decref(a);
  }
}

TEST_F(WsTest, PiecesAndMessagesWithoutAnswer) {
  const web::SocketId id = open();
  // Three pieces: one parse, one handler call, one answer.
  link_.sent.clear();
  appweb_ws_data(id, R"({"do":"get)", false, false);
  // A binary frame in between is left out; the text message goes on.
  appweb_ws_data(id, "\x01\x02", true, true);
  appweb_ws_data(id, R"(Ver","id)", false, false);
  EXPECT_TRUE(link_.sent[id].empty());
  appweb_ws_data(id, R"(":"3"})", true, false);
  ASSERT_EQ(link_.sent[id].size(), 1u);
  EXPECT_EQ(link_.sent[id][0], R"({"do":"getVerResp","id":"3","data":"x"})");
  EXPECT_EQ(g_seen.calls, 1);

  for (const char* quiet :
       {R"({"do":"getVer",)", R"(["getVer"])", R"({"id":"1"})", R"({"do":5,"id":"1"})",
        R"({"do":"nothing","id":"1"})", R"({"do":"getVerResp","id":"1"})",
        R"({"do":"chgSysEvt","id":"1"})", "\xff\xfe"}) {
    SCOPED_TRACE(quiet);
    EXPECT_TRUE(ask(id, quiet).empty());
  }
  link_.sent.clear();
  appweb_ws_data(id, "\x01\x02", true, true);
  EXPECT_TRUE(link_.sent[id].empty());
  EXPECT_EQ(ask(id, R"({"do":"getVer","id":"4"})").size(), 1u);
  EXPECT_TRUE(link_.closed.empty());
}

// The slow rows' requests (getDmp, getDB, useDB) go to the server's pool for long work and
// are answered from there; the others, and all when the server declines, in place.
TEST_F(WsTest, SlowRequestsRunOffTheConnectionsThread) {
  for (uint32_t id = 1; id <= WS_REQUEST_COUNT; ++id)
    if (!old_.count(id)) old_[id] = ws_set_handler(id, test_handler);
  const web::SocketId id = open();
  ASSERT_TRUE(ws_test_grant(id, 0xFF));
  link_.take_slow = true;
  for (uint32_t r = 1; r <= WS_REQUEST_COUNT; ++r) {
    const std::string name = wsMessageTable[r].name;
    SCOPED_TRACE(name);
    const bool slow = name == "getDmp" || name == "getDB" || name == "useDB";
    EXPECT_EQ(ws_slow_request(r), slow);
    link_.slow.clear();
    const std::string text = R"({"do":")" + name + R"(","id":"7","idx":1,"cnt":1})";
    const std::vector<std::string> now = ask(id, text);
    ASSERT_EQ(link_.slow.size(), slow ? 1u : 0u);
    if (slow) {
      EXPECT_TRUE(now.empty());
      link_.slow[0]();
    }
    ASSERT_EQ(link_.sent[id].size(), 1u);
    EXPECT_NE(link_.sent[id][0].find(R"("do":")" + name + R"(Resp")"), std::string::npos);
  }
  link_.take_slow = false;
  EXPECT_EQ(ask(id, R"({"do":"getDB","id":"8"})").size(), 1u);
}

TEST_F(WsTest, SocketsNotLoggedInGiveWayOldestFirst) {
  const auto all = kWebMaxUnauth.value();
  const auto per = kWebMaxUnauthPerPeer.value();
  std::vector<web::SocketId> same;
  for (uint64_t i = 0; i <= per; ++i) same.push_back(open("10.1.1.1"));
  // One more from the address: its oldest closes, never the newest; an IPv4-mapped form is
  // the same address.
  ASSERT_EQ(link_.closed, std::vector<web::SocketId>{same.front()});
  const web::SocketId mapped = open("::ffff:10.1.1.1");
  EXPECT_EQ(link_.closed.back(), same[1]);
  EXPECT_NE(link_.closed.back(), mapped);
  link_.closed.clear();
  // One logged in no longer counts and never gives way.
  ASSERT_TRUE(ws_test_grant(same[2], 2));
  // Others up to the total are taken; one more makes the oldest of all give way.
  size_t taken = per - 1;
  for (int a = 2; taken < all; ++a, ++taken) (void)open("10.2.0." + std::to_string(a));
  EXPECT_TRUE(link_.closed.empty());
  (void)open("10.3.0.1");
  EXPECT_EQ(link_.closed, std::vector<web::SocketId>{same[3]});
  // A closed socket gives its place back.
  appweb_ws_close(same[4]);
  link_.closed.clear();
  open("10.3.0.2");
  EXPECT_TRUE(link_.closed.empty());
}

TEST_F(WsTest, NotLoggedInClosedAfterLoginIdle) {
  const web::SocketId a = open();
  const uint64_t idle = static_cast<uint64_t>(kWebLoginIdle.ms());
  const uint64_t now = dossGetMonotonicMs64();
  appweb_ws_sweep(now + idle / 2);
  EXPECT_TRUE(link_.closed.empty());
  appweb_ws_sweep(now + idle + 1);
  EXPECT_EQ(link_.closed, std::vector<web::SocketId>{a});
  // Closed: its messages go unanswered until its close comes.
  EXPECT_TRUE(ask(a, R"({"do":"getVer","id":"4"})").empty());
}

// The sweep's time is read before it takes the web mutex; sessions opened or active since
// then are not idle.
TEST_F(WsTest, SweepWithAnEarlierTimeClosesNothing) {
  const uint64_t before = dossGetMonotonicMs64();
  const web::SocketId fresh = open();
  const web::SocketId active = open();
  ASSERT_TRUE(ws_test_grant(active, 6));
  EXPECT_EQ(ask(active, R"({"do":"getVer","id":"1"})").size(), 1u);
  appweb_ws_sweep(before - 1);
  EXPECT_TRUE(link_.closed.empty());
  EXPECT_EQ(ask(fresh, R"({"do":"getVer","id":"2"})").size(), 1u);
}

TEST(WsTexts, CopyJsonText) {
  char f[8];
  EXPECT_EQ(copy_json_text(f, "abc", sizeof f), 3u);
  EXPECT_STREQ(f, "abc");
  EXPECT_EQ(copy_json_text(f, "1234567", sizeof f), 7u);
  EXPECT_STREQ(f, "1234567");
  // Too long: the overflow text's start, whole size, so the store's length check refuses it.
  EXPECT_EQ(copy_json_text(f, "12345678", sizeof f), 7u);
  EXPECT_STREQ(f, "UTF-8le");
  EXPECT_EQ(copy_json_text(nullptr, "12345678", 0), 8u);
  std::vector<char> big(1001);
  EXPECT_EQ(copy_json_text(big.data(), std::string(1500, 'a').c_str(), big.size()), 1000u);
  EXPECT_EQ(std::string(big.data()).substr(990), "1234567890");
}

TEST(WsTexts, BadUtf8BecomesReplacement) {
  const struct {
    std::string in, out;
  } kCases[] = {
      {"abc", "abc"},
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xC3", "\xEF\xBF\xBD"},                  // cut at the end
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut in the middle of three
      {std::string("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},                                     // a NUL
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // over-long
  };
  for (const auto& k : kCases) {
    json_t* j = ws_json_text(k.in);
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(std::string(json_string_value(j), json_string_length(j)), k.out);
    json_decref(j);
  }
}

TEST(WsTexts, LogTextMasksSecretsAndCuts) {
  json_error_t err;
  json_t* m = json_loads(R"({"do":"chkAct","act":{"aNm":"hvn","aPw":"s3cret","aPo":"old"},)"
                         R"("acts":[{"oPw":"x","cSp":"y","puPi":"1234"}],"tok":"abcd"})",
                         0, &err);
  ASSERT_NE(m, nullptr);
  const std::string t = ws_log_text(m);
  for (const char* secret : {"s3cret", "old", "\"x\"", "\"y\"", "1234", "abcd"})
    EXPECT_EQ(t.find(secret), std::string::npos) << secret << " in " << t;
  EXPECT_NE(t.find(R"("aNm":"hvn")"), std::string::npos) << t;
  EXPECT_NE(t.find(R"("aPw":"********")"), std::string::npos) << t;
  json_decref(m);
  json_t* big = json_pack("{s:s}", "x", std::string(5000, 'a').c_str());
  const std::string b = ws_log_text(big);
  EXPECT_EQ(b.rfind("(5008 bytes) ", 0), 0u) << b.substr(0, 40);
  EXPECT_LT(b.size(), 2100u);
  json_decref(big);
}

}  // namespace

namespace {

struct JsonFree {
  void operator()(json_t* j) const { json_decref(j); }
};
using Answer = std::unique_ptr<json_t, JsonFree>;

// A session with read and change rights.
class WsLogStatTest : public WsTest {
 protected:
  void SetUp() override {
    WsTest::SetUp();
    id_ = open();
    ASSERT_TRUE(ws_test_grant(id_, 6));
  }
  Answer request(const std::string& text) {
    const auto out = ask(id_, text);
    if (out.size() != 1) return nullptr;
    json_error_t err;
    return Answer(json_loads(out[0].c_str(), 0, &err));
  }
  static std::string str(const json_t* o, const char* key) {
    const json_t* v = json_object_get(o, key);
    return json_is_string(v) ? json_string_value(v) : "(none)";
  }
  web::SocketId id_ = 0;
};

int evl_key() {
  static const int key = spy_register_key("EVLT", 0);
  return key;
}

TEST_F(WsLogStatTest, EventLogPagesFromIdxAndClears) {
  spy_eventlog_clear();
  for (int i = 0; i < 6; ++i) spy_log(evl_key(), SPY_NORMAL | SPY_FLAG_EVENTLOG, "line %d", i);
  // The same line again is one entry more often.
  spy_log(evl_key(), SPY_MINOR | SPY_FLAG_EVENTLOG, "line %d", 6);
  spy_log(evl_key(), SPY_MINOR | SPY_FLAG_EVENTLOG, "line %d", 6);
  const struct {
    int idx, cnt;
    std::vector<int> ids;  // of the entries answered
  } kCases[] = {
      {0, 20, {0, 1, 2, 3, 4, 5, 6}},
      {5, 20, {5, 6}},
      {0, 1, {0, 1, 2, 3, 4, 5, 6}},  // "cnt" does not cut the list
      {7, 20, {}},
      {300, 1, {}},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(std::to_string(k.idx) + "/" + std::to_string(k.cnt));
    Answer a = request(R"({"do":"getEvL","id":"1","idx":)" + std::to_string(k.idx) +
                       ",\"cnt\":" + std::to_string(k.cnt) + "}");
    ASSERT_TRUE(a);
    EXPECT_EQ(json_object_get(a.get(), "errId"), nullptr);
    EXPECT_EQ(json_integer_value(json_object_get(a.get(), "total")), 7);
    const json_t* evls = json_object_get(a.get(), "evls");
    ASSERT_EQ(json_array_size(evls), k.ids.size());
    for (size_t i = 0; i < k.ids.size(); ++i) {
      const json_t* e = json_array_get(evls, i);
      char idx[8];
      snprintf(idx, sizeof idx, "%04d", k.ids[i]);
      EXPECT_EQ(str(e, "idx"), idx);
      EXPECT_EQ(str(e, "enm"), "EVLT");
      EXPECT_EQ(str(e, "ems"), "line " + std::to_string(k.ids[i]));
      EXPECT_EQ(json_integer_value(json_object_get(e, "ect")), k.ids[i] == 6 ? 2 : 1);
      EXPECT_EQ(json_integer_value(json_object_get(e, "elv")), k.ids[i] == 6 ? 3 : 2);
    }
  }
  for (int cnt : {0, 21}) {
    Answer a = request(R"({"do":"getEvL","id":"1","idx":0,"cnt":)" + std::to_string(cnt) + "}");
    ASSERT_TRUE(a);
    EXPECT_EQ(str(a.get(), "errStr"), "Function parameter problem!");
    EXPECT_EQ(json_object_get(a.get(), "evls"), nullptr);
  }
  Answer del = request(R"({"do":"delEvL","id":"2"})");
  ASSERT_TRUE(del);
  EXPECT_EQ(json_object_get(del.get(), "errId"), nullptr);
  EXPECT_EQ(json_array_size(json_object_get(del.get(), "evls")), 0u);
  EXPECT_TRUE(json_is_array(json_object_get(del.get(), "evls")));
  Answer after = request(R"({"do":"getEvL","id":"3","idx":0,"cnt":20})");
  ASSERT_TRUE(after);
  EXPECT_EQ(json_array_size(json_object_get(after.get(), "evls")), 0u);
  EXPECT_EQ(json_integer_value(json_object_get(after.get(), "total")), 0);
}

std::atomic<uint32_t> g_stat_now{1000};
uint32_t stat_clock() { return g_stat_now.load(); }

// The occurrence counters in listing order: rows minute to week, each by id.
std::vector<StatCounter_t*> listed_counters() {
  StatLock l(statMutex());
  std::vector<StatCounter_t*> all;
  for (const StatPeriodRow_t& r : statPeriodRows)
    for (int i = 0; i < r.count; ++i)
      if (r.counters[i]->kind == STAT_KIND_OCCURRENCE) all.push_back(r.counters[i]);
  return all;
}

int32_t running_number(StatCounter_t* c) {
  const auto all = listed_counters();
  return static_cast<int32_t>(std::find(all.begin(), all.end(), c) - all.begin()) + 1;
}

void count(StatCounter_t* c, int n) {
  for (int i = 0; i < n; ++i) ASSERT_EQ(statisticIncCounter(c), STAT_OK);
}

std::vector<json_int_t> integers(const json_t* array) {
  std::vector<json_int_t> v;
  for (size_t i = 0; i < json_array_size(array); ++i)
    v.push_back(json_integer_value(json_array_get(array, i)));
  return v;
}

// The counters, their history oldest first with the running slot last, paging by running
// number, and resets by id and of all. The period rows advance only when the test says so.
TEST_F(WsLogStatTest, CountersTheirHistoryAndResets) {
  statisticSetClock(stat_clock);
  g_stat_now = 1000;
  StatCounter_t *partial = nullptr, *full = nullptr, *other = nullptr;
  ASSERT_EQ(statisticRegisterCounter(0x7F1, "partial", 168, STAT_ROW_HOUR, 1, &partial), STAT_OK);
  ASSERT_EQ(statisticRegisterCounter(0x7F2, "full", 4, STAT_ROW_DAY, 1, &full), STAT_OK);
  ASSERT_EQ(statisticRegisterCounter(0x7F3, "other", 4, STAT_ROW_WEEK, 2, &other), STAT_OK);
  // partial: three slots of 1, 2 and 3, the third running for 12 s after slots of 10 and 20 s.
  count(partial, 1);
  g_stat_now = 1010;
  statisticTrigger(STAT_ROW_HOUR);
  count(partial, 2);
  g_stat_now = 1030;
  statisticTrigger(STAT_ROW_HOUR);
  count(partial, 3);
  // full: six slots 1..6 in a ring of four, the last running, the first 30 s long.
  for (int i = 1; i <= 6; ++i) {
    count(full, i);
    if (i < 6) statisticTrigger(STAT_ROW_DAY);
  }
  // other: two ticks a slot, so the second tick began its second slot.
  statisticTrigger(STAT_ROW_WEEK);
  statisticTrigger(STAT_ROW_WEEK);
  count(other, 5);
  g_stat_now = 1042;

  const auto all = listed_counters();
  const auto total = static_cast<json_int_t>(all.size());
  const struct {
    StatCounter_t* c;
    const char* period;
    int32_t filled, age, first;
    json_int_t sum;
    std::vector<json_int_t> values;
  } kCases[] = {
      {partial, "hour", 3, 2, 10, 6, {1, 2, 3}},
      {full, "day", 4, 5, 30, 21, {3, 4, 5, 6}},
      {other, "week", 2, 1, 30, 5, {0, 5}},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.c->name);
    const int32_t n = running_number(k.c);
    char idx[8];
    snprintf(idx, sizeof idx, "%04d", n);
    Answer a = request(std::string(R"({"do":"getStC","id":"1","idx":")") + idx + R"(","cnt":1})");
    ASSERT_TRUE(a);
    EXPECT_EQ(json_object_get(a.get(), "errId"), nullptr);
    EXPECT_EQ(json_integer_value(json_object_get(a.get(), "total")), total);
    const json_t* tcos = json_object_get(a.get(), "tcos");
    ASSERT_EQ(json_array_size(tcos), 1u);
    const json_t* o = json_array_get(tcos, 0);
    EXPECT_EQ(str(o, "idx"), idx);
    EXPECT_EQ(str(o, "tNm"), k.c->name);
    EXPECT_EQ(str(o, "tRe"), k.period);
    EXPECT_EQ(json_integer_value(json_object_get(o, "tRm")), k.c->history_len);
    EXPECT_EQ(json_integer_value(json_object_get(o, "tDu")), k.c->multiplier);
    EXPECT_EQ(json_integer_value(json_object_get(o, "tRc")), k.filled);
    EXPECT_EQ(json_integer_value(json_object_get(o, "tAg")), k.age);
    EXPECT_EQ(json_integer_value(json_object_get(o, "tSu")), k.sum);
    EXPECT_EQ(json_integer_value(json_object_get(o, "tTo")), k.first);
    EXPECT_EQ(integers(json_object_get(o, "tVa")), k.values);
  }
  // The running slot's age on the statistics clock.
  Answer one = request(R"({"do":"getStC","id":"2","idx":)" +
                       std::to_string(running_number(partial)) + R"(,"cnt":1})");
  ASSERT_TRUE(one);
  EXPECT_EQ(json_integer_value(
                json_object_get(json_array_get(json_object_get(one.get(), "tcos"), 0), "tTc")),
            12);

  // Pages by running number: 0 and 1 both start with the first; the last page is short.
  for (const auto& [idx, cnt, first, size] : std::vector<std::tuple<int, int, int, json_int_t>>{
           {0, 20, 1, std::min<json_int_t>(20, total)},
           {1, 2, 1, std::min<json_int_t>(2, total)},
           {static_cast<int>(total), 20, static_cast<int>(total), 1}}) {
    SCOPED_TRACE(std::to_string(idx) + "/" + std::to_string(cnt));
    Answer a = request(R"({"do":"getStC","id":"3","idx":)" + std::to_string(idx) +
                       ",\"cnt\":" + std::to_string(cnt) + "}");
    ASSERT_TRUE(a);
    const json_t* tcos = json_object_get(a.get(), "tcos");
    ASSERT_EQ(static_cast<json_int_t>(json_array_size(tcos)), size);
    for (size_t i = 0; i < json_array_size(tcos); ++i)
      EXPECT_EQ(str(json_array_get(tcos, i), "tNm"), all[first - 1 + i]->name);
  }
  // Past the last: "Data not found!" with an empty list and no total.
  Answer past =
      request(R"({"do":"getStC","id":"4","idx":)" + std::to_string(total + 1) + R"(,"cnt":20})");
  ASSERT_TRUE(past);
  EXPECT_EQ(str(past.get(), "errStr"), "Data not found!");
  EXPECT_EQ(json_integer_value(json_object_get(past.get(), "errId")), 4);
  EXPECT_EQ(json_array_size(json_object_get(past.get(), "tcos")), 0u);
  EXPECT_EQ(json_object_get(past.get(), "total"), nullptr);

  // Resets: an unknown id changes nothing, an id only its counter, -1 or none every counter.
  const auto sum = [](StatCounter_t* c) {
    int32_t v = -1;
    EXPECT_EQ(statisticGetCounter(c, &v, sizeof v), STAT_OK);
    return v;
  };
  for (const auto& [message, partial_sum, other_sum, full_sum] :
       std::vector<std::tuple<std::string, int32_t, int32_t, int32_t>>{
           {R"({"do":"delStC","id":"5","idx":"0999"})", 6, 5, 21},
           {R"({"do":"delStC","id":"5","idx":2035})", 6, 0, 21},  // 0x7F3
           {R"({"do":"delStC","id":"5","idx":-1})", 0, 0, 0}}) {
    SCOPED_TRACE(message);
    Answer a = request(message);
    ASSERT_TRUE(a);
    EXPECT_EQ(json_object_get(a.get(), "errId"), nullptr);
    EXPECT_EQ(json_object_size(a.get()), 2u);  // "do" and "id": no data member
    EXPECT_EQ(sum(partial), partial_sum);
    EXPECT_EQ(sum(other), other_sum);
    EXPECT_EQ(sum(full), full_sum);
  }
  count(partial, 4);
  count(full, 4);
  ASSERT_TRUE(request(R"({"do":"delStC","id":"6"})"));
  EXPECT_EQ(sum(partial), 0);
  EXPECT_EQ(sum(full), 0);
  EXPECT_EQ(partial->sum_age, 0);
  // The history stays: a reset clears the sum only.
  EXPECT_EQ(integers(json_object_get(
                json_array_get(
                    json_object_get(request(R"({"do":"getStC","id":"7","idx":)" +
                                            std::to_string(running_number(full)) + R"(,"cnt":1})")
                                        .get(),
                                    "tcos"),
                    0),
                "tVa")),
            (std::vector<json_int_t>{3, 4, 5, 10}));
  statisticSetClock(nullptr);
}

}  // namespace
