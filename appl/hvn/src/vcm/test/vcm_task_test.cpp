// The VCM task's start, stop, dispatch and NH callbacks with NH and the central store
// running in the test process. The test reads VCM's queue itself and hands each signal to
// the task's handler, so that what VCM would receive can be looked at first.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "doss.h"
#include "hvn_settings.h"
#include "hvn_signal.h"
#include "hvn_test_support.h"
#include "libvane.h"
#include "nh.h"
#include "qacl.h"
#include "qacl_catalogue.h"
#include "qcnf.h"
#include "qcnf_core_int.h"
#include "spy.h"
#include "vcm_internal.h"

namespace {

constexpr int kWait = 30000;  // generous: CI runs the tests in parallel under sanitizers
using Sig = HvnTestInbox::Sig;
std::string g_root;

HvnTestInbox& inbox() {
  static HvnTestInbox box;
  return box;
}

class VcmEnv : public testing::Environment {
 public:
  void SetUp() override {
    // The address written into provisioned sites' URLs; no update action twice in a test.
    setenv("HVN_OWN_ADDRESS", "127.0.0.1", 1);
    // The subscription mode's time limits run on the test clock.
    setenv("HVN_DURATIONS", "vcm_trigger_gap=3600000,vcm_wildcard=60000,vcm_on=120000", 1);
    g_root = hvn_test_root("hvn_vcm_test");
    if (chdir(g_root.c_str()) != 0) abort();
    libvane_init("hvn", hvn_test_log::capture, 1, 1, 70);
    hvn_test_clock::use();
    hvn_test_main_queue();
    nhInit();
    qcnfInit();
    common_mkdir_p(hvn::settings::path("/var/opt/hvn").c_str(), 0750, 1);
    common_mkdir_p(hvn::settings::path("/var/run/hvn").c_str(), 0750, 1);
    {
      QcnfLock lock;
      if (!qcnf_core_load("")) abort();
      qcnf_core_set_running();
    }
    if (XqCreateNamed("QACL", 0, &qacl_queue, 0) != KXP_OK) abort();
    vcmInit();  // no task: the test runs its handler
    nhStart();
    hvn_test_supervise(nh_queue, HVN_INIT);
    if (!inbox().take(hvn_main_queue, HVN_INIT_ACK, kWait)) abort();
    spy_set_level(vcmLogKey, SPY_INFO);
    spy_set_level(spy_find_key("NH"), SPY_NORMAL);
  }
  void TearDown() override {
    inbox().drop_all();
    hvn_test_runtime_stop(g_root);
  }
};
testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new VcmEnv);

int count_log(const std::string& text) { return static_cast<int>(hvn_test_log::with(text).size()); }

// The supervisor's HVN_INIT or HVN_TERM with the web server's HTTPS port, as VCM gets it.
void supervise(uint32_t signo, uint16_t https_port) {
  auto* s = dossAllocSig<HvnInitSignal_t>(signo);
  s->header.queue = hvn_main_queue;
  s->header.task_name = "MAIN";
  s->https_port = https_port;
  s->ssl = 1;
  vcmDoit(s);
  dossFreeSignal(s);
}

// The next signal on VCM's queue (NH's callbacks post there); NULL when none came.
Sig next_for_vcm(uint32_t signo, int timeout_ms = kWait) {
  return inbox().take(vcm_queue, signo, timeout_ms);
}

// NH has handled everything sent to it before: a registration by signal is handled in
// order, and its line comes after.
void nh_settles() {
  static int n = 0;
  const std::string name = "PROBE" + std::to_string(++n);
  NhRegistration_t probe{};
  probe.process = hvn_main_queue;
  probe.comp = NH_COMP_CNF;
  probe.group = QCNF_ADD_SET_PARAMS;
  probe.process_name = name.c_str();
  nhRegisterBySignal(probe);
  nhDeRegisterBySignal(probe);
  ASSERT_TRUE(hvn_test_log::wait("Process (" + name + "[", kWait));
}

class VcmTask : public testing::Test {
 protected:
  void SetUp() override {
    supervise(HVN_INIT, 4443);
    Sig ack = inbox().take(hvn_main_queue, HVN_INIT_ACK, kWait);
    ASSERT_TRUE(ack);
    EXPECT_EQ(static_cast<const HvnSignalHeader_t*>(ack.get())->queue, vcm_queue);
    nh_settles();
    inbox().drop(vcm_queue);
    hvn_test_log::clear();
  }
  void TearDown() override {
    // A time limit a test left running would fire in a later one.
    dossStopTimer(&vcmDB.wildcardTimer);
    dossStopTimer(&vcmDB.subscriptionTimer);
    supervise(HVN_TERM, 0);
    EXPECT_TRUE(inbox().take(hvn_main_queue, HVN_TERM_ACK, kWait));
    nh_settles();
    inbox().drop(vcm_queue);
  }
  // A site entry with the given flags in slot `id`, made or changed; the free slots below
  // it are filled with disabled entries, as a new entry takes the lowest free slot.
  static void put_site(int32_t id, uint32_t flags) {
    QcnfCvnConnect_t c{};
    if (qcnf_get_cvn_connect(&c, id, 1) == 1 && c.id == id) {
      snprintf(c.cloudid, sizeof c.cloudid, "001B0A0B0C%02X", id);
      c.flags = flags;
      const CnfRetValue r = qcnf_chg_cvn_connect(&c, nullptr);
      ASSERT_TRUE(r == RV_OK || r == RV_NO_CHANGE) << r;
      return;
    }
    for (int32_t k = 1; k <= id; ++k) {
      QcnfCvnConnect_t old{};
      if (k < id && qcnf_get_cvn_connect(&old, k, 1) == 1 && old.id == k) continue;
      ASSERT_EQ(qcnf_get_cvn_connect_default(&c), RV_OK);
      snprintf(c.user, sizeof c.user, "admin");
      snprintf(c.password, sizeof c.password, "secret");
      snprintf(c.domain1, sizeof c.domain1, "127.0.0.%d", k);
      snprintf(c.name, sizeof c.name, "site%d", k);
      if (k == id) {
        snprintf(c.cloudid, sizeof c.cloudid, "001B0A0B0C%02X", id);
        c.flags = flags;
      }
      ASSERT_EQ(qcnf_add_cvn_connect(&c, nullptr), RV_OK);
      ASSERT_EQ(c.id, k);
    }
  }
};

TEST_F(VcmTask, ActivationWritesThePolicyWithTheSupervisorsPortAndRegistersOnce) {
  supervise(HVN_TERM, 0);
  ASSERT_TRUE(inbox().take(hvn_main_queue, HVN_TERM_ACK, kWait));
  nh_settles();
  hvn_test_log::clear();
  supervise(HVN_INIT, 8443);
  ASSERT_TRUE(inbox().take(hvn_main_queue, HVN_INIT_ACK, kWait));
  const std::vector<std::string> policy = hvn_test_log::with("Sync all connected CVNs ");
  const std::vector<std::string> want = {
      "having no SARI with the HVN configured one (if any)",
      "to be provisioned with the HVN 'ConfigUrl', system credentials and update trigger",
      "to use HTTPS port 8443",
      "- set 'DevAutoCreate' --> disable",
      "- set 'FACPrefix' with the HVN configured one",
      "- set 'DECTSubscriptionMode' with the HVN configured one",
  };
  ASSERT_EQ(policy.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_NE(policy[i].find("Sync all connected CVNs " + want[i]), std::string::npos) << policy[i];
  // The system settings' registration outlived the stop: ten registrations come back.
  EXPECT_EQ(count_log("Send 'REGISTER' to NH / "), 10);
  EXPECT_EQ(count_log("Send 'REGISTER' to NH / vcmSysCB"), 0);

  // A second HVN_INIT while started answers, registers nothing twice and NH refuses none.
  hvn_test_log::clear();
  supervise(HVN_INIT, 8443);
  ASSERT_TRUE(inbox().take(hvn_main_queue, HVN_INIT_ACK, kWait));
  nh_settles();
  EXPECT_EQ(count_log("Send 'REGISTER' to NH / "), 0);
  EXPECT_EQ(count_log("twice!"), 0);
}

// "vcm stop" and "vcm start" act at once without answering the supervisor; start keeps the
// supervisor's HTTPS port; a bad argument prints the help only.
TEST_F(VcmTask, ConsoleStartAndStop) {
  struct Case {
    std::vector<std::string> args;
    bool started_after;
    bool help;
  };
  const Case cases[] = {
      {{"vcm", "stop"}, false, false},
      {{"vcm", "stop"}, false, false},
      {{"vcm", "start"}, true, false},
      {{"vcm", "start"}, true, false},
      {{"vcm"}, true, true},
      {{"vcm", "restart"}, true, true},
      {{"vcm", "stop", "now"}, true, true},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    hvn_test_log::clear();
    std::vector<char*> argv;
    std::vector<std::string> copy = c.args;
    for (std::string& a : copy) argv.push_back(a.data());
    vcm_cmd(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(vcmDB.started.load(), c.started_after);
    EXPECT_EQ(count_log("VCM commands:"), c.help ? 1 : 0);
    nh_settles();
    EXPECT_EQ(count_log("twice!"), 0);
    EXPECT_EQ(count_log("not found!"), 0);
  }
  EXPECT_EQ(inbox().pending(hvn_main_queue, HVN_INIT_ACK), 0);
  EXPECT_EQ(inbox().pending(hvn_main_queue, HVN_TERM_ACK), 0);
  hvn_test_log::clear();
  vcm_cmd(2, std::vector<char*>{const_cast<char*>("vcm"), const_cast<char*>("start")}.data());
  EXPECT_EQ(count_log("Sync all connected CVNs to use HTTPS port 4443"), 1);
}

// The console's help is the one line "VCM commands:", for every argument it does not take.
TEST_F(VcmTask, TheConsoleHelpAgainstItsGoldenFile) {
  std::string shown;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"vcm"}, {"vcm", "restart"}, {"vcm", "start", "now"}, {"vcm", "stop", "now"}}) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    shown += ">";
    for (std::string& a : copy) {
      argv.push_back(a.data());
      shown += " " + a;
    }
    shown += "\n";
    hvn_test_log::clear();
    vcm_cmd(static_cast<int>(argv.size()), argv.data());
    for (const std::string& l : hvn_test_log::with("VCM")) {
      const size_t at = l.find("VCM : ");
      shown += (at == std::string::npos ? l : l.substr(at + 6)) + "\n";
    }
  }
  const std::string path = std::string(HVN_TEST_DATA) + "/vcm_console_help.txt";
  EXPECT_EQ(shown, hvn_test_golden(path, shown)) << path;
}

