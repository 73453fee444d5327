// Module QAXI, the XML client interface: entries of the process's module table and the two
// queues of its tasks.
#pragma once
#include "kxp.h"

extern XqId_t vni_queue;       // "QAXI", read by the QAXI task
extern XqId_t vni_sock_queue;  // "QAXIsock", read by the socket task
void vniInit();
void vniStartS();
