// Module ADC: application data channels between QAXI clients and applications on the sites.
// A client's channel gets a server-wide id (1..500) at once; the ADC task asks the site over
// QACL to open its own channel to the application, keeps a handle that maps the server's
// channel to the site's, carries data both ways and ends the channel when its client deletes
// it or goes, when the site refuses or drops it, or when the site's connection is lost.
//
// The channel id table (which connection holds each id), the next id to try and the handle
// list are guarded by one ADC mutex, held for short steps only. A channel names its client
// connection by the connection's id, never by a pointer; only the connection that created a
// channel may use it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kxp.h"

extern XqId_t adc_queue;  // queue "ADC", read only by the ADC task
void adcInit();
void adcStart();

constexpr int32_t ADC_MAX_CHANNEL = 500;  // server channel ids are 1..500
constexpr size_t ADC_APPL_NAME = 20;      // bytes of an application name with its NUL
constexpr size_t ADC_APPL_DATA = 2048;    // bytes of one piece of data, without its NUL

// Results of the client API: the client error codes of the same numbers.
enum AdcResult : int32_t {
  ADC_OK = 0,
  ADC_ENOENT = 3,   // no such site
  ADC_ENOMEM = 5,   // no free channel
  ADC_EFAILED = 10  // site not connected, channel not in use, or ADC not running
};

// Signals of the ADC queue besides the supervisor's and the QACL responses and events.
enum AdcSignal : uint32_t {
  ADC_SIGNAL_BASE = 0x200,
  ADC_APPL_DATA_CH = 0x202,            // AdcDataSig_t
  ADC_CREATE_APPL_DATA_CH = 0x203,     // AdcCreateSig_t
  ADC_DELETE_APPL_DATA_CH = 0x204,     // AdcChannelSig_t
  ADC_SUBSCRIBE_APPL_DATA_CH = 0x205,  // AdcChannelSig_t
  ADC_CVN_CONNECT = 0x206,             // AdcCvnSig_t
  ADC_CVN_DISCONNECT = 0x207,          // AdcCvnSig_t
  ADC_TERMINATE = 0x208,               // the console's stop: no acknowledgement to MAIN
};
struct AdcChannelSig_t {
  uint32_t signo;
  int32_t channel;
  uint64_t connection;  // the client connection that holds the channel
};
struct AdcCreateSig_t {
  uint32_t signo;
  int32_t cvn_id;
  int32_t channel;
  uint64_t connection;
  char appl_name[ADC_APPL_NAME];
};
struct AdcDataSig_t {
  uint32_t signo;
  int32_t channel;
  uint64_t connection;
  char data[1];  // NUL-ended
};
struct AdcCvnSig_t {
  uint32_t signo;
  int32_t cvn_id;
};

// Signals ADC sends to the QAXI queue ("QAXI").
enum AdcClientSignal : uint32_t {
  ADC_CLIENT_APPL_DATA_CH = 0xE07,      // AdcClientDataSig_t: the site application's data
  ADC_CLIENT_APPL_DATA_CH_CNF = 0xE08,  // AdcClientCnfSig_t: a channel's state
};
struct AdcClientDataSig_t {
  uint32_t signo;
  int32_t channel;
  uint64_t connection;  // the connection that holds the channel
  char data[1];         // NUL-ended, as the site sent it
};
struct AdcClientCnfSig_t {
  uint32_t signo;
  int32_t cvn_id;  // 0 when the channel is unknown
  int32_t channel;
  uint8_t connected;
  uint8_t subscribed;
  uint8_t deleted;
};

// ---- client API (QAXI task): each returns an AdcResult
// Allocates a channel id for the connection and asks the ADC task to open the site's
// channel; channel and connected (0) are set on success.
int32_t adcCreateApplicationDataChannel(uint64_t connection, int32_t cvn_id, const char* appl_name,
                                        int32_t* channel, uint8_t* connected);
// Each acts only on a channel the connection holds; another's is answered as unused.
int32_t adcDeleteApplicationDataChannel(uint64_t connection, int32_t channel);
int32_t adcSubscribeApplicationDataChannel(uint64_t connection, int32_t channel);
int32_t adcApplicationDataChannel(uint64_t connection, int32_t channel, const char* data);
// 1 when the connection holds the channel and its subscription is asked for at the site
// (or confirmed): the site's data for it goes to the connection.
int adcIsApplicationDataChannelSubscribed(uint64_t connection, int32_t channel);
// The connection has gone: every channel it holds is deleted. Any task.
void adcConnectionClosed(uint64_t connection);

// ---- NH callbacks (NH task; they only post)
struct NhEvent_t;
int adcNhCvnConnectionCB(const NhEvent_t* event);
int adcNhAxiEventCB(const NhEvent_t* event);

// Console command "adc": the channels and handles; "start", "stop".
void adcCmd(int argc, char** argv);
