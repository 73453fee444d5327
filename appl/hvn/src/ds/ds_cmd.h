// Console command "ds": stop and restart the synchronisation, arm the break countdown, set
// the trace filters, set and delete pairs of the identifier maps, and dump DS's data. Runs on
// the console task; what touches DS data holds "DS".
#pragma once

void ds_cmd(int argc, char** argv);
// A console word that is a whole decimal number from lower to upper.
bool ds_cmdNumber(const char* word, long lower, long upper, long* out);
