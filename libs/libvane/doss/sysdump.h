// System dump: the output of a fixed list of console commands in one file, compressed
// to gzip in the process.
#pragma once
#include <string>

// Writes the dump into path (which must not exist yet); with compress the file is
// replaced by "<path>.gz". 1 when done, 0 when failed.
int perform_sysdump(const char* path, int compress);
// Console command "sysdump [path]": without a path the default dump file under
// "/var/log" is replaced; an existing file is never overwritten. Messages go to key.
void sysdump_command(int key, int argc, char** argv);
// The commands a dump runs, in order; *count receives their number.
const char* const* sysdump_commands(int* count);
// "/var/log/hvn_sys_dump.txt" under HVN_ROOT.
std::string sysdump_default_path();
