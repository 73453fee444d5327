// Handset device requests: create (also replacing, and together with a fixed user), change,
// delete, read, page through and look up devices by IPEI, and the reader of the "pp" element.
// QAXI task, under the VNI mutex.
#pragma once
#include "qcnf_pp.h"

namespace Vni {

class Request;

// Fills d from the request's "pp" element: creating makes "ipei" required and "ppn"
// optional, changing the reverse. Absent attributes keep d's values; the outcome is the
// request's errCode.
void ParsePpDevElement(Request& r, QcnfPpDev_t& d, bool create);

void RequestCreatePPDev(Request& r);
void RequestSetPPDev(Request& r);
void RequestDeletePPDev(Request& r);
void RequestGetPPDev(Request& r);
void RequestGetPPDevByIPEI(Request& r);
void RequestCreateFixedPP(Request& r);

}  // namespace Vni
