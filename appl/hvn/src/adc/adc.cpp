// The ADC task: the channel id table and the handles, the client API, the site requests and
// their answers, the site's channel events, the NH callbacks and the console command "adc".
#include "adc.h"

#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <list>
#include <mutex>

#include "console.h"
#include "doss.h"
#include "doss_task.h"
#include "hvn_settings.h"
#include "hvn_signal.h"
#include "nh.h"
#include "qacl.h"
#include "qacl_signal.h"
#include "qcnf_core.h"
#include "qcnf_cvn.h"
#include "spy.h"
#include "spy_peer.h"

// Links the channels of client connections to channels that the sites open over QACL, with one
// mutex-guarded state shared by the client API and the ADC task. An API call claims or checks a
// channel id under the mutex and then posts a signal; the task turns it into a site request and
// finds the handle again by the reference in the answer. Site events arrive through the NH
// callbacks, which copy them into the same queue, and go on to the client queue as state reports
// or data. adcInit must run before adcStart, and channels are given out only after HVN_INIT has
// activated the task.
XqId_t adc_queue = nullptr;

namespace {

// One channel: the server's channel and the site's channel it maps to.
struct Handle {
  // Indexes g.owner, so it stays within 1..ADC_MAX_CHANNEL; on_create drops other values before a
  // handle is built.
  int32_t hvn_channel = 0;
  int32_t cvn_channel = 0;  // 0 until the site confirmed the channel
  // Site channel numbers are looked up only together with this id, so two sites may both use
  // channel 7.
  int32_t cvn_id = 0;
  // The application reference of the channel's site requests: never given twice, so that
  // an answer about an ended channel never reaches a later channel of the same id.
  int32_t ref = 0;
  // Compared with g.owner when the channel ends, so that an old handle cannot free an id that
  // another connection has claimed since.
  uint64_t connection = 0;  // the client connection that created the channel
  // Both flags follow the site's answers and events, not the client's wishes.
  bool connected = false;
  bool subscribed = false;
  bool subscribe_held = false;  // the client subscribed before the site confirmed
  // The subscription is asked for: the site's data may come before its answer (the answer
  // comes straight from QACL, the data through NH), and is not lost.
  bool subscribe_sent = false;
  // Kept for the console list after the create request has been sent.
  char appl_name[ADC_APPL_NAME] = "";
};

// The id table and the handle list do not change together: the API claims an id before its handle
// exists and frees it before the handle is erased. Code that finds an owner must still expect to
// find no handle.
struct AdcState {
  int key = -1;
  XtId_t task{};
  // Under mu: which connection holds each channel id (0: free), the next id to try and the
  // handles, newest first. Changed by the QAXI task (ids) and the ADC task (both).
  std::mutex mu;
  // Entry 0 stays unused, so a channel id indexes the table directly.
  uint64_t owner[ADC_MAX_CHANNEL + 1] = {};
  // Moves round the table instead of restarting at 1: after id 7 is given the search begins at 8,
  // even when 3 is free, so a freed id comes back late.
  int32_t next = 1;
  std::list<Handle> handles;
  // Atomic because the API tests it without the mutex while the ADC task changes it.
  std::atomic<bool> active{false};
  // ADC task only.
  XqId_t client_queue = nullptr;  // "QAXI"
  int32_t next_ref = 1;
  // Keeps a repeated HVN_INIT from registering the callbacks twice and a second stop from removing
  // them twice.
  bool registered = false;
};
AdcState g;

int key() { return g.key; }

// Lines a site can cause, limited per site.
enum SiteLine : int { kLineSiteError, kLineInvalid, kLineUnknown, kLineCount };
// Indexed by SiteLine, so the names must keep the order of that enum.
const char* const kSiteLineNames[] = {"site error", "invalid answer", "unknown channel"};
SpyPeerRate& site_lines() {
  static SpyPeerRate rate(kSiteLineNames, kLineCount, "CVN[%03d]");
  return rate;
}
// The level is tested first, so admit is not asked about a line that would not be written anyway.
// The arguments are evaluated only once the line is admitted.
#define SITE_LOG(cvn, kind, level, ...)                                                   \
  do {                                                                                    \
    if (spy_enabled(key(), (level)) && site_lines().admit(key(), (level), (cvn), (kind))) \
      spy_log(key(), (level), __VA_ARGS__);                                               \
  } while (0)

// Must hold before g.owner is indexed; 0 and 501 both fail.
bool valid_channel(int32_t channel) { return channel >= 1 && channel <= ADC_MAX_CHANNEL; }

// ---------------------------------------------------------------- handles (under g.mu)

Handle* by_channel(int32_t channel, uint64_t connection) {
  // Both values must match: the id may already belong to a new connection while the old one's
  // handle still waits for its delete signal.
  for (Handle& h : g.handles)
    if (h.hvn_channel == channel && h.connection == connection) return &h;
  return nullptr;
}
// The way back from a site's answer to its handle. Callers also compare the site, since the
// reference is taken from the answer.
Handle* by_ref(int32_t ref) {
  for (Handle& h : g.handles)
    if (h.ref == ref) return &h;
  return nullptr;
}
// The test against 0 keeps an event for channel 0 from matching a handle whose site channel is not
// confirmed yet.
Handle* by_site_channel(int32_t cvn_id, int32_t cvn_channel) {
  for (Handle& h : g.handles)
    if (h.cvn_id == cvn_id && h.cvn_channel == cvn_channel && cvn_channel != 0) return &h;
  return nullptr;
}
// Compares addresses, so exactly this element goes. The pointer must not be used afterwards.
void erase(const Handle* h) {
  g.handles.remove_if([h](const Handle& x) { return &x == h; });
}

// ---------------------------------------------------------------- sending

void report(int32_t cvn_id, int32_t channel, bool connected, bool subscribed, bool deleted) {
  // Without a client queue the report is dropped. It names no connection, so the receiver has only
  // the site and the server's channel id to go by.
  if (!g.client_queue) return;
  auto* s = dossAllocSig<AdcClientCnfSig_t>(ADC_CLIENT_APPL_DATA_CH_CNF);
  s->cvn_id = cvn_id;
  s->channel = channel;
  s->connected = connected;
  s->subscribed = subscribed;
  s->deleted = deleted;
  dossSendSignal(g.client_queue, s);
}

// The request carries the handle's reference, and on_create_resp and on_subscribe_resp find the
// handle again by it.
template <class T>
T* site_request(const Handle& h) {
  return qacl_alloc_request<T>(h.cvn_id, h.ref, adc_queue, "ADC");
}

// Takes plain values instead of a handle, because on_create_resp also closes site channels whose
// handle is already gone.
template <class T>
void send_channel_request(int32_t cvn_id, int32_t ref, int32_t cvn_channel) {
  auto* r = qacl_alloc_request<T>(cvn_id, ref, adc_queue, "ADC");
  r->channelId = cvn_channel;
  Qacl::set_present(r->present, T::BIT_channelId);
  dossSendSignal(qacl_queue, r);
}

// The channel has ended (not by its client): its clients hear of it, its id is free again.
// Under g.mu.
void channel_deleted(Handle* h) {
  SPY_LOG(key(), SPY_NORMAL, "Channel %d (CVN[%03d] channel %d) deleted", h->hvn_channel, h->cvn_id,
          h->cvn_channel);
  // Sent before the erase, which destroys the values read here.
  report(h->cvn_id, h->hvn_channel, false, false, true);
  // The client may have freed the id and another connection claimed it meanwhile: if the entry
  // holds connection 12 and this handle belongs to 9, the entry stays as it is.
  if (g.owner[h->hvn_channel] == h->connection) g.owner[h->hvn_channel] = 0;
  erase(h);
}

// ---------------------------------------------------------------- client side

void on_create(const AdcCreateSig_t& s) {
  // An id outside the table would later be used as an index of g.owner in channel_deleted.
  if (!valid_channel(s.channel)) return;
  std::lock_guard<std::mutex> lock(g.mu);
  // Ids are freed before their delete is queued, so an id comes back only after its
  // handle went; a handle found here is left over.
  for (Handle& h : g.handles)
    if (h.hvn_channel == s.channel) {
      SPY_LOG(key(), SPY_MAJOR,
              "Illegal handle found for channelId=%d / this is used in further processing",
              s.channel);
      // Erasing destroys the element the loop stands on, so the loop must be left right after it.
      erase(&h);
      break;
    }
  Handle h;
  h.hvn_channel = s.channel;
  h.cvn_id = s.cvn_id;
  h.connection = s.connection;
  h.ref = g.next_ref;
  // Wraps from INT32_MAX to 1, which avoids signed overflow and leaves out 0 and negative
  // references.
  g.next_ref = g.next_ref == INT32_MAX ? 1 : g.next_ref + 1;
  memcpy(h.appl_name, s.appl_name, sizeof h.appl_name);
  // Ensures an end even when the signal's bytes hold no NUL, since the name is printed as a string
  // below.
  h.appl_name[sizeof h.appl_name - 1] = '\0';
  // The list takes a copy, so a later change to the local h would not reach the stored handle.
  g.handles.push_front(h);
  auto* r = site_request<QaclCreateApplicationDataChannelRequest_t>(h);
  snprintf(r->applName, sizeof r->applName, "%s", h.appl_name);
  Qacl::set_present(r->present, QaclCreateApplicationDataChannelRequest_t::BIT_applName);
  SPY_LOG(key(), SPY_NORMAL, "Create channel %d for application '%s' at CVN[%03d]", h.hvn_channel,
          h.appl_name, h.cvn_id);
  dossSendSignal(qacl_queue, r);
}

void on_data(const AdcDataSig_t& s) {
  // The room is what the signal's length leaves after the fixed fields, and strnlen stops there
  // when the data has no NUL. The minimum length in the row of kRows keeps this subtraction from
  // going below zero.
  const size_t room = dossSignalLength(&s) - offsetof(AdcDataSig_t, data);
  const size_t len = strnlen(s.data, room);
  std::lock_guard<std::mutex> lock(g.mu);
  Handle* h = by_channel(s.channel, s.connection);
  // The API refuses longer data before it posts; the test here bounds the copy below whatever
  // posted the signal.
  if (!h || len > ADC_APPL_DATA) {
    // The channel ended meanwhile; its clients heard of that when it ended.
    SPY_LOG(key(), SPY_NORMAL, "No CVN connection / %s (channelId=%d)", "adcHdlApplDataCh",
            s.channel);
    return;
  }
  auto* r = site_request<QaclApplicationDataChannelRequest_t>(*h);
  r->channelId = h->cvn_channel;
  memcpy(r->applData, s.data, len);
  r->applData[len] = '\0';
  Qacl::set_present(r->present, QaclApplicationDataChannelRequest_t::BIT_channelId);
  Qacl::set_present(r->present, QaclApplicationDataChannelRequest_t::BIT_applData);
  dossSendSignal(qacl_queue, r);
}

void on_delete(const AdcChannelSig_t& s) {
  std::lock_guard<std::mutex> lock(g.mu);
  // The API freed the id before it posted this signal, so the lookup goes by the handle and
  // g.owner is left alone: the id may have a new holder by now.
  Handle* h = by_channel(s.channel, s.connection);
  if (!h) return;
  // A channel the site has not confirmed yet is closed there when its confirmation comes.
  if (h->cvn_channel)
    send_channel_request<QaclDeleteApplicationDataChannelRequest_t>(h->cvn_id, h->ref,
                                                                    h->cvn_channel);
  SPY_LOG(key(), SPY_NORMAL, "Channel %d deleted by its client", h->hvn_channel);
  erase(h);
}

void on_subscribe(const AdcChannelSig_t& s) {
  std::lock_guard<std::mutex> lock(g.mu);
  Handle* h = by_channel(s.channel, s.connection);
  if (!h) {
    SPY_LOG(key(), SPY_NORMAL, "No handle to subscribe for channelId=%d", s.channel);
    return;
  }
  if (!h->cvn_channel) {
    h->subscribe_held = true;  // sent once the site confirmed the channel
    return;
  }
  h->subscribe_sent = true;
  send_channel_request<QaclSubscribeApplicationDataChannelRequest_t>(h->cvn_id, h->ref,
                                                                     h->cvn_channel);
}

void on_cvn(const AdcCvnSig_t& sig) {
  const uint32_t signo = sig.signo;
  const int32_t cvn_id = sig.cvn_id;
  SPY_LOG(key(), SPY_NORMAL, "CVN_%sCONNECT for cvnId=%d", signo == ADC_CVN_CONNECT ? "" : "DIS",
          cvn_id);
  // Nothing has to be restored for a new connection, because the loss of the old one removed the
  // site's handles.
  if (signo == ADC_CVN_CONNECT) return;
  // Every channel of the site ends, confirmed or not.
  std::lock_guard<std::mutex> lock(g.mu);
  for (auto it = g.handles.begin(); it != g.handles.end();) {
    // The iterator moves on first, because channel_deleted may erase the very element it stood on.
    Handle* h = &*it++;
    if (h->cvn_id == cvn_id) channel_deleted(h);
  }
}

// ---------------------------------------------------------------- site side

struct Activity {
  uint32_t signo;
  const char* text;
};
const Activity kActivities[] = {
    {QACL_CREATEAPPLICATIONDATACHANNEL_RES, "Creating application data channel"},
    {QACL_DELETEAPPLICATIONDATACHANNEL_RES, "Deleting application data channel"},
    {QACL_APPLICATIONDATACHANNEL_RES, "Transfering application data channel data"},
    {QACL_SUBSCRIBEAPPLICATIONDATACHANNEL_RES, "Subscribing application data channel"},
};

// Whether the answer failed or was ignored; a failure is logged with its texts.
bool site_refused(const QaclResponseCommon_t& r) {
  const bool failed = Qacl::response_failed(r);
  // The value counts only when its present bit is set, and a present 0 is no refusal.
  const bool ignored =
      Qacl::is_present(&r.present, QaclResponseCommon_t::BIT_ignored) && r.ignored != 0;
  if (!failed && !ignored) return false;
  const char* activity = "???";
  for (const Activity& a : kActivities)
    if (a.signo == r.signo) activity = a.text;
  // Logs an empty text in place of a field whose present bit is not set, so the content of an
  // absent field is not shown.
  const auto text = [&](int bit, const char* t) {
    return Qacl::is_present(&r.present, bit) ? t : "";
  };
  // When an answer is both failed and ignored, the failure text replaces this one.
  char code[32] = "ignored";
  if (failed) snprintf(code, sizeof code, "failed / errCode=%d", static_cast<int>(r.errCode));
  // The precision cuts each of the site's texts to 254 characters, so one answer cannot make the
  // line arbitrarily long.
  SITE_LOG(r.cvn_id, kLineSiteError, SPY_MAJOR, "%s in CVN[%d] %s info=\"%.254s\" bad=\"%.254s\"",
           activity, r.cvn_id, code, text(QaclResponseCommon_t::BIT_info, r.info),
           text(QaclResponseCommon_t::BIT_bad, r.bad));
  return true;
}

// A refused or incomplete answer ends the channel through channel_deleted, so the client learns of
// the failure as a report with deleted set. A complete one fills in the site's channel number and
// makes the handle reachable for the site's events.
void on_create_resp(const QaclCreateApplicationDataChannelResponse_t& r) {
  using R = QaclCreateApplicationDataChannelResponse_t;
  // Called before the lookup, so that a failure is logged even when the handle is already gone.
  const bool refused = site_refused(r.common);
  const bool complete = Qacl::is_present(r.present, R::BIT_channelId) &&
                        Qacl::is_present(r.present, R::BIT_connected) &&
                        Qacl::is_present(r.present, R::BIT_subscribed);
  std::lock_guard<std::mutex> lock(g.mu);
  Handle* h = by_ref(r.common.app_ref);
  // The reference alone is not enough: an answer from site 8 must not change a handle of site 7,
  // even when it carries that handle's reference.
  if (!h || h->cvn_id != r.common.cvn_id) {
    // Its client deleted the channel (or went) before the site confirmed: close it there.
    if (!refused && complete && r.channelId != 0) {
      SPY_LOG(key(), SPY_NORMAL, "CVN[%03d] channel %d confirmed after its end: deleted",
              r.common.cvn_id, r.channelId);
      send_channel_request<QaclDeleteApplicationDataChannelRequest_t>(
          r.common.cvn_id, r.common.app_ref, r.channelId);
    }
    return;
  }
  if (refused) return channel_deleted(h);
  // Channel 0 marks an unconfirmed handle, so it cannot be accepted as the site's channel number.
  if (!complete || r.channelId == 0) {
    SITE_LOG(r.common.cvn_id, kLineInvalid, SPY_MAJOR,
             "Invalid CreateApplicationDataChannelResp / %d(%d) %d(%d) %d(%d)", r.channelId,
             Qacl::is_present(r.present, R::BIT_channelId), r.connected,
             Qacl::is_present(r.present, R::BIT_connected), r.subscribed,
             Qacl::is_present(r.present, R::BIT_subscribed));
    return channel_deleted(h);
  }
  // From here on by_site_channel finds the handle, and on_subscribe and on_delete send their
  // requests to the site at once.
  h->cvn_channel = r.channelId;
  h->connected = r.connected != 0;
  h->subscribed = r.subscribed != 0;
  report(h->cvn_id, h->hvn_channel, h->connected, h->subscribed, false);
  // Sends the subscription that on_subscribe held back, unless the site already reports the
  // channel as subscribed. The held flag is cleared in both cases, so the request goes out once.
  if (h->subscribe_held && !h->subscribed) {
    h->subscribe_sent = true;
    send_channel_request<QaclSubscribeApplicationDataChannelRequest_t>(h->cvn_id, h->ref,
                                                                       h->cvn_channel);
  }
  h->subscribe_held = false;
}

void on_subscribe_resp(const QaclResponseCommon_t& r) {
  const bool refused = site_refused(r);
  std::lock_guard<std::mutex> lock(g.mu);
  Handle* h = by_ref(r.app_ref);
  if (!h || h->cvn_id != r.cvn_id) return;
  // Cleared for a refusal too: data then passes on_data_event only if the site has otherwise
  // reported the channel as subscribed.
  h->subscribe_sent = false;
  if (refused) return;
  h->subscribed = true;
  report(h->cvn_id, h->hvn_channel, h->connected, true, false);
}

// Answers to delete and data requests change no handle; they are read only so that a refusal gets
// logged.
void on_other_resp(const QaclResponseCommon_t& r) { (void)site_refused(r); }

void on_cnf_event(const QaclApplicationDataChannelCnfEvent_t& e) {
  using E = QaclApplicationDataChannelCnfEvent_t;
  const int32_t cvn_id = e.common.cvn_id;
  const bool has_channel = Qacl::is_present(e.present, E::BIT_channelId);
  std::lock_guard<std::mutex> lock(g.mu);
  // Comes before the test for connected and subscribed, so a deletion needs only its channel and
  // the deleted field to take effect.
  if (has_channel && Qacl::is_present(e.present, E::BIT_deleted) && e.deleted) {
    if (Handle* h = by_site_channel(cvn_id, e.channelId)) channel_deleted(h);
    return;
  }
  if (!has_channel || !Qacl::is_present(e.present, E::BIT_connected) ||
      !Qacl::is_present(e.present, E::BIT_subscribed)) {
    SITE_LOG(cvn_id, kLineInvalid, SPY_MAJOR,
             "Invalid EventApplicationDataChannelCnf / %d(%d) %d(%d) %d(%d) %d(%d)", e.channelId,
             has_channel, e.connected, Qacl::is_present(e.present, E::BIT_connected), e.subscribed,
             Qacl::is_present(e.present, E::BIT_subscribed), e.deleted,
             Qacl::is_present(e.present, E::BIT_deleted));
    return;
  }
  Handle* h = by_site_channel(cvn_id, e.channelId);
  // The channel may have ended on this side already, or its creation may not be confirmed yet; the
  // event is then dropped without a log line.
  if (!h) return;
  // Both flags are replaced by the event's values, so a channel can also fall back to not
  // connected or not subscribed here.
  h->connected = e.connected != 0;
  h->subscribed = e.subscribed != 0;
  report(h->cvn_id, h->hvn_channel, h->connected, h->subscribed, false);
}

void on_data_event(const QaclApplicationDataChannelEvent_t& e) {
  using E = QaclApplicationDataChannelEvent_t;
  const int32_t cvn_id = e.common.cvn_id;
  if (!Qacl::is_present(e.present, E::BIT_channelId) ||
      !Qacl::is_present(e.present, E::BIT_applData)) {
    SITE_LOG(cvn_id, kLineInvalid, SPY_MAJOR, "Invalid EventApplicationDataChannel / %d(%d) %d(%s)",
             e.channelId, Qacl::is_present(e.present, E::BIT_channelId),
             Qacl::is_present(e.present, E::BIT_applData), "applData");
    return;
  }
  // Bounded by the field itself, so a text without a NUL is taken at its full size; the allocation
  // below adds one byte for the end.
  const size_t len = strnlen(e.applData, sizeof e.applData);
  // 0 marks that no receiver was found, just as it marks a free entry in g.owner.
  uint64_t connection = 0;
  int32_t channel = 0;
  {
    // Only the two values needed are copied out, so the signal is built and posted without holding
    // the mutex.
    std::lock_guard<std::mutex> lock(g.mu);
    const Handle* h = by_site_channel(cvn_id, e.channelId);
    if (h && (h->subscribed || h->subscribe_sent)) {
      connection = h->connection;
      channel = h->hvn_channel;
    }
  }
  if (!connection || !g.client_queue) {
    SITE_LOG(cvn_id, kLineUnknown, SPY_MINOR,
             "No connected application to deliver data (channelId=%d)", e.channelId);
    return;
  }
  // The signal is only as long as its text needs: 5 characters take the fixed fields plus 6 bytes.
  auto* s = static_cast<AdcClientDataSig_t*>(dossAllocSignalInit(
      offsetof(AdcClientDataSig_t, data) + len + 1, ADC_CLIENT_APPL_DATA_CH, 0));
  s->channel = channel;
  s->connection = connection;
  memcpy(s->data, e.applData, len);
  // QAXI's queue also holds its clients' requests: the site's share of it is bounded.
  (void)nhPostSiteClientSignal(g.client_queue, cvn_id, QACL_APPLICATIONDATACHANNEL_EVT, s);
}

// ---------------------------------------------------------------- life cycle

struct Registration {
  int32_t comp, group;
  NhCallback_t callback;
  const char* callback_name;
};
// The one list for registering and deregistering, so a callback added here is also removed again
// at a stop.
const Registration kRegistrations[] = {
    {NH_COMP_CNF, QCNF_CVN_CONNECT_PARAMS, adcNhCvnConnectionCB, "adcNhCvnConnectionCB"},
    {NH_COMP_QACL, QACL_EVENTTYPE_APPLICATIONDATACHANNEL, adcNhAxiEventCB, "adcNhAxiEventCB"},
};
// Reads adc_queue at the time of the call. The table above cannot hold the queue, because it is
// built before adcInit has created it.
NhRegistration_t registration(const Registration& r) {
  NhRegistration_t reg{};
  reg.process = adc_queue;
  reg.comp = r.comp;
  reg.group = r.group;
  // Accepts every element of the group, which is why adcNhAxiEventCB has to sort out the event
  // kinds itself.
  reg.element = NH_ANY;
  reg.callback = r.callback;
  reg.process_name = "ADC";
  reg.callback_name = r.callback_name;
  return reg;
}

// May run again while active: a queue already found and existing registrations are kept, while a
// QAXI queue missed before is looked up anew. A missing queue does not prevent the start.
DossAck adcActivate() {
  SPY_LOG(key(), SPY_FUNC, "%s()", "adcActivate");
  if (!g.client_queue && XqFindByName("QAXI", &g.client_queue) != KXP_OK)
    SPY_LOG(key(), SPY_MAJOR, "No queue %s: channel states reach no client", "QAXI");
  if (!g.registered) {
    for (const Registration& r : kRegistrations) {
      NhRegistration_t reg = registration(r);
      SPY_LOG(key(), SPY_NORMAL, "Send 'REGISTER' to NH / %s", r.callback_name);
      (void)nhRegister(&reg);
    }
    g.registered = true;
  }
  // Set last, so that on a first start the API gives out ids only after the callbacks have been
  // registered.
  g.active.store(true);
  return DossAck::now;
}

// Clears every channel.
void adcStop() {
  SPY_LOG(key(), SPY_FUNC, "%s()", "adcStop");
  {
    std::lock_guard<std::mutex> lock(g.mu);
    g.active.store(false);
    // Ids and handles are emptied in one locked step, so an API call does not find an owner left
    // without its handle halfway through.
    for (uint64_t& o : g.owner) o = 0;
    g.handles.clear();
  }
  if (g.registered) {
    for (const Registration& r : kRegistrations) {
      NhRegistration_t reg = registration(r);
      (void)nhDeRegister(&reg);
    }
    g.registered = false;
  }
}

// Only the supervisor's stop is acknowledged, so that after the console's stop a later
// supervisor stop still finds ADC answering.
DossAck on_term() {
  adcStop();
  return DossAck::now;
}
void on_terminate() {
  adcStop();
  SPY_LOG(key(), SPY_NORMAL, "ADC stopped by the console");
}

// The supervisor is always answered; all else waits for the start.
const DossTaskRow kRows[] = {
    dossRow<adcActivate>(HVN_INIT).anytime(),
    dossRow<on_term>(HVN_TERM).anytime(),
    dossRow<on_data>(ADC_APPL_DATA_CH).min(offsetof(AdcDataSig_t, data) + 1),
    dossRow<on_create>(ADC_CREATE_APPL_DATA_CH),
    dossRow<on_delete>(ADC_DELETE_APPL_DATA_CH),
    dossRow<on_subscribe>(ADC_SUBSCRIBE_APPL_DATA_CH),
    dossRow<on_cvn>(ADC_CVN_CONNECT).upto(ADC_CVN_DISCONNECT),
    dossRow<on_terminate>(ADC_TERMINATE),
    dossRow<on_create_resp>(QACL_CREATEAPPLICATIONDATACHANNEL_RES),
    dossRow<on_subscribe_resp>(QACL_SUBSCRIBEAPPLICATIONDATACHANNEL_RES),
    dossRow<on_other_resp>(QACL_DELETEAPPLICATIONDATACHANNEL_RES)
        .upto(QACL_APPLICATIONDATACHANNEL_RES),
    dossRow<on_cnf_event>(QACL_APPLICATIONDATACHANNELCNF_EVT),
    dossRow<on_data_event>(QACL_APPLICATIONDATACHANNEL_EVT),
};

// While lines about a site are left out, their count is due within a second.
int flush_site_lines() { return site_lines().flush(); }

// The key and the queue are given by address, because both get their values in adcInit, after this
// table is built. While open yields false, the rows not marked anytime get the refused line
// instead of their handler.
const DossTask kTask = {
    .key = &g.key,
    .queue = &adc_queue,
    .rows = kRows,
    .too_short = {SPY_MINOR, "signal 0x%08x of %zu bytes too short, dropped"},
    .unknown = {SPY_MAJOR, "Unknown signal received: %X bases: ADC=%X CNF=%X AXI=%X QACL=%X",
                0x200u, 0x400u, 0xE00u, 0x600u},
    .open = [] { return g.active.load(); },
    .refused = {SPY_MINOR,
                "Signal received while task not started or stopped! %X bases: ADC=%X CNF=%X AXI=%X",
                0x200u, 0x400u, 0xE00u},
    .name = "ADC",
    .init_answer = {SPY_NORMAL, "Send 'INIT_ACK' to MAIN"},
    .term_answer = {SPY_NORMAL, "Send 'TERM_ACK' to MAIN"},
    .wait_ms = flush_site_lines,
};

void adcTask(void*) {
  console_register_cmd("adc", adcCmd, "Application Data Channel (ADC) console");
  dossTaskRun(kTask);
}

// ---------------------------------------------------------------- console

void cmd_list(int, char**) {
  // Held for the whole list, so the ids and handles shown belong to the same moment; API calls
  // that need the mutex wait meanwhile.
  std::lock_guard<std::mutex> lock(g.mu);
  int used = 0;
  // May differ from the number of handles below: an id counts as used from the API call on, while
  // its handle appears only when on_create has run.
  for (int32_t id = 1; id <= ADC_MAX_CHANNEL; ++id) used += g.owner[id] != 0;
  spy_log(key(), SPY_CONSOLE, "ADC current state:");
  spy_log(key(), SPY_CONSOLE, "    Created channels: %d", used);
  for (int32_t id = 1; id <= ADC_MAX_CHANNEL; ++id)
    if (g.owner[id]) spy_log(key(), SPY_CONSOLE, "           Channel %03d is used", id);
  spy_log(key(), SPY_CONSOLE, "    Active ADC handles: %zu", g.handles.size());
  for (const Handle& h : g.handles)
    spy_log(key(), SPY_CONSOLE,
            "           cvnID=%03d| hvnChannelId=%05d | cvnChannelId=%05d | conn=%s | subscr=%s "
            "| applName=%s  |client=%" PRIu64,
            h.cvn_id, h.hvn_channel, h.cvn_channel, h.connected ? "true " : "false",
            h.subscribed ? "true " : "false", h.appl_name, h.connection);
}

// Both run on the ADC task, which owns the registrations.
void cmd_start(int, char**) {
  // Uses the supervisor's own start signal, so a start from the console goes through adcActivate
  // as well, with MAIN named as the queue for the answer.
  auto* s = dossAllocSig<HvnSignalHeader_t>(HVN_INIT);
  s->queue = hvn_main_queue;
  s->task_name = "console";
  dossSendSignal(adc_queue, s);
}
void cmd_stop(int, char**) { dossSendSignal(adc_queue, dossAllocSignalInit(8, ADC_TERMINATE, 0)); }

// Sets or clears the first address's connected bit of a site's connection record, as the
// site connection supervisor does (a test of what follows a connection or its loss). The
// record is read and written under the store's lock, so no other change is lost.
void set_first_connected(int argc, char** argv, bool connected) {
  char* end = nullptr;
  const long id = argc > 2 ? strtol(argv[2], &end, 10) : 0;
  // strtol leaves end at the first character it could not use: for 12x that is the x, and for a
  // word without digits it is the start of the word. Both are refused, as are 0 and 501.
  if (argc < 3 || end == argv[2] || *end != '\0' || id < 1 || id > 500) {
    spy_log(key(), SPY_CONSOLE, "adc %s <site>: a site id from 1 to 500", argv[1]);
    return;
  }
  QcnfLock lock;
  QcnfCvnConnect_t c{};
  // The returned id is compared too: without that, a command for a free slot 7 could change the
  // record of site 9.
  if (qcnf_get_cvn_connect(&c, static_cast<int>(id), 1) != 1 || c.id != id) {
    spy_log(key(), SPY_CONSOLE, "Could not get CVN connection data for cvnID=%d",
            static_cast<int>(id));
    return;
  }
  // Changes this one bit and writes the other flags back as they were read, including the second
  // address's bit.
  c.flags = connected ? c.flags | QCNF_CVN_CONNECTED_1 : c.flags & ~QCNF_CVN_CONNECTED_1;
  const CnfRetValue rv = qcnf_chg_cvn_connect(&c, nullptr);
  // RV_NO_CHANGE is no failure: the record already had the wanted state.
  if (rv != RV_OK && rv != RV_NO_CHANGE)
    spy_log(key(), SPY_CONSOLE, "adc %s: the store refused the change of cvnID=%d (%d)", argv[1],
            static_cast<int>(id), static_cast<int>(rv));
}
void cmd_cvn_conn(int argc, char** argv) { set_first_connected(argc, argv, true); }
void cmd_cvn_disconn(int argc, char** argv) { set_first_connected(argc, argv, false); }

struct SubCommand {
  const char* word;
  void (*fn)(int argc, char** argv);
  const char* usage;
};
// adcCmd takes both the dispatch and the help text from these rows, so a new subcommand needs only
// a function and a row.
const SubCommand kSubCommands[] = {
    {"cvnConn", cmd_cvn_conn, "cvnConn <site>    : marks the site's connection as connected"},
    {"cvnDisconn", cmd_cvn_disconn, "cvnDisconn <site> : marks it as not connected"},
    {"start", cmd_start, "start             : starts ADC (registers with NH)"},
    {"stop", cmd_stop, "stop              : stops ADC and ends every channel"},
};

// Posts a channel signal for the ADC task.
void post_channel(uint32_t signo, int32_t channel, uint64_t connection) {
  if (!adc_queue) return;  // a process without ADC holds no channels
  auto* s = dossAllocSig<AdcChannelSig_t>(signo);
  s->channel = channel;
  s->connection = connection;
  dossSendSignal(adc_queue, s);
}

// Whether the connection holds the channel (under g.mu).
bool holds(uint64_t connection, int32_t channel) {
  // The range is tested first because channel is an index. Connection 0 is refused because free
  // entries hold 0 too and would otherwise match it.
  return valid_channel(channel) && connection != 0 && g.owner[channel] == connection;
}

// The API's answer for a channel the connection does not hold (another's is logged).
int32_t not_held(const char* fn, uint64_t connection, int32_t channel) {
  // A free id, another's id and one out of range all give the caller the same result; only
  // another's leaves a log line. This reads g.owner, so callers return through it while their lock
  // is still held.
  if (valid_channel(channel) && g.owner[channel] != 0)
    SPY_LOG(key(), SPY_MINOR, "%s: channel %d belongs to another connection (%" PRIu64 ")", fn,
            channel, connection);
  return ADC_EFAILED;
}

}  // namespace

