// Module CRON: entries of the process's module table and the queue the supervisor reads.
#pragma once
#include "kxp.h"

extern XqId_t cron_queue;
void cronInit();
void cronStart();
