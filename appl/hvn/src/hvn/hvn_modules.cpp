// The fixed module table: every init runs before the first start.
#include "adc.h"
#include "appweb.h"
#include "cron.h"
#include "ds.h"
#include "esm.h"
#include "hvn.h"
#include "msgh.h"
#include "nh.h"
#include "qacl.h"
#include "qc.h"
#include "qcm.h"
#include "qcnf.h"
#include "rh.h"
#include "stat.h"
#include "vcm.h"
#include "vni.h"

const HvnModuleEntry_t hvn_module_table[] = {
    {cronInit, cronStart},     {statInit, statStart}, {qcnfInit, qcnfStart},
    {adcInit, adcStart},       {appwebInit, appwebStart}, {vniInit, vniStartS},
    {qcmInit, qcmStart},       {qaclInit, qaclStart}, {qcInit, qcStart},
    {nhInit, nhStart},         {vcmInit, vcmStart},   {msghInit, msghStart},
    {rhInit, rhStart},         {dsInit, dsStart},     {esmInit, esmStart},
    {nullptr, nullptr},
};

void hvn_init_modules() {
  for (const HvnModuleEntry_t* e = hvn_module_table; e->init || e->start; ++e)
    if (e->init) e->init();
  // Modules that do not link each other: MSGH names the handsets of the sites' message
  // events by DS's global PPN.
  msgh_set_global_ppn_fn(dsMap_GetGlobalPPN);
}

void hvn_start_modules() {
  for (const HvnModuleEntry_t* e = hvn_module_table; e->init || e->start; ++e)
    if (e->start) e->start();
}
