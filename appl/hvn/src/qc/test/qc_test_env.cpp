/*
 * Drives the qc task from the test's thread, which stands in for qc's neighbours: it sends signals
 * to qc's queue, takes qc's requests off the queue "QACL", and replies to the queue each request
 * names. A global environment builds the runtime once per process, and the fixture at the end
 * cleans store, queues, log and counters around each test. Nothing relies on fixed sleeps for
 * order: helpers wait for a marker through NH, an acknowledgement, a status listing or a log line.
 * Sites added before start_qc are read at the start; with qc running, changes go through qc_sees
 * so that the test continues only after qc has logged them.
 */
#include "qc_test_env.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "cvnstat.h"
#include "doss_task.h"
#include "esm.h"
#include "hvn_signal.h"
#include "libvane.h"
#include "nh.h"
#include "qacl.h"
#include "qcnf.h"
#include "qcnf_core_int.h"
#include "qcnf_sys.h"
#include "spy.h"

namespace qc_test {

namespace {

std::string g_root;
// One inbox serves all the queues the test reads. A signal that a take does not match stays
// available for a later one, so requests may be taken in another order than they came.
HvnTestInbox g_inbox;
XqId_t g_settle_queue = nullptr;        // receives the marker of nh_settle
constexpr int32_t kSettleGroup = 9999;  // a notification group no store record uses
constexpr int32_t kHoldGroup = 9998;    // another one: its callback holds NH (NhHold)

// Guards both flags below; the one condition variable carries both directions, "NH is held" and
// "NH may go on".
std::mutex g_hold_mutex;
std::condition_variable g_hold_cv;
bool g_hold = false;  // NhHold asks NH's task to wait
bool g_held = false;  // NH's task waits

// Runs on NH's task, so no further notification leaves until it returns. The wait releases the
// mutex, which lets the constructor of NhHold see g_held and its destructor clear g_hold.
int hold_nh(const NhEvent_t*) {
  std::unique_lock<std::mutex> lock(g_hold_mutex);
  g_held = true;
  g_hold_cv.notify_all();
  g_hold_cv.wait(lock, [] { return !g_hold; });
  g_held = false;
  return 0;
}

// The supervisor's HVN_INIT to a task, its acknowledgement taken.
void init_task(XqId_t queue, bool tls = true) {
  // Only sends: the caller takes the acknowledgement, because each one needs its own check of who
  // sent it.
  auto* init = dossAllocSig<HvnInitSignal_t>(HVN_INIT);
  init->header.queue = hvn_main_queue;
  init->header.task_name = "MAIN";
  init->ssl = tls ? 1 : 0;
  dossSendSignal(queue, init);
}

void set_durations(const char* durations) {
  // Periods the test does not name stay long, so that they never fire unasked.
  std::string all = "qc_ping=3600000,qc_check=3600000";
  // A period the test names stands twice in the string, as in
  // "qc_ping=3600000,qc_check=3600000,qc_ping=100"; the tests count on the later entry winning.
  if (durations) all += std::string(",") + durations;
  setenv("HVN_DURATIONS", all.c_str(), 1);
  hvn::settings::reload();
}

// The number is compared first, so that a signal of another type is not read through the request
// header.
bool is_request(const void* s, uint32_t signo, int id) {
  return dossSignalNo(s) == signo && static_cast<const QaclRequestHeader_t*>(s)->cvn_id == id;
}

class QcEnv : public testing::Environment {
 public:
  // All modules are initialised and the queue "QACL" exists before the first task starts. Of the
  // two tasks only NH gets its HVN_INIT here; qc stays stopped until a test calls start_qc. A
  // failed step aborts, since no test could give a meaningful result without the runtime.
  void SetUp() override {
    g_root = hvn_test_root("hvn_qc_test");
    if (chdir(g_root.c_str()) != 0) abort();
    set_durations(nullptr);
    // Log lines go to the capture buffer, which wait_log, count_log and qc_sees search.
    libvane_init("hvn", hvn_test_log::capture, 1, 1, 70);
    hvn_test_main_queue();
    common_mkdir_p(hvn::settings::path("/var/opt/hvn").c_str(), 0750, 1);
    common_mkdir_p(hvn::settings::path("/var/run/hvn").c_str(), 0750, 1);
    nhInit();
    cvnStatInit();
    qcnfInit();
    {
      QcnfLock lock;
      if (!qcnf_core_load("")) abort();
      qcnf_core_set_running();
    }
    qcInit();
    (void)spy_set_level(spy_find_key("QC"), SPY_INFO);  // the tests read level-0 lines too
    // The test reads the queue "QACL" itself: no QACL task runs.
    if (XqCreateNamed("QACL", 0, &qacl_queue, 0) != KXP_OK) abort();
    nhStart();
    qcStart();
    init_task(nh_queue);
    // Taken here because take_ack picks by signal number alone: left in the queue, NH's
    // acknowledgement would be mistaken for qc's first one.
    if (!g_inbox.take(hvn_main_queue, HVN_INIT_ACK, kWait)) abort();
    if (XqCreateNamed("QCTEST", 0, &g_settle_queue, 0) != KXP_OK) abort();
    NhRegistration_t r{};
    r.process = g_settle_queue;
    r.comp = NH_COMP_CNF;
    r.group = kSettleGroup;
    r.element = NH_ANY;
    r.process_name = "QCTEST";
    (void)nhRegister(&r);
    // Registered without a callback, the first group arrives as a signal in the queue QCTEST; with
    // one, NH calls hold_nh on its own task.
    r.group = kHoldGroup;
    r.callback = hold_nh;
    r.callback_name = "hold_nh";
    (void)nhRegister(&r);
  }
  void TearDown() override {
    g_inbox.drop(qacl_queue);
    g_inbox.drop(hvn_main_queue);
    hvn_test_runtime_stop(g_root);
  }
};

// Registered during static initialisation, hence before the tests run; googletest takes ownership
// of the object and deletes it.
testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new QcEnv);

}  // namespace

