// Console command "ds": stop and restart the synchronisation, arm the break countdown,
// and set the trace filters. Runs on the console task; what touches DS data holds "DS".
#pragma once

void ds_cmd(int argc, char** argv);
