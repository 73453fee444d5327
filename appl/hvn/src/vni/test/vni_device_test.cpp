// Handset device requests against the running server over TLS: the refusals of the "pp"
// reader and the handlers (each leaves the store as it was), what a new device gets, the
// subscription states with their UAK, the subscription-reset mark of a change, time stamps,
// deletes with a fixed and a dynamic user, reads and lookups by IPEI, the fixed pair made in
// one step and the replacing creates of the configuration client.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hvn_settings.h"
#include "nh.h"
#include "qcnf_bf.h"
#include "qcnf_pp.h"
#include "qcnf_pp_query.h"
#include "qcnf_pp_set.h"
#include "qcnf_util.h"
#include "vni_event.h"
#include "vni_login.h"
#include "vni_session.h"
#include "vni_task.h"
#include "vni_test_env.h"

using namespace vni_test;

namespace {

constexpr char kPw[] = "Ls-5521-qq!";

// A canonical IPEI of serial n (its check character computed by the store's own writer).
std::string ipei(uint32_t n) {
  const uint8_t bytes[5] = {0x01, 0x23, static_cast<uint8_t>(0x40 | ((n >> 16) & 0xF)),
                            static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  char text[QCNF_IPEI_TEXT_SIZE];
  return qcnf_util_ipei_to_text(text, bytes);
}

// The same IPEI with another check character.
std::string wrong_check(uint32_t n) {
  std::string s = ipei(n);
  s.back() = s.back() == '1' ? '2' : '1';
  return s;
}

// The same IPEI without blanks.
std::string packed(const std::string& ipei) {
  std::string s;
  for (char c : ipei)
    if (c != ' ') s += c;
  return s;
}

int device_count() {
  std::vector<QcnfPpDev_t> page(20);
  int n = 0;
  for (uint32_t start = 1;;) {
    const int got = qcnf_get_pp_dev_range(page.data(), start, 20);
    n += got;
    if (got < 20) return n;
    start = page[19].ppn + 1;
  }
}

QcnfPp_t stored(uint32_t ppn) {
  QcnfPp_t pp{};
  EXPECT_EQ(qcnf_get_pp(&pp, ppn, 0), RV_OK) << ppn;
  return pp;
}

// The device notifications of the store, as NH hands them to any registrant: PPN, state
// and subscription-reset mark of each.
struct Seen {
  uint32_t ppn;
  uint8_t state;
  uint8_t reset;
};
std::mutex g_seen_lock;
std::vector<Seen> g_seen;
int on_pp(const NhEvent_t* e) {
  if (e->length < sizeof(QcnfPp_t)) return 0;
  const auto* pp = static_cast<const QcnfPp_t*>(nhEventData(e));
  std::lock_guard<std::mutex> l(g_seen_lock);
  g_seen.push_back({pp->dev.ppn, pp->dev.subscr_state, pp->dev.subscr_reset});
  return 0;
}

// Waits for the n-th notification of a device (counting from 1); nullopt when none came.
std::optional<Seen> nth_seen(uint32_t ppn, size_t n) {
  for (int i = 0; i < kWait / 10; ++i) {
    {
      std::lock_guard<std::mutex> l(g_seen_lock);
      size_t k = 0;
      for (const Seen& s : g_seen)
        if (s.ppn == ppn && ++k == n) return s;
    }
    usleep(10000);
  }
  return std::nullopt;
}

class VniDevice : public testing::Test {
 protected:
  void SetUp() override {
    VniLock lock;
    tags_ = Vni::vniChangeTagCount();
  }
  void TearDown() override { EXPECT_TRUE(tags_settled(tags_)) << "a change tag was left behind"; }
  // Creates a device from the attributes of its "pp" element; its PPN (0 when refused).
  uint32_t create(const std::string& attrs) {
    pugi::xml_node a = admin->Ask("<CreatePPDev><pp " + attrs + "/></CreatePPDev>");
    EXPECT_EQ(failure(a), "") << attrs;
    return a.child("pp").attribute("ppn").as_uint();
  }
  uint32_t create_user(const std::string& num) {
    pugi::xml_node a = admin->Ask("<CreatePPUser><user num=\"" + num + "\"/></CreatePPUser>");
    EXPECT_EQ(failure(a), "") << num;
    return a.child("user").attribute("uid").as_uint();
  }
  std::unique_ptr<Session> admin = Session::Admin();
  size_t tags_ = 0;
};

// ---------------------------------------------------------------- refusals

TEST_F(VniDevice, RefusalsChangeNothing) {
  const uint32_t taken = create("ipei=\"" + ipei(1) + "\"");
  ASSERT_NE(taken, 0u);
  const std::string too_long = ipei(2) + "0";  // 16 characters
  struct Case {
    std::string request;
    const char* failure;
    const char* info = nullptr;  // expected "info" when given
    const char* max_len = nullptr;
  } cases[] = {
      {"<CreatePPDev/>", "EMissing/pp"},
      {"<CreatePPDev><pp ac=\"1\"/></CreatePPDev>", "EMissing/ipei"},
      {"<CreatePPDev><pp ipei=\"" + too_long + "\"/></CreatePPDev>", "ETooLong/ipei", nullptr,
       "15"},
      {"<CreatePPDev><pp ipei=\"" + wrong_check(2) + "\"/></CreatePPDev>", "EInval/ipei"},
      {"<CreatePPDev><pp ipei=\"12345\"/></CreatePPDev>", "EInval/ipei"},
      // In use in another spelling.
      {"<CreatePPDev><pp ipei=\"" + packed(ipei(1)) + "\"/></CreatePPDev>", "EExist/ipei"},
      // A create never changes the device of a PPN in use.
      {"<CreatePPDev><pp ppn=\"" + std::to_string(taken) + "\" ipei=\"" + ipei(2) +
           "\"/></CreatePPDev>",
       "EExist/ppn"},
      {"<CreatePPDev><pp ipei=\"" + ipei(2) + "\" s=\"Maybe\"/></CreatePPDev>", "EInval/s",
       "invalid (s in pp)"},
      {"<CreatePPDev><pp ipei=\"" + ipei(2) + "\" ac=\"123456789\"/></CreatePPDev>", "ETooLong/ac",
       nullptr, "8"},
      {"<CreatePPDev><pp ipei=\"" + ipei(2) + "\" ac=\"12a\"/></CreatePPDev>", "EInval/ac"},
      {"<CreatePPDev><pp ipei=\"" + ipei(2) + "\" encrypt=\"maybe\"/></CreatePPDev>",
       "EInval/encrypt"},
      // A failure up to the time stamp ends the reading: the wrong state is not reported.
      {"<CreatePPDev><pp ipei=\"" + ipei(2) + "\" timeStamp=\"x\" s=\"Maybe\"/></CreatePPDev>",
       "EInval/timeStamp", "not an int value (timeStamp in pp)"},
      {"<SetPPDev/>", "ENoEnt/"},
      {"<SetPPDev><pp/></SetPPDev>", "EMissing/ppn"},
      {"<SetPPDev><pp ppn=\"0\"/></SetPPDev>", "EInval/ppn"},
      {"<SetPPDev><pp ppn=\"50001\"/></SetPPDev>", "EInval/ppn"},
      {"<SetPPDev><pp ppn=\"4000\" ac=\"1\"/></SetPPDev>", "ENoEnt/"},
      {"<SetPPDev><pp ppn=\"" + std::to_string(taken) + "\" s=\"yes\"/></SetPPDev>", "EInval/s"},
      {"<DeletePPDev/>", "EMissing/ppn"},
      {"<DeletePPDev ppn=\"4000\"/>", "ENoEnt/"},
      {"<DeletePPDev ppn=\"0\"/>", "ENoEnt/"},
      {"<GetPPDev/>", "EMissing/ppn"},
      {"<GetPPDev ppn=\"" + std::to_string(taken + 1) + "\"/>", "ENoEnt/"},
      {"<GetPPDev ppn=\"1\" maxRecords=\"21\"/>", "EInval/maxRecords"},
      {"<GetPPDevByIPEI/>", "EMissing/ipei"},
      {"<GetPPDevByIPEI ipei=\"" + too_long + "\"/>", "ETooLong/ipei", nullptr, "15"},
      {"<GetPPDevByIPEI ipei=\"" + ipei(3) + "\"/>", "ENoEnt/"},
      {"<GetPPDevByIPEI ipei=\"" + wrong_check(1) + "\"/>", "EInval/ipei"},
      {"<CreateFixedPP><pp ipei=\"" + ipei(2) + "\"/></CreateFixedPP>", "EMissing/user"},
      {"<CreateFixedPP><pp ipei=\"" + ipei(1) + "\"/><user num=\"300\"/></CreateFixedPP>",
       "EExist/ipei"},
  };
  const QcnfPp_t before = stored(taken);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    pugi::xml_node a = admin->Ask(c.request);
    EXPECT_EQ(failure(a), c.failure);
    if (c.info) {
      EXPECT_STREQ(a.attribute("info").value(), c.info);
    }
    if (c.max_len) {
      EXPECT_STREQ(a.attribute("maxLen").value(), c.max_len);
    }
    EXPECT_FALSE(a.child("pp"));
    EXPECT_EQ(device_count(), 1);
    EXPECT_EQ(qcnf_get_uid_by_number("300"), 0u);
  }
  const QcnfPp_t after = stored(taken);
  EXPECT_EQ(memcmp(&before.dev, &after.dev, sizeof before.dev), 0);
}

// A login without the change permission changes no device.
TEST_F(VniDevice, ReadOnlyLoginChangesNothing) {
  const uint32_t ppn = create("ipei=\"" + ipei(1) + "\" ac=\"11\"");
  store_account("peek", kPw, QCNF_HVN_PERMISSION_READ);
  Session reader("peek", kPw);
  ASSERT_TRUE(reader.LoggedIn());
  const std::string p = std::to_string(ppn);
  for (const std::string& request :
       {"<CreatePPDev><pp ipei=\"" + ipei(2) + "\"/></CreatePPDev>",
        "<SetPPDev><pp ppn=\"" + p + "\" ac=\"22\"/></SetPPDev>",
        "<DeletePPDev ppn=\"" + p + "\"/>",
        "<CreateFixedPP><pp ipei=\"" + ipei(3) + "\"/><user num=\"5\"/></CreateFixedPP>"}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(failure(reader.Ask(request)), "EPerm/");
  }
  EXPECT_EQ(device_count(), 1);
  EXPECT_STREQ(stored(ppn).dev.ac, "11");
  EXPECT_EQ(failure(reader.Ask("<GetPPDev ppn=\"" + p + "\"/>")), "");
}

// ---------------------------------------------------------------- creating and reading

TEST_F(VniDevice, CreateAssignsThePpnAndTakesAnyIpeiSpelling) {
  pugi::xml_node a = admin->Ask("<CreatePPDev seq=\"4\"><pp ipei=\"" + packed(ipei(7)) +
                                "\" ac=\"4711\" encrypt=\"true\"/></CreatePPDev>");
  ASSERT_EQ(failure(a), "");
  EXPECT_STREQ(a.attribute("seq").value(), "4");
  pugi::xml_node pp = a.child("pp");
  const uint32_t ppn = pp.attribute("ppn").as_uint();
  ASSERT_GE(ppn, 1u);
  EXPECT_EQ(pp.attribute("ipei").value(), ipei(7));
  EXPECT_STREQ(pp.attribute("s").value(), "No");
  EXPECT_FALSE(pp.attribute("uak")) << "no UAK without a subscription";
  EXPECT_STREQ(pp.attribute("encrypt").value(), "true");
  EXPECT_STREQ(pp.attribute("subscribeToPARIOnly").value(), "false");
  EXPECT_STREQ(stored(ppn).dev.ac, "4711");
  // Looked up in every spelling.
  std::string spaced = packed(ipei(7));
  spaced.insert(3, " ");
  for (const std::string& spelling : {ipei(7), packed(ipei(7)), spaced}) {
    SCOPED_TRACE(spelling);
    pugi::xml_node got = admin->Ask("<GetPPDevByIPEI ipei=\"" + spelling + "\"/>");
    ASSERT_EQ(failure(got), "");
    EXPECT_EQ(got.child("pp").attribute("ppn").as_uint(), ppn);
  }
  // A PPN the request names.
  pugi::xml_node named =
      admin->Ask("<CreatePPDev><pp ppn=\"777\" ipei=\"" + ipei(8) + "\"/></CreatePPDev>");
  EXPECT_STREQ(named.child("pp").attribute("ppn").value(), "777");
}

// The subscription states as stored, and the UAK that only a subscribed device shows,
// enciphered under its IPEI as the request gave it.
TEST_F(VniDevice, SubscriptionStatesAndTheUak) {
  const uint8_t uak[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  struct Case {
    const char* s;
    uint8_t state;
    bool shows_uak;
  } cases[] = {{"No", 0, false}, {"Unconfirmed", 1, true}, {"Yes", 3, true}, {"", 0, false}};
  uint32_t n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s);
    const std::string canonical = ipei(++n);
    uint8_t key[16] = {};
    memcpy(key, canonical.c_str(), canonical.size());
    char hex[33];
    qcnf_util_encrypt_hex16(key, uak, hex);
    // The request spells the IPEI without blanks; the key is the stored spelling.
    pugi::xml_node pp = admin
                            ->Ask("<CreatePPDev><pp ipei=\"" + packed(canonical) + "\" s=\"" + c.s +
                                  "\" uak=\"" + hex + "\"/></CreatePPDev>")
                            .child("pp");
    const uint32_t ppn = pp.attribute("ppn").as_uint();
    ASSERT_NE(ppn, 0u);
    const QcnfPp_t st = stored(ppn);
    EXPECT_EQ(st.dev.subscr_state, c.state);
    if (c.shows_uak) {
      EXPECT_EQ(memcmp(st.dev.uak, uak, 16), 0);
    }
    EXPECT_EQ(pp.attribute("uak").value(), std::string(c.shows_uak ? hex : ""));
    EXPECT_EQ(static_cast<bool>(pp.attribute("uak")), c.shows_uak);
  }
}

