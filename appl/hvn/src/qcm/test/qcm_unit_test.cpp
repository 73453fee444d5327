// Pieces of the session layer that need no peer: the session map, address blocks and
// the masking of log excerpts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qcm_connection.h"
#include "qcm_signal.h"

namespace {

// Checks the session map, the log excerpt and the address block purely on in-memory values. The
// map tests use small made-up addresses as connections; they are stored and compared here but
// never dereferenced. visit() receives a Walk through the user pointer, records each id it is
// given and steers the walk by its return value. The excerpt and address tests compare the
// produced text with exact expected strings.
qcm_connection_t* fake(int i) { return reinterpret_cast<qcm_connection_t*>(uintptr_t(0x1000 + i)); }

struct Walk {
  qcm_session_map* map;
  std::vector<int32_t> seen;
  int32_t stop_at = -1;
  bool erase = false;
};

// Returning 0 ends the walk and makes for_each return 0; returning 1 goes on to the next id. With
// erase set, the entry being visited is removed while the map is still iterating.
int visit(int32_t id, qcm_connection_t*, void* user) {
  auto* w = static_cast<Walk*>(user);
  w->seen.push_back(id);
  if (w->erase) (void)qcm_session_map_erase(w->map, id);
  return id == w->stop_at ? 0 : 1;
}

TEST(QcmSessionMap, WalksInIdOrderWhileTheCallbackErases) {
  qcm_session_map* m = qcm_session_map_create();
  for (int id : {5, 1, 3, 9}) ASSERT_EQ(qcm_session_map_insert(m, id, fake(id)), 1);
  ASSERT_EQ(qcm_session_map_insert(m, 3, fake(33)), 1);  // replaces
  qcm_connection_t* got = nullptr;
  EXPECT_EQ(qcm_session_map_find(m, 3, &got), 1);
  EXPECT_EQ(got, fake(33));
  EXPECT_EQ(qcm_session_map_find(m, 4, &got), 0);
  // Five inserts but four ids, because the second insert of 3 replaced the first.
  EXPECT_EQ(qcm_session_map_count(m), 4);

  Walk stop{m, {}, 3, false};
  EXPECT_EQ(qcm_session_map_for_each(m, visit, &stop), 0);
  EXPECT_EQ(stop.seen, (std::vector<int32_t>{1, 3}));

  int32_t ids[3];
  // n is the capacity on the way in and the number written on the way out: with room for 3 of the
  // 4 ids, 9 is left out and the call still returns 1.
  int n = 3;
  EXPECT_EQ(qcm_session_map_keys(m, ids, &n), 1);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(std::vector<int32_t>(ids, ids + n), (std::vector<int32_t>{1, 3, 5}));

  Walk erase{m, {}, -1, true};
  EXPECT_EQ(qcm_session_map_for_each(m, visit, &erase), 1);
  EXPECT_EQ(erase.seen, (std::vector<int32_t>{1, 3, 5, 9}));
  EXPECT_EQ(qcm_session_map_empty(m), 1);
  EXPECT_EQ(qcm_session_map_destroy(m), 1);
}

TEST(QcmSessionMap, EveryOperationRefusesANullMap) {
  int n = 1;
  int32_t id = 0;
  qcm_connection_t* s = nullptr;
  EXPECT_EQ(qcm_session_map_find(nullptr, 1, &s), -1);
  EXPECT_EQ(qcm_session_map_insert(nullptr, 1, s), -1);
  EXPECT_EQ(qcm_session_map_erase(nullptr, 1), -1);
  EXPECT_EQ(qcm_session_map_count(nullptr), -1);
  EXPECT_EQ(qcm_session_map_empty(nullptr), -1);
  // visit() would dereference the null user pointer, so the map must be refused before the
  // callback runs.
  EXPECT_EQ(qcm_session_map_for_each(nullptr, visit, nullptr), -1);
  EXPECT_EQ(qcm_session_map_keys(nullptr, &id, &n), -1);
  EXPECT_EQ(qcm_session_map_values(nullptr, &s, &n), -1);
  EXPECT_EQ(qcm_session_map_clear(nullptr), -1);
  EXPECT_EQ(qcm_session_map_destroy(nullptr), -1);
}

TEST(QcmExcerpt, HidesThePasswordOfAnOpen) {
  struct Case {
    const char* text;
    size_t max;
    const char* shown;
  };
  // The limit of 25 in the third case ends the excerpt right after the word password, before the
  // equals sign.
  const Case cases[] = {
      {"<Open user=\"hvn\" password=\"s3cret\" seq=\"1\"/>", 150,
       "<Open user=\"hvn\" password=\"******\" seq=\"1\"/>"},
      {"<Open user=\"hvn\" password=\"s3cret", 150, "<Open user=\"hvn\" password=\"******"},
      {"<Open user=\"hvn\" password=\"s3cret\"", 25, "<Open user=\"hvn\" password"},
      {"<Close password=\"visible\"/>", 150, "<Close password=\"visible\"/>"},
      {"<Open password = \"spaced\"/>", 150, "<Open password = \"spaced\"/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_STREQ(QcmExcerpt(c.text, c.max).text, c.shown);
  }
}

TEST(QcmAddress, NumericAddressesOnlyAndTheirText) {
  qcm_address_t a;
  ASSERT_TRUE(qcm_address_set(&a, "192.0.2.7", 12622, "site-a", true));
  EXPECT_EQ(a.ip_version, 4);
  char buf[160];
  EXPECT_STREQ(qcm_address_to_string(&a, buf, sizeof buf), "site-a IPv4 192.0.2.7:12622 SSL");
  ASSERT_TRUE(qcm_address_set(&a, "2001:db8::1", 12621, "site-b", false));
  EXPECT_EQ(a.ip_version, 6);
  EXPECT_STREQ(qcm_address_to_string(&a, buf, sizeof buf), "site-b IPv6 2001:db8::1:12621 RAW");
  EXPECT_FALSE(qcm_address_set(&a, "site.example", 1, "site-c", true));
  // A refused host name resets the version but still takes over the label and the SSL flag, hence
  // the text without an address below.
  EXPECT_EQ(a.ip_version, 0);
  EXPECT_STREQ(qcm_address_to_string(&a, buf, sizeof buf), "site-c SSL");
}

}  // namespace