TEST_F(VcmTask, StoppedDropsAllButTheSupervisorAndStartedRefusesUnknownSignals) {
  auto* odd = dossAllocSignal(sizeof(uint32_t), 0xD07);
  vcmDoit(odd);
  dossFreeSignal(odd);
  EXPECT_EQ(count_log("Unknown signal received: D07 bases: VCM=D00 CNF=400 QACL=600"), 1);
  vcmStop(false);
  auto* res = dossAllocSignal(sizeof(QaclResponseCommon_t), QACL_GETSARI_RES);
  vcmDoit(res);
  dossFreeSignal(res);
  EXPECT_EQ(count_log("Signal received while task not started or stopped! 64B bases: VCM=D00 "
                      "CNF=400"),
            1);
}

// Only the changes of an entry that matter to VCM reach it, each as a copy of the entry;
// a deleted entry comes as an empty one of its id.
TEST_F(VcmTask, SiteEntryChangesThatReachVcm) {
  constexpr uint32_t kOn = QCNF_CVN_ENABLED | QCNF_CVN_CONNECTED_1;
  struct Case {
    const char* what;
    int32_t id;
    uint32_t flags;  // UINT32_MAX: delete the entry
    bool reaches;
  };
  const Case cases[] = {
      {"creation", 7, QCNF_CVN_ENABLED, false},
      {"connected", 7, kOn, true},
      {"provisioning", 7, kOn | QCNF_CVN_PROVISIONING, true},
      {"no change of VCM's", 7, kOn | QCNF_CVN_PROVISIONING | QCNF_CVN_PLATFORM_PC, false},
      {"disconnected", 7, QCNF_CVN_ENABLED | QCNF_CVN_PROVISIONING | QCNF_CVN_PLATFORM_PC, true},
      {"deletion", 7, UINT32_MAX, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.flags == UINT32_MAX)
      ASSERT_EQ(qcnf_del_cvn_connect(c.id, nullptr), RV_OK);
    else
      put_site(c.id, c.flags);
    nh_settles();
    Sig s = next_for_vcm(CVN_SETTING, c.reaches ? kWait : 0);
    ASSERT_EQ(static_cast<bool>(s), c.reaches);
    if (!s) continue;
    const auto& e = static_cast<const VcmCvnSetting_t*>(s.get())->cvn;
    EXPECT_EQ(e.id, c.id);
    EXPECT_EQ(e.flags, c.flags == UINT32_MAX ? 0u : c.flags);
    if (c.flags != UINT32_MAX) {
      EXPECT_STREQ(e.user, "admin");
    }
    EXPECT_EQ(inbox().pending(vcm_queue, CVN_SETTING), 0);
  }
  EXPECT_EQ(count_log("secret"), 0) << "a password was logged";
  EXPECT_EQ(count_log("pw=*******"), 4);
}

TEST_F(VcmTask, FacAndSubscriptionChangesReachVcm) {
  ASSERT_EQ(qcnf_set_fac_number("*77", nullptr), RV_OK);
  Sig fac = next_for_vcm(FAC_SETTING);
  ASSERT_TRUE(fac);
  EXPECT_STREQ(static_cast<const VcmFacSetting_t*>(fac.get())->fac, "*77");
  ASSERT_EQ(qcnf_set_hvn_sys_name("other", nullptr), RV_OK);
  ASSERT_EQ(qcnf_set_hvn_subscription_state(QCNF_SUBSCRIPTION_WILDCARD, nullptr), RV_OK);
  Sig sys = next_for_vcm(SYS_SETTING);
  ASSERT_TRUE(sys);
  EXPECT_EQ(static_cast<const VcmSysSetting_t*>(sys.get())->sys.subscription_mode,
            QCNF_SUBSCRIPTION_WILDCARD);
  nh_settles();
  EXPECT_EQ(inbox().pending(vcm_queue, SYS_SETTING), 0) << "the name change reached VCM";
  EXPECT_EQ(count_log("CB Send 'SYS_SETTING' to VCM / subscription=WILDCARD"), 1);
  ASSERT_EQ(qcnf_set_hvn_subscription_state(QCNF_SUBSCRIPTION_OFF, nullptr), RV_OK);
  EXPECT_TRUE(next_for_vcm(SYS_SETTING));
}

// A site event reaches VCM as a copy of its own structure's size, not of NH's buffer; the
// events VCM did not register for do not reach it.
TEST_F(VcmTask, SiteEventsAreCopiedAtTheirOwnSize) {
  struct Case {
    uint32_t signo;
    bool reaches;
  };
  const Case cases[] = {
      {QACL_FACPREFIXCNF_EVT, true},
      {QACL_CONFIGURLCNF_EVT, true},
      {QACL_HEALTHSTATE_EVT, true},
      {QACL_DECTSUBSCRIPTIONMODE_EVT, true},
      {QACL_SYSTEMUPDATETRIGGERCNF_EVT, true},
      {QACL_SARICNF_EVT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Qacl::signo_to_string(c.signo));
    auto* ev = nhAllocEvent(NH_AXIEVENT, qacl_queue, NH_COMP_QACL, -1, sizeof(QaclEventSig_t));
    ev->element = static_cast<int32_t>(c.signo);
    auto* data = static_cast<QaclEventSig_t*>(nhEventData(ev));
    data->common.signo = c.signo;
    data->common.cvn_id = 9;
    nhSendEvent(ev);
    nh_settles();
    Sig s = next_for_vcm(c.signo, c.reaches ? kWait : 0);
    ASSERT_EQ(static_cast<bool>(s), c.reaches);
    if (!s) continue;
    EXPECT_EQ(dossSignalLength(s.get()), Qacl::catalogue_row(c.signo)->desc->size);
    EXPECT_LT(dossSignalLength(s.get()), sizeof(QaclEventSig_t));
    EXPECT_EQ(static_cast<const QaclEventCommon_t*>(s.get())->cvn_id, 9);
  }
}

// ---- the alignment of a site's settings: answers fed in, requests taken from QACL's queue

constexpr uint32_t kActive = QCNF_CVN_ENABLED | QCNF_CVN_CONNECTED_1;

// A zero-filled signal of T with its number and the site's id in its head.
template <class T>
T* answer(uint32_t signo, int32_t cvn) {
  auto* m = dossAllocSig<T>(signo);
  m->common.cvn_id = cvn;
  return m;
}

// Hands the signal to VCM as its task would, then frees it.
void feed(void* s) {
  vcmDoit(s);
  dossFreeSignal(s);
}

// A site's entry as VCM gets it when the store reports a change.
void site_setting(int32_t cvn, uint32_t flags) {
  auto* s = dossAllocSig<VcmCvnSetting_t>(CVN_SETTING);
  s->cvn.id = cvn;
  s->cvn.flags = flags;
  feed(s);
}

// Every request VCM has posted to QACL so far, in order.
std::vector<Sig> requests() {
  std::vector<Sig> out;
  while (Sig s = inbox().take_if(
             qacl_queue, [](const void*) { return true; }, 0))
    out.push_back(std::move(s));
  return out;
}

std::vector<std::string> names(const std::vector<Sig>& sigs) {
  std::vector<std::string> out;
  for (const Sig& s : sigs) out.push_back(Qacl::signo_to_string(dossSignalNo(s.get())));
  return out;
}

class VcmSync : public VcmTask {
 protected:
  void SetUp() override {
    VcmTask::SetUp();
    char fac[QCNF_FAC_SIZE] = "";
    if (strcmp(qcnf_get_fac_number(fac), "*77") != 0) {
      ASSERT_EQ(qcnf_set_fac_number("*77", nullptr), RV_OK);
    }
    (void)requests();
  }
  void TearDown() override {
    for (int32_t cvn : {3, 4, 5}) site_setting(cvn, 0);
    (void)requests();
    VcmTask::TearDown();
  }
};

