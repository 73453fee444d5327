// DS's holding queries, answered from RH's transaction container; in test builds the
// console words that hold identities in the container and post RH's orders.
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
// Test builds: "ds test hold|release ipei|num|uid|ppn <value>" (a test transaction in the
// container holds a PPN, UID or number; an IPEI lock holds an IPEI) and
// "ds test order dev <cvn> <globUID> <globPPN> [<IPEI>]",
// "ds test order usr <cvn> <globUID> <globPPN> [<number>]" and
// "ds test order fixed|end <cvn> <globUID> <globPPN> [<number> [<IPEI>]]".
bool rh_if_ds_testCommand(int argc, char** argv, char* reply, size_t size);