// ---------------------------------------------------------------- store

void nh_settle() {
  // The marker queues up behind the notifications sent earlier, so its arrival shows that NH has
  // passed those on. It does not show that their receivers have handled them.
  nhSendEvent(nhAllocEvent(NH_MODIFIED, nullptr, NH_COMP_CNF, kSettleGroup, 0));
  if (!g_inbox.take(g_settle_queue, NH_MODIFIED, kWait)) ADD_FAILURE() << "NH did not settle";
}

NhHold::NhHold() {
  {
    // Set before the event is sent: otherwise hold_nh could run first, find nothing to wait for
    // and return, and the wait below would time out.
    std::lock_guard<std::mutex> lock(g_hold_mutex);
    g_hold = true;
  }
  nhSendEvent(nhAllocEvent(NH_MODIFIED, nullptr, NH_COMP_CNF, kHoldGroup, 0));
  std::unique_lock<std::mutex> lock(g_hold_mutex);
  if (!g_hold_cv.wait_for(lock, std::chrono::milliseconds(kWait), [] { return g_held; }))
    ADD_FAILURE() << "NH was not held";
}

// Lets NH go on without waiting for it. A test that needs the held notifications delivered calls
// nh_settle afterwards.
NhHold::~NhHold() {
  std::lock_guard<std::mutex> lock(g_hold_mutex);
  g_hold = false;
  g_hold_cv.notify_all();
}

std::string domain1_of(int id) { return "127.77.0." + std::to_string(id); }
std::string domain2_of(int id) { return "127.77.1." + std::to_string(id); }

