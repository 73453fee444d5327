/*
 * Brings up the runtime once per test process, with real RH code and bare queues in place of the
 * tasks around it, and gives the tests helpers to drive and observe it. A test posts a signal or
 * moves the clock, uses settle() as a barrier, then checks the captured log, the queues, the
 * counters or the transaction container. Store, maps, queues and clock are shared by the whole
 * process, so end_test() has to leave them empty for the next test. Timer tests need
 * use_test_clock() before advance() or expire().
 */
#include "rh_test_env.h"

#include <unistd.h>

#include <atomic>

#include "ds.h"
#include "ds_internal.h"
#include "ds_map.h"
#include "ds_store.h"
#include "hvn_settings.h"
#include "hvn_signal.h"
#include "libvane.h"
#include "nh.h"
#include "qacl.h"
#include "qcnf.h"
#include "qcnf_core_int.h"
#include "qcnf_cvn.h"
#include "qcnf_nh_runtime.h"
#include "qcnf_pp_query.h"
#include "qcnf_pp_set.h"
#include "rh_container.h"
#include "spy.h"
#include "stat.h"

namespace rhtest {

namespace {

std::string g_root;
XqId_t g_probeQueue = nullptr;
// Atomic because advance() changes it while the timer service may be reading it through
// test_clock(). It only grows: end_test() restores the real clock but does not reset this value.
std::atomic<uint64_t> g_now{1000000};
uint64_t test_clock() { return g_now.load(); }

class RhEnv : public testing::Environment {
 public:
  void SetUp() override {
    g_root = hvn_test_root("hvn_rh_test");
    if (chdir(g_root.c_str()) != 0) abort();
    libvane_init("hvn", hvn_test_log::capture, 1, 1, 70);
    hvn_test_main_queue();
    // The store that transactions read; empty.
    qcnfInit();
    common_mkdir_p(hvn::settings::path("/var/opt/hvn").c_str(), 0750, 1);
    common_mkdir_p(hvn::settings::path("/var/run/hvn").c_str(), 0750, 1);
    {
      QcnfLock lock;
      if (!qcnf_core_load("")) abort();
      qcnf_core_set_running();
    }
    // DS's init makes "DSvsRH" and the identifier maps (empty: DS is not started).
    dsInit();
    {
      DsDataLock lock;
      dsDB_init();
    }
    // Where RH's site requests go; no QACL task reads it.
    if (XqCreateNamed("QACL", 0, &qacl_queue, 0) != KXP_OK) abort();
    // RH registers with NH when it starts (NH is not started: it only logs).
    nhInit();
    rhInit();
    // The ids must come out as 1, 2, 3 because tests address sites by number. For i = 2 the cloud
    // id is "001B0A0B0C02", 12 characters plus the terminator, and site_pari(2) matches its last
    // four bytes.
    for (int i = 1; i <= kSites; ++i) {
      char cloud[13];
      snprintf(cloud, sizeof cloud, "001B0A0B0C%02X", i);
      if (add_site(cloud) != i) abort();
    }
    (void)spy_set_level(rhLogKey, SPY_INFO);
    if (XqCreateNamed("RHPROBE", 0, &g_probeQueue, 0) != KXP_OK) abort();
    // Comes last, so that the sites, the queues and the DS data exist before RH runs.
    rhStart();
  }
  void TearDown() override {
    // The inbox is a static that lives until process exit, so the signals it holds are dropped
    // here, ahead of the runtime stop.
    inbox().drop_all();
    hvn_test_runtime_stop(g_root);
  }
};

// Registered during static initialization, hence before RUN_ALL_TESTS; googletest owns the object
// and deletes it.
testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new RhEnv);

}  // namespace

HvnTestInbox& inbox() {
  static HvnTestInbox box;
  return box;
}

void supervise(uint32_t signo) { hvn_test_supervise(rh_queue, signo); }

