// Console commands of the configuration store: "qcnf" with its sub-commands, "uptime".
#include <cstdio>
#include <cstring>
#include <iterator>

#include "console.h"
#include "kxp.h"
#include "qcnf_cert.h"
#include "qcnf_cipher.h"
#include "qcnf_core.h"
#include "qcnf_core_int.h"
#include "qcnf_cr.h"
#include "qcnf_cvn.h"
#include "qcnf_health.h"
#include "qcnf_ma.h"
#include "qcnf_pp_cmd.h"
#include "qcnf_sf.h"
#include "qcnf_sys.h"

namespace {

int notify_cmd(int argc, char** argv);
int hidden_cmd(int argc, char** argv);

// One row per sub-command in usage order; rows without a usage line are hidden. The
// record kinds put their listing handlers into their rows.
struct QcnfSubCmd {
  const char* name;
  const char* usage;  // usage lines; NULL: hidden
  int (*handler)(int argc, char** argv);
  // The handler takes the data mutex itself, a page at a time, and writes without it.
  bool paged = false;
};
const QcnfSubCmd kSubCmds[] = {
    {"st", "    st    : system health state", qcnf_st_cmd},
    {"sys",
     "    sys   : system settings\n"
     "    sys setsari <10 hex digits> : set the system SARI (replaces one set before)",
     qcnf_sys_cmd},
    {"sc", "    sc    : system certificates", qcnf_sc_cmd},
    {"ma", "    ma    : application accounts", qcnf_ma_cmd},
    {"vc", "    vc    : cvn connect", qcnf_cvn_cmd},
    {"vcs", "    vcs   : cvn connect ssl settings", qcnf_cvn_cmd},
    {"vhs", "    vhs   : cvn connect health state details", qcnf_cvn_cmd},
    {"pp", "    pp    : portable parts", qcnf_pp_cmd, true},
    {"cr", "    cr    : conference rooms", qcnf_cr_cmd},
    {"fac", "    fac   : feature access code", qcnf_fac_cmd},
    {"as", "    as    : additional settings", qcnf_as_cmd},
    {"coco", "    coco  : compliance confirmation", qcnf_coco_cmd},
    {"fi", "    fi    : configuration files", qcnf_fi_cmd},
    {"cs", "    cs    : cipher suites", qcnf_cs_cmd},
    {"hidden", nullptr, hidden_cmd},
    {"notify", nullptr, notify_cmd},
};
// Rows added by qcnf_cmd_add, after the store's own (set before the console runs).
QcnfSubCmd g_added[4];
size_t g_addedCount = 0;

// Every row, the store's own first.
template <class F>
void each_cmd(F f) {
  for (const QcnfSubCmd& c : kSubCmds) f(c);
  for (size_t i = 0; i < g_addedCount; ++i) f(g_added[i]);
}

void usage() {
  console_printf("qcnf <subcommand>\n");
  console_printf("  list of subcommands:\n");
  each_cmd([](const QcnfSubCmd& c) {
    if (c.usage) console_printf("%s\n", c.usage);
  });
}

int hidden_cmd(int, char**) {
  console_printf("qcnf list of 'hidden' commands:\n");
  console_printf("    notify [on|off]     : set notify_nt spy output\n");
  return 0;
}

int notify_cmd(int argc, char** argv) {
  int on = qcnf_get_notify_trace();
  if (argc < 2) {
    console_printf("spy notify_nt currently %s\n", on ? "enabled" : "disabled");
    return 0;
  }
  const char* w = argv[1];
  if (!strcmp(w, "on") || !strcmp(w, "On") || !strcmp(w, "ON")) {
    console_printf(on ? "spy notify_nt already enabled\n" : "spy notify_nt enabled\n");
    qcnf_set_notify_trace(1);
  } else if (!strcmp(w, "off") || !strcmp(w, "Off") || !strcmp(w, "OFF")) {
    console_printf(on ? "spy notify_nt disabled\n" : "spy notify_nt already disabled\n");
    qcnf_set_notify_trace(0);
  } else {
    console_printf("spy notify_nt: unknown argument\n");
  }
  return 0;
}

}  // namespace

void qcnf_cmd_add(const char* name, const char* usage, int (*handler)(int, char**), bool paged) {
  if (g_addedCount < std::size(g_added)) g_added[g_addedCount++] = {name, usage, handler, paged};
}

void qcnf_cmd(int argc, char** argv) {
  if (argc < 2) {
    usage();
    return;
  }
  if (XM_WAIT(qcnf_get_mutex(), 3000) != KXP_OK) {
    console_printf("could not lock QCNF\n");
    return;
  }
  const QcnfSubCmd* hit = nullptr;
  each_cmd([&](const QcnfSubCmd& c) {
    if (!strcmp(c.name, argv[1]) && c.handler) hit = &c;
  });
  if (hit && hit->paged) {
    // A slow console must not hold up every getter and setter of the store.
    XM_POST(qcnf_get_mutex());
    (void)hit->handler(argc - 1, argv + 1);
    return;
  }
  if (hit) (void)hit->handler(argc - 1, argv + 1);
  XM_POST(qcnf_get_mutex());
  if (!hit) usage();
}

char* qcnf_uptime_text(uint32_t seconds, char* text, size_t size) {
  unsigned long u = seconds;
  size_t n = 0;
  unsigned long days = u / 86400;
  if (days) n = snprintf(text, size, "%lu day%s, ", days, days == 1 ? "" : "s");
  if (n < size) n += snprintf(text + n, size - n, "%lu:", (u % 86400) / 3600);
  if (n < size) snprintf(text + n, size - n, "%02lu:%02lu", (u % 3600) / 60, u % 60);
  return text;
}

void qcnf_uptime_cmd(int, char**) {
  uint32_t u = cnf_get_uptime();
  if (u == 0) {
    console_printf("inactive %s\n", "HVN");
    return;
  }
  char text[80];
  console_printf("up %s\n", qcnf_uptime_text(u, text, sizeof text));
}
