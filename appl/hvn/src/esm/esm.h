// Module ESM, the event subscription manager: subscribes every site to the events HVN
// needs each time its session comes up, marks the site's record "events subscribed" once
// the site has accepted, and has the site connection supervisor close a site that
// refuses. It learns of connections from the connection bits of the site records.
#pragma once
#include <cstdint>

#include "kxp.h"
#include "qcnf_cvn.h"

extern XqId_t esm_queue;  // queue "ESM", read only by the ESM task
void esmInit();
void esmStart();

// Signals of the ESM queue besides the supervisor's and QACL_SUBSCRIBE_RES: a site's
// session came up or went down, with a copy of its connection record.
enum EsmSignal : uint32_t {
  CVN_CONNECT = 0x1002,
  CVN_DISCONNECT = 0x1003,
};
struct EsmCvnSignal_t {
  uint32_t signo;
  QcnfCvnConnect_t cvn;
};

struct NhEvent_t;
// NH callback for the site connection records (runs on the NH task, only posts).
int esmNhConnectionCB(const NhEvent_t* event);
// Console command "esm": the sites with subscription requests outstanding.
void esmCmd(int argc, char** argv);