// False means only that no acknowledgement came within kWait. A wrong sender queue or task name is
// recorded as a test failure, but the result is still true.
bool acknowledged(uint32_t ack) {
  Sig s = inbox().take(hvn_main_queue, ack, kWait);
  if (!s) return false;
  const auto* h = static_cast<const HvnSignalHeader_t*>(s.get());
  EXPECT_EQ(h->queue, rh_queue);
  EXPECT_STREQ(h->task_name, "RH");
  return true;
}

void start_rh() {
  supervise(HVN_INIT);
  ASSERT_TRUE(acknowledged(HVN_INIT_ACK));
}

// Works as a barrier because RH takes its queue in order: the acknowledgement of this HVN_INIT
// shows that the signals queued earlier are done. Signals that RH posts to itself meanwhile may
// land behind it and need another settle().
void settle() {
  supervise(HVN_INIT);
  ASSERT_TRUE(acknowledged(HVN_INIT_ACK));
}

void post(void* signal) { dossSendSignal(rh_queue, signal); }

// A failed ASSERT inside fn returns from fn alone, so dsRh_endThread() still runs.
void on_rh(const std::function<void()>& fn) {
  dsRh_beginThread();
  fn();
  dsRh_endThread();
}

bool wait_log(const std::string& text) { return hvn_test_log::wait(text, kWait); }
int count_log(const std::string& text) { return static_cast<int>(hvn_test_log::with(text).size()); }