int add_site(bool enabled, const char* domain1, const char* domain2, const char* cloud_id) {
  QcnfCvnConnect_t c{};
  EXPECT_EQ(qcnf_get_cvn_connect_default(&c), RV_OK);
  // Name, hosts and password are built from the identifier before the store assigns it. The guess
  // holds while the sites fill 1 to n without a gap: with two sites stored the next is 3. The last
  // check compares it with the identifier the store gave.
  const int id = qcnf_get_num_cvn_connect() + 1;  // the store takes the lowest free slot
  snprintf(c.name, sizeof c.name, "site%d", id);
  snprintf(c.domain1, sizeof c.domain1, "%s", domain1 ? domain1 : domain1_of(id).c_str());
  snprintf(c.domain2, sizeof c.domain2, "%s", domain2 ? domain2 : domain2_of(id).c_str());
  snprintf(c.user, sizeof c.user, "hvn");
  snprintf(c.password, sizeof c.password, "pw-%d", id);
  snprintf(c.cloudid, sizeof c.cloudid, "%s", cloud_id);
  c.flags = enabled ? static_cast<uint32_t>(QCNF_CVN_ENABLED) : 0u;
  EXPECT_EQ(qcnf_add_cvn_connect(&c, nullptr), RV_OK);
  EXPECT_EQ(c.id, id);
  return c.id;
}

QcnfCvnConnect_t stored(int id) {
  QcnfCvnConnect_t c{};
  // An absent site gives a zeroed record. Its id 0 matches no site, so callers can test
  // stored(id).id == id.
  if (qcnf_get_cvn_connect(&c, id, 1) != 1 || c.id != id) c = QcnfCvnConnect_t{};
  return c;
}

void qc_sees(int id, const std::function<void()>& change) {
  // The trailing " name:" ends the number, so that waiting for site 1 is not satisfied by a line
  // for site 12.
  const std::string line = "received. cvn_id:" + std::to_string(id) + " name:";
  // Counted before the change, as the log may already hold lines for this site and qc may log the
  // new one before the change returns.
  const int before = count_log(line);
  change();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
  while (count_log(line) <= before) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "qc did not take the change of CVN " << id;
      return;
    }
    usleep(2000);
  }
}

void change_site(int id, void (*edit)(QcnfCvnConnect_t&)) {
  // The whole record is read, edited and written back, so fields the edit leaves alone keep their
  // stored values.
  QcnfCvnConnect_t c = stored(id);
  ASSERT_EQ(c.id, id);
  edit(c);
  qc_sees(id, [&] { EXPECT_EQ(qcnf_chg_cvn_connect(&c, nullptr), RV_OK); });
}

int add_running_site(bool enabled, const char* domain1, const char* domain2) {
  int id = 0;
  // qc_sees needs the identifier before the site exists, so it is predicted as in add_site and
  // needs the same gapless numbering.
  qc_sees(qcnf_get_num_cvn_connect() + 1, [&] { id = add_site(enabled, domain1, domain2); });
  return id;
}

void delete_site(int id) {
  qc_sees(id, [&] { EXPECT_EQ(qcnf_del_cvn_connect(id, nullptr), RV_OK); });
}

// ---------------------------------------------------------------- ESM

namespace {

bool esm_ack(uint32_t signo) {
  // Acknowledgements of qc and ESM share this queue and their numbers; matching the sender too
  // leaves qc's for take_ack.
  Sig s = g_inbox.take_if(
      hvn_main_queue,
      [signo](const void* a) {
        return dossSignalNo(a) == signo &&
               static_cast<const HvnSignalHeader_t*>(a)->queue == esm_queue;
      },
      kWait);
  return static_cast<bool>(s);
}

}  // namespace

bool g_esm_created = false;  // the ESM task runs (started or stopped)
// True from start_esm to stop_esm. The fixture calls stop_esm after every test, and this flag
// makes that a no-op for tests without ESM.
bool g_esm_started = false;

void start_esm() {
  if (!g_esm_created) {
    esmInit();
    esmStart();
    g_esm_created = true;
  }
  esm_settle();
  g_esm_started = true;
}

// For a running ESM the HVN_INIT is a marker behind the signals already queued, and its
// acknowledgement shows they were handled. It would also start a stopped ESM without setting
// g_esm_started, so call start_esm first.
void esm_settle() {
  init_task(esm_queue);
  EXPECT_TRUE(esm_ack(HVN_INIT_ACK)) << "ESM did not acknowledge HVN_INIT";
}

