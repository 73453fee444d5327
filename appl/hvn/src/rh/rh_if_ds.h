// DS's holding queries, answered from RH's transaction container, and the hook of a test
// build's console words.
#pragma once
#include <cstddef>
#include <cstdint>

// Registers the queries with DS (RH's init). Each is fatal unless the caller holds "DSvsRH".
void rh_if_ds_register();
// The type of the live transaction that holds the key, 0 when none or when it is in state
// WAIT; an IPEI locked for a site-local subscription is held too (LOCKED_DEVICE).
uint32_t rh_if_ds_transByGlobPPN(uint32_t globPPN);
uint32_t rh_if_ds_transByGlobUID(uint32_t globUID);
uint32_t rh_if_ds_transByIpei(const char* ipei);
uint32_t rh_if_ds_transByNumber(const char* number);
// The console words "ds test ..." that a test build registers (before RH's init): DS calls
// them as DsRhQueries::testCommand. None in a delivered program.
using RhIfDsTestCommand = bool (*)(int argc, char** argv, char* reply, size_t size);
void rh_if_ds_setTestCommand(RhIfDsTestCommand command);
