// Module ADC. Until its own task is written, the generic supervised stub stands in.
#include "adc.h"

#include "module_stub.h"

XqId_t adc_queue = nullptr;

namespace {
HvnModuleStub g_stub{"ADC", 30, &adc_queue};
}  // namespace

void adcInit() { module_stub_init(&g_stub); }
void adcStart() { module_stub_start(&g_stub); }
