// Module APPWEB: entries of the process's module table and the queue the supervisor reads.
#pragma once
#include "kxp.h"

extern XqId_t appweb_queue;
void appwebInit();
void appwebStart();