// A site that becomes enabled and connected is asked for its PARK and sent the central
// subscription mode; the PARK answer (also a failed one) starts the reads: the system update
// and three of its triggers for a provisioned site, the SARI at once for any other.
TEST_F(VcmSync, ControlStartsWithGetParkAndItsAnswerStartsTheReads) {
  struct Case {
    const char* what;
    uint32_t flags;
    bool failed;
    std::vector<std::string> reads;
  };
  const std::vector<std::string> base = {"QACL_GETCONFIGURL_REQ", "QACL_GETDEVAUTOCREATE_REQ",
                                         "QACL_GETFACPREFIX_REQ", "QACL_GETHEALTHSTATE_REQ",
                                         "QACL_GETDECTSUBSCRIPTIONMODE_REQ"};
  std::vector<std::string> with_sari = base, provisioned = base;
  with_sari.push_back("QACL_GETSARI_REQ");
  provisioned.push_back("QACL_GETSYSTEMUPDATE_REQ");
  for (int i = 0; i < 3; ++i) provisioned.push_back("QACL_GETSYSTEMUPDATETRIGGER_REQ");
  const Case cases[] = {
      {"not provisioned", kActive, false, with_sari},
      {"provisioned", kActive | QCNF_CVN_PROVISIONING, false, provisioned},
      {"failed PARK answer", kActive, true, with_sari},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put_site(3, c.flags);
    site_setting(3, c.flags);
    std::vector<Sig> park = requests();
    ASSERT_EQ(names(park),
              (std::vector<std::string>{"QACL_GETPARK_REQ", "QACL_SETDECTSUBSCRIPTIONMODE_REQ",
                                        "QACL_CLIENTINFO_REQ"}));
    const auto& h = static_cast<const QaclRequestHeader_t*>(park[0].get())[0];
    EXPECT_EQ(h.cvn_id, 3);
    EXPECT_EQ(h.reply_queue, vcm_queue);
    EXPECT_STREQ(static_cast<const QaclClientInfoRequest_t*>(park[2].get())->info,
                 "HVN request sent: 'DECTSubscriptionMode' --> OFF ");
    auto* a = answer<QaclGetPARKResponse_t>(QACL_GETPARK_RES, 3);
    if (c.failed) {
      a->common.errCode = QaclErrCodeType_t::EFailed;
      Qacl::set_present(&a->common.present, QaclResponseCommon_t::BIT_errCode);
    }
    feed(a);
    std::vector<Sig> reads = requests();
    ASSERT_EQ(names(reads), c.reads);
    if (c.reads.size() != provisioned.size()) continue;
    std::vector<QaclSystemUpdateTriggerType_t> types;
    for (size_t i = reads.size() - 3; i < reads.size(); ++i)
      types.push_back(
          static_cast<const QaclGetSystemUpdateTriggerRequest_t*>(reads[i].get())->triggerType);
    using Type = QaclSystemUpdateTriggerType_t;
    EXPECT_EQ(types, (std::vector<Type>{Type::Manual, Type::SipNotify, Type::ScheduledUpdate}));
  }
  EXPECT_EQ(count_log("GetPARKResp in CVN[3] failed / errCode=6"), 1);
  // Disabled: its answers change nothing.
  site_setting(3, QCNF_CVN_ENABLED);
  feed(answer<QaclGetPARKResponse_t>(QACL_GETPARK_RES, 3));
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(count_log("GetPARK response received for inactive CVN[3]"), 1);
}

