// The QAXI task: module state, start and stop, the signal dispatcher, the hourly timer, the
// NH callbacks, the internal connection and the console command "qaxi". Everything here
// runs on the QAXI task under the VNI mutex unless it says otherwise.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <pugixml.hpp>

#include "doss.h"
#include "hvn_signal.h"
#include "kxp.h"
#include "nh.h"
#include "stat.h"

namespace Vni {
class ClientConnection;
class NetOs;

// The answer to one parsed request; no document when the request could not be handled
// (a client's connection then closes). failed: the answer reports an error.
struct Answer {
  std::unique_ptr<pugi::xml_document> doc;
  bool failed = false;
};
// What answers requests (QAXI task, under the VNI mutex). It owns the request document.
using RequestHandler = Answer (*)(ClientConnection& connection,
                                  std::unique_ptr<pugi::xml_document> request);
// A handler in place of the request framework, for tests of the connection layer; nullptr
// restores the framework.
void SetRequestHandler(RequestHandler handler);
// The answer to a request no registry row takes: the root name with "Resp", the request's
// "seq", errCode "EInval" and "bad" the root name.
Answer GenericAnswer(ClientConnection& connection, std::unique_ptr<pugi::xml_document> request);

// Parses one request of a client and answers it; false when the connection is to close.
bool HandleReceivedMsg(ClientConnection& connection, const char* text, size_t len);
}  // namespace Vni

struct VniState {
  int key = -1;            // log key "QAXI"
  XmId_t mutex = nullptr;  // "qaxi", recursive
  XtId_t task{};
  XtId_t sock_task{};
  bool sock_task_started = false;
  std::atomic<bool> active{false};
  std::atomic<bool> started{false};         // the start sequence is through
  std::atomic<bool> accept_external{true};  // logins of management accounts taken
  std::atomic<bool> lograw{false};          // raw logging of the client traces
  std::atomic<bool> show_passwd{false};     // console switch "showPasswd"; nothing reads it
  std::atomic<int> trace_sock{0};           // client traces of this socket only; 0: all
  uint16_t plain_port = 12623;
  uint16_t tls_port = 12624;
  std::atomic<bool> handling{false};      // the QAXI task holds a signal in hand
  std::atomic<int64_t> inactivity_ms{0};  // a logged-in client's inactivity time-out
  DossTimerHandle_t hour_timer = nullptr;
  StatHandle_t counters[9] = {};  // by counter id 1..8
  Vni::NetOs* net = nullptr;
  Vni::ClientConnection* internal = nullptr;
  bool nh_registered = false;
};
extern VniState vni_state;

// Holds the VNI mutex for a scope.
struct VniLock {
  VniLock() { (void)XM_WAIT(vni_state.mutex, XT_FOREVER); }
  ~VniLock() { XM_POST(vni_state.mutex); }
  VniLock(const VniLock&) = delete;
  VniLock& operator=(const VniLock&) = delete;
};

// Statistics of the client interface, kinds 1 to 8 (the counter ids); other kinds do
// nothing. Either task.
void vniCountStatistic(int kind);
// Bytes received (socket task) and sent (either task), counted in the KiB and MiB counters.
void vniCountReceived(size_t n);
void vniCountSent(size_t n);

void vniTask(void* arg);
void vniSockTask(void* arg);
// One signal of "QAXI": waits at most until a suppressed-lines count is due; false once
// the process stops.
bool vniReceiveSignal();
// Socket task: handles a signal of the QAXI task (which it then owns) on the calling task
// as the QAXI task would, when that task is idle (nothing queued, nothing in hand), so that
// the answer costs no wake-up of it; false (the signal untouched) otherwise.
bool vniHandleInPlace(void* sig);
void vniStart(const HvnInitSignal_t& hvn_init);
void vniStop();
void vniSetupAxiPorts();
int axiNhQcnfCB(const NhEvent_t* event);
int axiNhEventLogCB(const NhEvent_t* event);
// Runs one XML text on the internal connection; the answer goes to answer_queue.
void vniHandleXmlSignal(XqId_t answer_queue, const char* text, size_t len);
// Whether a connection's user matches a console filter: "" matches all, three letters match
// an internal kind (the first three of a user name), anything else the whole name.
bool vniCmpClients(const char* user, const char* filter);
// Whether an open client connection's user matches the name.
bool vniIsClient(const char* name);
// The subscriptions of the internal connection and of every client the filter matches
// (vniCmpClients), newest first, at the console's level. Under the VNI mutex.
void vniListClients(const char* filter);
// The last texts received and sent of the same connections, in the same order. Under the
// VNI mutex.
void vniListLastBuffers(int level, const char* filter);
void vniCmd(int argc, char** argv);
