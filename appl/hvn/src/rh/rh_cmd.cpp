// The console command "rh": the device trace selection, the live transactions, the last
// presence of a device or user, and deletion of a user or device by hand. Console task;
// every line goes to the "RH" log key as console output.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ds.h"
#include "qcnf_pp_change.h"
#include "qcnf_pp_query.h"
#include "qcnf_pp_set.h"
#include "rh.h"
#include "rh_container.h"
#include "rh_internal.h"
#include "rh_trace.h"

std::atomic<int32_t> rhTraceDev1{0};
std::atomic<int32_t> rhTraceDev2{0};

namespace {

// Shown and toggled by "wildcard" only; the subscription handler reads the store's mode.
std::atomic<int> g_wildcard{0};

// Every stamp as the record carries it, but the device's roaming stamp is set when the
// roaming fields change.
constexpr uint32_t kDeleteTsMode = QCNF_PP_TS_ALL_CALLER & ~(0xFu << QCNF_PP_TS_DEV_ROAMING);

const char* const kUsage[] = {
    "usage:",
    "     : rh dev all         (trace all dev)",
    "     : rh dev1 <dev>      (trace of named dev1)",
    "     : rh dev2 <dev>      (trace also named dev2)",
};

// Console output of the "RH" key.
#define out(...) spy_log(rhLogKey, SPY_CONSOLE, __VA_ARGS__)

void usage() {
  for (const char* line : kUsage) out("%s", line);
}

// A decimal id 1..50000; anything else (no number, trailing text, out of range) is 0.
int32_t id_arg(const char* text) {
  errno = 0;
  char* end = nullptr;
  const long v = strtol(text, &end, 10);
  if (errno || end == text || *end != '\0' || v < 1 || v > 50000) return 0;
  return static_cast<int32_t>(v);
}

void print(int32_t) {
  // The copy is taken under "DSvsRH" and written after: no DS work while it is held.
  std::vector<std::string> lines;
  dsRh_beginThread();
  lines = rhTransContainer.printLines();
  dsRh_endThread();
  for (const std::string& line : lines) out("%s", line.c_str());
}

void dev_all(int32_t) {
  rhTraceDev1 = 0;
  rhTraceDev2 = 0;
  out("rh settings: trace all dev");
}

void dev1(int32_t ppn) {
  rhTraceDev1 = ppn;
  out("rh trace settings: trace dev1 = %d", ppn);
  if (const int32_t other = rhTraceDev2.load()) out("                 : trace dev2 = %d", other);
}

void dev2(int32_t ppn) {
  rhTraceDev2 = ppn;
  out("rh trace settings: trace dev2 = %d ", ppn);
  if (const int32_t other = rhTraceDev1.load()) out("                  : trace dev1 = %d ", other);
}

void wildcard(int32_t) {
  const int now = g_wildcard.load() == 0 ? 2 : 0;
  g_wildcard = now;
  out("wildcard subscription permission = %d", now);
}

void devpresence(int32_t ppn) { out("devpresence[%d] = %d", ppn, qcnf_get_last_dev_presence(ppn)); }
void usrpresence(int32_t uid) { out("usrpresence[%d] = %d", uid, qcnf_get_last_usr_presence(uid)); }

// Deletes the user (or device) of the id from the store; without a record the store is
// asked anyway with only the id.
void remove(int32_t id, bool user) {
  const char* word = user ? "usrdel" : "devdel";
  QcnfPp_t pp{};
  const bool found = user ? qcnf_get_pp(&pp, 0, static_cast<uint32_t>(id)) == RV_OK
                          : qcnf_get_pp(&pp, static_cast<uint32_t>(id), 0) == RV_OK;
  if (!found) {
    out("%s data not received: del attempt anyway: %s id=%d", word, user ? "usr" : "dev", id);
    pp = QcnfPp_t{};
    if (user)
      pp.usr.uid = static_cast<uint16_t>(id);
    else
      pp.dev.ppn = static_cast<uint32_t>(id);
  }
  const CnfRetValue rv = qcnf_set_pp(&pp, user ? 0 : 1, user ? 1 : 0, kDeleteTsMode, rh_queue);
  out("%s %s%s: id=%d", word, found ? "" : "attempt ", rv == RV_OK ? "submitted" : "failed", id);
}

void usrdel(int32_t uid) { remove(uid, true); }
void devdel(int32_t ppn) { remove(ppn, false); }

struct SubCommand {
  const char* name;
  void (*run)(int32_t);
  bool takesId;
  bool namesWord;  // a bad id is reported with the command word, else with the argument
};
const SubCommand kCommands[] = {
    {"print", print, false, false},
    {"dev", dev_all, false, false},
    {"dev1", dev1, true, true},
    {"dev2", dev2, true, true},
    {"wildcard", wildcard, false, false},
    {"devpresence", devpresence, true, false},
    {"usrpresence", usrpresence, true, false},
    {"usrdel", usrdel, true, false},
    {"devdel", devdel, true, false},
};

}  // namespace

void rh_cmd(int argc, char** argv) {
  if (argc < 2) return usage();
  for (const SubCommand& c : kCommands) {
    if (strcmp(argv[1], c.name) != 0) continue;
    if (!c.takesId) return c.run(0);
    const int32_t id = argc == 3 ? id_arg(argv[2]) : 0;
    if (id != 0) return c.run(id);
    // A missing argument is named by the command word.
    out("missing or invalid argument for \"%s\"", argc != 3 || c.namesWord ? c.name : argv[2]);
    return;
  }
  out("unknown command \"%s\"", argv[1]);
  usage();
}