// Provisioned sites get update on restart (not PC platforms) and timed update switched on,
// and every trigger set to fetch the configuration with the site's own file optional; the
// restart trigger is followed by the SARI's read. Sites not provisioned get none of it.
TEST_F(VcmSync, SystemUpdateAndItsTriggers) {
  constexpr uint32_t kProv = kActive | QCNF_CVN_PROVISIONING;
  using Type = QaclSystemUpdateTriggerType_t;
  using Mode = QaclUpdateFileModeType_t;
  // The answer or the event: the same fields after their heads.
  auto update = [](int32_t restart, int32_t timed, bool event = false, bool has_timed = true) {
    return [=](int32_t cvn) -> void* {
      auto fill = [&](auto* a) {
        using T = std::remove_reference_t<decltype(*a)>;
        a->onRestart = restart;
        a->timedUpdate = timed;
        Qacl::set_present(a->present, T::BIT_onRestart);
        if (has_timed) Qacl::set_present(a->present, T::BIT_timedUpdate);
        return static_cast<void*>(a);
      };
      return event ? fill(answer<QaclSystemUpdateCnfEvent_t>(QACL_SYSTEMUPDATECNF_EVT, cvn))
                   : fill(answer<QaclGetSystemUpdateResponse_t>(QACL_GETSYSTEMUPDATE_RES, cvn));
    };
  };
  auto trigger = [](Type type, int32_t cfg, Mode cvnCfg, bool event = false,
                    bool has_files = true) {
    return [=](int32_t cvn) -> void* {
      auto fill = [&](auto* a) {
        using T = std::remove_reference_t<decltype(*a)>;
        a->triggerType = type;
        a->cfgUpdate = cfg;
        a->files.cvnCfg = cvnCfg;
        for (int bit : {T::BIT_triggerType, T::BIT_cfgUpdate}) Qacl::set_present(a->present, bit);
        if (has_files) {
          Qacl::set_present(a->present, T::BIT_files);
          Qacl::set_present(a->files.present, QaclSystemUpdateFilesType_t::BIT_cvnCfg);
        }
        return static_cast<void*>(a);
      };
      return event ? fill(answer<QaclSystemUpdateTriggerCnfEvent_t>(QACL_SYSTEMUPDATETRIGGERCNF_EVT,
                                                                    cvn))
                   : fill(answer<QaclGetSystemUpdateTriggerResponse_t>(
                         QACL_GETSYSTEMUPDATETRIGGER_RES, cvn));
    };
  };
  struct Case {
    const char* what;
    uint32_t flags;
    std::function<void*(int32_t cvn)> make;
    std::vector<std::string> sent;
    const char* info;  // the ClientInfo's text when one is sent
    const char* line;  // a line that must come
  };
  const std::string su = "QACL_SETSYSTEMUPDATE_REQ", ci = "QACL_CLIENTINFO_REQ",
                    gt = "QACL_GETSYSTEMUPDATETRIGGER_REQ", st = "QACL_SETSYSTEMUPDATETRIGGER_REQ",
                    sari = "QACL_GETSARI_REQ";
  const Case cases[] = {
      {"RFP, both off",
       kProv,
       update(0, 0),
       {su, ci, gt},
       "System Update:  'Update on restart' --> activated  'Timed-controlled update' --> "
       "activated",
       nullptr},
      {"RFP, both on", kProv, update(1, 1), {gt}, nullptr, nullptr},
      {"PC, both off",
       kProv | QCNF_CVN_PLATFORM_PC,
       update(0, 0),
       {su, ci, gt},
       "System Update:  'Timed-controlled update' --> activated",
       nullptr},
      {"PC, timed on", kProv | QCNF_CVN_PLATFORM_PC, update(0, 1), {gt}, nullptr, nullptr},
      {"not provisioned", kActive, update(0, 0), {}, nullptr, nullptr},
      {"timedUpdate missing",
       kProv,
       update(0, 0, false, false),
       {},
       nullptr,
       "GetSystemUpdate: 'timedUpdate' missing in event CVN[3]"},
      {"event with restart only",
       kProv,
       update(0, 0, true, false),
       {su, ci, gt},
       "System Update:  'Update on restart' --> activated",
       nullptr},
      {"event, not provisioned",
       kActive,
       update(0, 0, true),
       {},
       nullptr,
       "EventSystemUpdateCnf received for inactive CVN[3]"},
      {"manual trigger off",
       kProv,
       trigger(Type::Manual, 0, Mode::Optional),
       {st},
       nullptr,
       nullptr},
      {"scheduled trigger with the file mandatory",
       kProv,
       trigger(Type::ScheduledUpdate, 1, Mode::Mandatory),
       {st},
       nullptr,
       nullptr},
      {"sip trigger as wanted",
       kProv,
       trigger(Type::SipNotify, 1, Mode::Optional),
       {},
       nullptr,
       nullptr},
      {"restart trigger as wanted",
       kProv,
       trigger(Type::Restart, 1, Mode::Optional),
       {sari},
       nullptr,
       nullptr},
      {"restart trigger off",
       kProv,
       trigger(Type::Restart, 0, Mode::None),
       {st, sari},
       nullptr,
       nullptr},
      {"trigger without files",
       kProv,
       trigger(Type::Restart, 0, Mode::None, false, false),
       {},
       nullptr,
       "GetSystemUpdateTrigger: 'files' missing in event CVN[3]"},
      {"trigger, not provisioned",
       kActive,
       trigger(Type::Restart, 0, Mode::None),
       {},
       nullptr,
       "GetSystemUpdateTrigger response received for inactive CVN[3]"},
      {"trigger event",
       kProv,
       trigger(Type::SipNotify, 0, Mode::None, true),
       {st},
       nullptr,
       nullptr},
      {"trigger event, not provisioned",
       kActive,
       trigger(Type::SipNotify, 0, Mode::None, true),
       {},
       nullptr,
       "EventSystemUpdateTrigger received for inactive CVN[3]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put_site(3, c.flags);
    site_setting(3, c.flags);
    (void)requests();
    hvn_test_log::clear();
    void* in = c.make(3);
    const uint32_t signo = dossSignalNo(in);
    const bool is_trigger =
        signo == QACL_GETSYSTEMUPDATETRIGGER_RES || signo == QACL_SYSTEMUPDATETRIGGERCNF_EVT;
    Type type = Type::Manual;
    if (signo == QACL_GETSYSTEMUPDATETRIGGER_RES)
      type = static_cast<QaclGetSystemUpdateTriggerResponse_t*>(in)->triggerType;
    else if (signo == QACL_SYSTEMUPDATETRIGGERCNF_EVT)
      type = static_cast<QaclSystemUpdateTriggerCnfEvent_t*>(in)->triggerType;
    feed(in);
    std::vector<Sig> sent = requests();
    ASSERT_EQ(names(sent), c.sent);
    if (c.line) EXPECT_EQ(count_log(c.line), 1);
    for (const Sig& r : sent) {
      switch (dossSignalNo(r.get())) {
        case QACL_CLIENTINFO_REQ:
          ASSERT_TRUE(c.info);
          EXPECT_EQ(std::string(static_cast<const QaclClientInfoRequest_t*>(r.get())->info),
                    std::string("HVN request sent: ") + c.info);
          break;
        case QACL_SETSYSTEMUPDATE_REQ: {
          // Only what is switched on is present, and on.
          const auto& m = *static_cast<const QaclSetSystemUpdateRequest_t*>(r.get());
          using T = QaclSetSystemUpdateRequest_t;
          const bool pc = c.flags & QCNF_CVN_PLATFORM_PC;
          EXPECT_EQ(Qacl::is_present(m.present, T::BIT_onRestart), !pc);
          EXPECT_EQ(m.onRestart, pc ? 0 : 1);
          EXPECT_EQ(Qacl::is_present(m.present, T::BIT_timedUpdate), c.what[0] != 'e');
          EXPECT_FALSE(Qacl::is_present(m.present, T::BIT_updateCfgFirst));
          break;
        }
        case QACL_GETSYSTEMUPDATETRIGGER_REQ:
          EXPECT_EQ(static_cast<const QaclGetSystemUpdateTriggerRequest_t*>(r.get())->triggerType,
                    Type::Restart);
          break;
        case QACL_SETSYSTEMUPDATETRIGGER_REQ: {
          const auto& m = *static_cast<const QaclSetSystemUpdateTriggerRequest_t*>(r.get());
          using T = QaclSetSystemUpdateTriggerRequest_t;
          ASSERT_TRUE(is_trigger);
          EXPECT_EQ(m.triggerType, type);
          EXPECT_EQ(m.cfgUpdate, 1);
          EXPECT_EQ(m.files.cvnCfg, Mode::Optional);
          EXPECT_TRUE(Qacl::is_present(m.files.present, QaclSystemUpdateFilesType_t::BIT_cvnCfg));
          EXPECT_FALSE(Qacl::is_present(m.files.present, QaclSystemUpdateFilesType_t::BIT_rfpSW));
          EXPECT_FALSE(Qacl::is_present(m.present, T::BIT_swUpdate));
          break;
        }
        default:
          break;
      }
    }
  }
}

// The central subscription mode: sent where a site's does not match it, and to every active
// site when it changes.
TEST_F(VcmSync, SubscriptionModeFollowsTheCentralOne) {
  using M = QaclDECTSubscriptionModeType_t;
  struct Case {
    int32_t central;
    M site;
    const char* info;  // NULL: nothing sent
    M sent;
  };
  const Case cases[] = {
      {QCNF_SUBSCRIPTION_OFF, M::Off, nullptr, M::Off},
      {QCNF_SUBSCRIPTION_OFF, M::Configured, "'DECTSubscriptionMode' --> OFF ", M::Off},
      {QCNF_SUBSCRIPTION_ACTIVE, M::Configured, nullptr, M::Off},
      {QCNF_SUBSCRIPTION_ACTIVE, M::Wildcard, "'DECTSubscriptionMode' --> ON ", M::Configured},
      {QCNF_SUBSCRIPTION_WILDCARD, M::Wildcard, nullptr, M::Off},
      {QCNF_SUBSCRIPTION_WILDCARD, M::Off,
       "'DECTSubscriptionMode' --> WILDCARD (timeout=60 "
       "minutes) ",
       M::Wildcard},
  };
  put_site(3, kActive);
  site_setting(3, kActive);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.central) + "/" + std::to_string(static_cast<int>(c.site)));
    const CnfRetValue rv = qcnf_set_hvn_subscription_state(c.central, nullptr);
    ASSERT_TRUE(rv == RV_OK || rv == RV_NO_CHANGE) << rv;
    (void)requests();
    auto* a = answer<QaclGetDECTSubscriptionModeResponse_t>(QACL_GETDECTSUBSCRIPTIONMODE_RES, 3);
    a->mode = c.site;
    Qacl::set_present(a->present, QaclGetDECTSubscriptionModeResponse_t::BIT_mode);
    feed(a);
    std::vector<Sig> sent = requests();
    if (!c.info) {
      EXPECT_TRUE(sent.empty()) << testing::PrintToString(names(sent));
      continue;
    }
    ASSERT_EQ(names(sent), (std::vector<std::string>{"QACL_SETDECTSUBSCRIPTIONMODE_REQ",
                                                     "QACL_CLIENTINFO_REQ"}));
    const auto& set = *static_cast<const QaclSetDECTSubscriptionModeRequest_t*>(sent[0].get());
    EXPECT_EQ(set.mode, c.sent);
    const bool wildcard = c.sent == M::Wildcard;
    EXPECT_EQ(Qacl::is_present(set.present, QaclSetDECTSubscriptionModeRequest_t::BIT_timeout),
              wildcard);
    if (wildcard) EXPECT_EQ(set.timeout, 60);
    EXPECT_EQ(std::string(static_cast<const QaclClientInfoRequest_t*>(sent[1].get())->info),
              std::string("HVN request sent: ") + c.info);
  }
  // A change of the central mode reaches every active site, not an inactive one.
  site_setting(4, kActive);
  site_setting(5, QCNF_CVN_ENABLED);
  (void)requests();
  nh_settles();  // the notifications of the table's changes have all come
  inbox().drop(vcm_queue);
  ASSERT_EQ(qcnf_set_hvn_subscription_state(QCNF_SUBSCRIPTION_ACTIVE, nullptr), RV_OK);
  Sig sys = next_for_vcm(SYS_SETTING);
  ASSERT_TRUE(sys);
  ASSERT_EQ(static_cast<const VcmSysSetting_t*>(sys.get())->sys.subscription_mode,
            QCNF_SUBSCRIPTION_ACTIVE);
  vcmDoit(sys.get());
  std::vector<int32_t> sites;
  for (const Sig& r : requests())
    if (dossSignalNo(r.get()) == QACL_SETDECTSUBSCRIPTIONMODE_REQ)
      sites.push_back(static_cast<const QaclRequestHeader_t*>(r.get())->cvn_id);
  EXPECT_EQ(sites, (std::vector<int32_t>{3, 4}));
  EXPECT_EQ(count_log("Synchronize all CVNs 'DECTSubscriptionMode' --> ON (timeout=24 hours) "), 1);
  ASSERT_EQ(qcnf_set_hvn_subscription_state(QCNF_SUBSCRIPTION_OFF, nullptr), RV_OK);
  inbox().drop(vcm_queue);
}

// "vcm start" or "vcm stop" as the console gives it.
void vcm_cmd_line(const char* word) {
  std::string copy[] = {"vcm", word};
  char* argv[] = {copy[0].data(), copy[1].data()};
  vcm_cmd(2, argv);
}

// Sets the central mode and hands its SYS_SETTING to VCM.
void central_mode(int32_t mode) {
  ASSERT_EQ(qcnf_set_hvn_subscription_state(mode, nullptr), RV_OK);
  Sig sys = next_for_vcm(SYS_SETTING);
  ASSERT_TRUE(sys);
  vcmDoit(sys.get());
}

// The sites that have been sent each subscription mode, in order.
std::vector<std::pair<int32_t, QaclDECTSubscriptionModeType_t>> modes_sent() {
  std::vector<std::pair<int32_t, QaclDECTSubscriptionModeType_t>> out;
  for (const Sig& r : requests())
    if (dossSignalNo(r.get()) == QACL_SETDECTSUBSCRIPTIONMODE_REQ) {
      const auto& m = *static_cast<const QaclSetDECTSubscriptionModeRequest_t*>(r.get());
      out.emplace_back(static_cast<const QaclRequestHeader_t*>(r.get())->cvn_id, m.mode);
    }
  return out;
}

