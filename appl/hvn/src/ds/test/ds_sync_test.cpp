// The polling of the sites: the sync tick's walk, each site's pass (site data, pages of
// users, devices and rooms), the shared budget of user pages, the answers, the time-out of
// a request and the answers of an earlier generation. The test plays QACL and the sites:
// small site models answer what DS posts to the QACL queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ds_cvn.h"
#include "ds_ntf.h"
#include "ds_test_env.h"
#include "qacl.h"
#include "qacl_signal.h"
#include "qcnf_journal.h"

using namespace dstest;

namespace {

// One request DS sent, as the site saw it.
struct Req {
  uint32_t signo;
  int32_t start = -1;  // uid, ppn or room id; -1 when absent
  int32_t max = -1;    // maxRecords; -1 when absent
  uint32_t ref = 0;
  bool operator==(const Req&) const = default;
};

std::string name_of(uint32_t signo) {
  const char* n = Qacl::signo_to_string(signo);
  return n ? n : "?";
}

void PrintTo(const Req& r, std::ostream* os) {
  *os << name_of(r.signo) << "(" << r.start << "," << r.max << ")";
}

Req parse(const void* s) {
  Req r{dossSignalNo(s)};
  r.ref = static_cast<uint32_t>(static_cast<const QaclRequestHeader_t*>(s)->app_ref);
  auto take = [&](const auto* q, int32_t first) {
    if (Qacl::is_present(q->present, 0)) r.start = first;
    if constexpr (requires { q->maxRecords; })
      if (Qacl::is_present(q->present, std::remove_pointer_t<decltype(q)>::BIT_maxRecords))
        r.max = q->maxRecords;
  };
  switch (r.signo) {
    case QACL_GETPPUSER_REQ: {
      const auto* q = static_cast<const QaclGetPPUserRequest_t*>(s);
      take(q, q->uid);
      break;
    }
    case QACL_GETPPDEV_REQ: {
      const auto* q = static_cast<const QaclGetPPDevRequest_t*>(s);
      take(q, q->ppn);
      break;
    }
    case QACL_GETCONFERENCEROOM_REQ: {
      const auto* q = static_cast<const QaclGetConferenceRoomRequest_t*>(s);
      take(q, q->id);
      break;
    }
    case QACL_GETPP_REQ: {
      const auto* q = static_cast<const QaclGetPPRequest_t*>(s);
      take(q, q->uid);
      break;
    }
    default:
      break;
  }
  return r;
}

// What one site holds and how it answers; every request it got, in order.
struct Site {
  int32_t cvn;
  std::map<std::string, std::optional<int32_t>> limits = {
      {"ppnNum", 10000}, {"records", 20}, {"conferenceRooms", 100}};
  std::set<int32_t> users, devices, rooms;
  std::string park = "1F00000000", name = "site";
  bool silent = false;                           // takes requests without answering
  std::map<uint32_t, QaclErrCodeType_t> refuse;  // request -> the error it is answered with
  std::vector<Req> got;

