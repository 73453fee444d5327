// Pieces of the logging module shared between its source files.
#pragma once
#include <cstddef>

// Console command "spy".
void spy_console_cmd(int argc, char** argv);
// Empties the event log without telling anyone and forgets the event-log function.
void spy_eventlog_reset();
// Adds a flagged message: line is the whole built line (time stamp first), body the
// part from the task name on.
void spy_eventlog_add(int mapped_level, const char* line, const char* key, const char* body);
