// Per-site connection counters and the console command "cvnStat". The site connection
// keeper counts from its task, the store switches sites from its callers' tasks, NH's
// task delivers the changes and the console reads and clears.
#include "cvnstat.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "console.h"
#include "doss.h"
#include "kxp.h"
#include "qcnf_cvn.h"
#include "spy.h"
#include "stat_console.h"
#include "stat_lock.h"

namespace {

// Keeps six counters and an active flag for each site. Counters are read and changed only under
// one mutex, while the flags are atomics, so cvnStatIsActive answers without taking it.
// cvnStatSetActive changes the flags; the start-up scan, the configuration store and the change
// notification all lead to it. The flag does not gate counting: it decides which sites the console
// prints, and setting it starts the site from zero. The mutex is created on first use, so counting
// works even before cvnStatInit.
constexpr int kAll = -1;
constexpr uint32_t kSiteConnectionGroup = 8;
constexpr uint32_t kModCreated = 1u << 0;
constexpr uint32_t kModDeleted = 1u << 1;

const char* const kElementNames[CVNSTAT_ELEMENTS] = {
    "Connection success domain 1", "Connection failure domain 1", "Disconnect domain 1",
    "Connection success domain 2", "Connection failure domain 2", "Disconnect domain 2",
};

int g_key = SPY_KEY_SPY;
XmId_t g_mutex = nullptr;  // "cvnStatistic": every read and change of a counter
int32_t g_counters[CVNSTAT_MAX_SITE + 1][CVNSTAT_ELEMENTS];  // index 0 is never a site
std::atomic<uint8_t> g_active[CVNSTAT_MAX_SITE + 1];

void ensure_ready() {
  // The first caller creates key and mutex while other tasks wait in call_once, so no task can
  // pick up a null mutex.
  static std::once_flag once;
  std::call_once(once, [] {
    g_key = spy_register_key("cvnStat", 0);
    if (XmCreatePlain("cvnStatistic", 1, &g_mutex) != KXP_OK)
      dossFatalError("cvnStatistic mutex not created");
  });
}

// Every read and change of a counter holds "cvnStatistic".
XmId_t mutex() {
  ensure_ready();
  return g_mutex;
}

bool valid_site(int site) { return site >= 1 && site <= CVNSTAT_MAX_SITE; }
// A negative element is refused like one above the table.
bool valid_element(int element) { return element >= 0 && element < CVNSTAT_ELEMENTS; }

// Clears under the mutex held by the caller; site 0 or kAll: every site.
void clear_locked(int site, int element) {
  // Site 0 and kAll give 1 to 500, site 7 gives 7 to 7. The upper bound is not checked here, so
  // callers must refuse sites above CVNSTAT_MAX_SITE first.
  int from = site <= 0 ? 1 : site, to = site <= 0 ? CVNSTAT_MAX_SITE : site;
  for (int s = from; s <= to; ++s)
    for (int e = 0; e < CVNSTAT_ELEMENTS; ++e)
      if (element == kAll || element == e) g_counters[s][e] = 0;
}

// ---- console "cvnStat" ----

void out(const char* text) { spy_log(g_key, SPY_CONSOLE, "%s", text); }

// "all" and "-1" stand for every site or element; false for a word that is no number.
bool parse_target(const char* word, long* value) {
  if (strcasecmp(word, "all") == 0) {
    *value = kAll;
    return true;
  }
  return stat_parse_long(word, 10, value);
}

int cmd_help(int, char**) {
  spy_log(g_key, SPY_CONSOLE, "CVN-Stat contains %d elements \n", CVNSTAT_ELEMENTS);
  out("ElemId - Description");
  out("--------------------");
  for (int e = 0; e < CVNSTAT_ELEMENTS; ++e)
    spy_log(g_key, SPY_CONSOLE, "%02d     - %s\n", e, kElementNames[e]);
  return 0;
}

int cmd_reset(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    out("Invalid Parameter");
    return -1;
  }
  // The element stays kAll when no second argument is given, so "reset 5" clears all six counters
  // of site 5.
  long site, element = kAll;
  if (!parse_target(argv[1], &site) || (argc == 3 && !parse_target(argv[2], &element))) return -1;
  // The range is tested on the long, so the cast to int below cannot change the site. Both -1 and
  // 0 pass and mean every site to clear_locked.
  if (site < kAll || site > CVNSTAT_MAX_SITE) return -1;
  if (element != kAll && !valid_element(static_cast<int>(element))) return -1;
  StatLock l(mutex());
  clear_locked(static_cast<int>(site), static_cast<int>(element));
  return 0;
}