  void* answer(const Req& r) const;
};

template <class T>
T* response(const Req& r, int32_t cvn, QaclErrCodeType_t code = QaclErrCodeType_t::ENone) {
  return reinterpret_cast<T*>(
      Qacl::alloc_response(r.signo, cvn, static_cast<int32_t>(r.ref), code));
}

// The records of a set from `start` on, at most `max` (20 as the site protocol's bound).
std::vector<int32_t> from(const std::set<int32_t>& ids, int32_t start, int32_t max) {
  std::vector<int32_t> out;
  for (auto it = ids.lower_bound(start); it != ids.end() && out.size() < 20; ++it) {
    if (max >= 0 && static_cast<int32_t>(out.size()) >= max) break;
    out.push_back(*it);
  }
  return out;
}

void* Site::answer(const Req& r) const {
  using E = QaclErrCodeType_t;
  if (refuse.count(r.signo))
    return Qacl::alloc_response(r.signo, cvn, static_cast<int32_t>(r.ref), refuse.at(r.signo));
  switch (r.signo) {
    case QACL_LIMITS_REQ: {
      auto* a = response<QaclLimitsResponse_t>(r, cvn);
      const std::pair<const char*, int> fields[] = {
          {"ppnNum", QaclLimitsResponse_t::BIT_ppnNum},
          {"records", QaclLimitsResponse_t::BIT_records},
          {"conferenceRooms", QaclLimitsResponse_t::BIT_conferenceRooms}};
      for (const auto& [field, bit] : fields) {
        const auto& v = limits.at(field);
        if (!v) continue;
        Qacl::set_present(a->present, bit);
        (std::string(field) == "ppnNum"    ? a->ppnNum
         : std::string(field) == "records" ? a->records
                                           : a->conferenceRooms) = *v;
      }
      return a;
    }
    case QACL_GETPARK_REQ: {
      auto* a = response<QaclGetPARKResponse_t>(r, cvn);
      strcpy(a->park, park.c_str());
      Qacl::set_present(a->present, QaclGetPARKResponse_t::BIT_park);
      return a;
    }
    case QACL_GETSYSTEMNAME_REQ: {
      auto* a = response<QaclGetSystemNameResponse_t>(r, cvn);
      strcpy(a->name, name.c_str());
      Qacl::set_present(a->present, QaclGetSystemNameResponse_t::BIT_name);
      return a;
    }
    case QACL_GETPPUSER_REQ: {
      const std::vector<int32_t> ids = from(users, r.start, r.max);
      auto* a = response<QaclGetPPUserResponse_t>(r, cvn, ids.empty() ? E::ENoEnt : E::ENone);
      for (int32_t id : ids) {
        QaclPPUserType_t& u = a->user[a->user_count++];
        u.uid = static_cast<uint16_t>(id);
        Qacl::set_present(u.present, QaclPPUserType_t::BIT_uid);
      }
      return a;
    }
    case QACL_GETPPDEV_REQ: {
      const std::vector<int32_t> ids = from(devices, r.start, r.max);
      auto* a = response<QaclGetPPDevResponse_t>(r, cvn, ids.empty() ? E::ENoEnt : E::ENone);
      for (int32_t id : ids) {
        QaclPPDevType_t& d = a->pp[a->pp_count++];
        d.ppn = static_cast<uint32_t>(id);
        Qacl::set_present(d.present, QaclPPDevType_t::BIT_ppn);
        snprintf(d.ipei, sizeof d.ipei, "00077 %07d 1", id);
        Qacl::set_present(d.present, QaclPPDevType_t::BIT_ipei);
      }
      return a;
    }
    case QACL_GETCONFERENCEROOM_REQ: {
      const std::vector<int32_t> ids = from(rooms, r.start, r.max);
      auto* a =
          response<QaclGetConferenceRoomResponse_t>(r, cvn, ids.empty() ? E::ENoEnt : E::ENone);
      for (int32_t id : ids) {
        QaclConferenceRoomType_t& room = a->room[a->room_count++];
        room.id = id;
        Qacl::set_present(room.present, QaclConferenceRoomType_t::BIT_id);
      }
      return a;
    }
    default:
      return Qacl::alloc_response(r.signo, cvn, static_cast<int32_t>(r.ref), E::ENone);
  }
}

// Every request DS posted, NULL-free, at once (the tick runs on the test's thread, and
// answers are handled before settles() returns).
std::vector<Sig> posted() {
  std::vector<Sig> out;
  while (Sig s = inbox().take_if(
             qacl_queue, [](const void* x) { return dossSignalNo(x) < QACL_SIGNAL_RES_FIRST; }, 0))
    out.push_back(std::move(s));
  return out;
}

class DsSync : public DsStarted {
 protected:
  Site& add(int32_t cvn) {
    sites_.emplace(cvn, Site{cvn});
    return sites_.at(cvn);
  }
  void conn(int32_t cvn, uint32_t signo) { connect_site(cvn, signo); }
  void connect(int32_t cvn) { conn(cvn, DS_CVN_CONN_ACTIVE); }

