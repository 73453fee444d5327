// Console requests of QAXI clients: one read-only console listing with its output, and the
// levels of log keys. QAXI task, under the VNI mutex.
#pragma once
#include <span>
#include <string>

namespace Vni {

class Request;

void RequestConsoleCmd(Request& r);
// Stops the whole system: HVN itself, or the stop program of the settings.
void RequestStopTellura(Request& r);

// The command lines a client may run: listings that change nothing.
std::span<const char* const> vniConsoleCommands();
// The private run folder (0750, made when missing) of the files QAXI makes for a moment:
// console output, archives and uploads.
std::string vniRunFolder();

}  // namespace Vni