// Each central mode restarts the time limit of its own: wildcard and on each have one
// timer, off none, and at most one runs.
TEST_F(VcmSync, EachCentralModeStartsItsOwnTimeLimit) {
  struct Step {
    int32_t mode;
    const char* stop;   // NULL: no timer stopped
    const char* start;  // NULL: none started
    bool wildcard, on;  // the timers running afterwards
  };
  const Step steps[] = {
      {QCNF_SUBSCRIPTION_WILDCARD, nullptr, "Start 'wildcard' timer for 1 hour", true, false},
      {QCNF_SUBSCRIPTION_ACTIVE, "Stop 'wildcard' timer", "Start 'subscription' timer for 24 hour",
       false, true},
      {QCNF_SUBSCRIPTION_WILDCARD, "Stop 'subscription' timer", "Start 'wildcard' timer for 1 hour",
       true, false},
      {QCNF_SUBSCRIPTION_OFF, "Stop 'wildcard' timer", nullptr, false, false},
      {QCNF_SUBSCRIPTION_ACTIVE, nullptr, "Start 'subscription' timer for 24 hour", false, true},
      {QCNF_SUBSCRIPTION_OFF, "Stop 'subscription' timer", nullptr, false, false},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.mode);
    hvn_test_log::clear();
    central_mode(st.mode);
    for (const char* line : {"Stop 'wildcard' timer", "Stop 'subscription' timer"})
      EXPECT_EQ(count_log(line), st.stop && strcmp(st.stop, line) == 0 ? 1 : 0) << line;
    for (const char* line : {"Start 'wildcard' timer", "Start 'subscription' timer"})
      EXPECT_EQ(count_log(line), st.start && strncmp(st.start, line, strlen(line)) == 0 ? 1 : 0)
          << line;
    if (st.start) EXPECT_EQ(count_log(st.start), 1);
    EXPECT_EQ(vcmDB.wildcardTimer != nullptr, st.wildcard);
    EXPECT_EQ(vcmDB.subscriptionTimer != nullptr, st.on);
  }
}

// When its limit has passed the central mode goes back to off, and that change switches
// every active site off; a limit stopped after it fired changes nothing.
TEST_F(VcmSync, TheTimeLimitSetsTheCentralModeOffAndEverySiteWithIt) {
  using M = QaclDECTSubscriptionModeType_t;
  struct Case {
    int32_t mode;
    uint32_t timer;
    uint64_t ms;  // its shortened duration
    M sent;
  };
  const Case cases[] = {{QCNF_SUBSCRIPTION_WILDCARD, WILDCARD_TIMER, 60000, M::Wildcard},
                        {QCNF_SUBSCRIPTION_ACTIVE, SUBSCRIPTION_TIMER, 120000, M::Configured}};
  put_site(3, kActive);
  put_site(4, kActive);
  site_setting(3, kActive);
  site_setting(4, kActive);
  nh_settles();
  inbox().drop(vcm_queue);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    (void)requests();
    central_mode(c.mode);
    EXPECT_EQ(modes_sent(), (std::vector<std::pair<int32_t, M>>{{3, c.sent}, {4, c.sent}}));
    ASSERT_TRUE(hvn_test_clock::advance(c.ms, kWait));
    Sig fired = next_for_vcm(c.timer);
    ASSERT_TRUE(fired);
    vcmDoit(fired.get());
    EXPECT_EQ(qcnf_get_hvn_subscription_state(), QCNF_SUBSCRIPTION_OFF);
    Sig sys = next_for_vcm(SYS_SETTING);
    ASSERT_TRUE(sys);
    vcmDoit(sys.get());
    EXPECT_EQ(modes_sent(), (std::vector<std::pair<int32_t, M>>{{3, M::Off}, {4, M::Off}}));
    EXPECT_EQ(vcmDB.wildcardTimer, nullptr);
    EXPECT_EQ(vcmDB.subscriptionTimer, nullptr);
  }
  // Wildcard's limit fires, but on is set before its signal is handled: the stale signal
  // leaves on in place.
  central_mode(QCNF_SUBSCRIPTION_WILDCARD);
  ASSERT_TRUE(hvn_test_clock::advance(60000, kWait));
  Sig stale = next_for_vcm(WILDCARD_TIMER);
  ASSERT_TRUE(stale);
  central_mode(QCNF_SUBSCRIPTION_ACTIVE);
  vcmDoit(stale.get());
  EXPECT_EQ(qcnf_get_hvn_subscription_state(), QCNF_SUBSCRIPTION_ACTIVE);
  EXPECT_NE(vcmDB.subscriptionTimer, nullptr);
  // The limit fires when the mode is already off: the failed reset has its line.
  ASSERT_TRUE(hvn_test_clock::advance(120000, kWait));
  Sig late = next_for_vcm(SUBSCRIPTION_TIMER);
  ASSERT_TRUE(late);
  ASSERT_EQ(qcnf_set_hvn_subscription_state(QCNF_SUBSCRIPTION_OFF, nullptr), RV_OK);
  hvn_test_log::clear();
  vcmDoit(late.get());
  EXPECT_EQ(count_log("Could not reset subscription / ret="), 1);
  nh_settles();
  inbox().drop(vcm_queue);
}

// Hands VCM the next signal of that number it was sent; fails when none came.
void hand_next(uint32_t signo) {
  Sig s = next_for_vcm(signo);
  ASSERT_TRUE(s);
  vcmDoit(s.get());
}

// A mode that is open when VCM is started gets its limit for the full time (also through
// the console's start), and a limit that fires while VCM is stopped is dropped.
TEST_F(VcmSync, AModeOpenAtTheStartGetsItsFullTimeLimit) {
  central_mode(QCNF_SUBSCRIPTION_WILDCARD);
  vcm_cmd_line("stop");
  ASSERT_TRUE(hvn_test_clock::advance(60000, kWait));
  Sig dropped = next_for_vcm(WILDCARD_TIMER);
  ASSERT_TRUE(dropped);
  vcmDoit(dropped.get());
  EXPECT_EQ(qcnf_get_hvn_subscription_state(), QCNF_SUBSCRIPTION_WILDCARD);
  hvn_test_log::clear();
  vcm_cmd_line("start");
  hand_next(SUBSCRIPTION_LIMIT);
  EXPECT_EQ(count_log("Start 'wildcard' timer for 1 hour"), 1);
  ASSERT_TRUE(hvn_test_clock::advance(60000, kWait));
  hand_next(WILDCARD_TIMER);
  EXPECT_EQ(qcnf_get_hvn_subscription_state(), QCNF_SUBSCRIPTION_OFF);
  nh_settles();
  inbox().drop(vcm_queue);
}

// A console start while a limit runs leaves it running: the open mode is not prolonged.
TEST_F(VcmSync, AConsoleStartKeepsTheRunningTimeLimit) {
  central_mode(QCNF_SUBSCRIPTION_WILDCARD);
  ASSERT_TRUE(hvn_test_clock::advance(30000, kWait));
  hvn_test_log::clear();
  vcm_cmd_line("start");
  hand_next(SUBSCRIPTION_LIMIT);
  EXPECT_EQ(count_log("Start 'wildcard' timer"), 0);
  EXPECT_EQ(count_log("Stop 'wildcard' timer"), 0);
  ASSERT_TRUE(hvn_test_clock::advance(30000, kWait));
  hand_next(WILDCARD_TIMER);
  EXPECT_EQ(qcnf_get_hvn_subscription_state(), QCNF_SUBSCRIPTION_OFF);
  nh_settles();
  inbox().drop(vcm_queue);
}

// ---- site health

using HealthSeverity = QaclHealthSeverityType_t;
using HealthComponent = QaclHealthComponentType_t;

QcnfCvnHealthState_t health_of(int32_t cvn) {
  QcnfCvnHealthState_t hs{};
  EXPECT_EQ(qcnf_get_cvn_connect_health_state(cvn, &hs), RV_OK);
  return hs;
}

void clear_health(int32_t cvn) {
  QcnfCvnHealthState_t zero{};
  ASSERT_EQ(qcnf_set_cvn_connect_health_state(cvn, &zero), RV_OK);
}

bool same_health(const QcnfCvnHealthState_t& a, const QcnfCvnHealthState_t& b) {
  for (int i = 0; i < QCNF_CVN_HEALTH_ENTITIES; ++i)
    if (a.entity[i].severity != b.entity[i].severity || a.entity[i].reason != b.entity[i].reason)
      return false;
  return true;
}

// A whole health entry; `missing` leaves that field unmarked.
QaclHealthStateType_t health_entry(int code, uint32_t severity, int32_t reason_code,
                                   const char* reason = "r", int missing = -1) {
  QaclHealthStateType_t h{};
  h.component = static_cast<HealthComponent>(code);
  h.severity = static_cast<HealthSeverity>(severity);
  h.reasonCode = reason_code;
  snprintf(h.reason, sizeof h.reason, "%s", reason);
  using H = QaclHealthStateType_t;
  for (int bit : {H::BIT_component, H::BIT_severity, H::BIT_reason, H::BIT_reasonCode})
    if (bit != missing) Qacl::set_present(h.present, bit);
  return h;
}

