// The dumps of "ds dump": the index of sites by PARI, the permanent users sites still miss,
// the key tables of devices, users and rooms, the identifier maps of the sites and the
// lists of records DS deleted itself. A map entry is named by its slot in the site's map,
// the same in the global and the local listing.
#include "ds_dump.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ds_attr.h"
#include "ds_cmd.h"
#include "ds_internal.h"
#include "ds_map.h"
#include "ds_store.h"

namespace {

// The format attribute lets the compiler check each call's arguments against its format string,
// which is why callers cast ids, counts and clock values to the exact type the conversion names.
[[gnu::format(printf, 1, 2)]] void line(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  spy_vlog(dsLogKey, SPY_CONSOLE, fmt, ap);
  va_end(ap);
}

// The ending to put after "entr"; zero counts as singular, so an empty list reads "0 entry" and
// two entries read "2 entries".
const char* entries(int n) { return n <= 1 ? "y" : "ies"; }
const char* records(int n) { return n < 2 ? "" : "s"; }
// The listings print sizes with %d, and a size_t passed there through the variable arguments would
// not match.
int count(size_t n) { return static_cast<int>(n); }

// ---- the sync state: in general and per site

void sync_state(int64_t, DsDumpPrinters& out) {
  // The store is dereferenced unchecked here and in the other gather functions: dsDump_command
  // returns before calling them when there is none. Each gather function copies what it needs and
  // appends closures that work on those copies alone, so printing does not depend on the live
  // records staying as they were.
  const DsStore& s = *dsDB_store();
  struct General {
    bool stopped;
    uintptr_t queue;
    int32_t ticks;
    uint32_t lastCounted;
    size_t queued, highWater;
    uint64_t lastSendMs;
  } g{dsDB.stopped,
      reinterpret_cast<uintptr_t>(dsDB.dsQueue),
      dsCvn_tickCount(),
      s.lastCountedSite,
      s.getPPQueue.count(),
      s.getPPQueue.highWater(),
      s.getPPQueue.last_send_ms};
  // The valid sites' figures; the record itself holds request signals and is not copied.
  struct Row {
    // The members are filled by position further down, so their order here and in that initializer
    // must change together; neighbours of the same type would swap silently.
    uint32_t cvnId, maxPPN, maxUID, maxCR, maxReq, reqUID, actUID, reqPPN, actPPN;
    int32_t reqCR, actCR, pending, missing, ticks, waiting;
    uint32_t connstate, step, sub;
    // One letter or dot each for the user, device and room phases, plus a terminator; the print
    // takes the three characters singly.
    char udc[4];
    bool slow, outstanding, inFlight;
    uint64_t sentMs;
    size_t delays, keys, queued, highWater;
    // Same sizes as pariText, name and systemName in the sync record. The copies below use the
    // size of the destination, so a larger array here would read past the source field.
    char pari[11], name[21], systemName[25];
  };
  std::vector<Row> sites;
  for (uint32_t id = 1; id <= DS_CVN_MAX; ++id) {
    const dsCvnSyncObj& o = s.sync[id];
    // Valid means configured, not connected, so a site without a connection is still listed, with
    // state "none".
    if (!o.valid) continue;
    // Positional initialisation; the three empty braces at the end zero the text arrays, which
    // cannot be initialised from other arrays and are copied in afterwards.
    Row r{o.cvnId,
          o.maxPPN,
          o.maxUID,
          o.maxCR,
          o.maxReq,
          o.lastRequestUID,
          o.lastLocUID,
          o.lastRequestPPN,
          o.lastLocPPN,
          o.lastRequestCR,
          o.lastLocCR,
          o.permanentUsersPending,
          o.roomsMissing,
          o.ticksUntilNextSync,
          o.ticksWaiting,
          o.connstate,
          o.syncStep,
          o.subObjectsReceived,
          {o.usersRunning ? 'U' : '.', o.devicesRunning ? 'D' : '.', o.roomsRunning ? 'C' : '.', 0},
          o.slow != 0,
          o.requests.outstanding,
          o.inFlight != 0,
          o.sentMs,
          o.delays.size(),
          o.keys.size(),
          o.requests.count(),
          o.requests.highWater(),
          {},
          {},
          {}};
    memcpy(r.pari, o.pariText, sizeof r.pari);
    memcpy(r.name, o.name, sizeof r.name);
    memcpy(r.systemName, o.systemName, sizeof r.systemName);
    sites.push_back(r);
  }
  // The clock is read once, together with the figures, so every age below fits the snapshot
  // however late the closure runs.
  out.push_back([g, sites = std::move(sites), now = dsDB_now()] {
    const long now_s = static_cast<long>(now / 1000);
    line(
        "  general sync state:                 %ssynching  (if NOT synching, type 'ds start' to "
        "resume synching)",
        g.stopped ? " NOT " : " ");
    line("  DS notification user handle:         0x%08lX", static_cast<unsigned long>(g.queue));
    line("  actual timestamp:                    %lu", static_cast<unsigned long>(now_s));
    line("  sync tick count:                     %d", g.ticks);
    line("  max getPP request per tick:          %d", DS_REQUESTS_PER_TICK);
    line("  get multiple pp send to last cvn:    %03d", static_cast<int>(g.lastCounted));
    // A high-water mark of zero means nothing was ever queued centrally, and the line is left out.
    // A last send time of zero means no send yet, and an age computed from it would be
    // meaningless. With now at 125000 ms and the last send at 120000 ms the line shows 5 sec.
    if (g.highWater != 0) {
      if (g.lastSendMs != 0)
        line("  central getPP request queue:    act: %-5d   max: %-5d   last send before:  %ld sec",
             count(g.queued), count(g.highWater), static_cast<long>((now - g.lastSendMs) / 1000));
      else
        line("  central getPP request queue:    act: %-5d   max: %-5d   nothing sent yet",
             count(g.queued), count(g.highWater));
    }
    line("CVN data for all ds known CVNs:");
    line(
        "  idx: id  stat 'PARI      ' maxPPN maxUID maxCR maxReq reqUID actUID reqPPN actPPN "
        "reqCRID actCRID -PUSR -CR Tick nT S O-Sub UDC s delay flt 'name                 ' "
        "'system name              '");
    for (const Row& r : sites) {
      // Any state other than none and active falls through to "r/o", which in DsConnState leaves
      // only DS_CONN_READONLY.
      const char* stat = r.connstate == DS_CONN_NONE     ? "none"
                         : r.connstate == DS_CONN_ACTIVE ? "act"
                                                         : "r/o";
      // The index and the id are the same number, because a record sits in the table at its own
      // cvnId. The column before the U/D/C letters joins the step and the received sub-objects in
      // hex: a site at step 2 with limits, PARK and system name all in prints 2-029. The last flag
      // is S for slow passes and F for the first, fast one.
      line(
          "  %3d: %03d %-4s '%-10s' %05d  %05d  %05d     %2d %05d  %05d  %05d  %05d  %05d   "
          "%05d   %5d %3d %4d %2d %1d %1d-%03lX %c%c%c %c %5d %3d '%-21s' '%-25s'",
          static_cast<int>(r.cvnId), static_cast<int>(r.cvnId), stat, r.pari,
          static_cast<int>(r.maxPPN), static_cast<int>(r.maxUID), static_cast<int>(r.maxCR),
          static_cast<int>(r.maxReq), static_cast<int>(r.reqUID), static_cast<int>(r.actUID),
          static_cast<int>(r.reqPPN), static_cast<int>(r.actPPN), r.reqCR, r.actCR, r.pending,
          r.missing, r.ticks, r.waiting, static_cast<int>(r.connstate), static_cast<int>(r.step),
          static_cast<unsigned long>(r.sub), r.udc[0], r.udc[1], r.udc[2], r.slow ? 'S' : 'F',
          count(r.delays), count(r.keys), r.name, r.systemName);
    }
    line("  idx: id  state      queued act        max   time sent (now: %ld)", now_s);
    for (const Row& r : sites) {
      // Only an active connection counts here: a read-only site appears as "inactive", just like
      // one without a connection.
      const bool active = r.connstate == DS_CONN_ACTIVE;
      const char* state = active && r.outstanding ? "wait resp" : active ? "ready" : "inactive";
      // An outstanding request that is not in flight is still waiting in the central queue, so
      // sentMs does not belong to it and the elapsed time is printed as 0.
      const bool waiting = r.outstanding && r.inFlight;
      // The send time is in seconds of the store clock, the same scale as the "now" in the
      // heading, so the two can be compared directly.
      line("  %3d: %03d %-9s  %10d %10d  %10ld (%ld sec)", static_cast<int>(r.cvnId),
           static_cast<int>(r.cvnId), state, count(r.queued), count(r.highWater),
           static_cast<long>(r.sentMs / 1000),
           waiting ? static_cast<long>((now - r.sentMs) / 1000) : 0L);
    }
  });
}

// ---- sites by PARI

void pari_map(int64_t, DsDumpPrinters& out) {
  // Walks the index itself instead of the table of sync records, so the listing shows what a
  // lookup by PARI can find. A site that has left the index is absent here even if its record
  // still exists.
  struct Row {
    uint32_t cvnId;
    // All five bytes are shown, although only bytes 1..4 form the key of the index.
    uint8_t pari[5];
  };
  std::vector<Row> rows;
  for (const void* e : *dsDB_store()->sitesByPari) {
    const auto* obj = static_cast<const dsCvnSyncObj*>(e);
    rows.push_back({obj->cvnId, {}});
    memcpy(rows.back().pari, obj->pari, sizeof obj->pari);
  }
  // An empty index prints nothing at all, not even the title, unlike the key tables, which show
  // their title with a count of 0.
  if (rows.empty()) return;
  out.push_back([rows = std::move(rows)] {
    line("CVN - PARI map:  %d entr%s", count(rows.size()), entries(count(rows.size())));
    // A record's index in the table of sync records is its cvnId.
    for (const Row& r : rows)
      line("  %8d:  %03d  -  %02X %02X %02X %02X %02X", static_cast<int>(r.cvnId),
           static_cast<int>(r.cvnId), r.pari[0], r.pari[1], r.pari[2], r.pari[3], r.pari[4]);
  });
}

// ---- permanent users still to be pushed to each site

void missing_permanent(int64_t, DsDumpPrinters& out) {
  for (uint32_t cvnId = 1; cvnId <= DS_CVN_MAX; ++cvnId) {
    // Only a reference to the live list; the capture below copies the vector itself, so the
    // closure owns its ids.
    const std::vector<uint32_t>& ids = dsDB_permanentUsers(cvnId).ids();
    if (ids.empty()) continue;
    out.push_back([cvnId, ids] {
      line("CVNID[%03d]  missing permanent user (%d entr%s):", static_cast<int>(cvnId),
           count(ids.size()), entries(count(ids.size())));
      // Ten ids a line: 23 missing users give lines of 10, 10 and 3.
      constexpr size_t kPerLine = 10;
      for (size_t at = 0; at < ids.size(); at += kPerLine) {
        std::string l;
        for (size_t i = at; i < ids.size() && i < at + kPerLine; ++i) {
          // Wide enough for any int: two blanks, two brackets, at most 11 characters for the
          // number and the terminator make 16.
          char one[16];
          snprintf(one, sizeof one, "  [%05d]", static_cast<int>(ids[i]));
          l += one;
        }
        line("%s", l.c_str());
      }
    });
  }
}

// ---- key tables: the entries of a key index in key order

struct KeyRow {
  uint32_t id;
  std::string text;
  // Points to a string literal and is not owned; the text beside it is a copy because the store's
  // entry may change or go before printing.
  const char* mark;  // behind the text
};
// Both pointers are kept in the closure, so they must refer to strings that outlive it, such as
// the literals passed below.
struct KeyTable {
  const char* title;
  const char* id;
};

// The length search stops at the end of the array, so a field filled to its last byte without a
// terminator is still read within its bounds.
template <size_t N>
std::string field(const char (&text)[N]) {
  return std::string(text, strnlen(text, N));
}

// Gathers one key index chosen by a pointer to member of the store. The tree hands out untyped
// pointers, so Entry must be the type that tree really holds; the cast cannot check it. Callers
// name Entry explicitly because it cannot be deduced from a lambda, which is then converted to the
// plain function pointer.
template <class Entry>
void key_table(std::unique_ptr<dsAvlTree> DsStore::*tree, KeyRow (*row)(const Entry&),
               KeyTable table, DsDumpPrinters& out) {
  std::vector<KeyRow> rows;
  for (const void* e : *(dsDB_store()->*tree)) rows.push_back(row(*static_cast<const Entry*>(e)));
  out.push_back([rows = std::move(rows), table] {
    line("%s   (%d record%s)", table.title, count(rows.size()), records(count(rows.size())));
    for (const KeyRow& r : rows)
      line("  %s[%05d] - '%s'%s", table.id, static_cast<int>(r.id), r.text.c_str(), r.mark);
  });
}

void dev_table(int64_t, DsDumpPrinters& out) {
  key_table<dsGlobalDevEntry>(
      &DsStore::devicesByIpei,
      [](const dsGlobalDevEntry& e) {
        return KeyRow{e.ppn, field(e.ipei), ""};
      },
      {"global device map:  globPPN <-> IPEI", "globPPN"}, out);
}

void usr_table(int64_t, DsDumpPrinters& out) {
  key_table<dsGlobalUsrEntry>(
      &DsStore::usersByNumber,
      [](const dsGlobalUsrEntry& e) {
        // P marks a permanent user, a dash any other.
        return KeyRow{e.uid, field(e.number), e.flags & DS_USR_PERMANENT ? " P" : " -"};
      },
      {"global user map:  globUID <-> Number", "globUID"}, out);
}

void cr_table(int64_t, DsDumpPrinters& out) {
  // 'X': reported by its site in the current pass.
  key_table<dsGlobalCrEntry>(
      &DsStore::roomsByNumber,
      [](const dsGlobalCrEntry& e) {
        return KeyRow{e.id, field(e.number), e.seen ? "  X" : "  -"};
      },
      {"global conference room map: globCRID <-> Number", "globCRID"}, out);
}

// ---- identifier maps of the sites

void print_map(const char* order, const char* id, uint32_t cvnId, const DsIdMap& m,
               const std::vector<uint16_t>& slots) {
  // The count comes from the map and the lines from the slot list, which alone sets the order. For
  // site 12, a pair in slot 3 with global id 17 and local id 5 prints slot 3, then UID[00017] -
  // (012,00005), in both listings.
  line("%s %s map for cvn [%d]:  %d entr%s", order, id, static_cast<int>(cvnId), m.count(),
       entries(m.count()));
  for (uint16_t slot : slots) {
    const DsIdPair& p = m.at(slot);
    line("  %8d:  %s[%05d] - (%03d,%05d)", static_cast<int>(slot), id, static_cast<int>(p.global),
         static_cast<int>(cvnId), static_cast<int>(p.local));
  }
}

// The maps of the site, or of every site for a cvnId outside 1..500; an empty map prints
// nothing.
void site_maps(DsIdKind kind, int64_t cvnId, DsDumpPrinters& out) {
  // A site of 12 makes first and last both 12; the default 0 from dsDump_command falls outside the
  // range and gives 1..500.
  const bool one = cvnId >= 1 && cvnId <= DS_CVN_MAX;
  const uint32_t first = one ? static_cast<uint32_t>(cvnId) : 1;
  const uint32_t last = one ? first : DS_CVN_MAX;
  for (uint32_t id = first; id <= last; ++id) {
    const DsIdMap* m = dsUtl_idMap(kind, id);
    if (m->count() == 0) continue;
    // The whole map is copied and both orders are worked out from that copy at printing, so the
    // two listings agree with each other.
    out.push_back([id, kind, copy = *m] {
      const char* name = kind == DsIdKind::usr ? "UID" : "PPN";
      print_map("global", name, id, copy, copy.byGlobal());
      print_map("local", name, id, copy, copy.byLocal());
    });
  }
}

// These two fix the kind of id so that the function fits the gather pointer in Part.
void usr_maps(int64_t cvnId, DsDumpPrinters& out) { site_maps(DsIdKind::usr, cvnId, out); }
void dev_maps(int64_t cvnId, DsDumpPrinters& out) { site_maps(DsIdKind::dev, cvnId, out); }

// ---- records DS deleted at a site itself

void self_deleted(DsSelfDeleted which, DsDumpPrinters& out) {
  // The two lists have the same entry type and differ only in the wording, so one function serves
  // both.
  const DsStore& s = *dsDB_store();
  const DsPairList& list =
      which == DsSelfDeleted::users ? s.selfDeletedUsers : s.selfDeletedDevices;
  std::vector<DsPairEntry> rows;
  for (size_t i = 0; i < list.size(); ++i) rows.push_back(list[i]);
  out.push_back([rows = std::move(rows), which, now = dsDB_now()] {
    const bool users = which == DsSelfDeleted::users;
    // Either format takes exactly one %d; a changed text must keep that, as both share the
    // argument below.
    line(users ? "list of self deleted users (%d entries):   [ age, locUID(cvnID,uid) ]"
               : "list of self deleted devices (%d entries)  [ age, locPPN(cvnID,ppn) ]",
         count(rows.size()));
    // A pending entry carries a marker instead of a time, so it shows age 0 and the marker never
    // enters the subtraction.
    for (const DsPairEntry& e : rows)
      line("  %3ld  loc%s(%03d,%05d)",
           e.time_ms == DsPairList::kPending ? 0L : static_cast<long>((now - e.time_ms) / 1000),
           users ? "UID" : "PPN", static_cast<int>(e.cvnId), static_cast<int>(e.id));
  });
}

void self_deleted_usr(int64_t, DsDumpPrinters& out) { self_deleted(DsSelfDeleted::users, out); }
void self_deleted_dev(int64_t, DsDumpPrinters& out) { self_deleted(DsSelfDeleted::devices, out); }

// ---- the attribute sync table

void sync_attr(int64_t, DsDumpPrinters& out) {
  // The table copy is held through a shared pointer, so copying the closure copies no rows and the
  // array lives as long as some closure needs it. The array has DS_SYNC_ATTR_COUNT rows and the
  // copy runs over the whole source table, which therefore must not have more.
  auto copy = std::make_shared<std::array<DsSyncAttrRow, DS_SYNC_ATTR_COUNT>>();
  std::copy(std::begin(dsSyncAttrTable), std::end(dsSyncAttrTable), copy->begin());
  out.push_back([copy] { dsSyncAttr_dump(copy->data()); });
}

// ---- the conference room id map: the entries that hold a global room id

void cr_map(int64_t, DsDumpPrinters& out) {
  const DsStore& s = *dsDB_store();
  // The slot is stored beside the entry because skipping the empty ones loses the position: with
  // only slots 0 and 7 in use, two rows are kept and still print as 0 and 7.
  std::vector<std::pair<uint32_t, dsCrMapEntry>> rows;
  for (uint32_t id = 0; id < DS_MAX_ROOMS; ++id)
    if (s.crMap[id].globId >= 0) rows.emplace_back(id, s.crMap[id]);
  out.push_back([rows = std::move(rows)] {
    line("global CR-ID map:  %d entr%s", count(rows.size()), entries(count(rows.size())));
    for (const auto& [slot, e] : rows)
      line("  %8d:  %s[%05d] - (%03d,%05d)", static_cast<int>(slot), "CRID",
           static_cast<int>(e.globId), static_cast<int>(e.cvnId), static_cast<int>(e.locId));
  });
}

// ---- the data words

// The parts of the dumps, in the order of the whole dump.
struct Part {
  uint32_t bit;
  // The site matters only to the identifier maps; the other gather functions leave the parameter
  // unnamed and ignore it.
  void (*gather)(int64_t cvnId, DsDumpPrinters& out);
};
enum : uint32_t {
  kSyncState = 1u << 0,
  kPari = 1u << 1,
  kSyncAttr = 1u << 2,
  kMissingPermanent = 1u << 3,
  kDevTable = 1u << 4,
  kDevMaps = 1u << 5,
  kSelfDeletedDev = 1u << 6,
  kUsrTable = 1u << 7,
  kUsrMaps = 1u << 8,
  kSelfDeletedUsr = 1u << 9,
  kCrTable = 1u << 10,
  kCrMap = 1u << 11,
  // Covers bits 0..11, that is 0xFFF. A part added at bit 12 stays out of the whole dump until
  // this shift grows with it.
  kAll = (1u << 12) - 1,
};
// This order decides the output, whatever the bit values or the words say. A bit without a row
// here selects nothing.
constexpr Part kParts[] = {
    {kSyncState, sync_state},
    {kPari, pari_map},
    {kSyncAttr, sync_attr},
    {kMissingPermanent, missing_permanent},
    {kDevTable, dev_table},
    {kDevMaps, dev_maps},
    {kSelfDeletedDev, self_deleted_dev},
    {kUsrTable, usr_table},
    {kUsrMaps, usr_maps},
    {kSelfDeletedUsr, self_deleted_usr},
    {kCrTable, cr_table},
    {kCrMap, cr_map},
};

struct Word {
  const char* name;
  const char* shortForm;
  uint32_t parts;
  bool takesSite;  // a cvnid may follow
};
// The missing permanent users and the two self-deleted lists have no word of their own, so they
// appear only in the whole dump. The word cr-map takes no site because cr_map ignores it.
const Word kWords[] = {
    {"cvn", "v", kSyncState | kPari, false},   {"usr", "u", kUsrTable | kUsrMaps, false},
    {"dev", "d", kDevTable | kDevMaps, false}, {"cr", "c", kCrTable | kCrMap, false},
    {"usr-tab", "ut", kUsrTable, false},       {"dev-tab", "dt", kDevTable, false},
    {"cr-tab", "ct", kCrTable, false},         {"usr-map", "um", kUsrMaps, true},
    {"dev-map", "dm", kDevMaps, true},         {"cr-map", "cm", kCrMap, false},
    {"syncattr", "as", kSyncAttr, false},
};

// Ignores case but needs the full name or the full short form: "UM" finds usr-map, "usr-m" finds
// nothing. The result points into the constant table and is not to be freed.
const Word* find_word(const char* word) {
  for (const Word& w : kWords)
    if (strcasecmp(word, w.name) == 0 || strcasecmp(word, w.shortForm) == 0) return &w;
  return nullptr;
}

}  // namespace

// Fills out with closures and prints nothing itself. False means only that the word is unknown;
// that is decided before the store is looked at, so a wrong word is refused even when there is no
// store.
bool dsDump_command(int argc, char** argv, DsDumpPrinters& out) {
  uint32_t parts = kAll;
  int64_t cvnId = 0;  // every site
  if (argc >= 2) {
    const Word* w = find_word(argv[1]);
    if (!w) return false;  // "help", "h", "?" among them
    parts = w->parts;
    long site = 0;
    // If the number is not accepted, cvnId stays 0 and the maps of every site are dumped instead
    // of an error being returned.
    if (w->takesSite && argc >= 3 && ds_cmdNumber(argv[2], 1, DS_CVN_MAX, &site)) cvnId = site;
  }
  // Without a store there is nothing to gather: the command still counts as understood and out
  // stays as it was.
  if (!dsDB_store()) return true;
  // For "cr" the mask is 1024 + 2048 = 3072, so only cr_table and then cr_map run.
  for (const Part& p : kParts)
    if (parts & p.bit) p.gather(cvnId, out);
  return true;
}
