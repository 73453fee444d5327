// The application data channel requests and events of the clients.
#include "vni_adc.h"

#include <string.h>

#include "adc.h"
#include "spy.h"
#include "utf8.h"
#include "vni_attr.h"
#include "vni_connection.h"
#include "vni_event.h"
#include "vni_network.h"
#include "vni_request.h"
#include "vni_task.h"

namespace Vni {

// Serves the client requests that create, subscribe, feed and delete application data channels,
// and turns ADC's signals into client events. A handler reads its attributes, calls the ADC
// function with the client's connection id, and copies a result other than ADC_OK unchanged into
// err_code, which works only while the codes asserted here stay equal. In the other direction a
// confirmation is broadcast, while channel data goes to the one connection named in the signal.
// The create answer and the confirmation share one attribute writer, so both describe a channel
// alike.
static_assert(int{ADC_ENOENT} == int{ENoEnt} && int{ADC_ENOMEM} == int{ENoMem} &&
                  int{ADC_EFAILED} == int{EFailed},
              "ADC's results are client error codes");
static_assert(uint32_t{ADC_CLIENT_APPL_DATA_CH} == uint32_t{VNI_APPL_DATA_CH} &&
              uint32_t{ADC_CLIENT_APPL_DATA_CH_CNF} == uint32_t{VNI_APPL_DATA_CH_CNF});

namespace {

int key() { return vni_state.key; }

// "channelId" of a request; a value beyond the channel ids names no channel.
bool read_channel(Request& r, int32_t& channel) {
  uint32_t v = 0;
  if (!GetAttrUInt(r, v, "channelId", true)) return false;
  // The comparison is made before narrowing, so a large value cannot turn into some other channel
  // number. -1 is no error here: it goes on to ADC, whose result decides the answer.
  channel = v <= static_cast<uint32_t>(ADC_MAX_CHANNEL) ? static_cast<int32_t>(v) : -1;
  return true;
}

// A channel request: the ADC call's result becomes errCode with its text.
void channel_request(Request& r, int32_t (*call)(uint64_t, int32_t), const char* err_text) {
  int32_t channel = 0;
  if (!read_channel(r, channel)) return;
  const int32_t result = call(r.connection->id, channel);
  if (result == ADC_OK) return;
  r.err_code = result;
  // The attribute is read again, so the text shows the number the client sent and not the -1 put
  // in place of one above ADC_MAX_CHANNEL. err_text needs one %u for it.
  r.SetErrText(err_text, static_cast<unsigned>(r.root.attribute("channelId").as_uint()));
}

// arg must point to the AdcClientCnfSig_t that vniApplDataChCnf passes along with this function;
// the cast is unchecked, so the two have to change together.
void fill_cnf(pugi::xml_node root, const void* arg) {
  const auto* s = static_cast<const AdcClientCnfSig_t*>(arg);
  AddChannelAttributes(
      root, {s->cvn_id, s->channel, s->connected != 0, s->subscribed != 0, s->deleted != 0});
}

}  // namespace

void AddChannelAttributes(pugi::xml_node elem, const ChannelState& s) {
  elem.append_attribute("channelId") = s.channel;
  // A deleted channel carries no further state. For {7, 3, true, false, false} the path below
  // writes cvnId 7, subscribed 0 and connected 1 after channelId 3.
  if (s.deleted) {
    elem.append_attribute("deleted") = true;
    return;
  }
  if (s.cvn_id != 0) elem.append_attribute("cvnId") = s.cvn_id;
  elem.append_attribute("subscribed") = s.subscribed ? 1 : 0;
  elem.append_attribute("connected") = s.connected ? 1 : 0;
}

void RequestCreateApplicationDataChannel(Request& r) {
  uint32_t cvn_id = 0;
  // The whole value is checked: a value beyond 16 bits is no site either.
  if (GetAttrUInt(r, cvn_id, "cvnId", true) && (cvn_id < 1 || cvn_id > 500))
    r.Fail("invalid unsigned short int value", EInval, "cvnId", r.root);
  char name[ADC_APPL_NAME] = "";
  (void)GetAttrText(r, name, sizeof name, sizeof name - 1, "applName", true);
  // Both attributes have been looked at by now; an error in either ends the request before ADC is
  // asked for a channel.
  if (r.err_code != kNoError) return;
  int32_t channel = 0;
  uint8_t connected = 0;
  const int32_t result = adcCreateApplicationDataChannel(
      r.connection->id, static_cast<int32_t>(cvn_id), name, &channel, &connected);
  if (result != ADC_OK) {
    r.err_code = result;
    r.SetErrText("No free channel available");
    return;
  }
  // subscribed is written as false: the client has to send the subscribe request before data
  // events reach it.
  AddChannelAttributes(r.answer,
                       {static_cast<int32_t>(cvn_id), channel, connected != 0, false, false});
}

void RequestSubscribeApplicationDataChannel(Request& r) {
  channel_request(r, adcSubscribeApplicationDataChannel, "Given channelId (%u) is not connected");
}

void RequestDeleteApplicationDataChannel(Request& r) {
  channel_request(r, adcDeleteApplicationDataChannel, "ChannelId (%u) is not in use");
}

void RequestApplicationDataChannel(Request& r) {
  int32_t channel = 0;
  char data[ADC_APPL_DATA + 1] = "";
  // The result is kept instead of returning at once, so applData is checked even when channelId is
  // bad.
  const bool have_channel = read_channel(r, channel);
  if (!GetAttrText(r, data, sizeof data, ADC_APPL_DATA - 1, "applData", true) || !have_channel)
    return;
  // Sites get only text an XML document may carry.
  if (const Utf8XmlFault fault = guihlp_utf8_xml_check(data, strlen(data), nullptr);
      fault != Utf8XmlFault::None) {
    r.Fail(guihlp_utf8_xml_fault_name(fault), EInval, "applData", r.root);
    return;
  }
  const int32_t result = adcApplicationDataChannel(r.connection->id, channel, data);
  if (result == ADC_OK) return;
  r.err_code = result;
  r.SetErrText("Given channelId (%u) is not in use",
               static_cast<unsigned>(r.root.attribute("channelId").as_uint()));
}

void vniApplDataChCnf(const AdcClientCnfSig_t& sig) {
  vniBroadcastEvent("EventApplicationDataChannelCnf", fill_cnf, &sig, 0, kG2ApplicationDataChannel);
}

void vniApplDataCh(const AdcClientDataSig_t& s, size_t length) {
  // length counts the whole signal, so what remains after the offset of data bounds the text,
  // which needs no terminator within it.
  const size_t room = length - offsetof(AdcClientDataSig_t, data);
  ClientConnection* c = vni_state.internal && vni_state.internal->id == s.connection
                            ? vni_state.internal
                            : vni_state.net->Find(s.connection);
  // The subscription is checked at delivery, so data for a closed connection or an unsubscribed
  // channel is logged and dropped, and not counted.
  if (!c || c->closed() || !adcIsApplicationDataChannelSubscribed(c->id, s.channel)) {
    SPY_LOG(key(), SPY_NORMAL, "Application data of channel %d has no receiver", s.channel);
    return;
  }
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("EventApplicationDataChannel");
  root.append_attribute("channelId") = s.channel;
  // The writer replaces what is no XML text (and logs it).
  root.append_attribute("applData") = std::string(s.data, strnlen(s.data, room)).c_str();
  c->SendEvent(doc);
  vniCountStatistic(5);
}

}  // namespace Vni