  // Takes what DS posted, lets each site answer (a silent one keeps quiet), until DS posts
  // nothing more; returns the requests of this round in the order they came.
  std::vector<std::pair<int32_t, Req>> pump() {
    std::vector<std::pair<int32_t, Req>> all;
    for (;;) {
      std::vector<Sig> got = posted();
      if (got.empty()) return all;
      std::set<int32_t> open;  // sites with a request posted since their last answer
      for (Sig& s : got) {
        const int32_t cvn = static_cast<const QaclRequestHeader_t*>(s.get())->cvn_id;
        EXPECT_TRUE(open.insert(cvn).second) << "two requests open at site " << cvn;
        const Req r = parse(s.get());
        all.emplace_back(cvn, r);
        Site& site = sites_.at(cvn);
        site.got.push_back(r);
        if (!site.silent) dossSendSignal(ds_queue, site.answer(r));
      }
      settles();
    }
  }
  // One tick and what follows from it.
  std::vector<std::pair<int32_t, Req>> tick() {
    ds_test_tick();
    return pump();
  }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) (void)tick();
  }
  dsCvnSyncObj state(int32_t cvn) {
    DsDataLock lock;
    const dsCvnSyncObj* o = dsCvn_getSyncObj(cvn);
    dsCvnSyncObj copy;
    copy.syncStep = o->syncStep;
    copy.slow = o->slow;
    copy.lastLocUID = o->lastLocUID, copy.lastRequestUID = o->lastRequestUID;
    copy.lastLocPPN = o->lastLocPPN, copy.lastRequestPPN = o->lastRequestPPN;
    copy.lastLocCR = o->lastLocCR, copy.lastRequestCR = o->lastRequestCR;
    copy.maxUID = o->maxUID, copy.maxPPN = o->maxPPN, copy.maxCR = o->maxCR;
    copy.maxReq = o->maxReq;
    copy.subObjectsReceived = o->subObjectsReceived;
    copy.connstate = o->connstate;
    copy.ticksUntilNextSync = o->ticksUntilNextSync;
    copy.requests.outstanding = o->requests.outstanding;
    memcpy(copy.systemName, o->systemName, sizeof o->systemName);
    memcpy(copy.pariText, o->pariText, sizeof o->pariText);
    return copy;
  }
  // Ticks until the site's first pass has ended (at most `limit` ticks).
  void first_pass(int32_t cvn, int limit = 200) {
    for (int i = 0; i < limit && state(cvn).syncStep != DS_STEP_SYNCED; ++i) (void)tick();
    ASSERT_EQ(state(cvn).syncStep, DS_STEP_SYNCED);
  }
  // The requests a site got, without the single-record GetPP of each user and what the
  // reconciliation of an unbound device sends (its own tests look at that).
  std::vector<Req> pages(int32_t cvn) {
    std::vector<Req> out;
    for (const Req& r : sites_.at(cvn).got)
      if (r.signo != QACL_GETPP_REQ && r.signo != QACL_DELETEPPDEV_REQ &&
          r.signo != QACL_CLIENTINFO_REQ)
        out.push_back({r.signo, r.start, r.max});
    return out;
  }

  std::map<int32_t, Site> sites_;
};

Req limits() { return {QACL_LIMITS_REQ}; }
Req park() { return {QACL_GETPARK_REQ}; }
Req sysname() { return {QACL_GETSYSTEMNAME_REQ}; }
Req users(int32_t from) { return {QACL_GETPPUSER_REQ, from, 5}; }
Req devs(int32_t from) { return {QACL_GETPPDEV_REQ, from, 5}; }
Req rooms(int32_t from) { return {QACL_GETCONFERENCEROOM_REQ, from, 10}; }

TEST_F(DsSync, AFirstPassReadsSiteDataThenPagesOfUsersDevicesAndRooms) {
  Site& s = add(7);
  s.users = {1, 2, 3, 4, 5, 6, 9};
  s.devices = {3, 4};
  s.rooms = {0, 12};
  connect(7);
  first_pass(7);
  const std::vector<Req> want = {limits(),  park(),  sysname(), users(1), users(6),
                                 users(10), devs(1), devs(5),   rooms(0), rooms(13)};
  EXPECT_EQ(pages(7), want);
  // Each user of a page is read whole, one request after the other.
  std::vector<int32_t> getpp;
  for (const Req& r : s.got)
    if (r.signo == QACL_GETPP_REQ) {
      getpp.push_back(r.start);
      EXPECT_EQ(r.ref & 0xF000FFFFu, 0x80000000u | r.start);
    }
  EXPECT_EQ(getpp, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 9}));
  const dsCvnSyncObj o = state(7);
  EXPECT_EQ(o.slow, 1);
  EXPECT_STREQ(o.systemName, "site");
  EXPECT_STREQ(o.pariText, "1F00000000");
  EXPECT_EQ(o.maxUID, 10000u);
  EXPECT_EQ(o.maxReq, 20u);
}

