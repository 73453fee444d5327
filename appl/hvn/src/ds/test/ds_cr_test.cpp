// Conference rooms: one table of rooms a site reports against the central rooms they meet
// (adopted, taken, corrected, moved, refused, unreadable), the store's refusals while
// adopting, the central changes carried to the sites (created, changed, moved, moved to
// no site, deleted), the answer to a create, a site's deletion and the search for the
// rooms a site lacks within its limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ds_cr.h"
#include "ds_ntf.h"
#include "ds_test_env.h"
#include "qacl.h"
#include "qacl_signal.h"
#include "qcnf_cr.h"
#include "qcnf_pp_set.h"

using namespace dstest;

// gtest finds PrintTo by looking in the namespace of the argument's type, so this stays outside
// the unnamed namespace. A failed comparison then shows the three ids in the order used by the
// initialisers below: global id, local id, site.
void PrintTo(const dsCrMapEntry& m, std::ostream* os) {
  *os << "{" << m.globId << ", " << m.locId << ", " << m.cvnId << "}";
}

namespace {

// start_with connects both sites. The expected request texts spell them out as "3 ..." and "7
// ...", so a change here has to be carried into those strings.
constexpr int32_t kSite = 3, kOther = 7;

// A central room at a site with its time stamp and name; its global id.
int32_t central_room(const char* number, uint32_t cvn, int32_t ts, const char* name = "A",
                     XqId_t originator = nullptr) {
  QcnfConfRoom_t r{};
  // The id starts as -1 and is read back after the add, which fills in the id the room was given.
  // A failed add is reported by EXPECT_EQ, which does not stop the test, so the caller goes on
  // with whatever id is left.
  r.id = -1;
  r.cvnid = cvn;
  r.timestamp = ts;
  strcpy(r.number, number);
  strcpy(r.name, name);
  EXPECT_EQ(qcnf_add_conf_room(&r, originator), RV_OK) << number;
  return r.id;
}

// The getter's result is dropped on purpose: the id is preset to -1, and the deletion test takes
// an id of -1 to mean that the room is gone from the store.
QcnfConfRoom_t stored(int32_t id) {
  QcnfConfRoom_t r{};
  r.id = -1;
  (void)qcnf_get_conf_room(&r, id);
  return r;
}

// Used where a case cannot know the global id beforehand, because the store hands it out while DS
// adopts the room.
QcnfConfRoom_t stored_by_number(const char* number) {
  QcnfConfRoom_t r{};
  r.id = -1;
  (void)qcnf_get_conf_room_by_number(&r, number);
  return r;
}

// A site's room; a negative id or idSec, a NULL number or name, or a stamp 0 is left out.
struct SiteRoom {
  int32_t id = -1, idSec = -1;
  const char* number = nullptr;
  const char* name = nullptr;
  int32_t ts = 0;
};
QaclConferenceRoomType_t site_room(const SiteRoom& s) {
  using B = QaclConferenceRoomType_t;
  B r{};
  // Just -1 leaves the id out. A lower value such as -5 is sent as it stands, which the case of
  // the negative local id depends on. The comma keeps the value and its presence bit under the
  // same condition, so neither is ever set alone.
  if (s.id >= 0 || s.id < -1) r.id = s.id, Qacl::set_present(r.present, B::BIT_id);
  // 0 counts as given, since the first room in an empty store gets global id 0.
  if (s.idSec >= 0) r.idSec = s.idSec, Qacl::set_present(r.present, B::BIT_idSec);
  if (s.number) strcpy(r.conferenceId, s.number), Qacl::set_present(r.present, B::BIT_conferenceId);
  if (s.name) strcpy(r.name, s.name), Qacl::set_present(r.present, B::BIT_name);
  if (s.ts) r.timeStamp = s.ts, Qacl::set_present(r.present, B::BIT_timeStamp);
  return r;
}

// Plays the part of the site: the event is filled in completely, then sent to DS's queue, and
// settles() comes before the return so that callers can compare requests and maps straight away.
// The deleted mark needs its presence bit as well as its value.
void room_event(int32_t cvn, const SiteRoom& s, bool deleted = false) {
  using E = QaclConferenceRoomCnfEvent_t;
  auto* e = make<E>(QACL_CONFERENCEROOMCNF_EVT);
  e->common.cvn_id = cvn;
  e->room = site_room(s);
  Qacl::set_present(e->present, E::BIT_room);
  if (deleted) e->deleted = 1, Qacl::set_present(e->present, E::BIT_deleted);
  dossSendSignal(ds_queue, e);
  settles();
}

// Gives DS the notice of a central change without touching the store. The room in the signal can
// therefore differ from the stored record, which the table of central changes uses to name a new
// site.
void central_signal(uint32_t signo, const QcnfConfRoom_t& room, uint32_t flags) {
  auto* s = make<DsNtfCr_t>(signo);
  s->id = static_cast<uint32_t>(room.id);
  s->flags = flags;
  s->room = room;
  dossSendSignal(ds_queue, s);
  settles();
}

// A room request as "<cvn> <what> ... k<reference kind>"; a set that carries the room's
// data says "full"; a ClientInfo its text.
std::string summary(const Sig& s) {
  const auto& h = as<QaclRequestHeader_t>(s);
  // The kind sits in the top four bits of the reference. The cast to unsigned comes first so that
  // the shift brings in zeros: 0x10000000 gives 1, and a reference with its top bit set does not
  // turn into a huge number by sign extension.
  const uint32_t kind = static_cast<uint32_t>(h.app_ref) >> 28;
  char b[600];
  using B = QaclConferenceRoomType_t;
  switch (h.signo) {
    case QACL_CREATECONFERENCEROOM_REQ: {
      const auto& r = as<QaclCreateConferenceRoomRequest_t>(s).room;
      // The text says whether a local id was sent, because the creates expected below carry none:
      // the site chooses its local id and reports it in its answer.
      snprintf(b, sizeof b, "%d Create idSec=%d num=%s id:%s k%u", h.cvn_id, r.idSec,
               r.conferenceId, Qacl::is_present(r.present, B::BIT_id) ? "yes" : "no", kind);
      return b;
    }
    case QACL_SETCONFERENCEROOM_REQ: {
      const auto& r = as<QaclSetConferenceRoomRequest_t>(s).room;
      // The presence of conferenceId tells the two sorts of set apart: a full one overwrites the
      // site's room with the central data, the other just tells the site the global id in idSec.
      snprintf(b, sizeof b, "%d Set id=%d idSec=%d%s k%u", h.cvn_id, r.id, r.idSec,
               Qacl::is_present(r.present, B::BIT_conferenceId) ? " full" : "", kind);
      return b;
    }
    case QACL_DELETECONFERENCEROOM_REQ:
      snprintf(b, sizeof b, "%d Delete id=%d k%u", h.cvn_id,
               as<QaclDeleteConferenceRoomRequest_t>(s).id, kind);
      return b;
    case QACL_CLIENTINFO_REQ:
      snprintf(b, sizeof b, "%d Info '%s'", h.cvn_id, as<QaclClientInfoRequest_t>(s).info);
      return b;
    case QACL_GETCONFERENCEROOM_REQ:
      snprintf(b, sizeof b, "%d Get id=%d", h.cvn_id, as<QaclGetConferenceRoomRequest_t>(s).id);
      return b;
    default:
      // Requests of other types still get a text, so one that a case does not expect makes the
      // comparison fail instead of passing unnoticed.
      return request_summary(s);
  }
}
// Sorting makes the comparison independent of the order in which DS sent the requests. Expected
// lists must therefore be written in text order, for example "3 Delete", "3 Info", "7 Create".
// Duplicates stay in the list and count.
std::vector<std::string> requests() {
  std::vector<std::string> out;
  for (const Sig& s : pump_requests()) out.push_back(summary(s));
  std::sort(out.begin(), out.end());
  return out;
}

// The entry is copied on the DS task, so the test never holds a pointer into the live map. Three
// times -2 means that DS returned no entry at all, which differs from a free entry, {-1, -1, 0}.
dsCrMapEntry map_of(int32_t g) {
  dsCrMapEntry m{-2, -2, -2};
  on_ds_task([&] {
    if (const dsCrMapEntry* e = dsCr_getMapEntry(g)) m = *e;
  });
  return m;
}
// Asks DS's own number table, not the store. -1 means that DS does not know the number; -2 would
// remain only if the lambda had not run.
int32_t glob_by_number(const char* number) {
  int32_t g = -2;
  on_ds_task([&] {
    const dsGlobalCrEntry* e = dsCr_findByNumber(number);
    g = e ? static_cast<int32_t>(e->id) : -1;
  });
  return g;
}

// The information a site gets along with the deletion of a room that now belongs to another site.
// It takes the reason from DS's constant, so a new wording needs no change here.
std::string moved(int32_t cvn) {
  return std::to_string(cvn) + " Info '" + kDsCrMovedReason + "'";
}

// Fixture whose start_with can be called many times within one test, each call giving a fresh
// store and a restarted DS. This lets the tables below run their cases without one case's rooms
// reaching the next.
class DsRooms : public DsStarted {
 protected:
  // The central rooms are made before DS starts, so that it loads them; sites 3 and 7
  // connected with their room limit.
  void start_with(const std::function<void()>& central, uint32_t limit = 100) {
    // DS is stopped before the store is cleared and refilled, so it does not react to these
    // changes as they happen. Dropping what waits in qacl_queue keeps requests of the previous
    // case out of this one.
    stop_ds();
    inbox().drop(qacl_queue);
    clear_store();
    central();
    start_ds();
    for (int32_t cvn : {kSite, kOther}) connect_quiet(cvn);
    // The limit is set once the sites are connected, and on the DS task, which works with these
    // objects. Both sites get the same limit.
    on_ds_task([&] {
      for (int32_t cvn : {kSite, kOther}) dsCvn_getSyncObj(cvn)->maxCR = limit;
    });
    (void)pump_requests();
    // Together with the pumping before it, this discards what start and connection produced, so a
    // case sees just the requests and log lines of its own event.
    hvn_test_log::clear();
  }
  // Rooms in the store outlive DS, so they are cleared here too; otherwise the next test would
  // load them at its start.
  void TearDown() override {
    DsStarted::TearDown();
    clear_store();
  }
};

TEST_F(DsRooms, ARoomASiteReportsIsMergedByTheCentralRecord) {
  ScopedLevel level(SPY_NORMAL);
  // Central rooms: "800" at site 3 and "801" at site 7, both stamped 100 and named "A".
  int32_t g800 = -1, g801 = -1;
  struct Case {
    const char* name;
    SiteRoom room;
    // A function and not a list, because some expected texts hold a global id that exists only
    // after the event has been handled. It must be called after room_event.
    std::function<std::vector<std::string>()> requests;
    std::function<void()> check;
    const char* line;  // a line the case logs, or NULL
  };
  const Case cases[] = {
      {"an unknown room is adopted and the site told its global id",
       {.id = 5, .number = "900", .name = "X", .ts = 50},
       [] {
         const int32_t g = stored_by_number("900").id;
         return std::vector<std::string>{"3 Set id=5 idSec=" + std::to_string(g) + " k1"};
       },
       [] {
         const QcnfConfRoom_t r = stored_by_number("900");
         EXPECT_EQ(std::string(r.name), "X");
         // The two records point at each other: the central idsec holds the site's local id 5,
         // while the set sent to the site puts the central global id into its idSec.
         EXPECT_EQ((std::pair{r.cvnid, r.idsec}), (std::pair{3u, 5u}));
         EXPECT_EQ(map_of(r.id), (dsCrMapEntry{r.id, 5, kSite}));
         EXPECT_EQ(glob_by_number("900"), r.id);
       },
       nullptr},
      {"a name with a trailing blank is adopted adapted and stays at its site",
       {.id = 5, .number = "901", .name = "Room 1 ", .ts = 50},
       [] {
         const int32_t g = stored_by_number("901").id;
         // The text lacks "full": the site learns the global id but is not sent the adapted name,
         // so its own "Room 1 " with the blank stays.
         return std::vector<std::string>{"3 Set id=5 idSec=" + std::to_string(g) + " k1"};
       },
       [] { EXPECT_EQ(std::string(stored_by_number("901").name), "Room 1"); },
       "site texts adapted for the store"},
      {"a name holding a TAB is adopted with a blank",
       {.id = 6, .number = "902", .name = "a\tb", .ts = 50},
       [] {
         const int32_t g = stored_by_number("902").id;
         return std::vector<std::string>{"3 Set id=6 idSec=" + std::to_string(g) + " k1"};
       },
       [] { EXPECT_EQ(std::string(stored_by_number("902").name), "a b"); },
       "site texts adapted for the store"},
      {"the site's room is newer: the central record takes it, the site gets nothing",
       {.id = 4, .idSec = 0, .number = "800", .name = "B", .ts = 200}, [] {
         // The stamp 200 beats the central 100, so the data flows from the site to the store. The
         // idSec already matches, which leaves nothing to tell the site.
         return std::vector<std::string>{};
       },
       [&] {
         EXPECT_EQ(std::string(stored(g800).name), "B");
         EXPECT_EQ(stored(g800).timestamp, 200);
         EXPECT_EQ(map_of(g800), (dsCrMapEntry{g800, 4, kSite}));
       },
       nullptr},
      {"the central record is newer: sent to the site",
       {.id = 4, .idSec = 0, .number = "800", .name = "B", .ts = 50},
       [&] {
         // Here the stamp 50 loses against 100, so the site's "B" is overwritten by the full
         // central record and the store keeps "A".
         return std::vector<std::string>{"3 Set id=4 idSec=" + std::to_string(g800) + " full k0"};
       },
       [&] { EXPECT_EQ(std::string(stored(g800).name), "A"); }, nullptr},
      {"equal stamps and data but a wrong idSec: the central record is sent",
       {.id = 4, .idSec = 33, .number = "800", .name = "A", .ts = 100},
       [&] {
         // Stamp and name agree, so idSec alone decides: 33 is not the global id of "800", and the
         // full set corrects it.
         return std::vector<std::string>{"3 Set id=4 idSec=" + std::to_string(g800) + " full k0"};
       },
       [&] { EXPECT_EQ(map_of(g800), (dsCrMapEntry{g800, 4, kSite})); }, nullptr},
      {"equal in everything: only the map", {.id = 4, .idSec = 0, .number = "800", .name = "A", .ts = 100},
       [] { return std::vector<std::string>{}; },
       [&] { EXPECT_EQ(map_of(g800), (dsCrMapEntry{g800, 4, kSite})); }, nullptr},
      {"no number but a known idSec: merged as that room", {.id = 4, .idSec = 0, .name = "A", .ts = 100},
       [] { return std::vector<std::string>{}; },
       [&] { EXPECT_EQ(map_of(g800), (dsCrMapEntry{g800, 4, kSite})); }, nullptr},
      {"a room whose record names site 7: created there, deleted here",
       {.id = 6, .idSec = 1, .number = "801", .name = "A", .ts = 100},
       [&] {
         // The central record decides where a room belongs. Site 3 loses its copy and is told why;
         // site 7 has no local id for the room in the map yet, so it gets a create.
         return std::vector<std::string>{"3 Delete id=6 k1", moved(3),
                                         "7 Create idSec=" + std::to_string(g801) +
                                             " num=801 id:no k0"};
       },
       [&] { EXPECT_EQ(map_of(g801), (dsCrMapEntry{g801, -1, kOther})); },
       "DS  : HVN: conference room deleted because moved to another cvn"},
      {"neither number nor idSec: one line, nothing else", {.id = 8, .name = "Z", .ts = 50},
       [] { return std::vector<std::string>{}; },
       [] { EXPECT_EQ(qcnf_get_num_conf_room(), 2); },
       "without conferenceId and global id received"},
      {"a local id beyond 599: one line, nothing else", {.id = 600, .number = "903", .ts = 50},
       [] { return std::vector<std::string>{}; },
       [] { EXPECT_EQ(qcnf_get_num_conf_room(), 2); }, "with local id 600 out of range"},
      {"a negative local id: one line, nothing else", {.id = -5, .number = "903", .ts = 50},
       [] { return std::vector<std::string>{}; },
       [] { EXPECT_EQ(qcnf_get_num_conf_room(), 2); }, "with local id -5 out of range"},
      {"no number and an idSec the store does not know: refused, the room stays",
       {.id = 8, .idSec = 555, .name = "Z", .ts = 50},
       [] {
         // 555 matches neither central room, so DS tries to adopt the room, and the store refuses
         // it for want of a number. The site gets the information but no delete, so it keeps its
         // room.
         return std::vector<std::string>{"3 Info 'HVN: not synchronised: conferenceId refused (133)'"};
       },
       [] { EXPECT_EQ(qcnf_get_num_conf_room(), 2); }, "not synchronised: the store refused it (133)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_with([&] {
      // The cases write idSec 0 and 1 as plain numbers. They rely on "800" being added first to
      // the empty store and getting id 0, and "801" id 1, so the order of these two calls matters.
      g800 = central_room("800", kSite, 100);
      g801 = central_room("801", kOther, 100);
    });
    room_event(kSite, c.room);
    EXPECT_EQ(requests(), c.requests());
    c.check();
    if (c.line) {
      EXPECT_EQ(count_log(c.line), 1);
    }
    EXPECT_EQ(count_log("not handled yet"), 0);
  }
}