TEST_F(VniDevice, PagingAndOneAtATime) {
  std::vector<uint32_t> ppns;
  for (uint32_t i = 1; i <= 4; ++i) ppns.push_back(create("ipei=\"" + ipei(i) + "\""));
  const auto ppns_of = [](pugi::xml_node a) {
    std::vector<uint32_t> out;
    for (pugi::xml_node pp : a.children("pp")) out.push_back(pp.attribute("ppn").as_uint());
    return out;
  };
  const std::string second = std::to_string(ppns[1]);
  EXPECT_EQ(ppns_of(admin->Ask("<GetPPDev ppn=\"1\" maxRecords=\"0\"/>")),
            std::vector<uint32_t>{ppns[0]});
  EXPECT_EQ(ppns_of(admin->Ask("<GetPPDev ppn=\"" + second + "\"/>")),
            std::vector<uint32_t>{ppns[1]});
  EXPECT_EQ(ppns_of(admin->Ask("<GetPPDev ppn=\"" + second + "\" maxRecords=\"20\"/>")),
            (std::vector<uint32_t>{ppns[1], ppns[2], ppns[3]}));
}

// ---------------------------------------------------------------- changing

// s="No" marks the change for the sites only when the device was subscribed; the mark
// travels with the change's notification and is never stored.
TEST_F(VniDevice, UnsubscribingMarksTheChangeOfASubscribedDeviceOnly) {
  XqId_t q = nullptr;
  ASSERT_EQ(XqCreateNamed("devtest", 0, &q, 0), 0);
  NhRegistration_t reg{};
  reg.process = q;
  reg.comp = NH_COMP_CNF;
  reg.group = QCNF_PP_PARAMS;
  reg.callback = on_pp;
  reg.process_name = "devtest";
  ASSERT_EQ(nhRegister(&reg), 0);
  struct Case {
    const char* before;
    const char* change;
    uint8_t state;
    uint8_t reset;
  } cases[] = {
      {"Yes", "s=\"No\"", 0, 1},          {"Unconfirmed", "s=\"No\"", 0, 1},
      {"No", "s=\"No\" ac=\"12\"", 0, 0}, {"Yes", "s=\"Unconfirmed\"", 1, 0},
      {"No", "s=\"Yes\"", 3, 0},
  };
  uint32_t n = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " then " + c.change);
    const uint32_t ppn = create("ipei=\"" + ipei(++n) + "\" s=\"" + c.before + "\"");
    ASSERT_TRUE(nth_seen(ppn, 1));
    pugi::xml_node a = admin->Ask("<SetPPDev><pp ppn=\"" + std::to_string(ppn) + "\" " + c.change +
                                  "/></SetPPDev>");
    ASSERT_EQ(failure(a), "");
    const std::optional<Seen> seen = nth_seen(ppn, 2);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->state, c.state);
    EXPECT_EQ(seen->reset, c.reset);
    EXPECT_EQ(stored(ppn).dev.subscr_reset, 0);
  }
  (void)nhDeRegister(&reg);
}