// Edge cases of a pass, each with its site and what its pages must be.
TEST_F(DsSync, PassEdgeCases) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<int32_t>> limits;
    std::set<int32_t> users, devices, rooms;
    std::vector<Req> want;
  };
  const Case cases[] = {
      // ppnNum 0: no limit known; a record at 50000 ends the users, no page past it.
      {"maxUID 0 paged to 50000",
       {{"ppnNum", 0}, {"records", 5}, {"conferenceRooms", 0}},
       {1, 50000},
       {},
       {},
       {limits(), park(), sysname(), users(1), devs(1)}},
      // An empty page (ENoEnt) without a known limit ends the step, it does not start over.
      {"maxUID 0 and an empty page",
       {{"ppnNum", 0}, {"records", 5}, {"conferenceRooms", 0}},
       {2},
       {4},
       {},
       {limits(), park(), sysname(), users(1), users(3), devs(1), devs(5)}},
      {"maxCR 0 skips the rooms",
       {{"ppnNum", 10000}, {"records", 5}, {"conferenceRooms", 0}},
       {},
       {},
       {1},
       {limits(), park(), sysname(), users(1), devs(1)}},
      // Missing limits take the defaults (10000, 5, 100).
      {"limits absent",
       {{"ppnNum", std::nullopt}, {"records", std::nullopt}, {"conferenceRooms", std::nullopt}},
       {10000},
       {},
       {99},
       {limits(), park(), sysname(), users(1), devs(1), rooms(0), rooms(100)}},
  };
  int32_t cvn = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site& s = add(++cvn);
    s.limits = c.limits;
    s.users = c.users, s.devices = c.devices, s.rooms = c.rooms;
    connect(cvn);
    first_pass(cvn);
    EXPECT_EQ(pages(cvn), c.want);
  }
  EXPECT_EQ(count_log("limit response does not contain"), 3);
}

TEST_F(DsSync, ThreeUserPagesATickAcrossSitesTakenInTurn) {
  for (int32_t cvn : {1, 2, 3, 4}) {
    add(cvn).users = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    connect(cvn);
  }
  (void)tick();                             // the site data of all four
  std::vector<std::vector<int32_t>> paged;  // the sites with a user page, per tick
  for (int i = 0; i < 4; ++i) {
    std::vector<int32_t> sites;
    for (const auto& [cvn, r] : tick())
      if (r.signo == QACL_GETPPUSER_REQ) sites.push_back(cvn);
    paged.push_back(sites);
  }
  // Three a tick. The sites below the last one counted wait until the walk has passed the
  // last connected site, so site 4 gets its page on the next tick.
  const std::vector<std::vector<int32_t>> want = {{1, 2, 3}, {3, 4}, {1, 2, 3}, {3, 4}};
  EXPECT_EQ(paged, want);
}

TEST_F(DsSync, UserPagesHeldByTheBudgetLeaveFirstOnTheNextTick) {
  add(1).users = {1};
  add(2).users = {1};
  add(9);
  connect(1);
  connect(2);
  ticks(2);  // both are at their users now
  {
    // Site 9's page came after the budget was spent: it waits in the central queue.
    DsDataLock lock;
    for (int i = 0; i < DS_REQUESTS_PER_TICK; ++i) (void)dsDB_countRequest();
    ASSERT_TRUE(dsQacl_sendGetPPUserPage(1, dsDB_countedAppRef(9), 9, false));
    ASSERT_EQ(dsDB_getPPQueueLength(), 1u);
  }
  auto user_pages = [](const std::vector<std::pair<int32_t, Req>>& round) {
    std::vector<int32_t> sites;
    for (const auto& [cvn, r] : round)
      if (r.signo == QACL_GETPPUSER_REQ) sites.push_back(cvn);
    return sites;
  };
  const auto round = tick();
  ASSERT_FALSE(round.empty());
  EXPECT_EQ(round[0].first, 9);  // before anything the walk makes
  // It counted, and made site 9 the last counted site: sites 1 and 2 have their turn next.
  EXPECT_EQ(user_pages(round), (std::vector<int32_t>{9}));
  EXPECT_EQ(user_pages(tick()), (std::vector<int32_t>{1, 2}));
}

