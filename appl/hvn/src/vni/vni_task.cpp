// The QAXI task: its signals, start and stop, the request path of clients and of the
// internal connection, the hourly timer, the NH callbacks and the console command "qaxi".
#include "vni_task.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "adc.h"
#include "console.h"
#include "doss_task.h"
#include "hvn_settings.h"
#include "hvn_signal.h"
#include "libvane.h"
#include "qcm.h"
#include "qcm_signal.h"
#include "qcnf_cert.h"
#include "qcnf_cipher.h"
#include "qcnf_core.h"
#include "qcnf_ma.h"
#include "qcnf_sys.h"
#include "spy.h"
#include "utf8.h"
#include "vni.h"
#include "vni_adc.h"
#include "vni_connection.h"
#include "vni_event.h"
#include "vni_login.h"
#include "vni_network.h"
#include "vni_request.h"
#include "vni_signal.h"

XqId_t vni_queue = nullptr;
XqId_t vni_sock_queue = nullptr;
VniState vni_state;

namespace {

const hvn::settings::DurationSetting kIdle{
    "qaxi_idle", 300000, "QAXI: logged-in client closed after this long without an answer"};

using Vni::Answer;
using Vni::ClientConnection;

constexpr int kCounterHistory = 168;
constexpr int32_t kSend2CvnRef = 0x5E2C;  // the application reference of send2CVN's texts
constexpr size_t kBadQuote = 2048;        // bytes of a request that cannot be parsed in its log
constexpr uint32_t kCertFlags = QCNF_MOD_CERT_PASSWORD | QCNF_MOD_CERT_LOCAL | QCNF_MOD_CERT_KEY;

int key() { return vni_state.key; }

Vni::RequestHandler g_handler = nullptr;  // nullptr: the request framework

// Statistics counters of the client interface, registered in this order.
struct CounterRow {
  int32_t id;
  const char* name;
};
const CounterRow kCounters[] = {
    {8, "QAXI: Maximal parallel client connections"},
    {1, "QAXI: Total number of client connections"},
    {3, "QAXI: Total number of client requests"},
    {5, "QAXI: Total number of events sent to clients"},
    {2, "QAXI: Total number of failed client connections"},
    {4, "QAXI: Total number of failed requests"},
    {6, "QAXI: Total number of data in Kbytes received from clients"},
    {7, "QAXI: Total number of data in Mbytes sent to clients"},
};

// Names of the notification groups in the receive log.
const char* group_name(int32_t group) {
  static const char* const kNames[] = {"HEALTH_STATE", "EULA", "SYS",          "SYS_CERT", "??",
                                       "??",           "FAC",  "APPL_ACCOUNT", "CVN CONN", "PP",
                                       "PP_MOVED",     "CONF", "FILE",         "ADD_SET"};
  return group >= 0 && group < static_cast<int32_t>(std::size(kNames)) ? kNames[group] : "??";
}

// Lines about signals that name a client are limited per client.
int32_t client_of(const void* sig) {
  const uint32_t signo = dossSignalNo(sig);
  const auto* c =
      signo == VNI_RECV_TCP_BUFFER || signo == VNI_CLIENT_INACTIVITY || signo == VNI_READY_TCP_SEND
          ? dossSignalAs<VniConnectionSig_t>(sig)
          : nullptr;
  return c ? static_cast<int32_t>(c->connection & 0x7FFFFFFF) : -1;
}

void log_receive(const void* sig) {
  if (!spy_enabled(key(), SPY_NORMAL)) return;
  const uint32_t signo = dossSignalNo(sig);
  const int32_t client = client_of(sig);
  if (client >= 0 && !Vni::vniClientLines().admit(key(), SPY_NORMAL, client, Vni::kLineSignal))
    return;
  const char* group = "";
  const auto* change = signo == VNI_NH_MODIFY_IND ? dossSignalAs<VniChangeSig_t>(sig) : nullptr;
  if (change)
    group = group_name(change->group);
  else if (signo == VNI_NH_MODIFY_IND_DEV)
    group = "PP (DEV)";
  else if (signo == VNI_NH_MODIFY_IND_USR)
    group = "PP (USR)";
  const char* name = vni_signo_to_string(signo);
  spy_log(key(), SPY_NORMAL, "Receive '%s' (0x%08x) / %s%s", name ? name : "???", signo, group, "");
}

void start_hour_timer(int64_t ms) {
  dossStartMsgTimer(vni_queue, static_cast<int>(ms), dossAllocSig<DossSignal_t>(VNI_HOUR_TIM),
                    &vni_state.hour_timer);
}

NhRegistration_t registration(int32_t comp) {
  NhRegistration_t r{};
  r.process = vni_queue;
  r.comp = comp;
  r.group = -1;
  r.element = -1;
  r.callback = comp == NH_COMP_QCNF ? axiNhQcnfCB : axiNhEventLogCB;
  r.process_name = "QAXI";
  r.callback_name = comp == NH_COMP_QCNF ? "axiNhQcnfCB" : "axiNhEventLogCB";
  return r;
}

void send_change(uint32_t signo, const NhEvent_t* e, uint32_t m0, uint32_t m1, uint32_t m2) {
  auto* s = static_cast<VniChangeSig_t*>(
      dossAllocSignalInit(sizeof(VniChangeSig_t) + e->length, signo, 0));
  s->originator = e->origin;
  s->group = e->group;
  s->mod[0] = m0;
  s->mod[1] = m1;
  s->mod[2] = m2;
  s->length = e->length;
  memcpy(s + 1, nhEventData(e), e->length);
  dossSendSignal(vni_queue, s);
}

// The TLS context follows the security level, its cipher suites and the certificate.
bool concerns_tls(const VniChangeSig_t& c) {
  switch (c.group) {
    case QCNF_SYS_PARAMS:
      return (c.mod[0] & QCNF_MOD_SYS_SECURITY_LEVEL) || (c.mod[1] & kCertFlags);
    case QCNF_SYS_CERT_PARAMS:
      return (c.mod[0] & kCertFlags) != 0;
    case QCNF_CIPHER_SUITES_PARAMS:
      return (c.mod[0] & (1u << qcnf_get_security_level())) != 0;
    default:
      return false;
  }
}

void refresh_tls() {
  vni_state.net->RefreshSslCtx(false);
  if (!vni_state.net->HasSslCtx()) vni_state.net->RefreshSslCtx(true);
}

// ---------------------------------------------------------------- handlers

DossAck on_init(const HvnInitSignal_t& init) {
  vniStart(init);
  return DossAck::now;
}
DossAck on_term() {
  vniStop();
  return DossAck::now;
}
// Only the supervisor's stop is answered: after a console stop the supervisor still counts
// the task as running, and its own stop later reaches it.
void on_terminate() { vniStop(); }
void on_nothing() {}

void on_hour(DossSignal_t& sig) {
  if (!dossIsTimerSignal(&vni_state.hour_timer, &sig)) return;  // stale
  const time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  const int next = (60 - t.tm_sec) + (59 - t.tm_min) * 60;
  SPY_LOG(key(), SPY_INFO,
          "DATE_CHECK_TIMER: %02d/%02d/%02d %02d:%02d:%02d --> Timer to next hour=%d sec.",
          t.tm_year % 100, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, next);
  start_hour_timer(static_cast<int64_t>(next) * 1000);
}

void on_inactivity(const VniConnectionSig_t& sig) {
  ClientConnection* c = vni_state.net->Find(sig.connection);
  if (!c || !dossIsTimerSignal(c->timer(), &sig)) return;  // gone, or a timer since restarted
  SPY_LOG(key(), SPY_MINOR | (c->internal_client ? 0 : SPY_FLAG_EVENTLOG),
          "%s Disconnect client (%s) because of elapsed client inactivity timer", c->Who().c_str(),
          c->address());
  vniCountStatistic(2);
  c->Close();
}

// A client's request leaves its backlog once handled (answered, routed or dropped).
void request_done(const VniRecvTcpBuffer_t& s) {
  if (ClientConnection* c = vni_state.net->Find(s.connection)) c->Answered(s.length);
}

void on_request(const VniRecvTcpBuffer_t& s) {
  if (s.length <= dossSignalLength(&s) - offsetof(VniRecvTcpBuffer_t, text) - 1)
    if (ClientConnection* c = vni_state.net->Find(s.connection)) {
      c->Answering();
      (void)Vni::HandleReceivedMsg(*c, s.text, s.length);
    }
  request_done(s);
}

void on_ready_send(const VniConnectionSig_t& s) {
  if (ClientConnection* c = vni_state.net->Find(s.connection)) c->Kick();
}

void on_xml_request(const VniXmlSig_t& s) {
  vniHandleXmlSignal(s.queue, s.text, vni_xml_sig_length(&s));
}

void on_change(const VniChangeSig_t& c) {
  const uint32_t signo = dossSignalNo(&c);
  const size_t length = dossSignalLength(&c) - sizeof(VniChangeSig_t);
  if (c.length > length) return;
  // Once for the change, also with no client connected: the next handshake takes it.
  if (signo == VNI_NH_MODIFY_IND && concerns_tls(c)) refresh_tls();
  Vni::vniDistributeChange(c, signo, c.length);
}

void on_trace_buffer(const VniEventLogSig_t& s) { Vni::vniDistributeEventLog(s.entry); }

template <class T>
void on_message_event(const T& s) {
  Vni::vniDistributeMessageEvent(s);
}

void on_routed_result(const VniRoutedResultSig_t& s) { vniHandleRoutedResult(&s); }

void on_appl_data(const AdcClientDataSig_t& s) { Vni::vniApplDataCh(s, dossSignalLength(&s)); }
void on_appl_data_cnf(const AdcClientCnfSig_t& s) { Vni::vniApplDataChCnf(s); }

// The rows marked anytime are handled whether the module is active or not.
const DossTaskRow kRows[] = {
    dossRow<on_init>(HVN_INIT).min(sizeof(uint32_t)).anytime(),
    dossRow<on_term>(HVN_TERM).anytime(),
    dossRow<on_hour>(VNI_HOUR_TIM).anytime(),
    // A client's time-out still ends it, so that a stopped server holds no client for ever.
    dossRow<on_inactivity>(VNI_CLIENT_INACTIVITY).anytime(),
    dossRow<on_nothing>(VNI_RECV_XML_SIG_RSP).anytime(),
    // QCM's answer to the console's send2CVN.
    dossRow<on_nothing>(QCM_SEND_DATA_RES).anytime(),
    dossRow<on_trace_buffer>(VNI_TRACE_BUFFER),
    dossRow<on_appl_data>(VNI_APPL_DATA_CH).min(offsetof(AdcClientDataSig_t, data) + 1),
    dossRow<on_appl_data_cnf>(VNI_APPL_DATA_CH_CNF),
    dossRow<on_nothing>(0xE09),
    dossRow<on_nothing>(0xE0B),
    dossRow<on_nothing>(0xE0D).upto(0xE0F),
    dossRow<on_nothing>(0xE11),
    dossRow<on_request>(VNI_RECV_TCP_BUFFER).min(offsetof(VniRecvTcpBuffer_t, text) + 1),
    dossRow<on_ready_send>(VNI_READY_TCP_SEND),
    dossRow<on_xml_request>(VNI_RECV_XML_SIG_REQ).min(offsetof(VniXmlSig_t, text)),
    dossRow<on_terminate>(VNI_TERMINATE),
    dossRow<on_change>(VNI_NH_MODIFY_IND).upto(VNI_NH_MODIFY_IND_USR),
    dossRow<on_message_event<VniMsgQueueEmptySig_t>>(VNI_EVENT_MSG_QUEUE_EMPTY),
    dossRow<on_message_event<VniMsgProgressSig_t>>(VNI_EVENT_MSG_PROGR),
    dossRow<on_message_event<VniMsgConfirmSig_t>>(VNI_EVENT_MSG_CONFIRM),
    dossRow<on_routed_result>(VNI_SEND_MESSAGE_RESP).upto(VNI_DELETED_MESSAGE_RESP),
};

bool active() { return vni_state.active.load(); }

// A signal of the active module while it is not: its line, limited per client; a client's
// request still leaves the client's backlog.
void refused(void* sig) {
  // Changes and event-log entries NH queued before the stop deregistered it still arrive
  // afterwards: expected, so not a warning.
  const uint32_t no = dossSignalNo(sig);
  const bool from_nh =
      no == VNI_TRACE_BUFFER || (no >= VNI_NH_MODIFY_IND && no <= VNI_NH_MODIFY_IND_USR);
  const int level = from_nh ? SPY_NORMAL : SPY_MINOR;
  const int32_t client = client_of(sig);
  if (spy_enabled(key(), level) &&
      (client < 0 || Vni::vniClientLines().admit(key(), level, client, Vni::kLineDropped)))
    spy_log(key(), level, "Signal received while task not started or stopped! sigNo=%X", no);
  if (no != VNI_RECV_TCP_BUFFER) return;
  if (const auto* r = dossSignalAs<VniRecvTcpBuffer_t>(sig, offsetof(VniRecvTcpBuffer_t, text) + 1))
    request_done(*r);
}

// While lines about a client are left out, their count is due within a second.
int flush_in() { return Vni::vniClientLines().flush(); }

const DossTask kTask = {
    .key = &vni_state.key,
    .queue = &vni_queue,
    .rows = kRows,
    .too_short = {SPY_MINOR, "signal 0x%08x of %zu bytes too short, dropped"},
    .unknown = {SPY_MINOR, "Received unknown signal 0x%08x"},
    .open = active,
    .refused_also = refused,
    .name = "QAXI",
    .init_answer = {SPY_NORMAL, "sending %s signal to %s"},
    .term_answer = {SPY_NORMAL, "sending %s signal to %s"},
    .wait_ms = flush_in,
};

// ---------------------------------------------------------------- console

// A port of the START sub-command: 0 keeps the current one.
bool start_port(const char* text, uint16_t* port) {
  if (strcmp(text, "0") == 0) {
    *port = 0;
    return true;
  }
  return hvn::settings::parse_port(text, port);
}

void cmd_start(int, char** argv) {
  uint16_t plain = 0, tls = 0;
  if (!start_port(argv[2], &plain) || !start_port(argv[3], &tls)) {
    spy_log(key(), SPY_CONSOLE,
            "qaxi START: ports are numbers from 1 to 65535, 0 keeps the current one");
    return;
  }
  auto* s = dossAllocSig<HvnInitSignal_t>(HVN_INIT);
  s->header.queue = hvn_main_queue;
  s->header.task_name = "console";
  s->qaxi_port = plain;
  s->qaxis_port = tls;
  dossSendSignal(vni_queue, s);
}

void cmd_stop(int, char**) { dossSendSignal(vni_queue, dossAllocSignalInit(8, VNI_TERMINATE, 0)); }

void cmd_xml(int argc, char** argv) {
  std::string text;
  for (int i = 2; i < argc; ++i) text.append(argv[i]).append(1, ' ');
  dossSendSignal(vni_queue,
                 vni_alloc_xml_sig(VNI_RECV_XML_SIG_REQ, vni_queue, text.data(), text.size()));
}

// A decimal number in min..max; false (and a console line) otherwise.
bool console_number(const char* cmd, const char* text, long min, long max, long* out) {
  char* end = nullptr;
  errno = 0;
  const long v = strtol(text, &end, 10);
  if (errno == 0 && end != text && *end == '\0' && v >= min && v <= max) {
    *out = v;
    return true;
  }
  // As a console line of the key, in order with the command's other output.
  spy_log(key(), SPY_CONSOLE, "qaxi %s: a number from %ld to %ld", cmd, min, max);
  return false;
}

void cmd_logid(int, char** argv) {
  long sock = 0;
  if (console_number("logid", argv[2], 0, INT32_MAX, &sock))
    vni_state.trace_sock.store(static_cast<int>(sock));
}

void cmd_set_ia_timer(int, char** argv) {
  long secs = 0;
  if (console_number("setIATimer", argv[2], 0, INT32_MAX / 1000, &secs) && secs != 0)
    vni_state.inactivity_ms.store(int64_t{secs} * 1000);
}

// Raw logging shows what clients send unmasked: only an account with the change permission
// switches it on. The password is never logged.
void cmd_lograw(int argc, char** argv) {
  if (!vni_state.active.load()) return;
  if (argc == 3 && strcmp(argv[2], "off") == 0) {
    vni_state.lograw.store(false);
    return;
  }
  static const char* const kWarning =
      "Do NOT forget to switch it off again, may print sensible data to system log.";
  if (argc != 5 || strcmp(argv[4], "on") != 0) {
    for (const char* line :
         {"Parameter error. Usage:", "qaxi lograw off | <user> <password> on",
          "<user> and <password> must be any user with write permissions.", kWarning})
      spy_log(key(), SPY_CONSOLE, "%s", line);
    return;
  }
  QcnfHvnAccount_t a{};
  snprintf(a.name, std::min(sizeof a.name, size_t{65}), "%s", argv[2]);
  snprintf(a.password, std::min(sizeof a.password, size_t{65}), "%s", argv[3]);
  const bool may = (qcnf_check_access_hvn_account(&a) & Vni::kPermWrite) != 0;
  OPENSSL_cleanse(a.password, sizeof a.password);
  if (!may) {
    spy_log(key(), SPY_CONSOLE, "%s", "insufficient permissions");
    return;
  }
  vni_state.lograw.store(true);
  spy_log(key(), SPY_CONSOLE, "%s", kWarning);
}

void cmd_show_passwd(int, char**) { vni_state.show_passwd.store(!vni_state.show_passwd.load()); }

const char* acceptance() { return vni_state.accept_external.load() ? "enabled" : "disabled"; }

void cmd_tog_axi_conn(int, char**) {
  vni_state.accept_external.store(!vni_state.accept_external.load());
  spy_log(key(), SPY_CONSOLE, "Acceptance of external client connections now %s", acceptance());
}

// The most of a file that send2CVN sends: the console reads it whole into one signal.
constexpr long kSend2CvnMax = 1 << 20;

// A file's text as it stands, to a site's session: a diagnostic injection, answered by the
// site like any text it reads. QCM finds the site's current session by the CVN id.
void cmd_send2cvn(int, char** argv) {
  long cvn = 0;
  if (!console_number("send2CVN", argv[2], 1, 500, &cvn)) return;
  FILE* f = fopen(argv[3], "rb");
  if (!f) return;  // nothing to send
  std::string text;
  char buf[4096];
  for (size_t n;
       (n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= static_cast<size_t>(kSend2CvnMax);)
    text.append(buf, n);
  fclose(f);
  if (text.size() > static_cast<size_t>(kSend2CvnMax)) {
    spy_log(key(), SPY_CONSOLE, "qaxi send2CVN: the file is larger than %ld bytes; nothing sent",
            kSend2CvnMax);
    return;
  }
  auto* s = static_cast<QcmSendDataReq_t*>(dossAllocSignalInit(
      offsetof(QcmSendDataReq_t, text) + text.size() + 1, QCM_SEND_DATA_REQ, 0));
  s->head.reply_queue = vni_queue;
  s->head.sender_name = "QAXI";
  s->head.app_ref = kSend2CvnRef;
  s->head.session_id = 0;
  s->head.cvn_id = static_cast<int32_t>(cvn);
  memcpy(s->text, text.data(), text.size());
  dossSendSignal(qcm_queue, s);
}

void cmd_nothing(int, char**) {}

// The sub-commands; `variant2` ones exist on system variant 2 only (elsewhere the word is
// taken as an account name).
struct SubCommand {
  const char* word;
  int min_argc;
  void (*fn)(int argc, char** argv);
  bool variant2;
};
const SubCommand kSubCommands[] = {
    {"START", 4, cmd_start, false},
    {"STOP", 2, cmd_stop, false},
    {"xml", 3, cmd_xml, false},
    {"logid", 3, cmd_logid, false},
    {"setIATimer", 3, cmd_set_ia_timer, false},
    {"lograw", 2, cmd_lograw, false},
    {"showPasswd", 2, cmd_show_passwd, false},
    {"togAxiConn", 2, cmd_tog_axi_conn, true},
    {"send2CVN", 4, cmd_send2cvn, false},
    {"setIntHVNConnection", 2, cmd_nothing, false},
    {"setHVNConnection", 2, cmd_nothing, false},
};

void usage() {
  spy_log(key(), SPY_CONSOLE, "%s Usage:", "QAXI");
  spy_log(key(), SPY_CONSOLE,
          "     %s                : Lists the state of all AXI client connections", "qaxi");
  spy_log(key(), SPY_CONSOLE,
          "     %s <account>      : Lists the state of the AXI client connections specified by "
          "the account",
          "qaxi");
  spy_log(key(), SPY_CONSOLE,
          "     %s logid <socket> : Client socket id filter to be used for client connections "
          "send and receive SPY traces",
          "qaxi");
  spy_log(key(), SPY_CONSOLE,
          "                          socket=0 means no filter / all client connections are taken "
          "into account");
  if (libvane_check_system_type(2))
    spy_log(key(), SPY_CONSOLE,
            "     %s togAxiConn     : Toggles the acceptance of external client connections / "
            "now external client connections are %s",
            "qaxi", acceptance());
}

}  // namespace

// ---------------------------------------------------------------- interfaces

namespace Vni {

void SetRequestHandler(RequestHandler handler) {
  VniLock lock;
  g_handler = handler;
}

Answer GenericAnswer(ClientConnection& c, std::unique_ptr<pugi::xml_document> request) {
  Request r(&c, std::move(request), nullptr);
  r.Process(true, nullptr);
  return {std::move(r.answer_doc), true};
}

bool HandleReceivedMsg(ClientConnection& c, const char* text, size_t len) {
  if (c.fd() < 0) return true;
  auto doc = std::make_unique<pugi::xml_document>();
  // Tabs and line breaks inside attribute values are kept.
  const pugi::xml_parse_result r = doc->load_buffer(
      text, len, pugi::parse_default & ~pugi::parse_wconv_attribute, pugi::encoding_utf8);
  if (!r) {
    // One line a document, none of its text. Before the login, clients that come and go are
    // limited together by the port, and the line says why the connection closes.
    const bool anonymous = c.link_state.load() != 1;
    if (spy_enabled(key(), SPY_MINOR) &&
        (anonymous ? c.owner && vniPortLine(SPY_MINOR, kPortBadRequest, c.owner->tls_port)
                   : vniClientLines().admit(key(), SPY_MINOR, c.sock(), kLineBadRequest)))
      spy_log(key(), SPY_MINOR, "%s ProcessReceivedMsg: Failed to parse request: %s (%d)",
              c.Who().c_str(), r.description(), static_cast<int>(r.offset));
    if (!anonymous) {
      c.Disconnect(true);
      return false;
    }
    vniCountStatistic(2);  // as Disconnect counts it, before the client can see the close
    c.Close();
    return false;
  }
  if (!g_handler) {
    if (vniRunRequest(c, std::move(doc), nullptr)) return true;
    c.Disconnect(false);
    return false;
  }
  vniCountStatistic(3);
  Answer a = g_handler(c, std::move(doc));
  if (!a.doc) {
    SPY_LOG(key(), SPY_MINOR, "%s Handle received Msg failed: %s", c.Who().c_str(),
            "the request has no answer");
    vniCountStatistic(4);
    c.Disconnect(false);
    return false;
  }
  c.SendResponse(nullptr, *a.doc, a.failed);
  return true;
}

}  // namespace Vni

const char* vni_signo_to_string(uint32_t signo) {
  static const struct {
    uint32_t signo;
    const char* name;
  } kNames[] = {
      {HVN_INIT, "HVN_INIT"},
      {HVN_TERM, "HVN_TERM"},
      {VNI_TRACE_BUFFER, "TRACE_BUFFER"},
      {VNI_APPL_DATA_CH, "APPL_DATA_CH"},
      {VNI_APPL_DATA_CH_CNF, "APPL_DATA_CH_CNF"},
      {VNI_CLIENT_INACTIVITY, "Client_Inactivity"},
      {VNI_HOUR_TIM, "HOUR_TIM"},
      {VNI_RECV_TCP_BUFFER, "Recv_TCP_Buffer"},
      {VNI_READY_TCP_SEND, "Ready_TCP_Send"},
      {VNI_RECV_XML_SIG_REQ, "RECV_XML_SIG_REQ"},
      {VNI_RECV_XML_SIG_RSP, "RECV_XML_SIG_RSP"},
      {VNI_TERMINATE, "TERMINATE"},
      {VNI_NH_MODIFY_IND, "NH MODIFY_IND"},
      {VNI_NH_MODIFY_IND_DEV, "NH MODIFY_IND (DEV)"},
      {VNI_NH_MODIFY_IND_USR, "NH MODIFY_IND (USR)"},
      {VNI_EVENT_MSG_QUEUE_EMPTY, "EVENT_MSG_QUEUE_EMPTY"},
      {VNI_EVENT_MSG_PROGR, "EVENT_MSG_PROGR"},
      {VNI_EVENT_MSG_CONFIRM, "EVENT_MSG_CONFIRM"},
      {VNI_SEND_MESSAGE_RESP, "SEND_MESSAGE_RESP"},
      {VNI_CANCEL_MESSAGE_RESP, "CANCEL_MESSAGE_RESP"},
      {VNI_DELETED_MESSAGE_RESP, "DELETED_MESSAGE_RESP"},
  };
  for (const auto& n : kNames)
    if (n.signo == signo) return n.name;
  return nullptr;
}

VniXmlSig_t* vni_alloc_xml_sig(uint32_t signo, XqId_t queue, const char* text, size_t len) {
  auto* s = static_cast<VniXmlSig_t*>(
      dossAllocSignalInit(offsetof(VniXmlSig_t, text) + len + 1, signo, 0));
  s->queue = queue;
  memcpy(s->text, text, len);
  return s;
}

size_t vni_xml_sig_length(const VniXmlSig_t* s) {
  const size_t len = dossSignalLength(s);
  const size_t at = offsetof(VniXmlSig_t, text);
  return len > at ? strnlen(s->text, len - at) : 0;
}

void vniCountStatistic(int kind) {
  if (kind >= 1 && kind <= 8 && vni_state.counters[kind])
    (void)statisticIncCounter(vni_state.counters[kind]);
}

void vniCountReceived(size_t n) {
  static uint64_t rest = 0;  // socket task only
  for (rest += n; rest > 1023; rest -= 1024) vniCountStatistic(6);
}

void vniCountSent(size_t n) {
  // Either task writes (the QAXI task an answer the socket takes at once).
  static std::atomic<uint64_t> total{0};
  const uint64_t before = total.fetch_add(n);
  for (uint64_t mib = before >> 20; mib < (before + n) >> 20; ++mib) vniCountStatistic(7);
}

void vniSetupAxiPorts() {
  auto* s = dossAllocSig<VniSetupTcpPort_t>(VNI_SETUP_TCP_PORT);
  s->kind = VNI_PORT_TLS;
  s->enable = 1;
  s->port = vni_state.tls_port;
  snprintf(s->label, sizeof s->label, "%s", "external encrypted");
  dossSendSignal(vni_sock_queue, s);
}

void vniStart(const HvnInitSignal_t& init) {
  SPY_LOG(key(), SPY_FUNC, "%s()", "vniStart");
  vni_state.active.store(true);
  if (!vni_state.counters[1]) {
    for (const CounterRow& c : kCounters)
      if (statisticRegisterCounter(c.id, c.name, kCounterHistory, STAT_ROW_HOUR, 1,
                                   &vni_state.counters[c.id]) != STAT_OK)
        SPY_LOG(key(), SPY_MINOR, "statistics counter %d not registered", c.id);
  }
  if (!vni_state.hour_timer) start_hour_timer(1000);
  if (const auto* whole = dossSignalAs<HvnInitSignal_t>(&init)) {
    if (whole->qaxi_port) vni_state.plain_port = whole->qaxi_port;
    if (whole->qaxis_port) vni_state.tls_port = whole->qaxis_port;
  }
  // One socket task for the process: a later start finds it running.
  if (!vni_state.sock_task_started) {
    if (!vni_sock_queue) (void)XqCreateNamed("QAXIsock", 0, &vni_sock_queue, key());
    vni_state.sock_task_started =
        vni_sock_queue &&
        XtCreateNamed("QAXIsock", 25, vniSockTask, nullptr, &vni_state.sock_task, key()) == KXP_OK;
  }
  refresh_tls();
  Vni::vniWriteAccountData();
  vni_state.started.store(true);
  if (!vni_state.internal)
    vni_state.internal = new ClientConnection(nullptr, 0, "0.0.0.0", 0, nullptr);
  // The server's own client logs in before any client can: at once, and without the trace
  // of a request (a later start finds it logged in).
  if (vni_state.internal->link_state.load() == 0) {
    const Vni::OwnLogin own = Vni::vniNewOwnLogin();
    auto doc = std::make_unique<pugi::xml_document>();
    pugi::xml_node open = doc->append_child("Open");
    open.append_attribute("username") = own.user.c_str();
    open.append_attribute("password") = own.password.c_str();
    (void)Vni::vniRunRequest(*vni_state.internal, std::move(doc), vni_queue);
  }
  if (vni_sock_queue) vniSetupAxiPorts();
  if (!vni_state.nh_registered) {
    for (int32_t comp : {NH_COMP_QCNF, NH_COMP_EVTLG}) {
      NhRegistration_t r = registration(comp);
      nhRegisterBySignal(r);
    }
    vni_state.nh_registered = true;
  }
}

void vniStop() {
  SPY_LOG(key(), SPY_FUNC, "%s()", "vniStop");
  vni_state.active.store(false);
  vni_state.started.store(false);
  Vni::vniRemoveAccountData();
  // Both registrations go, so that a later start registers each once again.
  if (vni_state.nh_registered) {
    for (int32_t comp : {NH_COMP_QCNF, NH_COMP_EVTLG}) nhDeRegisterBySignal(registration(comp));
    vni_state.nh_registered = false;
  }
}

int axiNhQcnfCB(const NhEvent_t* e) {
  if (!e || e->comp != NH_COMP_QCNF) return 0;
  const uint32_t* m = e->mod_flags;
  if (e->group != QCNF_PP_PARAMS) {
    send_change(VNI_NH_MODIFY_IND, e, m[0], m[1], m[2]);
    return 0;
  }
  // A PP change: its user half first, then its device half.
  if (m[0] | m[1] | m[2]) send_change(VNI_NH_MODIFY_IND_USR, e, m[0], m[1], m[2]);
  if (m[3] | m[4]) send_change(VNI_NH_MODIFY_IND_DEV, e, m[3], m[4], 0);
  return 0;
}

int axiNhEventLogCB(const NhEvent_t* e) {
  if (!e || e->length < sizeof(spy_eventlog_entry_t)) return 0;
  auto* s = dossAllocSig<VniEventLogSig_t>(VNI_TRACE_BUFFER);
  memcpy(&s->entry, nhEventData(e), sizeof s->entry);
  dossSendSignal(vni_queue, s);
  return 0;
}

void vniHandleXmlSignal(XqId_t answer_queue, const char* text, size_t len) {
  ClientConnection* c = vni_state.internal;
  if (len < 2) {
    SPY_LOG(key(), SPY_NORMAL, "Empty XML signal received");
    return;
  }
  c->Trace(SPY_NORMAL, true, "Request", text, len);
  auto doc = std::make_unique<pugi::xml_document>();
  const pugi::xml_parse_result r =
      doc->load_buffer(text, len, pugi::parse_default, pugi::encoding_utf8);
  if (!r) {
    SPY_LOG(key(), SPY_MINOR, "%s ProcessReceivedMsg: Failed to parse request: %s (%d)",
            c->Who().c_str(), r.description(), static_cast<int>(r.offset));
    Vni::vniTraceText(SPY_MINOR, 0, false, "Bad was", text, len, kBadQuote);
    return;
  }
  c->StopTimer();
  if (!g_handler) {
    (void)Vni::vniRunRequest(*c, std::move(doc), answer_queue);
    return;
  }
  vniCountStatistic(3);
  Answer a = g_handler(*c, std::move(doc));
  if (!a.doc) {
    SPY_LOG(key(), SPY_MINOR, "%s Handle received Msg failed: %s", c->Who().c_str(),
            "the request has no answer");
    vniCountStatistic(4);
    return;
  }
  c->SendResponse(answer_queue, *a.doc, a.failed);
}

bool vniCmpClients(const char* user, const char* filter) {
  // A filter of three letters names an internal kind: the first three of a user name.
  const bool match = !*filter || strcmp(user, filter) == 0 ||
                     (strlen(filter) == 3 && strncmp(user, filter, 3) == 0);
  SPY_LOG(key(), SPY_FUNC, "%s('%s','%s')", "vniCmpClients", user, filter);
  return match;
}

namespace {
// The internal connection, then the clients from the newest, whose user the filter matches.
std::vector<const ClientConnection*> listed(const char* filter) {
  std::vector<const ClientConnection*> clients;
  vni_state.net->ForEach([&](const ClientConnection* c) { clients.push_back(c); });
  std::sort(clients.begin(), clients.end(), [](auto* a, auto* b) { return a->id > b->id; });
  if (vni_state.internal) clients.insert(clients.begin(), vni_state.internal);
  std::erase_if(clients,
                [filter](const ClientConnection* c) { return !vniCmpClients(c->user, filter); });
  return clients;
}
}  // namespace

bool vniIsClient(const char* name) {
  bool any = false;
  vni_state.net->ForEach(
      [&](const ClientConnection* c) { any = any || vniCmpClients(c->user, name); });
  return any;
}

void vniListClients(const char* filter) {
  for (const ClientConnection* c : listed(filter)) Vni::vniListSubscriptions(SPY_CONSOLE, *c);
}

void vniListLastBuffers(int level, const char* filter) {
  if (!spy_enabled(key(), level)) return;
  const char* dashes = "------|---------------------------------------------------------";
  spy_log(key(), level, "Last client buffers: ");
  spy_log(key(), level, "  FD  | Buffer");
  spy_log(key(), level, "%s", dashes);
  for (const ClientConnection* c : listed(filter)) {
    const auto [rcv, snd] = c->LastTexts();
    spy_log(key(), level, "%5d | RCV: %s", c->sock(), rcv.c_str());
    spy_log(key(), level, "%5d | SND: %s", c->sock(), snd.c_str());
    spy_log(key(), level, "%s", dashes);
  }
}

namespace {
// One signal of the QAXI task as one round of it, on whichever task holds the VNI mutex.
void handle_round(DossSignalPtr sig) {
  log_receive(sig.get());
  Vni::vniEventRound(true, false);
  dossTaskHandle(kTask, std::move(sig));
  Vni::vniEventRound(false, XqGetCount(vni_queue) == 0);
}
}  // namespace

bool vniReceiveSignal() {
  DossSignalPtr sig = dossTaskReceive(kTask);
  if (!sig) return !kxp_self_stopping();
  VniLock lock;
  vni_state.handling.store(true);
  handle_round(std::move(sig));
  vni_state.handling.store(false);
  return true;
}

bool vniHandleInPlace(void* sig) {
  // Work queued or in hand keeps its order and the QAXI task its turns.
  if (XqGetCount(vni_queue) != 0 || vni_state.handling.load()) return false;
  VniLock lock;
  handle_round(DossSignalPtr(sig));
  return true;
}

void vniTask(void*) {
  SPY_LOG(key(), SPY_NORMAL, "%s started", "vniTask");
  Vni::vniPrintRequestRegistry();
  while (vni_state.net->WaitTaskSignal()) {
  }
  VniLock lock;
  delete vni_state.internal;
  vni_state.internal = nullptr;
}

void vniSockTask(void*) {
  SPY_LOG(key(), SPY_NORMAL, "%s started", "vniSockTask");
  (void)vni_state.net->RefreshFds();
  while (vni_state.net->socketWait()) {
  }
  vni_state.net->Finish();
}

void vniCmd(int argc, char** argv) {
  SPY_LOG(key(), SPY_FUNC, "%s()", "vniCmd");
  for (const SubCommand& s : kSubCommands) {
    if (argc < 2 || strcmp(argv[1], s.word) != 0 || argc < s.min_argc) continue;
    if (s.variant2 && !libvane_check_system_type(2)) continue;
    s.fn(argc, argv);
    return;
  }
  // No word lists every connection, an account's name the connections of that account.
  if (vni_state.net && (argc == 1 || argc == 2)) {
    VniLock lock;
    const char* filter = argc == 2 ? argv[1] : "";
    if (argc == 1) {
      spy_log(key(), SPY_CONSOLE,
              "Application XML Interface: %s=\"%s\" %s=\"%s\" %s=\"%s\" %s=\"%d\"", "cvnVersion",
              Vni::vniVersionText().c_str(), "axiVersion", "210517", "cvnAxiSpecVersion",
              "8.3 (210517)", "protocolVersion", 53);
    }
    if (argc == 1 || vniIsClient(filter)) {
      vniListClients(filter);
      vniListLastBuffers(SPY_CONSOLE, filter);
      return;
    }
  }
  usage();
}

void vniInit() {
  vni_state.key = spy_register_key("QAXI", 3);
  if (XmCreatePlain("qaxi", 0, &vni_state.mutex) != KXP_OK)
    dossFatalError("mutex %s not created", "qaxi");
  (void)XqCreateNamed("QAXI", 0, &vni_queue, vni_state.key);
  vni_state.inactivity_ms.store(kIdle.ms());
  console_register_cmd("qaxi", vniCmd, "QAXI commands");
  // Account files of the local companion clients that an earlier run left.
  for (const char* f : {"/tmp/ZCS-AccountData", "/tmp/WWW-AccountData", "/tmp/CFG-AccountData"})
    (void)unlink(hvn::settings::path(f).c_str());
  Vni::vniRemoveAccountData();
}

void vniStartS() {
  SPY_LOG(vni_state.key, SPY_FUNC, "%s()", "vniStartS");
  if (!vni_state.net) vni_state.net = new Vni::NetOs;
  (void)XtCreateNamed("QAXI", 55, vniTask, nullptr, &vni_state.task, vni_state.key);
}
