// Module QACL, the site protocol task: entries of the process's module table and the queue
// every site request goes to (requests and their answers: qacl_signal.h).
#pragma once
#include "kxp.h"

extern XqId_t qacl_queue;  // queue "QACL", read only by the QACL task
void qaclInit();
void qaclStart();