// ---------------------------------------------------------------- client API

int32_t adcCreateApplicationDataChannel(uint64_t connection, int32_t cvn_id, const char* appl_name,
                                        int32_t* channel, uint8_t* connected) {
  constexpr const char* kFn = "adcCreateApplicationDataChannel";
  QcnfCvnConnect_t c{};
  // Exactly the requested site: the store hands back the next one above a free slot.
  if (qcnf_get_cvn_connect(&c, cvn_id, 1) != 1 || c.id != cvn_id) {
    SPY_LOG(key(), SPY_NORMAL, "%s(%" PRIu64 ",%d,%s,%d,FALSE)=ENOENT", kFn, connection, cvn_id,
            appl_name, 0);
    return ADC_ENOENT;
  }
  int32_t result = ADC_EFAILED;
  int32_t id = 0;
  // An unconnected site or a stopped ADC skips the search and leaves ADC_EFAILED, which keeps
  // these cases apart from a full table.
  if ((c.flags & QCNF_CVN_CONNECTED) && g.active.load()) {
    std::lock_guard<std::mutex> lock(g.mu);
    result = ADC_ENOMEM;
    // Walks round the table once from g.next: after 499 comes 499 % 500 + 1 = 500, and after 500
    // comes 500 % 500 + 1 = 1. When all 500 entries are taken, the result stays ADC_ENOMEM.
    for (int32_t n = 0, at = g.next; n < ADC_MAX_CHANNEL; ++n, at = at % ADC_MAX_CHANNEL + 1) {
      if (g.owner[at]) continue;
      id = at;
      // Claimed before the create signal is posted, so the client's next calls for this id pass
      // the ownership test although no handle exists yet.
      g.owner[id] = connection;
      g.next = id % ADC_MAX_CHANNEL + 1;
      result = ADC_OK;
      break;
    }
  }
  SPY_LOG(key(), SPY_NORMAL,
          "%s(%" PRIu64 ",%d,%s,%d,FALSE)=%d / CVN connected=0x%08x (0x%08x, 0x%08x)", kFn,
          connection, cvn_id, appl_name, id, result, c.flags & QCNF_CVN_CONNECTED,
          c.flags & QCNF_CVN_CONNECTED_1, c.flags & QCNF_CVN_CONNECTED_2);
  // On failure the caller's output values are left untouched.
  if (result != ADC_OK) return result;
  *channel = id;
  *connected = 0;
  auto* s = dossAllocSig<AdcCreateSig_t>(ADC_CREATE_APPL_DATA_CH);
  s->cvn_id = cvn_id;
  s->channel = id;
  s->connection = connection;
  // Cuts a longer name to 19 characters plus its NUL.
  snprintf(s->appl_name, sizeof s->appl_name, "%s", appl_name);
  dossSendSignal(adc_queue, s);
  return ADC_OK;
}