TEST_F(VniDevice, ChangeTakesTheGivenTimeStampOrStampsNow) {
  const uint32_t ppn = create("ipei=\"" + ipei(1) + "\"");
  const std::string p = std::to_string(ppn);
  const QcnfPp_t before = stored(ppn);
  pugi::xml_node a =
      admin->Ask("<SetPPDev><pp ppn=\"" + p + "\" ac=\"5\" timeStamp=\"1000\"/></SetPPDev>");
  ASSERT_EQ(failure(a), "");
  EXPECT_STREQ(a.child("pp").attribute("timeStamp").value(), "1000");
  EXPECT_STREQ(a.child("pp").attribute("ac").value(), "5");
  QcnfPp_t st = stored(ppn);
  EXPECT_EQ(st.dev.ts, 1000);
  // The stamps the element cannot give keep their stored values.
  EXPECT_EQ(st.dev.ts_subscr, before.dev.ts_subscr);
  EXPECT_EQ(st.dev.ts_relation, before.dev.ts_relation);
  EXPECT_EQ(st.dev.ts_roaming, before.dev.ts_roaming);
  ASSERT_EQ(failure(admin->Ask("<SetPPDev><pp ppn=\"" + p + "\" ac=\"6\"/></SetPPDev>")), "");
  st = stored(ppn);
  EXPECT_GT(st.dev.ts, 1000) << "stamped now";
  EXPECT_STREQ(st.dev.ac, "6");
  // Nothing changed: no notification names the request, and the answer still comes.
  EXPECT_EQ(failure(admin->Ask("<SetPPDev><pp ppn=\"" + p + "\" ac=\"6\"/></SetPPDev>")), "");
}

