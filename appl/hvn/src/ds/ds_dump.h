// The dumps of "ds dump": each copies its data while the console holds "DS" and prints it
// (level-7 lines under the DS key) once "DS" is free again, so that a slow console reader
// holds no DS work back.
#pragma once
#include <functional>
#include <vector>

using DsDumpPrinters = std::vector<std::function<void()>>;

// "ds dump [<data> [<cvnid>]]" with argv[0] the word "dump", run with "DS" held: adds the
// printers of the data asked for; false asks for the usage text.
bool dsDump_command(int argc, char** argv, DsDumpPrinters& out);