void health_event(int32_t cvn, const QaclHealthStateType_t& h, bool with_health = true) {
  auto* e = answer<QaclHealthStateEvent_t>(QACL_HEALTHSTATE_EVT, cvn);
  e->health = h;
  if (with_health) Qacl::set_present(e->present, QaclHealthStateEvent_t::BIT_health);
  feed(e);
}

int eventlog_count(const std::string& text) {
  static spy_eventlog_entry_t entries[SPY_EVENTLOG_SIZE];
  const int n = spy_eventlog_read(0, entries, SPY_EVENTLOG_SIZE, nullptr);
  int count = 0;
  for (int i = 0; i < n; ++i)
    if (strstr(entries[i].text, text.c_str())) count += static_cast<int>(entries[i].count);
  return count;
}

// Component codes 1..5 keep their number as entity, 6 is entity 0, 7..21 their number less
// one; 0 and 22 change nothing; an event changes its one entity only.
TEST_F(VcmSync, EachComponentCodeReachesItsOwnEntity) {
  put_site(3, kActive);
  site_setting(3, kActive);
  for (int code = 0; code <= 22; ++code) {
    SCOPED_TRACE(code);
    clear_health(3);
    health_event(3, health_entry(code, 2, 100 + code));
    QcnfCvnHealthState_t want{};
    if (code >= 1 && code <= 21) {
      const int entity = code <= 5 ? code : code == 6 ? 0 : code - 1;
      want.entity[entity] = {2, 100 + code};
    }
    EXPECT_TRUE(same_health(health_of(3), want));
  }
}

// A repeat of what is stored is logged at level 2, a change at level 3, and a change to or
// from Error also goes into the event log; a severity above Error is stored as Error.
TEST_F(VcmSync, HealthReportsLevelsAndTheEventLog) {
  struct Step {
    uint32_t severity;
    int32_t code;
    const char* line;  // as logged
    bool minor;        // level 3 (else 2)
    bool eventlog;
    uint32_t stored;
  };
  const Step steps[] = {
      {0, 0, "Health state from cvn=3: sync                    - OK r", false, false, 0},
      {2, 5, "Health state from cvn=3: sync                    - Warning /  r", true, false, 2},
      {2, 5, "Health state from cvn=3: sync                    - Warning /  r", false, false, 2},
      {2, 6, "Health state from cvn=3: sync                    - Warning /  r", true, false, 2},
      {3, 6, "Health state from cvn=3: sync                    - Error /  r", true, true, 3},
      {7, 6, "Health state from cvn=3: sync                    - Error /  r", false, false, 3},
      {7, 9, "Health state from cvn=3: sync                    - Error /  r", true, true, 3},
      {1, 9, "Health state from cvn=3: sync                    - Idle r", true, true, 1},
  };
  put_site(3, kActive);
  site_setting(3, kActive);
  clear_health(3);
  spy_set_level(vcmLogKey, SPY_MINOR);  // level-2 lines are not written
  for (const Step& st : steps) {
    SCOPED_TRACE(std::to_string(st.severity) + "/" + std::to_string(st.code));
    hvn_test_log::clear();
    spy_eventlog_clear();
    health_event(3, health_entry(1, st.severity, st.code));
    EXPECT_EQ(count_log(st.line), st.minor ? 1 : 0);
    EXPECT_EQ(eventlog_count("Health state from cvn=3"), st.eventlog ? 1 : 0);
    const QcnfCvnHealthState_t hs = health_of(3);
    EXPECT_EQ(hs.entity[1].severity, st.stored);
    EXPECT_EQ(hs.entity[1].reason, st.code);
  }
  spy_set_level(vcmLogKey, SPY_INFO);
}

// An answer merges up to 25 entries: an entry without its component, or with a code outside
// 1..21, is skipped; an answer without entries, a failed one and one of an inactive site
// change nothing.
TEST_F(VcmSync, HealthStateAnswers) {
  put_site(3, kActive);
  site_setting(3, kActive);
  clear_health(3);
  auto* a = answer<QaclGetHealthStateResponse_t>(QACL_GETHEALTHSTATE_RES, 3);
  for (int i = 0; i < 21; ++i) a->health[i] = health_entry(i + 1, 1, 200 + i);
  a->health[21] = health_entry(0, 3, 1);
  a->health[22] = health_entry(22, 3, 1);
  a->health[23] = health_entry(5, 3, 1, "r", QaclHealthStateType_t::BIT_component);
  a->health[24] = health_entry(12, 3, 77);  // the last entry counts too
  a->health_count = 25;
  feed(a);
  QcnfCvnHealthState_t want{};
  for (int code = 1; code <= 21; ++code)
    want.entity[code <= 5 ? code : code == 6 ? 0 : code - 1] = {1, 200 + code - 1};
  want.entity[11] = {3, 77};
  EXPECT_TRUE(same_health(health_of(3), want));

  struct Case {
    const char* what;
    int32_t cvn;
    uint32_t count;
    bool failed;
    const char* line;
  };
  const Case cases[] = {
      {"no entries", 3, 0, false, "GetHealthState: 'health' missing in event CVN[3]"},
      {"failed", 3, 1, true, "GetHealthState in CVN[3] failed"},
      {"inactive", 4, 1, false, "GetHealthState response received for inactive CVN[4]"},
  };
  put_site(4, QCNF_CVN_ENABLED);
  clear_health(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hvn_test_log::clear();
    const QcnfCvnHealthState_t before = health_of(c.cvn);
    auto* r = answer<QaclGetHealthStateResponse_t>(QACL_GETHEALTHSTATE_RES, c.cvn);
    r->health[0] = health_entry(1, 3, 5);
    r->health_count = c.count;
    if (c.failed) Qacl::set_present(&r->common.present, QaclResponseCommon_t::BIT_errCode);
    feed(r);
    EXPECT_EQ(count_log(c.line), 1);
    EXPECT_TRUE(same_health(health_of(c.cvn), before));
  }
}

// An event missing a field, and one of an inactive site, has its line and changes nothing.
TEST_F(VcmSync, HealthEventsMissingAFieldChangeNothing) {
  using H = QaclHealthStateType_t;
  struct Case {
    int32_t cvn;
    int missing;  // -1: none
    bool with_health;
    const char* line;
  };
  const Case cases[] = {
      {3, -1, false, "EventHealthState: 'health' missing in event CVN[3]"},
      {3, H::BIT_component, true, "EventHealthState: 'component' missing in event CVN[3]"},
      {3, H::BIT_severity, true, "EventHealthState: 'severity' missing in event CVN[3]"},
      {3, H::BIT_reason, true, "EventHealthState: 'reason' missing in event CVN[3]"},
      {3, H::BIT_reasonCode, true, "EventHealthState: 'reasonCode' missing in event CVN[3]"},
      {4, -1, true, "EventHealthState received for inactive CVN[4]"},
  };
  put_site(3, kActive);
  put_site(4, QCNF_CVN_ENABLED);
  site_setting(3, kActive);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    clear_health(c.cvn);
    hvn_test_log::clear();
    health_event(c.cvn, health_entry(2, 3, 9, "r", c.missing), c.with_health);
    EXPECT_EQ(count_log(c.line), 1);
    EXPECT_TRUE(same_health(health_of(c.cvn), QcnfCvnHealthState_t{}));
  }
}