int32_t adcDeleteApplicationDataChannel(uint64_t connection, int32_t channel) {
  {
    std::lock_guard<std::mutex> lock(g.mu);
    if (!holds(connection, channel))
      return not_held("adcDeleteApplicationDataChannel", connection, channel);
    // From here on the connection's further calls for this channel fail, although its handle lives
    // on until on_delete runs.
    g.owner[channel] = 0;
  }
  post_channel(ADC_DELETE_APPL_DATA_CH, channel, connection);
  return ADC_OK;
}

int32_t adcSubscribeApplicationDataChannel(uint64_t connection, int32_t channel) {
  {
    std::lock_guard<std::mutex> lock(g.mu);
    if (!holds(connection, channel))
      return not_held("adcSubscribeApplicationDataChannel", connection, channel);
  }
  // Posted whether or not the site has confirmed the channel; on_subscribe sends or holds the
  // request. ADC_OK therefore means that the wish was queued, not that the site granted it.
  post_channel(ADC_SUBSCRIBE_APPL_DATA_CH, channel, connection);
  return ADC_OK;
}

int32_t adcApplicationDataChannel(uint64_t connection, int32_t channel, const char* data) {
  // Looks one byte past the limit to tell a full text from one that is too long: 2048 characters
  // give 2048 and pass, while 3000 give 2049 and are refused below.
  const size_t len = strnlen(data, ADC_APPL_DATA + 1);
  {
    std::lock_guard<std::mutex> lock(g.mu);
    if (!holds(connection, channel))
      return not_held("adcApplicationDataChannel", connection, channel);
  }
  if (len > ADC_APPL_DATA) return ADC_EFAILED;
  auto* s = static_cast<AdcDataSig_t*>(
      dossAllocSignalInit(offsetof(AdcDataSig_t, data) + len + 1, ADC_APPL_DATA_CH, 0));
  s->channel = channel;
  s->connection = connection;
  memcpy(s->data, data, len);
  dossSendSignal(adc_queue, s);
  return ADC_OK;
}

