// Console command "ds". Sub-commands and their short forms match without regard to case;
// anything unknown gives the usage text.
#include "ds_cmd.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "console.h"
#include "ds_attr.h"
#include "ds_dump.h"
#include "ds_internal.h"
#include "ds_map.h"
#include "ds_rh.h"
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

// What a sub-command leaves to be printed once "DS" is free again.
struct Out {
  DsFilterOut text;      // lines for the console and for the log at level 7
  DsDumpPrinters dumps;  // data copied under "DS"
};

// Each handler runs with "DS" held and leaves what it prints in `out`; false asks for the
// usage text.
bool cmd_stop(int, char**, Out&) {
  dsDB.stopped = true;
  return true;
}

bool cmd_start(int, char**, Out&) {
  dsDB.stopped = false;
  return true;
}

bool cmd_break(int argc, char** argv, Out&) {
  long n = 0;
  if (argc > 2) return false;
  if (argc == 2 && !ds_cmdNumber(argv[1], 0, INT32_MAX - 1, &n)) return false;
  dsDB_setBreak(static_cast<int32_t>(n));
  return true;
}

bool cmd_filter(int argc, char** argv, Out& out) {
  return dsSpyFilter_command(argc - 1, argv + 1, out.text);
}

bool cmd_dump(int argc, char** argv, Out& out) { return dsDump_command(argc, argv, out.dumps); }

// "dosync" and "nosync": one attribute kind, by number or by name, switched; then the whole
// table. Without a kind only the table.
bool cmd_sync(int argc, char** argv, Out& out) {
  if (argc > 2) return false;
  if (argc == 2) {
    long kind = dsSyncAttr_kindOf(argv[1]);
    if (kind < 0 && !ds_cmdNumber(argv[1], LONG_MIN, LONG_MAX, &kind)) return false;
    const bool on = strcasecmp(argv[0], "dosync") == 0;
    if (!(on ? dsSyncAttr_enable(kind) : dsSyncAttr_disable(kind)))
      out.text.console.emplace_back("  ds " + std::string(on ? "dosync" : "nosync") +
                                    " <attr>:  attribute out of range 1..109");
  }
  char dump[] = "dump", table[] = "as";
  char* words[] = {dump, table};
  return dsDump_command(2, words, out.dumps);
}

// The commands on single pairs of the identifier maps.
struct MapCommand {
  const char* name;
  DsIdKind kind;
  bool set;                // else delete
  const char* outOfRange;  // the reply to a number out of range
};
const MapCommand kMapCommands[] = {
    {"setmapdev", DsIdKind::dev, true,
     "  ds setmapdev <cvnid> <globPPN> <locPPN>:  cvnID, globPPN or locPPN out of range"},
    {"setmapusr", DsIdKind::usr, true,
     "  ds setmapusr <cvnid> <globUID> <locUID>:  cvnID, globUID or locUID out of range"},
    {"delmapdev", DsIdKind::dev, false,
     "  ds delmapdev <cvnid> <globUID>:  cvnID or globPPN out of range"},
    {"delmapusr", DsIdKind::usr, false,
     "  ds delmapusr <cvnid> <globUID>:  cvnID or globUID out of range"},
};

bool cmd_map(int argc, char** argv, Out& out) {
  const MapCommand* c = nullptr;
  for (const MapCommand& m : kMapCommands)
    if (strcasecmp(argv[0], m.name) == 0) c = &m;
  if (!c || argc != (c->set ? 4 : 3)) return false;
  // cvnid, global id, local id
  const long upper[] = {DS_CVN_MAX, DS_MAX_GLOBAL_ID, DS_MAX_LOCAL_ID};
  long v[3] = {};
  for (int i = 1; i < argc; ++i) {
    if (ds_cmdNumber(argv[i], 1, upper[i - 1], &v[i - 1])) continue;
    out.text.console.emplace_back(c->outOfRange);
    return true;
  }
  const bool usr = c->kind == DsIdKind::usr;
  if (c->set)
    (usr ? dsUtl_setMapUID : dsUtl_setMapPPN)(__FILE__, __LINE__, v[1], v[0], v[2]);
  else
    (void)(usr ? dsUtl_removeMapGlobUID : dsUtl_removeMapGlobPPN)(v[0], v[1], false);
  return true;
}

struct SubCommand {
  const char* name;
  const char* shortForm;  // NULL: none
  bool (*run)(int argc, char** argv, Out& out);
};
const SubCommand kSubCommands[] = {
    {"stop", nullptr, cmd_stop},     {"start", nullptr, cmd_start},
    {"break", nullptr, cmd_break},   {"filter", "f", cmd_filter},
    {"dump", "d", cmd_dump},         {"setmapdev", nullptr, cmd_map},
    {"setmapusr", nullptr, cmd_map}, {"delmapdev", nullptr, cmd_map},
    {"delmapusr", nullptr, cmd_map}, {"dosync", nullptr, cmd_sync},
    {"nosync", nullptr, cmd_sync},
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
  if (strcasecmp(argv[1], "test") == 0) {
    // RH's stand-in takes "DSvsRH" itself, which must come before "DS".
    char reply[256];
    if (!dsRh_testCommand(argc - 1, argv + 1, reply, sizeof reply)) return usage(name);
    console_printf("%s\r\n", reply);
    return;
  }
  const SubCommand* c = find(argv[1]);
  if (!c) return usage(name);
  Out out;
  bool ok = false;
  {
    DsDataLock lock;
    ok = c->run(argc - 1, argv + 1, out);
  }
  if (!ok) return usage(name);
  // Printed once "DS" is free again: a slow console reader holds no DS work back.
  for (const std::string& l : out.text.shown) spy_log(dsLogKey, SPY_CONSOLE, "%s", l.c_str());
  for (const std::string& l : out.text.console) console_printf("%s\r\n", l.c_str());
  for (const auto& print : out.dumps) print();
}

bool ds_cmdNumber(const char* word, long lower, long upper, long* out) {
  char* end = nullptr;
  errno = 0;
  const long n = strtol(word, &end, 10);
  if (*word == '\0' || *end != '\0' || errno != 0 || n < lower || n > upper) return false;
  *out = n;
  return true;
}