// Each setting as the site answers it: equal, different or missing, for each kind of active
// site and an inactive one. A difference gives its Set and the exact ClientInfo.
TEST_F(VcmSync, EachSettingIsSetOnlyWhereItDiffers) {
  ASSERT_EQ(qcnf_set_sari("1B0A000001", nullptr), RV_OK);
  struct Case {
    const char* what;
    std::function<void*(int32_t cvn)> make;
    const char* set;   // the Set request, NULL for none
    const char* info;  // the ClientInfo's text
    const char* line;  // a line that must come
  };
  auto dac = [](int32_t on, bool present) {
    return [=](int32_t cvn) -> void* {
      auto* a = answer<QaclGetDevAutoCreateResponse_t>(QACL_GETDEVAUTOCREATE_RES, cvn);
      a->enable = on;
      if (present) Qacl::set_present(a->present, QaclGetDevAutoCreateResponse_t::BIT_enable);
      return a;
    };
  };
  auto fac = [](const char* prefix, bool present) {
    return [=](int32_t cvn) -> void* {
      auto* a = answer<QaclGetFACPrefixResponse_t>(QACL_GETFACPREFIX_RES, cvn);
      snprintf(a->prefix, sizeof a->prefix, "%s", prefix);
      if (present) Qacl::set_present(a->present, QaclGetFACPrefixResponse_t::BIT_prefix);
      return a;
    };
  };
  auto fac_evt = [](const char* prefix) {
    return [=](int32_t cvn) -> void* {
      auto* a = answer<QaclFACPrefixCnfEvent_t>(QACL_FACPREFIXCNF_EVT, cvn);
      snprintf(a->prefix, sizeof a->prefix, "%s", prefix);
      Qacl::set_present(a->present, QaclFACPrefixCnfEvent_t::BIT_prefix);
      return a;
    };
  };
  auto sari = [](const char* value, bool present) {
    return [=](int32_t cvn) -> void* {
      auto* a = answer<QaclGetSARIResponse_t>(QACL_GETSARI_RES, cvn);
      snprintf(a->sari, sizeof a->sari, "%s", value);
      if (present) Qacl::set_present(a->present, QaclGetSARIResponse_t::BIT_sari);
      return a;
    };
  };
  const Case cases[] = {
      {"DevAutoCreate on", dac(1, true), "QACL_SETDEVAUTOCREATE_REQ",
       "'enable' of 'DevAutoCreate' --> disable", nullptr},
      {"DevAutoCreate off", dac(0, true), nullptr, nullptr, nullptr},
      {"DevAutoCreate missing", dac(1, false), nullptr, nullptr,
       "GetDevAutoCreate: 'enable' missing in event CVN[4]"},
      {"FACPrefix equal", fac("*77", true), nullptr, nullptr, nullptr},
      {"FACPrefix differs", fac("*7", true), "QACL_SETFACPREFIX_REQ", "'FACPrefix' --> '*77'",
       nullptr},
      {"FACPrefix empty", fac("", true), "QACL_SETFACPREFIX_REQ", "'FACPrefix' --> '*77'", nullptr},
      {"FACPrefix missing", fac("*7", false), nullptr, nullptr,
       "GetFACPrefix: 'prefix' missing in event CVN[4]"},
      {"FACPrefix event differs", fac_evt("#1"), "QACL_SETFACPREFIX_REQ", "'FACPrefix' --> '*77'",
       nullptr},
      {"SARI none", sari("", true), "QACL_SETSARI_REQ", "'SARI' --> '1B0A000001'", nullptr},
      {"SARI another kept", sari("00AB000009", true), nullptr, nullptr, nullptr},
      {"SARI missing", sari("", false), nullptr, nullptr,
       "GetSARI: 'sari' missing in event CVN[4]"},
  };
  // These settings are the same for every kind of active site.
  const std::pair<const char*, uint32_t> kinds[] = {
      {"provisioned RFP", kActive | QCNF_CVN_PROVISIONING},
      {"provisioned PC", kActive | QCNF_CVN_PROVISIONING | QCNF_CVN_PLATFORM_PC},
      {"not provisioned", kActive},
      {"inactive", QCNF_CVN_ENABLED | QCNF_CVN_PROVISIONING},
  };
  for (const auto& [kind, flags] : kinds) {
    const bool is_active = flags & QCNF_CVN_CONNECTED;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + kind);
      put_site(4, flags);
      site_setting(4, flags);
      (void)requests();
      hvn_test_log::clear();
      feed(c.make(4));
      std::vector<Sig> sent = requests();
      if (!is_active || !c.set) {
        EXPECT_TRUE(sent.empty()) << testing::PrintToString(names(sent));
        if (!is_active) {
          EXPECT_EQ(count_log("received for inactive CVN[4]"), 1);
        } else if (c.line) {
          EXPECT_EQ(count_log(c.line), 1);
        }
        continue;
      }
      ASSERT_EQ(names(sent), (std::vector<std::string>{c.set, "QACL_CLIENTINFO_REQ"}));
      const auto& info = *static_cast<const QaclClientInfoRequest_t*>(sent[1].get());
      EXPECT_EQ(std::string(info.info), std::string("HVN request sent: ") + c.info);
      EXPECT_TRUE(Qacl::is_present(info.present, QaclClientInfoRequest_t::BIT_info));
      const uint32_t set = dossSignalNo(sent[0].get());
      if (set == QACL_SETFACPREFIX_REQ) {
        EXPECT_STREQ(static_cast<const QaclSetFACPrefixRequest_t*>(sent[0].get())->prefix, "*77");
      } else if (set == QACL_SETSARI_REQ) {
        EXPECT_STREQ(static_cast<const QaclSetSARIRequest_t*>(sent[0].get())->sari, "1B0A000001");
      } else {
        const auto& r = *static_cast<const QaclSetDevAutoCreateRequest_t*>(sent[0].get());
        EXPECT_EQ(r.enable, 0);
        EXPECT_TRUE(Qacl::is_present(r.present, QaclSetDevAutoCreateRequest_t::BIT_enable));
      }
    }
  }
}

// A new central FAC number goes to every active site, also to one that has it already.
TEST_F(VcmSync, NewFacNumberReachesEveryActiveSite) {
  site_setting(3, kActive);
  site_setting(4, kActive | QCNF_CVN_PROVISIONING);
  site_setting(5, QCNF_CVN_ENABLED);
  (void)requests();
  ASSERT_EQ(qcnf_set_fac_number("*88", nullptr), RV_OK);
  Sig s = next_for_vcm(FAC_SETTING);
  ASSERT_TRUE(s);
  vcmDoit(s.get());
  std::vector<Sig> sent = requests();
  std::vector<int32_t> sites;
  for (const Sig& r : sent) {
    if (dossSignalNo(r.get()) != QACL_SETFACPREFIX_REQ) continue;
    EXPECT_STREQ(static_cast<const QaclSetFACPrefixRequest_t*>(r.get())->prefix, "*88");
    sites.push_back(static_cast<const QaclRequestHeader_t*>(r.get())->cvn_id);
  }
  EXPECT_EQ(sites, (std::vector<int32_t>{3, 4}));
  EXPECT_EQ(sent.size(), 4u) << "a ClientInfo with each";
  EXPECT_EQ(count_log("Synchronize all CVNs 'FACPrefix' --> '*88'"), 1);
}

// A site's URL as a GetConfigURL answer carries it: every field present.
QaclGetConfigURLResponse_t* url_answer(int32_t cvn, int32_t enable, const char* host, int32_t port,
                                       const char* path) {
  auto* a = answer<QaclGetConfigURLResponse_t>(QACL_GETCONFIGURL_RES, cvn);
  Qacl::set_present(a->present, QaclGetConfigURLResponse_t::BIT_url);
  for (int bit = QaclURLType_t::BIT_enable; bit <= QaclURLType_t::BIT_nPrivateKeys; ++bit)
    Qacl::set_present(a->url.present, bit);
  a->url.enable = enable;
  a->url.protocol = QaclTransferProtocolType_t::HTTPS;
  snprintf(a->url.host, sizeof a->url.host, "%s", host);
  a->url.port = port;
  snprintf(a->url.path, sizeof a->url.path, "%s", path);
  a->url.validateCerts = 1;  // as the entry's default TLS flags
  return a;
}