// ---------------------------------------------------------------- deleting and fixed pairs

TEST_F(VniDevice, DeleteWithAFixedAndADynamicUser) {
  // A dynamic pair, linked through the store.
  const uint32_t dyn = create("ipei=\"" + ipei(1) + "\"");
  const uint32_t uid = create_user("501");
  QcnfPp_t pp = stored(dyn);
  ASSERT_EQ(qcnf_get_pp_usr(&pp.usr, uid), RV_OK);
  pp.dev.uid = static_cast<uint16_t>(uid);
  pp.usr.ppn = static_cast<int32_t>(dyn);
  pp.dev.rel_type = pp.usr.rel_type = PP_REL_DYNAMIC;
  ASSERT_EQ(qcnf_set_pp(&pp, 0, 0, 0, nullptr), RV_OK);
  // A fixed pair in one step: the device first, then its user.
  pugi::xml_node made = admin->Ask("<CreateFixedPP><pp ipei=\"" + ipei(2) +
                                   "\"/><user num=\"502\" name=\"Fix\"/></CreateFixedPP>");
  ASSERT_EQ(failure(made), "");
  pugi::xml_node first = made.first_child();
  ASSERT_STREQ(first.name(), "pp");
  ASSERT_STREQ(first.next_sibling().name(), "user");
  EXPECT_STREQ(first.attribute("relType").value(), "Fixed");
  EXPECT_STREQ(first.next_sibling().attribute("relType").value(), "Fixed");
  EXPECT_STREQ(first.next_sibling().attribute("num").value(), "502");
  const uint32_t fixed = first.attribute("ppn").as_uint();
  const uint32_t fixed_uid = first.next_sibling().attribute("uid").as_uint();
  EXPECT_EQ(first.attribute("uid").as_uint(), fixed_uid);
  EXPECT_EQ(first.next_sibling().attribute("ppn").as_uint(), fixed);

  ASSERT_EQ(failure(admin->Ask("<DeletePPDev ppn=\"" + std::to_string(dyn) + "\"/>")), "");
  QcnfPpUsr_t u{};
  ASSERT_EQ(qcnf_get_pp_usr(&u, uid), RV_OK) << "a dynamic user stays";
  EXPECT_EQ(u.rel_type, PP_REL_UNBOUND);
  EXPECT_EQ(u.ppn, 0);
  ASSERT_EQ(failure(admin->Ask("<DeletePPDev ppn=\"" + std::to_string(fixed) + "\"/>")), "");
  EXPECT_EQ(qcnf_get_pp_usr(&u, fixed_uid), RV_NOT_FOUND) << "a fixed user goes with it";
  EXPECT_EQ(device_count(), 0);

  // Deleting the user of a fixed pair deletes both.
  made = admin->Ask("<CreateFixedPP><pp ipei=\"" + ipei(3) +
                    "\"/><user num=\"503\"/></CreateFixedPP>");
  ASSERT_EQ(failure(made), "");
  ASSERT_EQ(failure(admin->Ask("<DeletePPUser uid=\"" +
                               std::string(made.child("user").attribute("uid").value()) + "\"/>")),
            "");
  EXPECT_EQ(device_count(), 0);
}