int adcIsApplicationDataChannelSubscribed(uint64_t connection, int32_t channel) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (!holds(connection, channel)) return 0;
  // There may be an owner without a handle while the create signal still waits in the queue; the
  // answer is then 0. The ownership test above is needed as well, because a handle outlives its
  // freed id until on_delete runs.
  const Handle* h = by_channel(channel, connection);
  return h && (h->subscribed || h->subscribe_sent) ? 1 : 0;
}

void adcConnectionClosed(uint64_t connection) {
  // Free entries hold 0, so without this test each free id would match and be posted as a delete.
  if (connection == 0) return;
  // Sized for the whole table, since one connection may hold every id.
  int32_t held[ADC_MAX_CHANNEL];
  size_t n = 0;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    for (int32_t id = 1; id <= ADC_MAX_CHANNEL; ++id)
      if (g.owner[id] == connection) {
        g.owner[id] = 0;
        held[n++] = id;
      }
  }
  // Posted after the mutex is released. The ids are free by now and may be claimed again, so
  // on_delete finds each handle by channel and connection together.
  for (size_t i = 0; i < n; ++i) post_channel(ADC_DELETE_APPL_DATA_CH, held[i], connection);
}

// ---------------------------------------------------------------- NH callbacks

int adcNhCvnConnectionCB(const NhEvent_t* e) {
  constexpr const char* kFn = "adcNhCvnConnectionCB";
  // The length is checked before the data is read as a connection record, since a shorter one
  // would be read past its end.
  if (!e || e->comp != NH_COMP_CNF || e->group != QCNF_CVN_CONNECT_PARAMS ||
      e->length < sizeof(QcnfCvnConnect_t)) {
    SPY_LOG(key(), SPY_MINOR, "%s / nothing 2do - wrong notification", kFn);
    return 0;
  }
  const auto* c = static_cast<const QcnfCvnConnect_t*>(nhEventData(e));
  constexpr uint32_t kConnectedBits =
      QCNF_MOD_CVN_CONNECT_CONNECTED_1 | QCNF_MOD_CVN_CONNECT_CONNECTED_2;
  // A deleted site record ends its channels too.
  const bool gone = e->signo == NH_DELETED;
  // Other changes of the record stop here, so the task hears only of a deletion or of a change in
  // a connected bit.
  if (!gone && !(e->mod_flags[0] & kConnectedBits)) {
    SPY_LOG(key(), SPY_FUNC, "%s / nothing 2do", kFn);
    return 0;
  }
  // The modification bits only tell that something changed; the state itself is read from the
  // flags, and a deleted record counts as not connected whatever its flags say.
  const bool connected = !gone && (c->flags & QCNF_CVN_CONNECTED) != 0;
  auto* s = dossAllocSig<AdcCvnSig_t>(connected ? ADC_CVN_CONNECT : ADC_CVN_DISCONNECT);
  s->cvn_id = c->id;
  SPY_LOG(key(), SPY_NORMAL, "CB Send 'CVN_%sCONNECT' for cvnId=%d to ADC", connected ? "" : "DIS",
          c->id);
  dossSendSignal(adc_queue, s);
  return 0;
}

