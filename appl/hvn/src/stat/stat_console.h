// Console helpers shared by the "stat" and "cvnStat" commands.
#pragma once
#include "console.h"

// Finds the sub-command the typed word begins; with whole_word the word must also end
// where the name's first word ends ("list" for "list [id(hex)]"). NULL when none.
const console_subcmd_t* stat_subcmd_find(const console_subcmd_t* table, const char* word,
                                         bool whole_word);
// Runs the sub-command of argv[1] with argv shifted by one; without one (or for an
// unknown word) writes the title and the table's help.
void stat_subcmd_run(const console_subcmd_t* table, int argc, char** argv, bool whole_word,
                     const char* title);
// Parses a whole word as a number in the base; false for anything else.
bool stat_parse_long(const char* word, int base, long* value);