int log_index(const std::string& text, int from) {
  hvn_test_log::Lines& l = hvn_test_log::lines();
  std::lock_guard<std::mutex> g(l.mu);
  // A negative start counts as 0, so a -1 from an earlier search can be passed on.
  for (size_t i = static_cast<size_t>(from < 0 ? 0 : from); i < l.lines.size(); ++i)
    if (l.lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  return -1;
}

std::string log_line(int index) {
  hvn_test_log::Lines& l = hvn_test_log::lines();
  std::lock_guard<std::mutex> g(l.mu);
  // The string is copied before the guard releases the lock; an index out of range, such as -1
  // from log_index(), gives "".
  return index >= 0 && static_cast<size_t>(index) < l.lines.size() ? l.lines[index] : "";
}

void use_test_clock() { doss_timer_set_clock(test_clock); }
void real_clock() { doss_timer_set_clock(nullptr); }

void advance(uint64_t ms) {
  // Read before the clock moves, otherwise ticks already counted would be missed and the wait
  // would run to its deadline. The unsigned difference stays right when the counter wraps. With ms
  // = 25 the loop waits for 2 ticks.
  const uint32_t before = doss_timer_srv_tick();
  g_now += ms;
  doss_timer_kick();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
  while (doss_timer_srv_tick() - before < ms / 10 && std::chrono::steady_clock::now() < deadline)
    usleep(1000);
  ASSERT_GE(doss_timer_srv_tick() - before, ms / 10);
}

void arm_probe(int ms) {
  dossStartMsgTimer(g_probeQueue, ms, dossAllocSignalInit(4, 0x1FE, 0), nullptr);
}

int add_site(const char* cloudId) { return qcnf_test_add_site(QCNF_CVN_ENABLED, cloudId); }

std::array<uint8_t, 4> site_pari(int id) { return {0x0A, 0x0B, 0x0C, static_cast<uint8_t>(id)}; }

namespace {
// A canonical IPEI with its check character, made from n.
void ipei_of(uint32_t n, char (&out)[16]) {
  char digits[13];
  snprintf(digits, sizeof digits, "%05u%07u", 77u, n % 10000000u);
  int sum = 0;
  for (int i = 0; i < 12; ++i) sum += (digits[i] - '0') * (i + 1);
  const int check = sum % 11;
  snprintf(out, sizeof out, "%.5s %.7s %c", digits, digits + 5,
           check == 10 ? '*' : static_cast<char>('0' + check));
}
}  // namespace

void put_pp(uint32_t ppn, uint32_t uid, int32_t rel, const std::function<void(QcnfPp_t&)>& edit) {
  QcnfPp_t pp{};
  pp.dev.ppn = ppn;
  pp.dev.flags = QCNF_PP_IN_USE;
  pp.dev.subscr_state = 3;
  ipei_of(ppn, pp.dev.ipei);
  // With uid 0 only the device half is filled and rel is ignored. Otherwise both halves must name
  // each other and carry the same relation; uid 7 gets the number "100007".
  if (uid) {
    pp.usr.uid = static_cast<uint16_t>(uid);
    pp.usr.flags = QCNF_PP_IN_USE;
    snprintf(pp.usr.number, sizeof pp.usr.number, "%u", 100000 + uid);
    pp.dev.uid = static_cast<uint16_t>(uid);
    pp.usr.ppn = static_cast<int32_t>(ppn);
    pp.dev.rel_type = rel;
    pp.usr.rel_type = rel;
  }
  // Runs last so that a test can override any default set above.
  if (edit) edit(pp);
  ASSERT_EQ(qcnf_set_pp(&pp, 0, 0, 0, nullptr), RV_OK);
}

std::string ipei_for(uint32_t n) {
  char ipei[16];
  ipei_of(n, ipei);
  return ipei;
}

QcnfPp_t get_pp(uint32_t ppn) {
  QcnfPp_t pp{};
  (void)qcnf_get_pp(&pp, ppn, 0);
  return pp;
}

void clear_pp() {
  QcnfLock lock;
  qcnf_pp_clear_all();
}

std::vector<Sig> drain(XqId_t queue) {
  std::vector<Sig> out;
  // A timeout of 0 ends the loop at the first empty look, so call settle() first when RH may still
  // be sending.
  while (Sig s = inbox().take_if(
             queue, [](const void*) { return true; }, 0))
    out.push_back(std::move(s));
  return out;
}

void expect_sent(XqId_t queue, const std::vector<SentReq>& want, uint32_t ppn, uint32_t uid) {
  std::vector<Sig> got = drain(queue);
  std::string seen;
  for (const Sig& s : got) seen += std::to_string(dossSignalNo(s.get())) + " ";
  ASSERT_EQ(got.size(), want.size()) << seen;
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    const void* s = got[i].get();
    const SentReq& w = want[i];
    ASSERT_EQ(dossSignalNo(s), w.signo);
    // {site, id, global id named} of each kind; a request names no global id here.
    struct Fields {
      int cvn, id;
      int64_t glob;
    };
    Fields f{};
    // Device orders are compared with ppn; the user deletion switches this to uid.
    int64_t wantGlob = ppn;
    switch (w.signo) {
      case DS_RH_DELETE_DEV_REQUEST: {
        const auto& o = *static_cast<const DsRhDeleteDevRequest_t*>(s);
        f = {static_cast<int>(o.cvnId), static_cast<int>(o.locPPN), o.globPPN};
        break;
      }
      case DS_RH_DELETE_USR_REQUEST: {
        const auto& o = *static_cast<const DsRhDeleteUsrRequest_t*>(s);
        f = {static_cast<int>(o.cvnId), static_cast<int>(o.locUID), o.globUID};
        wantGlob = uid;
        break;
      }
      case DS_RH_DELETE_USR_FIXED_REQUEST: {
        const auto& o = *static_cast<const DsRhDeleteUsrFixedRequest_t*>(s);
        f = {static_cast<int>(o.cvnId), static_cast<int>(o.locPPN), o.globPPN};
        break;
      }
      case RH_DS_SIGNO_TRANSACTION_END_TO_DS: {
        const auto& o = *static_cast<const DsRhTransactionEnd_t*>(s);
        f = {static_cast<int>(o.cvnId), static_cast<int>(o.fromCvnId), o.globPPN};
        break;
      }
      case DS_RH_READ_DEV_REQUEST:
        // Only the global PPN is really checked here: site and reference are copied from the
        // expectation and so always match.
        f = {w.cvn, w.ref, static_cast<const DsRhReadDevRequest_t*>(s)->globPPN};
        break;
      default: {
        const auto& h = *static_cast<const QaclRequestHeader_t*>(s);
        // Site requests carry no global id to compare, so ppn is filled in to satisfy the last
        // check.
        f = {h.cvn_id, h.app_ref, ppn};
        break;
      }
    }
    EXPECT_EQ(f.cvn, w.cvn);
    EXPECT_EQ(f.id, w.ref);
    EXPECT_EQ(f.glob, wantGlob);
  }
}

