// The stand-in of RH's transaction container: until the roaming transactions exist it
// answers DS's holding queries from a table of held identities (empty in a delivered
// program) and, in test builds, lets the console hold identities and post RH's orders.
#pragma once
#include <cstddef>

// Registers the queries with DS (RH's init).
void rhStandin_register();
// Test builds: "ds test hold|release ipei|num|uid|ppn <value>" and
// "ds test order dev <cvn> <globUID> <globPPN> [<IPEI>]",
// "ds test order usr <cvn> <globUID> <globPPN> [<number>]" and
// "ds test order fixed|end <cvn> <globUID> <globPPN> [<number> [<IPEI>]]".
bool rhStandin_command(int argc, char** argv, char* reply, size_t size);
