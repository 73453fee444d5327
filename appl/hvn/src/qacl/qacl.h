// Module QACL: entries of the process's module table and the queue the supervisor reads.
#pragma once
#include "kxp.h"

extern XqId_t qacl_queue;
void qaclInit();
void qaclStart();
