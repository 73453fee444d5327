// Module RH: entries of the process's module table and the queue the supervisor reads.
#pragma once
#include "kxp.h"

extern XqId_t rh_queue;
void rhInit();
void rhStart();