// The provisioning URL goes to a provisioned site whose URL differs and never to one that
// has it; a site not provisioned has a URL that points here switched off, any other kept.
TEST_F(VcmSync, ConfigUrlOfProvisionedAndOtherSites) {
  constexpr uint32_t kProv = kActive | QCNF_CVN_PROVISIONING;
  const char* kPath = "/cfg/Cloud-ID-001B0A0B0C03";
  struct Case {
    const char* what;
    uint32_t flags;
    QaclGetConfigURLResponse_t* site;
    std::vector<std::string> sent;
    const char* info;
  };
  const Case cases[] = {
      {"provisioned, switched off at the site",
       kProv,
       url_answer(3, 0, "", 0, ""),
       {"QACL_SETCONFIGURL_REQ", "QACL_CLIENTINFO_REQ", "QACL_GETSYSTEMCREDENTIALS_REQ"},
       "'ConfigURL' --> https://127.0.0.1:4443/cfg/Cloud-ID-001B0A0B0C03"},
      {"provisioned, another port",
       kProv,
       url_answer(3, 1, "127.0.0.1", 443, kPath),
       {"QACL_SETCONFIGURL_REQ", "QACL_CLIENTINFO_REQ", "QACL_GETSYSTEMCREDENTIALS_REQ"},
       "'ConfigURL' --> https://127.0.0.1:4443/cfg/Cloud-ID-001B0A0B0C03"},
      {"provisioned, equal",
       kProv,
       url_answer(3, 1, "127.0.0.1", 4443, kPath),
       {"QACL_GETSYSTEMCREDENTIALS_REQ"},
       nullptr},
      {"not provisioned, pointing here",
       kActive,
       url_answer(3, 1, "127.0.0.1", 4443, "/x"),
       {"QACL_SETCONFIGURL_REQ", "QACL_CLIENTINFO_REQ"},
       "'ConfigURL' --> enable=FALSE"},
      {"not provisioned, elsewhere",
       kActive,
       url_answer(3, 1, "10.1.1.1", 4443, kPath),
       {},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put_site(3, c.flags);
    site_setting(3, c.flags);
    (void)requests();
    feed(c.site);
    std::vector<Sig> sent = requests();
    ASSERT_EQ(names(sent), c.sent);
    if (!c.info) continue;
    EXPECT_EQ(std::string(static_cast<const QaclClientInfoRequest_t*>(sent[1].get())->info),
              std::string("HVN request sent: ") + c.info);
    const QaclURLType_t& u = static_cast<const QaclSetConfigURLRequest_t*>(sent[0].get())->url;
    if (!(c.flags & QCNF_CVN_PROVISIONING)) {
      // Only enable, and off.
      EXPECT_EQ(u.enable, 0);
      EXPECT_EQ(u.present[0] | u.present[1] | u.present[2], 1 << QaclURLType_t::BIT_enable);
      continue;
    }
    EXPECT_EQ(u.enable, 1);
    EXPECT_EQ(u.protocol, QaclTransferProtocolType_t::HTTPS);
    EXPECT_STREQ(u.host, "127.0.0.1");
    EXPECT_EQ(u.port, 4443);
    EXPECT_STREQ(u.path, kPath);
    EXPECT_EQ(u.validateCerts, 1);
    EXPECT_EQ(u.validateExpires, 0);
    EXPECT_TRUE(Qacl::is_present(u.present, QaclURLType_t::BIT_privateKeyPassword));
    EXPECT_FALSE(Qacl::is_present(u.present, QaclURLType_t::BIT_username));
  }
  // An answer missing a field gets its line and changes nothing.
  put_site(3, kProv);
  site_setting(3, kProv);
  (void)requests();
  auto* partial = url_answer(3, 0, "", 0, "");
  partial->url.present[QaclURLType_t::BIT_nPrivateKeys / 8] &=
      static_cast<uint8_t>(~(1 << (QaclURLType_t::BIT_nPrivateKeys % 8)));
  feed(partial);
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(count_log("GetConfigURL: 'nPrivateKeys' missing in event CVN[3]"), 1);
}

// What a provisioned site's entry must hold before its URL is sent: a cloud id (else no URL
// at all, only a line); a URL without certificate checks is sent with a warning. Credentials
// answers missing a field change nothing.
TEST_F(VcmSync, ProvisioningUrlGuardsAndIncompleteCredentials) {
  constexpr uint32_t kProv = kActive | QCNF_CVN_PROVISIONING;
  struct Case {
    const char* what;
    const char* cloud_id;
    uint32_t ssl_flags;
    std::vector<std::string> sent;
    const char* line;
  };
  const Case cases[] = {
      {"certificates not checked",
       "001B0A0B0C03",
       0,
       {"QACL_SETCONFIGURL_REQ", "QACL_CLIENTINFO_REQ", "QACL_GETSYSTEMCREDENTIALS_REQ"},
       "CVN[3] gets its provisioning URL with 'validateCerts' off"},
      // The store keeps only ids of 12 hex digits, or none until the site reports its own.
      {"no cloud id yet",
       "",
       QCNF_SSL_VALIDATE_CERTS,
       {"QACL_GETSYSTEMCREDENTIALS_REQ"},
       "CVN[3] cloud id '' is not 12 hexadecimal digits: no 'ConfigURL' sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put_site(3, kProv);
    QcnfCvnConnect_t e{};
    ASSERT_EQ(qcnf_get_cvn_connect(&e, 3, 1), 1);
    snprintf(e.cloudid, sizeof e.cloudid, "%s", c.cloud_id);
    e.sslflags = c.ssl_flags;
    const CnfRetValue rv = qcnf_chg_cvn_connect(&e, nullptr);
    ASSERT_TRUE(rv == RV_OK || rv == RV_NO_CHANGE) << rv;
    site_setting(3, kProv);
    (void)requests();
    hvn_test_log::clear();
    feed(url_answer(3, 0, "", 0, ""));
    EXPECT_EQ(names(requests()), c.sent);
    EXPECT_EQ(count_log(c.line), 1);
  }
  for (int missing : {QaclGetSystemCredentialsResponse_t::BIT_username,
                      QaclGetSystemCredentialsResponse_t::BIT_password}) {
    auto* a = answer<QaclGetSystemCredentialsResponse_t>(QACL_GETSYSTEMCREDENTIALS_RES, 3);
    snprintf(a->username, sizeof a->username, "other");
    for (int bit : {QaclGetSystemCredentialsResponse_t::BIT_username,
                    QaclGetSystemCredentialsResponse_t::BIT_password})
      if (bit != missing) Qacl::set_present(a->present, bit);
    hvn_test_log::clear();
    feed(a);
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(count_log(missing == QaclGetSystemCredentialsResponse_t::BIT_username
                            ? "GetSystemCredentials: 'username' missing"
                            : "GetSystemCredentials: 'password' missing"),
              1);
  }
  put_site(3, kProv);  // the cloud id back for the other tests
}

// A site disabled while still connected, and not provisioned, is asked for its URL once
// more: a URL that points here is switched off, any other left; a later answer is the
// answer of an inactive site.
TEST_F(VcmSync, DisabledConnectedSiteHasItsUrlToHvnSwitchedOff) {
  struct Case {
    const char* what;
    uint32_t flags;
    QaclGetConfigURLResponse_t* site;  // NULL: no request expected
    std::vector<std::string> sent;
  };
  constexpr uint32_t kDisabled = QCNF_CVN_CONNECTED_1;
  const Case cases[] = {
      {"pointing here",
       kDisabled,
       url_answer(3, 1, "127.0.0.1", 4443, "/any"),
       {"QACL_SETCONFIGURL_REQ", "QACL_CLIENTINFO_REQ"}},
      {"elsewhere", kDisabled, url_answer(3, 1, "10.1.1.1", 4443, "/any"), {}},
      {"still provisioned", kDisabled | QCNF_CVN_PROVISIONING, nullptr, {}},
      {"not connected", 0, nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put_site(3, kActive);
    site_setting(3, kActive);
    (void)requests();
    hvn_test_log::clear();
    site_setting(3, c.flags);
    std::vector<Sig> asked = requests();
    if (!c.site) {
      EXPECT_TRUE(asked.empty()) << testing::PrintToString(names(asked));
      continue;
    }
    ASSERT_EQ(names(asked), std::vector<std::string>{"QACL_GETCONFIGURL_REQ"});
    feed(c.site);
    std::vector<Sig> sent = requests();
    ASSERT_EQ(names(sent), c.sent);
    if (!sent.empty()) {
      EXPECT_EQ(static_cast<const QaclSetConfigURLRequest_t*>(sent[0].get())->url.enable, 0);
      EXPECT_STREQ(static_cast<const QaclClientInfoRequest_t*>(sent[1].get())->info,
                   "HVN request sent: 'ConfigURL' --> enable=FALSE");
    }
    // Only that one answer: the next is an inactive site's.
    feed(url_answer(3, 1, "127.0.0.1", 4443, "/any"));
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(count_log("GetConfigURL response received for inactive CVN[3]"), 1);
  }
}

// Credentials of the entry where the site's differ; where they match, the update action,
// at most once in the trigger gap; none at all over an unencrypted site link.
TEST_F(VcmSync, CredentialsAndUpdateAction) {
  constexpr uint32_t kProv = kActive | QCNF_CVN_PROVISIONING;
  put_site(3, kProv);
  site_setting(3, kProv);
  (void)requests();
  auto creds = [](const char* user, const char* pw) {
    auto* a = answer<QaclGetSystemCredentialsResponse_t>(QACL_GETSYSTEMCREDENTIALS_RES, 3);
    snprintf(a->username, sizeof a->username, "%s", user);
    snprintf(a->password, sizeof a->password, "%s", pw);
    Qacl::set_present(a->present, QaclGetSystemCredentialsResponse_t::BIT_username);
    Qacl::set_present(a->present, QaclGetSystemCredentialsResponse_t::BIT_password);
    return a;
  };
  feed(creds("admin", "other"));
  std::vector<Sig> sent = requests();
  ASSERT_EQ(names(sent),
            (std::vector<std::string>{"QACL_SETSYSTEMCREDENTIALS_REQ", "QACL_CLIENTINFO_REQ"}));
  const auto& set = *static_cast<const QaclSetSystemCredentialsRequest_t*>(sent[0].get());
  EXPECT_STREQ(set.username, "admin");
  EXPECT_STREQ(set.password, "secret");
  EXPECT_STREQ(static_cast<const QaclClientInfoRequest_t*>(sent[1].get())->info,
               "HVN request sent: 'SystemCredentials' --> username='admin' password='******'");
  EXPECT_EQ(count_log("secret"), 0) << "a password was logged";

  feed(creds("admin", "secret"));
  sent = requests();
  ASSERT_EQ(names(sent), (std::vector<std::string>{"QACL_TRIGGERSYSTEMUPDATEACTION_REQ",
                                                   "QACL_CLIENTINFO_REQ"}));
  EXPECT_STREQ(static_cast<const QaclClientInfoRequest_t*>(sent[1].get())->info,
               "HVN request sent: 'TriggerSystemUpdateAction' --> to sync the provisioning "
               "data files");
  feed(creds("admin", "secret"));
  EXPECT_TRUE(requests().empty()) << "a second update action within the gap";

  // "-raw": the password would cross the network in the clear.
  vcmDB.tls = false;
  feed(creds("someone", "secret"));
  vcmDB.tls = true;
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(count_log("'SystemCredentials' differ but are not sent"), 1);

  // A site not provisioned gets neither.
  put_site(3, kActive);
  site_setting(3, kActive);
  (void)requests();
  feed(url_answer(3, 0, "", 0, ""));
  feed(creds("x", "y"));
  EXPECT_TRUE(requests().empty());
}

}  // namespace