TEST_F(DsSync, AfterTheFirstPassOnePagePerHundredTicksAndTheStepStaysSix) {
  Site& s = add(3);
  s.users = {1};
  connect(3);
  first_pass(3);
  const size_t before = s.got.size();
  std::vector<int> at;  // ticks after the first pass that made a request
  for (int i = 1; i <= 400; ++i)
    if (!tick().empty()) at.push_back(i);
  ASSERT_EQ(at.size(), 4u);
  EXPECT_EQ(at[1] - at[0], 100);
  EXPECT_EQ(at[2] - at[1], 100);
  EXPECT_EQ(at[3] - at[2], 100);
  // The slow pass starts again from the users; the site data is not asked again.
  EXPECT_EQ((Req{s.got[before].signo, s.got[before].start, s.got[before].max}), users(1));
  EXPECT_EQ(state(3).syncStep, DS_STEP_SYNCED);
  EXPECT_EQ(state(3).slow, 1);
}

// Slow passes count a user page now and then. Site 3's page would keep the mark of the
// last counted site at 3 until site 4 counts one; site 1, whose step falls in between in
// every period, must still get its pages: a tick with budget left over ends the turn.
TEST_F(DsSync, EverySlowSiteGetsItsPageWhateverTheTurnsOfTheOthers) {
  const std::map<int32_t, int32_t> phase = {{3, 10}, {1, 20}, {4, 30}};  // ticks to its step
  for (const auto& [cvn, ticks] : phase) {
    add(cvn).users = {1};
    connect(cvn);
    DsDataLock lock;
    dsCvnSyncObj* o = dsCvn_getSyncObj(cvn);
    o->slow = 1;
    o->syncStep = DS_STEP_SYNCED;
    o->maxUID = o->maxPPN = 10000;
    o->maxCR = 100;
    o->ticksUntilNextSync = ticks;
  }
  std::map<int32_t, int> paged;
  for (int i = 0; i < 300; ++i)
    for (const auto& [cvn, r] : tick())
      if (r.signo != QACL_GETPP_REQ) ++paged[cvn];
  // One step a period each: users from 1, the end of the users, the devices.
  EXPECT_EQ(paged, (std::map<int32_t, int>{{1, 3}, {3, 3}, {4, 3}}));
}

// Four sites in their first pass want more user pages than a tick's budget; a fifth, past
// its first pass, comes to its slow step meanwhile: its page waits for its next period, and
// the first passes are not held back by it.
TEST_F(DsSync, FirstPassesGoBeforeASlowPassWhileTheBudgetRunsOut) {
  for (int32_t cvn : {1, 2, 3, 4}) {
    add(cvn).users = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    connect(cvn);
  }
  add(5).users = {1};
  connect(5);
  {
    DsDataLock lock;
    dsCvnSyncObj* o = dsCvn_getSyncObj(5);
    o->slow = 1;
    o->syncStep = DS_STEP_SYNCED;
    o->maxUID = o->maxPPN = 10000;
    o->maxCR = 100;
    o->ticksUntilNextSync = 3;  // its step falls in the first passes
  }
  int slow_page = 0, first_passes_done = 0;
  for (int i = 1; i <= 150; ++i) {
    for (const auto& [cvn, r] : tick())
      if (cvn == 5 && r.signo == QACL_GETPPUSER_REQ && slow_page == 0) slow_page = i;
    bool done = true;
    for (int32_t cvn : {1, 2, 3, 4}) done = done && state(cvn).slow == 1;
    if (done && first_passes_done == 0) first_passes_done = i;
  }
  ASSERT_GT(first_passes_done, 0);
  EXPECT_GT(slow_page, first_passes_done);
  EXPECT_LE(slow_page, 110) << "the slow pass waits one period, not for good";
}