bool drained_as(XqId_t queue, const std::vector<uint32_t>& signos, std::vector<Sig>* out) {
  *out = drain(queue);
  std::string seen;
  bool same = out->size() == signos.size();
  for (size_t i = 0; i < out->size(); ++i) {
    const uint32_t signo = dossSignalNo((*out)[i].get());
    seen += std::to_string(signo) + " ";
    // A differing count has already made same false, so the short circuit keeps signos[i] from
    // being read past its end.
    same = same && signo == signos[i];
  }
  if (!same) ADD_FAILURE() << "came: " << seen;
  return same;
}

void map_ppn(uint32_t globPPN, uint32_t cvnId, uint32_t locPPN) {
  DsDataLock lock;
  dsUtl_setMapPPN(__FILE__, __LINE__, globPPN, cvnId, locPPN);
}

void map_uid(uint32_t globUID, uint32_t cvnId, uint32_t locUID) {
  DsDataLock lock;
  dsUtl_setMapUID(__FILE__, __LINE__, globUID, cvnId, locUID);
}

void clear_maps() {
  DsDataLock lock;
  // Covers site ids 1 to 500, so tests should map identifiers only within that range.
  for (int cvn = 1; cvn <= 500; ++cvn) {
    dsUtl_removeAllUsrMapsOfCvn(cvn);
    dsUtl_removeAllDevMapsOfCvn(cvn);
  }
}

bool probe_fired() { return inbox().take(g_probeQueue, 0x1FE, kWait) != nullptr; }

std::map<int32_t, int32_t> stat_sums() {
  std::map<int32_t, int32_t> out;
  statVniForAllElements(
      [](void* user, int32_t id, const char*, const char*, const char*, int32_t, int32_t,
         int32_t sum, const char*,
         int32_t) { (*static_cast<std::map<int32_t, int32_t>*>(user))[id] = sum; },
      &out, STAT_KIND_OCCURRENCE);
  return out;
}

void expect_counted(const std::map<int32_t, int32_t>& before, int32_t firstId,
                    const std::vector<int>& added) {
  const std::map<int32_t, int32_t> after = stat_sums();
  for (size_t i = 0; i < added.size(); ++i) {
    const int32_t id = firstId + static_cast<int32_t>(i);
    // Counters keep running across tests, so only differences count: firstId 15 with added {0, 1}
    // wants 15 unchanged and 16 up by one. An id absent from either map makes at() throw.
    EXPECT_EQ(after.at(id) - before.at(id), added[i]) << "counter " << id;
  }
}

void expect_held(uint32_t ppn, bool alive, int32_t state) {
  on_rh([&] {
    // The pointer is used only within this function, while the interlock is held; state is ignored
    // when alive is false.
    rhClssTrans* t = nullptr;
    (void)rhTransContainer.findTrans(ppn, 0, &t);
    EXPECT_EQ(t != nullptr, alive);
    if (t && alive) {
      EXPECT_EQ(static_cast<int32_t>(t->state()), state) << rhTransStateName(t->state());
    }
    EXPECT_TRUE(rhTransContainer.consistent());
  });
}

void end_test() {
  on_rh([] { rhTransContainer.releaseAll(); });
  real_clock();
  clear_maps();
  clear_pp();
  // Emptied after releaseAll(), so anything the release puts into these queues goes too.
  inbox().drop(qacl_queue);
  inbox().drop(ds_queue);
}

// The timer under test must already be armed. The probe gets the same delay, so its arrival shows
// that the earlier timer's signal was sent. The first settle() covers that signal, the second
// whatever its handling queued behind the first HVN_INIT.
void expire(const hvn::settings::DurationSetting& duration) {
  const int ms = static_cast<int>(duration.ms());
  arm_probe(ms);
  advance(static_cast<uint64_t>(ms));
  ASSERT_TRUE(probe_fired());
  settle();
  settle();  // a release the timer's handling posted
}

}  // namespace rhtest