void stop_esm() {
  if (!g_esm_started) return;
  g_esm_started = false;
  dossSendSignal(esm_queue, dossAllocSig<HvnSignalHeader_t>(HVN_TERM));
  EXPECT_TRUE(esm_ack(HVN_TERM_ACK)) << "ESM did not acknowledge HVN_TERM";
}

// ---------------------------------------------------------------- qc

void start_qc(const char* durations, bool tls) {
  // Sites the test added before are read at the start, not followed as additions.
  nh_settle();
  // Set before HVN_INIT, so that qc starts with these periods. A null argument restores the long
  // ones, which keeps short periods of an earlier test from carrying over.
  set_durations(durations);
  init_task(qc_queue, tls);
  ASSERT_TRUE(take_ack(HVN_INIT_ACK)) << "qc did not acknowledge HVN_INIT";
  // The acknowledgement leaves before the sites are read; once a status is listed, qc
  // has read them and registered for their changes.
  status();
}

// qc acknowledges only after its last session is closed, so the loop alternates between looking
// for the acknowledgement and answering requests. Other requests, such as opens and pings, are
// taken and discarded. A qc already stopped acknowledges at once, so a second call does no harm.
void stop_qc() {
  dossSendSignal(qc_queue, dossAllocSig<HvnSignalHeader_t>(HVN_TERM));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
  while (std::chrono::steady_clock::now() < deadline) {
    if (g_inbox.take(hvn_main_queue, HVN_TERM_ACK, 0)) return;
    // Waits at most 20 ms for a request, so that the acknowledgement is looked for again soon when
    // no request comes.
    Sig req = g_inbox.take_if(
        qacl_queue, [](const void*) { return true; }, 20);
    if (!req) continue;
    const uint32_t signo = dossSignalNo(req.get());
    if (signo == QACL_CLOSE_REQ)
      answer(req);
    else if (signo == QACL_SETHVNCONTROLSTATE_REQ)
      answer_control_state(req);
  }
  ADD_FAILURE() << "qc did not acknowledge HVN_TERM";
}

// The number decides which structure is allocated. cvn_id is used for QC_CVN_UPDATE alone,
// HVN_INIT goes out with TLS on, and any other number is sent as a bare header.
void send_to_qc(uint32_t signo, int32_t cvn_id) {
  if (signo == QC_CVN_UPDATE) {
    auto* u = dossAllocSig<QcCvnUpdate_t>(signo);
    u->cvn_id = cvn_id;
    dossSendSignal(qc_queue, u);
  } else if (signo == HVN_INIT) {
    init_task(qc_queue);
  } else {
    dossSendSignal(qc_queue, dossAllocSig<HvnSignalHeader_t>(signo));
  }
}

bool take_ack(uint32_t signo, int timeout_ms) {
  Sig s = g_inbox.take(hvn_main_queue, signo, timeout_ms);
  if (!s) return false;
  const auto* h = static_cast<const HvnSignalHeader_t*>(s.get());
  // A wrong sender fails the test, yet the signal is consumed and the result is still true.
  EXPECT_EQ(h->queue, qc_queue);
  EXPECT_STREQ(h->task_name, "QC");
  return true;
}

bool ack_pending(uint32_t signo) { return g_inbox.pending(hvn_main_queue, signo) > 0; }

std::string console(const char* line) { return hvn_test_console(line); }

std::vector<std::string> status() {
  const std::string out = console("qc status");
  EXPECT_NE(out.find("QC Status End"), std::string::npos) << out;
  return hvn_test_key_lines(out, "QC");
}

std::string state_of(int id) {
  char head[32];
  // The width of three matches the listing: site 4 gives "   CVN-ID:   4 status: ". What follows,
  // "CONNECTED     app_ref#: ...", is cut at its first space and leaves "CONNECTED".
  snprintf(head, sizeof head, "   CVN-ID: %3d status: ", id);
  for (const std::string& l : status()) {
    if (l.rfind(head, 0) != 0) continue;
    std::string rest = l.substr(strlen(head));
    return rest.substr(0, rest.find(' '));
  }
  return "";
}

// ---------------------------------------------------------------- QACL side