int adcNhAxiEventCB(const NhEvent_t* e) {
  constexpr const char* kFn = "adcNhAxiEventCB";
  // Only the part common to the events is checked here; the full length depends on the kind of
  // event and is checked below.
  if (!e || e->comp != NH_COMP_QACL || e->length < sizeof(QaclEventCommon_t)) {
    SPY_LOG(key(), SPY_MINOR, "%s / nothing 2do - wrong notification", kFn);
    return 0;
  }
  // Only the event's own structure is copied, not the buffer of the largest event.
  size_t size = 0;
  if (e->element == QACL_APPLICATIONDATACHANNELCNF_EVT)
    size = sizeof(QaclApplicationDataChannelCnfEvent_t);
  else if (e->element == QACL_APPLICATIONDATACHANNEL_EVT)
    size = sizeof(QaclApplicationDataChannelEvent_t);
  // The size stays 0 for any other kind of event, so the same test drops unknown events and those
  // that are too short.
  if (!size || e->length < size) {
    SPY_LOG(key(), SPY_MINOR, "%s / Wrong QACL event %d", kFn, e->element);
    return 0;
  }
  // The handlers run later and on another task, so they get a copy of their own. The element
  // doubles as the signal number, by which kRows picks on_cnf_event or on_data_event.
  void* copy = dossAllocSignal(size, static_cast<uint32_t>(e->element));
  memcpy(copy, nhEventData(e), size);
  (void)nhPostSiteSignal(adc_queue, static_cast<const QaclEventCommon_t*>(copy)->cvn_id,
                         static_cast<uint32_t>(e->element), copy);
  return 0;
}

// ---------------------------------------------------------------- console, module

void adcCmd(int argc, char** argv) {
  if (argc < 2) return cmd_list(argc, argv);
  for (const SubCommand& s : kSubCommands)
    if (strcmp(argv[1], s.word) == 0) return s.fn(argc, argv);
  spy_log(key(), SPY_CONSOLE, "ADC commands:");
  for (const SubCommand& s : kSubCommands) spy_log(key(), SPY_CONSOLE, "     adc %s", s.usage);
}

void adcInit() {
  // The key comes first, because the queue is created with it.
  g.key = spy_register_key("ADC", SPY_MINOR);
  (void)XqCreateNamed("ADC", 0, &adc_queue, g.key);
}

// Starting the task does not open the module: channel creation is refused until HVN_INIT has
// reached adcActivate.
void adcStart() { (void)XtCreateNamed("ADC", 30, adcTask, nullptr, &g.task, g.key); }