TEST_F(DsSync, ADisconnectInTheDeviceStepStartsAFreshFastPass) {
  Site& s = add(5);
  s.devices = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  connect(5);
  for (int i = 0; i < 50 && state(5).syncStep != DS_STEP_DEVICES; ++i) (void)tick();
  ASSERT_EQ(state(5).syncStep, DS_STEP_DEVICES);
  s.silent = true;
  (void)tick();  // a device page is in flight
  {
    // And one more request waits behind it.
    DsDataLock lock;
    ASSERT_TRUE(dsQacl_sendGetPPReq(5, 1, dsDB_recordAppRef(8, 5, 1)));
    ASSERT_EQ(dsDB_queued(5), 1u);
  }
  conn(5, DS_CVN_CONN_INACTIVE);
  {
    DsDataLock lock;
    EXPECT_EQ(dsDB_queued(5), 0u);
    EXPECT_FALSE(dsDB_outstanding(5));
  }
  EXPECT_TRUE(tick().empty());  // not connected: skipped
  connect(5);
  const dsCvnSyncObj o = state(5);
  EXPECT_EQ(o.syncStep, DS_STEP_NONE);
  EXPECT_EQ(o.slow, 0);
  EXPECT_EQ(o.lastLocPPN, 0u);
  EXPECT_EQ(o.lastRequestPPN, 0u);
  EXPECT_EQ(o.lastLocCR, -1);
  EXPECT_EQ(o.maxUID, 0u);
  s.silent = false;
  s.got.clear();
  (void)tick();
  EXPECT_EQ(pages(5), (std::vector<Req>{limits(), park(), sysname()}));
}

// A tombstone stays while any site of the configuration may still hold its record, an
// offline one too: it goes once every site has ended a full pass that began after it was
// made and met no record of a tombstone (nor lost a page or an answer). The store's copy,
// which outlives a restart and holds its id back, goes with it.
TEST_F(DsSync, ATombstoneGoesOnceEverySiteHasConfirmedItWithACleanPass) {
  struct Journal {  // the store keeps its copy of the tombstones with its journal on
    Journal() { qcnf_journal_set_enabled(true); }
    ~Journal() { qcnf_journal_set_enabled(false); }
  } journal;
  add(1).users = {1};
  connect(1);
  first_pass(1);
  add(2).users = {1, 2};
  conn(2, DS_CVN_CONN_INACTIVE);  // configured, away
  uint64_t epoch = 0;
  {
    DsDataLock lock;
    dsDB_addTombstone(DsTombKind::users, 42, "4200");
    dsDB_addTombstone(DsTombKind::devices, 43, "00077 0000043 1");
    epoch = dsDB_tombEpoch();
  }
  auto held = [] {
    DsDataLock lock;
    return dsDB_tombstones(DsTombKind::users) + dsDB_tombstones(DsTombKind::devices);
  };
  auto confirmed = [](int32_t cvn) {
    DsDataLock lock;
    return dsCvn_getSyncObj(cvn)->confirmedEpoch;
  };
  ASSERT_EQ(held(), 2u);
  EXPECT_EQ(qcnf_journal_tomb_of('U', 42), qcnf_journal_tomb_key("4200"));
  // Site 1 confirms with its next slow pass; site 2, away, holds them.
  for (int i = 0; i < 2000 && confirmed(1) < epoch; ++i) (void)tick();
  ASSERT_GE(confirmed(1), epoch);
  EXPECT_EQ(held(), 2u);
  // Site 2 comes back; its first pass meets a record of a tombstone and confirms nothing.
  connect(2);
  for (int i = 0; i < 50 && state(2).syncStep != DS_STEP_USERS; ++i) (void)tick();
  ASSERT_EQ(state(2).syncStep, DS_STEP_USERS);
  {
    DsDataLock lock;
    dsDB_passNotClean(2);
  }
  first_pass(2);
  for (int i = 0; i < 20; ++i) (void)tick();
  EXPECT_EQ(held(), 2u);
  EXPECT_LT(confirmed(2), epoch);
  // Its next pass is clean.
  for (int i = 0; i < 2000 && held() > 0; ++i) (void)tick();
  EXPECT_EQ(held(), 0u);
  EXPECT_GE(confirmed(2), epoch);
  EXPECT_EQ(qcnf_journal_tomb_of('U', 42), 0u);
  EXPECT_EQ(qcnf_journal_tomb_of('D', 43), 0u);
}

// Without a site in the configuration no site holds a deleted record: its tombstone goes
// with the next tick.
TEST_F(DsSync, WithoutSitesATombstoneGoesWithTheNextTick) {
  {
    DsDataLock lock;
    dsDB_addTombstone(DsTombKind::users, 42, "4200");
    ASSERT_EQ(dsDB_tombstones(DsTombKind::users), 1u);
  }
  (void)tick();
  DsDataLock lock;
  EXPECT_EQ(dsDB_tombstones(DsTombKind::users), 0u);
}