Sig request(uint32_t signo, int id, int timeout_ms) {
  Sig s = g_inbox.take_if(
      qacl_queue, [&](const void* r) { return is_request(r, signo, id); }, timeout_ms);
  // The failure is recorded here and an empty Sig returned; answer and answer_open check for it
  // before reading, so calls such as answer(request(...)) can be nested.
  if (!s) ADD_FAILURE() << "no " << Qacl::signo_to_string(signo) << " for CVN " << id;
  return s;
}

int requests(uint32_t signo, int id) {
  return g_inbox.pending_if(qacl_queue, [&](const void* r) { return is_request(r, signo, id); });
}

void drop_requests() {
  g_inbox.drop(qacl_queue);
  // Leftover acknowledgements go too, or they would satisfy a later take_ack.
  g_inbox.drop(hvn_main_queue);
}

namespace {

template <class T>
T* response_to(const Sig& req, QaclErrCodeType_t code) {
  // Number, site and app_ref are copied from the request so that qc can match the answer to it. T
  // must be the response type of that request. The caller owns the result until it sends or frees
  // it.
  const auto& h = *static_cast<const QaclRequestHeader_t*>(req.get());
  return reinterpret_cast<T*>(Qacl::alloc_response(h.signo, h.cvn_id, h.app_ref, code));
}

void reply(const Sig& req, void* response) {
  dossSendSignal(static_cast<const QaclRequestHeader_t*>(req.get())->reply_queue, response);
}

template <size_t N>
void put(char (&field)[N], uint8_t* present, int bit, const std::string& value) {
  // An empty value leaves the field and its present bit untouched, which is how a test omits an
  // attribute.
  if (value.empty()) return;
  snprintf(field, N, "%s", value.c_str());
  Qacl::set_present(present, bit);
}

}  // namespace

void answer_open(const Sig& open, const OpenAnswer& a) {
  ASSERT_TRUE(open);
  using R = QaclOpenResponse_t;
  R* r = response_to<R>(open, a.error ? a.code : QaclErrCodeType_t::ENone);
  if (a.error && a.code == QaclErrCodeType_t::ENone)  // a site that writes errCode="ENone"
    Qacl::set_present(&r->common.present, QaclResponseCommon_t::BIT_errCode);
  if (!a.error) {
    // A version of -1 is still sent; -2 or lower omits the attribute.
    if (a.version >= -1) {
      r->protocolVersion = a.version;
      Qacl::set_present(r->present, R::BIT_protocolVersion);
    }
    put(r->sari, r->present, R::BIT_sari, a.sari);
    const auto id = static_cast<const QaclRequestHeader_t*>(open.get())->cvn_id;
    char own[16];
    // Site 10 gives "001B0000AB0A". The mask keeps the number at two digits, so these ids are
    // distinct for sites 1 to 255.
    snprintf(own, sizeof own, "001B0000AB%02X", id & 0xFF);
    put(r->cloudId, r->present, R::BIT_cloudId, a.cloud_id == kOwnCloudId ? own : a.cloud_id);
    put(r->cvnPlatform, r->present, R::BIT_cvnPlatform, a.platform);
    put(r->cvnStbAddr, r->present, R::BIT_cvnStbAddr, a.standby);
    if (a.permissions) {
      r->permission = a.permissions;
      Qacl::set_present(r->present, R::BIT_permission);
    }
  }
  reply(open, r);
}

void answer(const Sig& req, QaclErrCodeType_t code) {
  ASSERT_TRUE(req);
  reply(req, response_to<QaclResponseCommon_t>(req, code));
}

// Each try builds a new response, because one that was taken belongs to the task, while a refused
// one stays here and is freed. With a pause of 1 ms per try, kWait tries last at least 30 seconds.
bool answer_inline(const Sig& req) {
  if (!req) return false;
  const XqId_t to = static_cast<const QaclRequestHeader_t*>(req.get())->reply_queue;
  for (int waited = 0; waited < kWait; ++waited) {
    void* r = response_to<QaclResponseCommon_t>(req, QaclErrCodeType_t::ENone);
    if (dossTaskTryInline(to, r)) return true;
    dossFreeSignal(r);
    usleep(1000);
  }
  return false;
}

