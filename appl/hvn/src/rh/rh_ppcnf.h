// The analysis of a site's PP configuration events (PPDevCnf, PPUserCnf, PPCnf) on the RH
// task: the parts that changed go, in a fixed order, to the transaction that holds the
// device or, without one, to the handlers of unexpected roaming and relation changes.
// Events are never answered; an event whose ids cannot be mapped gets one line.
#pragma once
#include <cstdint>

#include "qacl_msg_pp.h"

// The event is RH's own: handlers clear the presence bits of what they took.
void rh_analysePpCnf(QaclPPDevCnfEvent_t& event);
void rh_analysePpCnf(QaclPPCnfEvent_t& event);
void rh_analysePpCnf(QaclPPUserCnfEvent_t& event);
