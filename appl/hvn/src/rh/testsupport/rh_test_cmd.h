// RH's console words of a test build, reached through "ds test ...". Only programs with
// tests link them.
#pragma once
#include <cstddef>

// Hands the words to RH, which passes them to DS at its init; before RH's init.
void rh_test_console_register();
// Test builds: "ds test hold|release ipei|num|uid|ppn <value>" (a test transaction in the
// container holds a PPN, UID or number; an IPEI lock holds an IPEI) and
// "ds test order dev <cvn> <globUID> <globPPN> [<IPEI>]",
// "ds test order usr <cvn> <globUID> <globPPN> [<number>]" and
// "ds test order fixed|end <cvn> <globUID> <globPPN> [<number> [<IPEI>]]".
bool rh_if_ds_testCommand(int argc, char** argv, char* reply, size_t size);