TEST_F(DsSync, AnAnswerOfTheConnectionBeforeIsDroppedAndTheNewCycleGoesOn) {
  Site& s = add(6);
  s.users = {1, 2, 3, 4, 5, 6, 7, 8};
  connect(6);
  ticks(2);
  s.silent = true;
  (void)tick();  // users(6) in flight, unanswered
  ASSERT_EQ(s.got.back(), (Req{QACL_GETPPUSER_REQ, 6, 5, s.got.back().ref}));
  const Req old = s.got.back();
  conn(6, DS_CVN_CONN_INACTIVE);
  connect(6);
  (void)tick();  // Limits of the new connection in flight
  ASSERT_EQ(s.got.back().signo, QACL_LIMITS_REQ);
  hvn_test_log::clear();
  dossSendSignal(ds_queue, s.answer(old));  // the page of the old connection
  settles();
  EXPECT_EQ(count_log("QACL_GETPPUSER_RES of an earlier request of CVNID[006] dropped"), 1);
  const dsCvnSyncObj o = state(6);
  EXPECT_TRUE(o.requests.outstanding);  // the new Limits is still awaited
  EXPECT_EQ(o.lastLocUID, 0u);          // and no user was taken from the old page
  EXPECT_TRUE(posted().empty());        // nor was a GetPP sent for them
}

TEST_F(DsSync, AnUnansweredRequestTimesOutAndTheSiteGoesOn) {
  Site& s = add(8);
  s.users = {1, 2, 3};
  connect(8);
  ticks(2);
  s.silent = true;
  (void)tick();
  const Req lost = s.got.back();
  ASSERT_EQ(lost.signo, QACL_GETPPUSER_REQ);
  {
    DsDataLock lock;
    ASSERT_TRUE(dsQacl_sendGetPPReq(8, 2, dsDB_recordAppRef(8, 8, 2)));  // waits behind
  }
  s.silent = false;
  now_ms += 9999;
  EXPECT_TRUE(tick().empty());  // not yet
  now_ms += 1;
  hvn_test_log::clear();
  const auto round = tick();
  char line[128];
  snprintf(line, sizeof line, "CVNID[008] request [%08X] unanswered after 10000 ms: given up",
           lost.ref);
  EXPECT_EQ(count_log(line), 1);
  ASSERT_FALSE(round.empty());
  EXPECT_EQ(round[0].second.signo, QACL_GETPP_REQ);  // the queued request went out
  // The late answer of the page is of an earlier generation: dropped, users untouched.
  dossSendSignal(ds_queue, s.answer(lost));
  settles();
  EXPECT_EQ(count_log("of an earlier request of CVNID[008] dropped"), 1);
  EXPECT_EQ(state(8).lastLocUID, 3u);
  // The page is asked again by the wait rule: after 60 ticks its first user is given up
  // and the next page starts after it.
  hvn_test_log::clear();
  std::vector<Req> next;
  for (int i = 0; i < 70 && next.empty(); ++i)
    for (const auto& [cvn, r] : tick())
      if (r.signo == QACL_GETPPUSER_REQ) next.push_back(r);
  EXPECT_EQ(count_log("getUserResponse missing after 61 ticks from CVNID[008] ; expect "
                      "UID[00004] and above"),
            1);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].start, 5);
}

