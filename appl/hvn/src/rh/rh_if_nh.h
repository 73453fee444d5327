// RH's registrations with NH and what arrives through them: PP changes of the central
// store, site events of the roaming and PP configuration types, and site connection
// changes. The callbacks run on NH's task and only copy onto the RH queue; the rest runs
// on the RH task under "DSvsRH".
#pragma once
#include <cstddef>
#include <cstdint>

#include "nh.h"

// The five registrations, in the order RH makes them (RH's activation).
void rhNhRegister();
// The callback of registration index (0..4), NULL outside; for the tests, which play NH.
NhCallback_t rh_if_nh_callback(int index);
enum RhNhRegistration : int { RH_NH_CNF, RH_NH_RMG, RH_NH_PP, RH_NH_USR, RH_NH_CVN };

// RH_SIGNO_QCNF_NH_NOITFICATION: the copy of a PP change (an NhEvent_t and its record)
// ends or adjusts the transactions it touches.
void rh_if_forwarded_cnf_callback_content(const NhEvent_t& event, size_t length);
// The local id of the site where the device (or the user's device) is, written centrally
// as its secondary id when none is set yet.
void rh_util_devAddChg(uint32_t globPPN);
void rh_util_linkedUserAddChg(uint32_t globUID);