void answer_control_state(const Sig& req, bool with_state) {
  ASSERT_TRUE(req);
  using R = QaclSetHVNControlStateResponse_t;
  R* r = response_to<R>(req, QaclErrCodeType_t::ENone);
  if (with_state) {
    r->hvnControlState =
        static_cast<const QaclSetHVNControlStateRequest_t*>(req.get())->hvnControlState;
    Qacl::set_present(r->present, R::BIT_hvnControlState);
  }
  reply(req, r);
}

void close_event(int id) {
  // An event answers no request, so there is no reply queue to read and it goes straight to qc's
  // queue.
  auto* ev = dossAllocSig<QaclCloseEvent_t>(QACL_CLOSE_EVT);
  ev->common.cvn_id = id;
  dossSendSignal(qc_queue, ev);
}

// Needs a started qc and an enabled site whose Open is pending or about to come. qc asks for the
// control state only after a passing Open answer, and the final status query makes sure it has
// handled the confirmation.
void connect(int id, const OpenAnswer& a) {
  answer_open(request(QACL_OPEN_REQ, id), a);
  Sig control = request(QACL_SETHVNCONTROLSTATE_REQ, id);
  ASSERT_TRUE(control);
  EXPECT_EQ(static_cast<const QaclSetHVNControlStateRequest_t*>(control.get())->hvnControlState,
            QaclHVNControlStateType_t::Connected);
  answer_control_state(control);
  EXPECT_EQ(state_of(id), "CONNECTED");
}

void expect_close(int id) { answer(request(QACL_CLOSE_REQ, id)); }

// ---------------------------------------------------------------- log

bool wait_log(const std::string& text, int timeout_ms) {
  return hvn_test_log::wait(text, timeout_ms);
}
int count_log(const std::string& text) { return static_cast<int>(hvn_test_log::with(text).size()); }
void clear_log() { hvn_test_log::clear(); }

int count_log_after(const std::string& after, const std::string& text) {
  // The line that holds `after` is not counted itself, even if it also holds the text. With lines
  // T, A, T, T, where A holds `after` and T the text, the result is 2. Zero means either no match
  // or that `after` has not been seen.
  int n = -1;  // -1: `after` not seen yet
  for (const std::string& line : hvn_test_log::with("")) {
    if (n < 0 && line.find(after) != std::string::npos)
      n = 0;
    else if (n >= 0 && line.find(text) != std::string::npos)
      ++n;
  }
  return n < 0 ? 0 : n;
}

bool wait_log_after(const std::string& after, const std::string& text, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (count_log_after(after, text) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    hvn_test_log::wait(text, 50);  // wakes at the next line that holds it
    // Keeps the loop from spinning when the wait returns quickly while the count is still 0.
    usleep(1000);
  }
  return true;
}

}  // namespace qc_test

void QcTest::SetUp() {
  qc_test::clear_log();
  // The system SARI as every test expects it, also after a test that changed it.
  {
    // One lock spans both calls, so that no other holder of the lock sees the defaults without the
    // SARI.
    QcnfLock lock;
    qcnf_sys_set_defaults();
    ASSERT_EQ(qcnf_set_sari(qc_test::kSari, nullptr), RV_OK);
  }
  // Delivers the notifications of these changes before the test body begins.
  qc_test::nh_settle();
}

void QcTest::TearDown() {
  // Both tasks stop before the queues are emptied, so that their last requests do not reach the
  // next test. The sites go after qc has stopped, so it does not react to their deletion.
  qc_test::stop_esm();
  qc_test::stop_qc();
  qc_test::drop_requests();
  // Goes through every slot, not a count, because tests may leave gaps by deleting sites.
  for (int id = 1; id <= QCNF_MAX_CVN_CONNECT; ++id)
    if (qc_test::stored(id).id == id) (void)qcnf_del_cvn_connect(id, nullptr);
  // The deletions' notifications must not reach the next test's qc.
  qc_test::nh_settle();
  // Tests compare counters with absolute values such as 1, so counts must not carry over.
  cvnStatClearAllCounter(0);
}
