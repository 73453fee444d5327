// Console command "ds". Sub-commands and their short forms match without regard to case;
// anything unknown gives the usage text.
#include "ds_cmd.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "console.h"
#include "ds_internal.h"
#include "ds_store.h"

namespace {

void usage(const char* name) {
  static const char* const kLines[] = {
      "",
      "DS-cmd Version 1.1 usage:",
      "  ds dump help   or   h",
      "  ds dump [ <data> ]             dump data sync internal data",
      "  or ds d [ <data> ]             dump data sync internal data",
      "",
      "where 'data' is one of",
      "  cvn       or   v",
      "  usr       or   u               dump usr numbers and usr maps",
      "  dev       or   d               dump dev ipeis and dev maps",
      "  cr        or   c               dump cr numbers and cr maps",
      "  usr-tab   or   ut              dump usr numbers",
      "  dev-tab   or   dt              dump dev ipeis",
      "  cr-tab    or   ct              dump cr numbers",
      "  usr-map   or   um              dump usr maps",
      "  dev-map   or   dm              dump dev maps",
      "  cr-map    or   cm              dump cr maps",
      "  syncattr  or   as              dump attr list to sync",
      "",
      "all settings with ds commands are transient and are lost if the HVN restarts!!!",
      "",
      "  ds stop | start                stop synching | restart synching data",
      "",
  };
  console_printf("usage: %s [cmd]\r\n", name);
  for (const char* l : kLines) console_printf("%s\r\n", l);
  // Line by line: the console's print takes at most 1024 bytes at once.
  const std::string filters = dsSpyFilter_usage();
  for (size_t at = 0; at < filters.size();) {
    const size_t end = filters.find('\n', at);
    const size_t next = end == std::string::npos ? filters.size() : end + 1;
    console_printf("%s", filters.substr(at, next - at).c_str());
    at = next;
  }
  console_printf("\r\n");
}

// Each handler runs with "DS" held and leaves what it prints in `out`; false asks for the
// usage text.
bool cmd_stop(int, char**, DsFilterOut&) {
  dsDB.stopped = true;
  return true;
}

bool cmd_start(int, char**, DsFilterOut&) {
  dsDB.stopped = false;
  return true;
}

bool cmd_break(int argc, char** argv, DsFilterOut&) {
  long n = 0;
  if (argc > 2) return false;
  if (argc == 2) {
    char* end = nullptr;
    errno = 0;
    n = strtol(argv[1], &end, 10);
    if (*argv[1] == '\0' || *end != '\0' || errno != 0 || n < 0 || n >= INT32_MAX) return false;
  }
  dsDB_setBreak(static_cast<int32_t>(n));
  return true;
}

bool cmd_filter(int argc, char** argv, DsFilterOut& out) {
  return dsSpyFilter_command(argc - 1, argv + 1, out);
}

struct SubCommand {
  const char* name;
  const char* shortForm;  // NULL: none
  bool (*run)(int argc, char** argv, DsFilterOut& out);
};
const SubCommand kSubCommands[] = {
    {"stop", nullptr, cmd_stop},
    {"start", nullptr, cmd_start},
    {"break", nullptr, cmd_break},
    {"filter", "f", cmd_filter},
};

const SubCommand* find(const char* word) {
  for (const SubCommand& c : kSubCommands)
    if (strcasecmp(word, c.name) == 0 || (c.shortForm && strcasecmp(word, c.shortForm) == 0))
      return &c;
  return nullptr;
}

}  // namespace

void ds_cmd(int argc, char** argv) {
  const char* name = argc > 0 ? argv[0] : "ds";
  if (argc < 2) return usage(name);
  if (!dsDB.initialised) {
    console_printf("ds process not started yet\r\n");
    return;
  }
  const SubCommand* c = find(argv[1]);
  if (!c) return usage(name);
  DsFilterOut out;
  bool ok = false;
  {
    DsDataLock lock;
    ok = c->run(argc - 1, argv + 1, out);
  }
  if (!ok) return usage(name);
  // Printed once "DS" is free again: a slow console reader holds no DS work back.
  for (const std::string& l : out.shown) spy_log(dsLogKey, SPY_CONSOLE, "%s", l.c_str());
  for (const std::string& l : out.console) console_printf("%s\r\n", l.c_str());
}
