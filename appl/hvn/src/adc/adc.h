// Module ADC: entries of the process's module table and the queue the supervisor reads.
#pragma once
#include "kxp.h"

extern XqId_t adc_queue;
void adcInit();
void adcStart();