int cmd_print(int argc, char** argv) {
  if (argc != 2) {
    out("Invalid Parameter");
    return -1;
  }
  long site;
  if (!parse_target(argv[1], &site) || site < kAll || site > CVNSTAT_MAX_SITE) return -1;
  int from = site == kAll ? 1 : static_cast<int>(site);
  int to = site == kAll ? CVNSTAT_MAX_SITE : static_cast<int>(site);
  const std::string stars(72, '*');
  out("\n");
  out(stars.c_str());
  spy_log(g_key, SPY_CONSOLE, "%c%*s - %s", '*', 36, "CVN counter", "Since last reset command");
  out(stars.c_str());
  spy_log(g_key, SPY_CONSOLE, "%s\n",
          "CVN  connect 1  failure 1  disconn 1  connect 2  failure 2   discon 2 ");
  spy_log(g_key, SPY_CONSOLE, "%s\n",
          "----|----------|----------|----------|----------|----------|----------|");
  {
    // Held for the whole table, so no count or reset falls between two lines; counting tasks wait
    // until the last line is out.
    StatLock l(mutex());
    // Row 0 of the table is skipped. "print 0" gives from 0 and to 0, so the loop makes no pass
    // and only the heading appears.
    for (int s = std::max(from, 1); s <= to; ++s) {
      if (!g_active[s].load()) continue;
      // The site takes 5 characters and each counter 11, or 12 for a ten-digit negative value: at
      // most 5 + 6 * 12 = 77, so n stays below the buffer size.
      char line[100];
      int n = snprintf(line, sizeof line, " %03d|", s);
      for (int e = 0; e < CVNSTAT_ELEMENTS; ++e)
        n += snprintf(line + n, sizeof line - n, "%10d|", g_counters[s][e]);
      out(line);
    }
  }
  out("\n\n\n");
  return 0;
}

const console_subcmd_t kCvnStatCommands[] = {
    {"help                ", "Help", cmd_help},
    {"reset cvnId/all <ele", "Reset sum counter", cmd_reset},
    {"print cvnId/all     ", "CVN-Statistic", cmd_print},
    {nullptr, nullptr, nullptr},
};

void cvnstat_cmd(int argc, char** argv) {
  console_subcmd_command(argc, argv, kCvnStatCommands, "cvnStat commands:\n\r");
}

}  // namespace

void cvnStatIncCounter(int site, int element) { cvnStatAddCounter(site, element, 1); }

void cvnStatAddCounter(int site, int element, int32_t amount) {
  if (!valid_site(site) || !valid_element(element)) return;
  StatLock l(mutex());
  int32_t& c = g_counters[site][element];
  // The room left is tested before adding, because signed overflow is undefined. With c at
  // 2147483640 and amount 10 the limit is 2147483637, so c becomes 2147483647.
  c = amount > 0 && c > INT_MAX - amount ? INT_MAX : c + amount;
}

int32_t cvnStatGetMaxCounter(int site, int element) {
  if (!valid_site(site) || !valid_element(element)) return -1;
  StatLock l(mutex());
  return g_counters[site][element];
}

void cvnStatSetMaxCounter(int site, int element, int32_t value) {
  if (!valid_site(site) || !valid_element(element)) return;
  StatLock l(mutex());
  g_counters[site][element] = value;
}

void cvnStatSetActive(int site, int active) {
  if (!valid_site(site)) return;
  // Counters are cleared before the flag is set, so the console does not print a newly active site
  // with its old counts. Switching a site off leaves its counters readable until the next clear.
  if (active) {
    StatLock l(mutex());
    clear_locked(site, kAll);
  }
  g_active[site] = active ? 1 : 0;
}

bool cvnStatIsActive(int site) { return valid_site(site) && g_active[site].load(); }

void cvnStatClearCounter(int site, int element) {
  // Site 0 is let through as "every site", but kAll is not accepted as an element; clearing whole
  // sites goes through cvnStatClearAllCounter.
  if (site < 0 || site > CVNSTAT_MAX_SITE || !valid_element(element)) return;
  StatLock l(mutex());
  clear_locked(site, element);
}

void cvnStatClearAllCounter(int site) {
  if (site < 0 || site > CVNSTAT_MAX_SITE) return;
  StatLock l(mutex());
  clear_locked(site, kAll);
}

const char* cvnStatElementName(int element) {
  return valid_element(element) ? kElementNames[element] : "???";
}

void cvnStatOnSiteChange(int32_t group, uint32_t mod_flags, const void* record,
                         uint32_t record_len) {
  if (group != static_cast<int32_t>(kSiteConnectionGroup)) return;
  int32_t site;
  // A missing record or one shorter than four bytes is dropped before the id is read. The id's
  // range is left to cvnStatSetActive.
  if (!record || record_len < sizeof site) return;
  // Copied bytewise because the record pointer promises no alignment for a 32-bit read.
  memcpy(&site, record, sizeof site);
  // When both bits are set, creation wins; when neither is set, the site keeps its state and
  // counters.
  if (mod_flags & kModCreated)
    cvnStatSetActive(site, 1);
  else if (mod_flags & kModDeleted)
    cvnStatSetActive(site, 0);
}

void cvnStatInit() {
  // Must come before the command is registered: cmd_help and the headings of cmd_print log with
  // g_key without going through mutex().
  ensure_ready();
  qcnf_set_cvn_stat_active_fn(cvnStatSetActive);
  console_register_cmd("cvnStat", cvnstat_cmd, "CVN Statistic");
}

void cvnStatStart() {
  // Registering before the scan means that a site created in between is still reported. If the
  // scan finds it too, it is merely activated and cleared once more.
  cvnstat_nh_register();
  int num = qcnf_get_num_cvn_connect();
  if (num <= 0) return;
  std::unique_ptr<QcnfCvnConnect_t[]> sites(new QcnfCvnConnect_t[QCNF_MAX_CVN_CONNECT]);
  // The limit passed equals the size of the array. A result of zero or less makes the loop below
  // do nothing.
  int n = qcnf_get_cvn_connect(sites.get(), 1, QCNF_MAX_CVN_CONNECT);
  for (int i = 0; i < n; ++i)
    if (valid_site(sites[i].id)) cvnStatSetActive(sites[i].id, 1);
  SPY_LOG(g_key, SPY_NORMAL, "%d of %d configured sites counted", n, num);
}