TEST_F(DsSync, ErrorAnswersAndBadPagesChangeNothing) {
  Site& s = add(4);
  s.users = {1, 2};
  connect(4);
  ticks(2);
  s.silent = true;
  (void)tick();
  const Req page = s.got.back();
  ASSERT_EQ(page.signo, QACL_GETPPUSER_REQ);
  struct Case {
    const char* name;
    QaclErrCodeType_t code;
    const char* line;
  };
  const Case cases[] = {
      {"refused", QaclErrCodeType_t::EFailed,
       "get pp-user request answered with EFailed: nothing changed"},
      {"unreadable", static_cast<QaclErrCodeType_t>(30), "get pp-user request answered with"},
      {"empty without ENoEnt", QaclErrCodeType_t::ENone,
       "get pp-user request answered with an empty page without ENoEnt: nothing changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hvn_test_log::clear();
    {
      DsDataLock lock;
      dsDB_setOutstanding(4, true);  // as if the page were in flight again
    }
    dossSendSignal(ds_queue, Qacl::alloc_response(QACL_GETPPUSER_REQ, 4,
                                                  static_cast<int32_t>(page.ref), c.code));
    settles();
    EXPECT_EQ(count_log(c.line), 1);
    const dsCvnSyncObj o = state(4);
    EXPECT_EQ(o.lastLocUID, 2u);
    EXPECT_FALSE(o.requests.outstanding);  // the cycle ends all the same
    EXPECT_TRUE(posted().empty());
  }
}

TEST_F(DsSync, AFailedSiteDataAnswerKeepsTheSiteAtStepOne) {
  add(2).refuse[QACL_GETPARK_REQ] = QaclErrCodeType_t::EPerm;
  connect(2);
  ticks(6);
  EXPECT_EQ(state(2).syncStep, DS_STEP_SITE_DATA);
  EXPECT_EQ(state(2).subObjectsReceived, uint32_t{DS_SUB_LIMITS | DS_SUB_SYSTEM_NAME});
  EXPECT_EQ(pages(2), (std::vector<Req>{limits(), park(), sysname()}));  // nothing more
}

TEST_F(DsSync, WhileStoppedATickChangesNothing) {
  add(1).users = {1};
  connect(1);
  EXPECT_EQ(console("ds stop"), "");
  const int32_t before = dsCvn_tickCount();
  EXPECT_TRUE(tick().empty());
  EXPECT_EQ(dsCvn_tickCount(), before);
  EXPECT_EQ(state(1).syncStep, DS_STEP_NONE);
  (void)console("ds start");
  EXPECT_FALSE(tick().empty());
  EXPECT_EQ(dsCvn_tickCount(), before + 1);
}

TEST_F(DsSync, ThePermanentUsersAreRebuiltOnEveryTwentiethTick) {
  std::vector<int32_t> rebuilt;  // tick counts after which the new user was listed
  {
    DsDataLock lock;
    *dsDB_usrEntry(77) = {77, "77", DS_USR_PERMANENT};
  }
  for (int i = 0; i < 40; ++i) {  // two rebuilds in any 40 ticks in a row
    (void)tick();
    DsDataLock lock;
    if (dsDB_globalPermanentUsers().contains(77)) {
      rebuilt.push_back(dsCvn_tickCount());
      dsDB_globalPermanentUsers().clear();
    }
  }
  ASSERT_EQ(rebuilt.size(), 2u);
  EXPECT_EQ(rebuilt[0] % 20, 1);
  EXPECT_EQ(rebuilt[1] - rebuilt[0], 20);
}

TEST_F(DsSync, TheDumpShowsWhereEachSiteStands) {
  Site& s = add(12);
  s.users = {1, 2, 3, 4, 5, 6};
  s.name = "Site twelve";
  s.park = "1F0000000C";
  connect(12);
  ticks(2);
  s.silent = true;
  (void)tick();  // users(1) in flight
  now_ms += 3000;
  const std::string out = console("ds dump cvn");
  std::vector<std::string> lines = hvn_test_key_lines(out, "DS");
  auto has = [&](const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  };
  EXPECT_TRUE(
      has("  general sync state:                  synching  (if NOT synching, type 'ds "
          "start' to resume synching)"));
  EXPECT_TRUE(has("  max getPP request per tick:          3"));
  EXPECT_TRUE(has("  get multiple pp send to last cvn:    000"));
  EXPECT_TRUE(has("CVN data for all ds known CVNs:"));
  // Users 1..5 answered, the page from 6 asked; the five GetPP of the first page queued up
  // to 4 behind the one in flight.
  EXPECT_TRUE(
      has("   12: 012 act  '1F0000000C' 10000  10000  00100     20 00006  00005  00000  "
          "00000  -0001   -0001       0   0    0  0 1 3-029 U.. F     0   0 'n          "
          "          ' 'Site twelve              '"));
  EXPECT_TRUE(has("   12: 012 wait resp           0          4        1000 (3 sec)"));
  // The PARI map follows, with the site under its PARK.
  EXPECT_TRUE(has("CVN - PARI map:  1 entry"));
}

}  // namespace
