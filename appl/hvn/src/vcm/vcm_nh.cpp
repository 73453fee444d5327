// VCM's side of the notification handler: its registrations and the four callbacks that
// NH calls on its own task. A callback touches no VCM state: it only turns the
// notification into a signal on VCM's queue.
#include <cstring>
#include <mutex>

#include "doss.h"
#include "nh.h"
#include "qacl_catalogue.h"
#include "qacl_enums.h"
#include "vcm_internal.h"

namespace {

// Returns text for "%s" in the log lines; the flag tests passed in convert to bool, so whichever
// bit is masked shows as "true".
const char* yes_no(bool b) { return b ? "true" : "false"; }

const char* ssl_method_text(int32_t m) {
  static const char* const kNames[] = {"Auto", "TLS 1.0", "TLS 1.1", "TLS 1.2", "TLS 1.3"};
  return m >= 0 && m < 5 ? kNames[m] : "???";
}

// The changes of an entry that matter to VCM: account, enabled, provisioning, TLS, and
// the two connected bits.
constexpr uint32_t kCvnBits = QCNF_MOD_CVN_CONNECT_USER | QCNF_MOD_CVN_CONNECT_PASSWORD |
                              QCNF_MOD_CVN_CONNECT_ENABLED | QCNF_MOD_CVN_CONNECT_PROVISIONING |
                              QCNF_MOD_CVN_CONNECT_SSL_METHOD | QCNF_MOD_CVN_CONNECT_SSL_FLAGS |
                              QCNF_MOD_CVN_CONNECT_CONNECTED_1 | QCNF_MOD_CVN_CONNECT_CONNECTED_2;

// True means the callback has to leave the event alone and return 0. The element is not looked at,
// because the rows of the callbacks that use this check register with NH_ANY.
bool wrong_group(const NhEvent_t* e, int32_t group, const char* name) {
  if (e->comp == NH_COMP_CNF && e->group == group) return false;
  VCM_LOG(SPY_MINOR, "%s / nothing 2do - wrong notification", name);
  return true;
}

// Lets two notifications through: a deletion that carries at least the id, and a modification that
// touches one of kCvnBits and carries the whole entry. The signal is allocated before that is
// decided, so every way out below has to send it or free it.
int vcmConnectionCB(const NhEvent_t* e) {
  static const char kName[] = "vcmConnectionCB";
  VCM_LOG(SPY_FUNC, "%s / group=%d dataElems1=0x%04x", kName, e->group, e->mod_flags[0]);
  if (wrong_group(e, QCNF_CVN_CONNECT_PARAMS, kName)) return 0;
  auto* s = dossAllocSig<VcmCvnSetting_t>(CVN_SETTING);
  // The id is all that a deletion has to carry. The flags stay zero in the signal, which
  // vcmHdlCVNSetting reads as neither enabled nor connected, so it takes its switch-off branch.
  if (e->signo == NH_DELETED && (e->mod_flags[0] & QCNF_MOD_CVN_CONNECT_DELETED) &&
      e->length >= sizeof(int32_t)) {
    // A deleted entry ends VCM's control as a disabled one does: an empty entry of its id.
    memcpy(&s->cvn.id, nhEventData(e), sizeof s->cvn.id);
  } else if (e->signo == NH_MODIFIED && (e->mod_flags[0] & kCvnBits) &&
             e->length >= sizeof(QcnfCvnConnect_t)) {
    // The whole entry travels in the signal, so the VCM task works from its own copy and not from
    // NH's event.
    memcpy(&s->cvn, nhEventData(e), sizeof s->cvn);
  } else {
    // Not sent, so the signal still belongs to this callback.
    dossFreeSignal(s);
    VCM_LOG(SPY_FUNC, "%s / nothing 2do", kName);
    return 0;
  }
  // This refers into the signal itself, so the line below has to be written before the signal is
  // sent; afterwards the queue's reader owns and frees it.
  const QcnfCvnConnect_t& c = s->cvn;
  VCM_LOG(SPY_NORMAL,
          "CB Send 'CVN_SETTING' to VCM / CVN(%d) %sABLE %sCONNECT provisioning=%s user=%s "
          "pw=%s ssl_client_method=%s sslFlags=0x%04x",
          c.id, (c.flags & QCNF_CVN_ENABLED) ? "EN" : "DIS",
          (c.flags & QCNF_CVN_CONNECTED) ? "" : "DIS", yes_no(c.flags & QCNF_CVN_PROVISIONING),
          c.user, "*******", ssl_method_text(c.sslmethod), c.sslflags);
  dossSendSignal(vcm_queue, s);
  return 0;
}

int vcmSysCB(const NhEvent_t* e) {
  static const char kName[] = "vcmSysCB";
  VCM_LOG(SPY_FUNC, "%s", kName);
  if (wrong_group(e, QCNF_SYS_PARAMS, kName)) return 0;
  // A change of other system parameters ends here, before a signal is allocated. The length test
  // guards the copy of the whole structure below.
  if (!(e->mod_flags[0] & QCNF_MOD_SYS_SUBSCRIPTION) || e->length < sizeof(QcnfSysParams_t)) {
    VCM_LOG(SPY_FUNC, "%s / nothing 2do", kName);
    return 0;
  }
  auto* s = dossAllocSig<VcmSysSetting_t>(SYS_SETTING);
  memcpy(&s->sys, nhEventData(e), sizeof s->sys);
  // Taken out before the send, as the signal must not be touched after it.
  const int32_t m = s->sys.subscription_mode;
  VCM_LOG(SPY_NORMAL, "CB Send 'SYS_SETTING' to VCM / subscription=%s",
          m == QCNF_SUBSCRIPTION_OFF      ? "OFF"
          : m == QCNF_SUBSCRIPTION_ACTIVE ? "ON"
                                          : "WILDCARD");
  dossSendSignal(vcm_queue, s);
  return 0;
}

int vcmFacCB(const NhEvent_t* e) {
  static const char kName[] = "vcmFacCB";
  VCM_LOG(SPY_FUNC, "%s", kName);
  if (wrong_group(e, QCNF_FAC_PARAMS, kName)) return 0;
  // The number in the signal serves the log lines; vcmHdlFACSetting reads the central number again
  // when it handles the signal.
  auto* s = dossAllocSig<VcmFacSetting_t>(FAC_SETTING);
  // The data is the number's text; it may come without its NUL.
  const size_t n = e->length < sizeof s->fac - 1 ? e->length : sizeof s->fac - 1;
  // At most 63 bytes are copied into the 64-byte field: a text of 70 bytes is cut to 63 and its
  // NUL goes to index 63.
  memcpy(s->fac, nhEventData(e), n);
  s->fac[n] = '\0';
  VCM_LOG(SPY_FUNC, "%s / new FAC:%s", kName, s->fac);
  VCM_LOG(SPY_NORMAL, "CB Send 'FAC_SETTING' to VCM / new FAC:%s", s->fac);
  dossSendSignal(vcm_queue, s);
  return 0;
}

// The event goes on at its own structure's size: NH's buffer is as large as the largest
// event (about 90 KB), which would make every copy that large.
int vcmQACLEvtCB(const NhEvent_t* e) {
  const void* data = nhEventData(e);
  // The signal number is read from the data only when the event is at least as long as the common
  // head; a shorter one yields no row and is refused below.
  const Qacl::CatalogueRow* row =
      e->length >= sizeof(QaclEventCommon_t) ? Qacl::catalogue_row(dossSignalNo(data)) : nullptr;
  // The signal must be in the catalogue, be an event, and be at least as long as its structure.
  // The last test keeps the copy below inside the event's data.
  if (!row || !qacl_is_event(row->signo) || e->length < row->desc->size) {
    VCM_LOG(SPY_MINOR, "vcmQACLEvtCB: event element %d of %u bytes not taken", e->element,
            static_cast<unsigned>(e->length));
    return 0;
  }
  void* copy = dossAllocSignal(row->desc->size, row->signo);
  memcpy(copy, data, row->desc->size);
  VCM_LOG(SPY_NORMAL, "CB Send 'CVN Event' to VCM");
  (void)nhPostSiteSignal(vcm_queue, static_cast<const QaclEventCommon_t*>(data)->cvn_id, row->signo,
                         copy);
  return 0;
}

// The callback's name is a label of its own: several rows share vcmQACLEvtCB under different
// names, which tells their events apart in the log.
struct Registration {
  int32_t comp, group, element;
  NhCallback_t callback;
  const char* callback_name;
  const char* register_text;    // "%s" is the callback's name
  const char* deregister_text;  // NULL: kept at stop
};
// The index of a row is also its index in g_registered. The configuration rows take any element,
// while the QACL rows each name one event.
const Registration kRegistrations[] = {
    {NH_COMP_CNF, QCNF_CVN_CONNECT_PARAMS, NH_ANY, vcmConnectionCB, "vcmConnectionCB",
     "Send 'REGISTER' to NH / %s", "Send 'DE_REGISTER' to NH / CVN_CONNECT_PARAMS"},
    {NH_COMP_CNF, QCNF_SYS_PARAMS, NH_ANY, vcmSysCB, "vcmSysCB", "Send 'REGISTER' to NH / %s",
     nullptr},
    {NH_COMP_CNF, QCNF_FAC_PARAMS, NH_ANY, vcmFacCB, "vcmFacCB", "Send 'REGISTER' to NH / %s",
     "Send 'DE_REGISTER' to NH / CVN_FAC_PARAMS"},
    {NH_COMP_QACL, QACL_EVENTTYPE_SYSTEMCNF, QACL_DEVAUTOCREATECNF_EVT, vcmQACLEvtCB,
     "vcmDevAutoCreateEvtCB", "Send 'REGISTER' to NH / %s - DEVAUTOCREATECNF",
     "Send 'DE_REGISTER' to NH / DEVAUTOCREATECNF"},
    {NH_COMP_QACL, QACL_EVENTTYPE_DECTSUBSCRIPTIONMODE, QACL_DECTSUBSCRIPTIONMODE_EVT, vcmQACLEvtCB,
     "vcmDECTSubrModeEvtCB", "Send 'REGISTER' to NH / %s - DECTSUBSCRIPTIONMODE",
     "Send 'DE_REGISTER' to NH / DECTSUBSCRIPTIONMODE"},
    {NH_COMP_QACL, QACL_EVENTTYPE_SYSTEMCNF, QACL_CONFIGURLCNF_EVT, vcmQACLEvtCB,
     "vcmConfigURLEvtCB", "Send 'REGISTER' to NH / %s - CONFIGURLCNF",
     "Send 'DE_REGISTER' to NH / CONFIGURLCNF"},
    {NH_COMP_QACL, QACL_EVENTTYPE_SYSTEMCNF, QACL_SYSTEMCREDENTIALSCNF_EVT, vcmQACLEvtCB,
     "vcmSystemCredentialsEvtCB", "Send 'REGISTER' to NH / %s - SYSTEMCREDENTIALSCNF",
     "Send 'DE_REGISTER' to NH / SYSTEMCREDENTIALSCNF"},
    {NH_COMP_QACL, QACL_EVENTTYPE_SYSTEMCNF, QACL_SYSTEMUPDATECNF_EVT, vcmQACLEvtCB,
     "vcmSystemUpdateEvtCB", "Send 'REGISTER' to NH / %s - SYSTEMUPDATECNF",
     "Send 'DE_REGISTER' to NH / SYSTEMUPDATECNF"},
    {NH_COMP_QACL, QACL_EVENTTYPE_SYSTEMCNF, QACL_SYSTEMUPDATETRIGGERCNF_EVT, vcmQACLEvtCB,
     "vcmSystemUpdateTriggerEvtCB", "Send 'REGISTER' to NH / %s - SYSTEMUPDATECNFTRIGGER",
     "Send 'DE_REGISTER' to NH / SYSTEMUPDATETRIGERCNF"},
    {NH_COMP_QACL, QACL_EVENTTYPE_FACCNF, QACL_FACPREFIXCNF_EVT, vcmQACLEvtCB, "vcmFACPrefixEvtCB",
     "Send 'REGISTER' to NH / %s - FACPREFIXCNF", "Send 'DE_REGISTER' to NH / FACPREFIXCNF"},
    {NH_COMP_QACL, QACL_EVENTTYPE_SYSTEMSTATE, QACL_HEALTHSTATE_EVT, vcmQACLEvtCB,
     "vcmHealthStateEvtCB", "Send 'REGISTER' to NH / %s - HEALTHSTATE",
     "Send 'DE_REGISTER' to NH / HEALTHSTATE"},
};
constexpr size_t kCount = sizeof kRegistrations / sizeof kRegistrations[0];

// Which registrations NH holds, so that a second start registers nothing twice (NH would
// refuse each duplicate with a level-4 line). Start and stop may come from the console.
std::mutex g_mu;
// Guarded by g_mu; static storage makes all entries false at program start.
bool g_registered[kCount];

// Registering and deregistering build their record here, so both name the same component, group,
// element and callback. The queue is read at this moment and must therefore exist already.
NhRegistration_t record(const Registration& r) {
  NhRegistration_t reg{};
  reg.process = vcm_queue;
  reg.comp = r.comp;
  reg.group = r.group;
  reg.element = r.element;
  reg.callback = r.callback;
  reg.process_name = "VCM";
  reg.callback_name = r.callback_name;
  return reg;
}

}  // namespace

// The lock is held over the whole loop, so a start and a stop from two tasks cannot interleave.
// After a stop only the system settings' row is still marked, and the next start registers the
// other ten again.
void vcmNh_register() {
  std::lock_guard<std::mutex> l(g_mu);
  for (size_t i = 0; i < kCount; ++i) {
    if (g_registered[i]) continue;
    nhRegisterBySignal(record(kRegistrations[i]));
    g_registered[i] = true;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The format comes from the table, hence the silenced warning: each register_text must contain
    // exactly one "%s".
    VCM_LOG(SPY_NORMAL, kRegistrations[i].register_text, kRegistrations[i].callback_name);
#pragma GCC diagnostic pop
  }
}

void vcmNh_deregister() {
  std::lock_guard<std::mutex> l(g_mu);
  for (size_t i = 0; i < kCount; ++i) {
    const Registration& r = kRegistrations[i];
    // A row that is kept at stop also keeps its mark, which is what stops the next start from
    // registering it a second time.
    if (!g_registered[i] || !r.deregister_text) continue;
    nhDeRegisterBySignal(record(r));
    g_registered[i] = false;
    VCM_LOG(SPY_NORMAL, "%s", r.deregister_text);
  }
}
