// Console requests of QAXI clients: one read-only console listing with its output, and the
// levels of log keys. QAXI task, under the VNI mutex.
#pragma once
#include <span>

namespace Vni {

class Request;

void RequestConsoleCmd(Request& r);
// Stops the whole system: HVN itself, or the stop program of the settings.
void RequestStopTellura(Request& r);

// The command lines a client may run: listings that change nothing.
std::span<const char* const> vniConsoleCommands();

}  // namespace Vni
