// The application data channel requests of the clients and the two channel events: the
// requests call the ADC task's API and are answered at once; the site's confirmations and
// data come back from ADC as APPL_DATA_CH_CNF and APPL_DATA_CH. QAXI task, under the VNI
// mutex.
#pragma once
#include <cstdint>
#include <pugixml.hpp>

#include "adc.h"

namespace Vni {

class Request;

// ---- handlers of the registry
void RequestCreateApplicationDataChannel(Request& r);
void RequestSubscribeApplicationDataChannel(Request& r);
void RequestApplicationDataChannel(Request& r);
void RequestDeleteApplicationDataChannel(Request& r);

// A channel's state as the events and the create answer write it.
struct ChannelState {
  int32_t cvn_id;
  int32_t channel;
  bool connected;
  bool subscribed;
  bool deleted;
};
// channelId; then deleted="true" alone, or cvnId (unless 0), subscribed and connected.
void AddChannelAttributes(pugi::xml_node elem, const ChannelState& state);

// ---- the signals of ADC (their payloads are checked by the task frame's lengths)
// EventApplicationDataChannelCnf to every connection subscribed to "ApplicationDataChannel".
void vniApplDataChCnf(const AdcClientCnfSig_t& sig);
// EventApplicationDataChannel to the connection that holds the channel, once subscribed.
void vniApplDataCh(const AdcClientDataSig_t& sig, size_t length);

}  // namespace Vni
