// Inside module RH: the dispatcher of the RH task and the identifier conversions that every
// site signal passes through.
#pragma once
#include <cstdint>
#include <memory>

#include "doss.h"

using RhSignalPtr = std::unique_ptr<void, DossSignalDeleter>;

// Handles one signal of a started RH (RH task, "DSvsRH" held); the signal is freed.
void rhDoit(RhSignalPtr signal);

// On entry *ppn is the site's local PPN and *ppnSec the global one or 0; on success *ppn
// holds the global and *ppnSec the local PPN. A local PPN of 0, or a global one that
// neither the site nor DS's map gives, is false.
bool rh_util_convert_incoming_dev_id(int32_t* ppn, int32_t* ppnSec, int32_t cvnId);
// The same for a user's ids (no trace).
bool rh_util_convert_incoming_usr_id(int32_t* uid, int32_t* uidSec, int32_t cvnId);

// The text of a site's error answer as a transaction keeps it: at most 127 bytes, cut
// between characters.
constexpr size_t RH_ERROR_TEXT_MAX = 127;
void rh_errorText(char (&out)[RH_ERROR_TEXT_MAX + 1], const char* signalName, const void* response);


// The console command "rh" (console task).
void rh_cmd(int argc, char** argv);