// replaceData is honoured for the configuration client only: its create of an IPEI in use
// takes that device over (flags only as the element gives them, the PPN kept), and its
// fixed pair of a number in use changes that pair.
TEST_F(VniDevice, ReplacingCreatesOfTheConfigurationClient) {
  const uint32_t ppn = create("ipei=\"" + ipei(1) + "\" ac=\"1\" encrypt=\"true\"");
  QcnfPp_t pp = stored(ppn);
  pp.dev.flags |= PP_CAP_MESSAGING;
  ASSERT_EQ(qcnf_set_pp(&pp, 0, 0, 0, nullptr), RV_OK);
  const std::string dev_request = "<CreatePPDev replaceData=\"true\"><pp ipei=\"" +
                                  packed(ipei(1)) +
                                  "\" ac=\"2\" subscribeToPARIOnly=\"true\"/></CreatePPDev>";
  EXPECT_EQ(failure(admin->Ask(dev_request)), "EExist/ipei") << "not for an administrator";
  const std::string cfg = Vni::vniAccountName(Vni::Account::CFG);
  store_account(cfg.c_str(), kPw, QCNF_HVN_PERMISSION_READ | QCNF_HVN_PERMISSION_WRITE);
  Session config(cfg, kPw);
  ASSERT_TRUE(config.LoggedIn());
  pugi::xml_node a = config.Ask(dev_request);
  ASSERT_EQ(failure(a), "");
  EXPECT_EQ(a.child("pp").attribute("ppn").as_uint(), ppn);
  pp = stored(ppn);
  EXPECT_STREQ(pp.dev.ac, "2");
  EXPECT_EQ(pp.dev.flags & ~QCNF_PP_IN_USE, uint32_t{PP_DEV_SUBSCRIBE_TO_PARI_ONLY});
  EXPECT_EQ(device_count(), 1);
  // An IPEI that no device holds is created as usual.
  EXPECT_EQ(failure(config.Ask("<CreatePPDev replaceData=\"true\"><pp ipei=\"" + ipei(2) +
                               "\"/></CreatePPDev>")),
            "");
  EXPECT_EQ(device_count(), 2);

  const std::string fixed = "<CreateFixedPP replaceData=\"true\"><pp ipei=\"" + ipei(3) +
                            "\" ac=\"3\"/><user num=\"600\" name=\"First\"/></CreateFixedPP>";
  a = config.Ask(fixed);
  ASSERT_EQ(failure(a), "");
  const uint32_t fixed_ppn = a.child("pp").attribute("ppn").as_uint();
  const uint32_t fixed_uid = a.child("user").attribute("uid").as_uint();
  a = config.Ask("<CreateFixedPP replaceData=\"true\"><pp ipei=\"" + ipei(3) +
                 "\" ac=\"4\"/><user num=\"600\" name=\"Second\"/></CreateFixedPP>");
  ASSERT_EQ(failure(a), "");
  EXPECT_EQ(a.child("pp").attribute("ppn").as_uint(), fixed_ppn);
  EXPECT_EQ(a.child("user").attribute("uid").as_uint(), fixed_uid);
  EXPECT_STREQ(a.child("user").attribute("name").value(), "Second");
  EXPECT_STREQ(stored(fixed_ppn).dev.ac, "4");
  EXPECT_EQ(device_count(), 3);
}

}  // namespace