// In each case the store refuses room "950", and its room count and DS's number table must stay as
// they were. The cases differ in what the site is told: a number already in use brings a delete, a
// full site or a full store just an information.
TEST_F(DsRooms, OnlyADuplicateTakesARoomTheStoreRefusesAwayFromItsSite) {
  struct Case {
    const char* name;
    std::function<void()> central;
    std::vector<std::string> requests;
    const char* line;
  };
  const Case cases[] = {
      {"134: the number is a user's",
       [] {
         QcnfPp_t pp{};
         strcpy(pp.usr.number, "950");
         // The user must be marked in use with this number, so that the room reported as "950"
         // collides with it.
         pp.usr.flags = QCNF_PP_IN_USE;
         EXPECT_EQ(qcnf_set_pp(&pp, 0, 0, 0, nullptr), RV_OK);
       },
       {"3 Delete id=5 k3", "3 Info 'HVN: conference room deleted:  confrence room number in use'"},
       "=> resulted=134"},
      {"140: the site has its 100 rooms centrally",
       [] {
         for (int i = 0; i < 100; ++i)
           central_room(std::to_string(1000 + i).c_str(), kSite, 1, "A", ds_queue);
       },
       {"3 Info 'HVN: not synchronised: cvnId refused (140)'"},
       "not synchronised: the store refused it (140)"},
      {"135: the store's 600 rooms are in use",
       [] {
         // The 600 rooms are spread over sites 10 to 15, 100 each: i = 0 gives site 10, i = 599
         // gives 10 + 5 = 15. No site goes beyond 100, and site 3 has none, so the refusal comes
         // from the store's total and not from the limit per site.
         for (int i = 0; i < 600; ++i)
           central_room(std::to_string(2000 + i).c_str(), 10 + i / 100, 1, "A", ds_queue);
       },
       {"3 Info 'HVN: not synchronised: room refused (135)'"},
       "not synchronised: the store refused it (135)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_with(c.central);
    const int before = qcnf_get_num_conf_room();
    room_event(kSite, {.id = 5, .number = "950", .name = "X", .ts = 50});
    EXPECT_EQ(requests(), c.requests);
    EXPECT_EQ(qcnf_get_num_conf_room(), before);
    EXPECT_EQ(count_log(c.line), 1);
    EXPECT_EQ(glob_by_number("950"), -1);
  }
}

TEST_F(DsRooms, CentralChangesReachTheSiteOfTheRoom) {
  int32_t g = -1;
  // Works on a copy with another site number. The store still says site 3, so DS can learn of the
  // move from the signal alone.
  auto room = [&](uint32_t cvn) {
    QcnfConfRoom_t r = stored(g);
    r.cvnid = cvn;
    return r;
  };
  struct Case {
    const char* name;
    // Site and local id here stand for what DS believes before the signal. A local id of -1 with a
    // site means that the room belongs there but is not known to exist there yet, which turns a
    // change into a create.
    dsCrMapEntry before;  // the map entry the case starts from ({-1..} leaves it free)
    uint32_t signo;
    uint32_t cvn;  // the central record's site in the signal
    std::vector<std::string> requests;  // "G" stands for the global id
    dsCrMapEntry after;
    // Whether DS still finds the room by its number afterwards. A room moved to no site loses its
    // map entry but keeps its number; a deleted one loses both.
    bool numberKept;
  };
  const Case cases[] = {
      {"created: at its site with idSec", {-1, -1, 0}, DS_CR_CREATE, kSite,
       {"3 Create idSec=G num=800 id:no k0"}, {0, -1, kSite}, true},
      {"changed at its site: a set of the mapped room", {0, 4, kSite}, DS_CR_MODIFY, kSite,
       {"3 Set id=4 idSec=G full k0"}, {0, 4, kSite}, true},
      {"changed, not at its site yet: created", {0, -1, kSite}, DS_CR_MODIFY, kSite,
       {"3 Create idSec=G num=800 id:no k0"}, {0, -1, kSite}, true},
      {"moved from site 3 to 7: deleted there, created here", {0, 4, kSite}, DS_CR_MODIFY, kOther,
       {"3 Delete id=4 k0", moved(3), "7 Create idSec=G num=800 id:no k0"}, {0, -1, kOther}, true},
      {"moved to no site: deleted, the number kept, the map entry freed", {0, 4, kSite},
       DS_CR_MODIFY, 0, {"3 Delete id=4 k0", moved(3)}, {-1, -1, 0}, true},
      {"given a site it had not: created there", {-1, -1, 0}, DS_CR_MODIFY, kOther,
       {"7 Create idSec=G num=800 id:no k0"}, {0, -1, kOther}, true},
      {"deleted: deleted at its site, number and entry gone", {0, 4, kSite}, DS_CR_DELETE, kSite,
       {"3 Delete id=4 k1"}, {-1, -1, 0}, false},
      {"deleted while the map names another site: that site's room is left", {0, 4, kOther},
       DS_CR_DELETE, kSite, {}, {-1, -1, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_with([&] { g = central_room("800", kSite, 100); });
    // The map entries in the table are written with global id 0, so any other id would make the
    // cases meaningless; ASSERT ends the test at once.
    ASSERT_EQ(g, 0);
    // Overwrites the entry DS made when it loaded the room at its start, so that each case begins
    // from its own state.
    on_ds_task([&] { *dsCr_getMapEntry(g) = c.before; });
    central_signal(c.signo, room(c.cvn), 0x10);
    std::vector<std::string> want;
    for (std::string r : c.requests) {
      // Puts the real id in place of the single letter after "=": with g = 0, "idSec=G" becomes
      // "idSec=0". The loop takes each text by value because the table is constant.
      if (auto at = r.find("=G"); at != std::string::npos) r.replace(at + 1, 1, std::to_string(g));
      want.push_back(r);
    }
    EXPECT_EQ(requests(), want);
    EXPECT_EQ(map_of(g), c.after);
    EXPECT_EQ(glob_by_number("800"), c.numberKept ? g : -1);
  }
}

TEST_F(DsRooms, TheAnswerToACreateMapsTheRoomAndKeepsItsLocalIdCentrally) {
  int32_t g = -1;
  start_with([&] { g = central_room("800", kSite, 100); });
  auto* a = reinterpret_cast<QaclCreateConferenceRoomResponse_t*>(
      Qacl::alloc_response(QACL_CREATECONFERENCEROOM_REQ, kSite, 0, QaclErrCodeType_t::ENone));
  // The generation is read from the live site object, on the DS task, because the answer's
  // reference has to carry the site's current one.
  uint32_t gen = 0;
  on_ds_task([&] { gen = dsCvn_getSyncObj(kSite)->generation; });
  // Rebuilds the reference of a create that DS would have sent: generation and site in their
  // places, and the kind left at 0, like the "k0" of the creates above.
  a->common.app_ref = static_cast<int32_t>(gen << DS_REF_GEN_SHIFT |
                                           static_cast<uint32_t>(kSite) << DS_REF_SITE_SHIFT);
  a->room = site_room({.id = 9, .idSec = g, .number = "800", .name = "A", .ts = 100});
  Qacl::set_present(a->present, QaclCreateConferenceRoomResponse_t::BIT_room);
  dossSendSignal(ds_queue, a);
  settles();
  EXPECT_EQ(map_of(g), (dsCrMapEntry{g, 9, kSite}));
  // The local id 9 from the answer has to arrive in both places, DS's map and the central record.
  EXPECT_EQ(stored(g).idsec, 9u);
  bool seen = false;
  on_ds_task([&] { seen = dsDB_roomSeen(static_cast<uint32_t>(g)); });
  EXPECT_TRUE(seen);
  // The answer repeats the central number, name and stamp and the right idSec, so no set may
  // follow.
  EXPECT_EQ(requests(), std::vector<std::string>{});
}

TEST_F(DsRooms, ADeletionAtItsSiteDeletesTheRoomCentrallyAndLooksForMissingOnes) {
  int32_t g800 = -1, g801 = -1, g802 = -1;
  start_with([&] {
    g800 = central_room("800", kSite, 100);
    g801 = central_room("801", kSite, 100);
    g802 = central_room("802", kOther, 100);
  });
  on_ds_task([&] {
    // Local id 4 is used at both sites, for "800" at site 3 and for "802" at site 7. A lookup that
    // ignored the site would therefore hit the wrong room in the deletions below.
    dsCr_updateMap(g800, kSite, 4);
    dsCr_updateMap(g801, kSite, 5);
    dsCr_updateMap(g802, kOther, 4);
  });
  // By local id alone, the number taken from the map; a room the record gives another site
  // is left.
  room_event(kSite, {.id = 4}, true);
  EXPECT_EQ(stored(g800).id, -1);
  EXPECT_EQ(map_of(g800), (dsCrMapEntry{-1, -1, 0}));
  EXPECT_EQ(glob_by_number("800"), -1);
  room_event(kSite, {.id = 4, .number = "802"}, true);
  // The number names site 7's room while the event comes from site 3, so neither the central
  // record nor the map may change.
  EXPECT_EQ(stored(g802).id, g802);
  EXPECT_EQ(map_of(g802), (dsCrMapEntry{g802, 4, kOther}));
  room_event(kSite, {.id = 5, .number = "801"}, true);
  EXPECT_EQ(stored(g801).id, -1);
  // The site has already removed these rooms itself, so DS must not send it a delete for them.
  EXPECT_EQ(requests(), std::vector<std::string>{});
  // A deletion unknown centrally still frees a place: the room the site lacks is created.
  const int32_t g803 = central_room("803", kSite, 100, "A", ds_queue);
  // The site with local id -1 marks the room as belonging to site 3 but missing there, which is
  // what the search looks for.
  on_ds_task([&] { dsCr_updateMap(g803, kSite, -1); });
  room_event(kSite, {.id = 7, .number = "777"}, true);
  EXPECT_EQ(requests(), std::vector<std::string>{"3 Create idSec=" + std::to_string(g803) +
                                                 " num=803 id:no k0"});
}

TEST_F(DsRooms, TheSearchCreatesMissingRoomsWithinTheLimitLowestIdsFirst) {
  std::vector<int32_t> ids;
  start_with(
      [&] {
        for (int i = 0; i < 5; ++i) ids.push_back(central_room(std::to_string(800 + i).c_str(), kSite, 1));
        ids.push_back(central_room("900", kOther, 1));
      },
      100);
  on_ds_task([&] {
    // The count is started first and the value set by hand after it, since starting the count
    // would otherwise replace the 98.
    dsDB_startRoomCount(dsCvn_getSyncObj(kSite));
    dsCvn_getSyncObj(kSite)->roomsSeen = 98;  // 98 seen of 100: room for two
    dsCr_updateMap(ids[1], kSite, 6);         // seen now: 99 of 100
    // Mapping ids[1] counted it as seen, so the counter is put back to leave 100 - 98 = 2 places.
    // The search passes over ids[1], which has a local id, and spends the places on ids[0] and
    // ids[2]; ids[3] and ids[4] get none, and "900" belongs to site 7.
    dsCvn_getSyncObj(kSite)->roomsSeen = 98;
    dsCr_searchUnknownRooms(kSite);
  });
  EXPECT_EQ(requests(), (std::vector<std::string>{
                            "3 Create idSec=" + std::to_string(ids[0]) + " num=800 id:no k0",
                            "3 Create idSec=" + std::to_string(ids[2]) + " num=802 id:no k0"}));
  // A second search finds no budget and creates nothing again.
  on_ds_task([&] { dsCr_searchUnknownRooms(kSite); });
  EXPECT_EQ(requests(), std::vector<std::string>{});
}

}  // namespace
