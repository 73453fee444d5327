// The stand-in of RH's transaction container (see rh_standin.h).
#include "rh_standin.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "doss.h"
#include "ds.h"
#include "ds_cmd.h"
#include "rh.h"

namespace {

// The numeric kinds are kept as decimal text next to the two text kinds, so one string comparison
// serves all four. That comparison is exact: a number or IPEI matches only in the spelling it was
// held with.
enum class Kind { ipei, num, uid, ppn };
struct Held {
  Kind kind;
  std::string value;
};
// Read by DS under "DSvsRH"; the console changes it under "DSvsRH" too.
std::vector<Held> g_holds;
constexpr uint32_t kTransactionType = 1;  // what a held identity answers

// Kind and value must both match, so uid 12 and ppn 12 are separate holds. The interlock check
// comes before the scan because the console may grow or shrink the vector, which would invalidate
// the iteration.
uint32_t held(Kind kind, const std::string& value) {
  if (!dsRh_holdsInterlock())
    dossFatalError("RH: a holding query without \"DSvsRH\" held (%s:%d)", __FILE__, __LINE__);
  for (const Held& h : g_holds)
    if (h.kind == kind && h.value == value) return kTransactionType;
  return 0;
}

// The id is looked up in the form hold() stores, plain decimal: ppn 12 searches for "12".
uint32_t by_ppn(uint32_t ppn) { return held(Kind::ppn, std::to_string(ppn)); }
uint32_t by_uid(uint32_t uid) { return held(Kind::uid, std::to_string(uid)); }
// A null pointer is looked up as empty text, because a std::string must not be built from null.
uint32_t by_ipei(const char* ipei) { return held(Kind::ipei, ipei ? ipei : ""); }
uint32_t by_number(const char* number) { return held(Kind::num, number ? number : ""); }

#ifdef RH_TEST_CONSOLE
constexpr bool kTestConsole = true;
#else
// The console functions are compiled in both builds; this flag only decides whether
// rhStandin_register() hands the command to DS.
constexpr bool kTestConsole = false;
#endif

// Case is ignored. *out is written only on a match, so callers must test the result first.
bool parse_kind(const char* word, Kind* out) {
  static const struct {
    const char* name;
    Kind kind;
  } kKinds[] = {{"ipei", Kind::ipei}, {"num", Kind::num}, {"uid", Kind::uid}, {"ppn", Kind::ppn}};
  for (const auto& k : kKinds)
    if (strcasecmp(word, k.name) == 0) {
      *out = k.kind;
      return true;
    }
  return false;
}

// The words from `first` on, one blank between each (an IPEI holds blanks).
std::string rest(int argc, char** argv, int first) {
  // When `first` is at or past argc the result is empty, which is how left-out optional texts
  // arrive.
  std::string out;
  for (int i = first; i < argc; ++i) out += (i > first ? " " : "") + std::string(argv[i]);
  return out;
}

// "hold" and "release": the table changes between two signals of DS.
bool hold(bool on, int argc, char** argv, char* reply, size_t size) {
  // argv[0] is the word "hold" or "release" itself. False leaves the reply untouched; a bad id
  // returns true, with the reason in the reply.
  Kind kind{};
  if (argc < 3 || !parse_kind(argv[1], &kind)) return false;
  std::string value = rest(argc, argv, 2);
  long id = 0;
  // An id must be exactly one word, so "hold uid 1 2" is refused with the range message too.
  if ((kind == Kind::uid || kind == Kind::ppn) &&
      (argc != 3 || !ds_cmdNumber(argv[2], 1, 50000, &id))) {
    snprintf(reply, size, "ds test: id out of range 1..50000: %s", value.c_str());
    return true;
  }
  // Rebuilt from the parsed number so that it has the form by_uid() and by_ppn() search for.
  if (kind == Kind::uid || kind == Kind::ppn) value = std::to_string(id);
  dsRh_beginThread();
  size_t count = 0;
  if (on) {
    bool there = false;
    // Holding the same identity twice keeps one entry, so a single release is enough to undo it.
    for (const Held& h : g_holds) there = there || (h.kind == kind && h.value == value);
    if (!there) g_holds.push_back({kind, value});
  } else {
    std::erase_if(g_holds, [&](const Held& h) { return h.kind == kind && h.value == value; });
  }
  // Read before the interlock is given back, so the count belongs to this change.
  count = g_holds.size();
  dsRh_endThread();
  snprintf(reply, size, "ds test: %s %s '%s' (%zu held)", on ? "hold" : "release", argv[1],
           value.c_str(), count);
  return true;
}

// N comes from the field itself: longer text is cut to N-1 characters and still terminated.
template <size_t N>
void put(char (&field)[N], const char* text) {
  snprintf(field, N, "%s", text ? text : "");
}

// "order": one of RH's signals to DS, posted as RH does. The texts: a device's IPEI, a
// user's number, or for "fixed" and "end" the number and then the IPEI.
bool order(int argc, char** argv, char* reply, size_t size) {
  if (argc < 5) return false;
  long cvn = 0, uid = 0, ppn = 0;
  // uid stops at 0xFFFF because two of the signals carry it as uint16_t. The check precedes the
  // allocation, so a refused order leaves no signal behind.
  if (!ds_cmdNumber(argv[2], 0, 0xFFFFFFFFL, &cvn) || !ds_cmdNumber(argv[3], 0, 0xFFFF, &uid) ||
      !ds_cmdNumber(argv[4], 0, 0xFFFFFFFFL, &ppn)) {
    snprintf(reply, size, "ds test: cvn, uid or ppn out of range");
    return true;
  }
  const char* action = argv[1];
  const bool dev = strcasecmp(action, "dev") == 0;
  const std::string texts = rest(argc, argv, 5);
  // "order fixed 3 7 12 100 00077 0000001" gives number "100" and IPEI "00077 0000001"; "dev"
  // joins all words from the sixth on into the IPEI.
  const std::string first = dev ? texts : (argc > 5 ? argv[5] : "");
  const std::string second = rest(argc, argv, 6);
  const char* text1 = first.c_str();
  const char* text2 = second.c_str();
  void* signal = nullptr;
  if (dev) {
    auto* s = dossAllocSig<DsRhDeleteDevRequest_t>(DS_RH_DELETE_DEV_REQUEST);
    s->cvnId = static_cast<uint32_t>(cvn);
    s->globPPN = static_cast<uint32_t>(ppn);
    put(s->ipei, text1);
    signal = s;
  } else if (strcasecmp(action, "usr") == 0) {
    auto* s = dossAllocSig<DsRhDeleteUsrRequest_t>(DS_RH_DELETE_USR_REQUEST);
    s->cvnId = static_cast<uint32_t>(cvn);
    s->globUID = static_cast<uint16_t>(uid);
    put(s->number, text1);
    signal = s;
  } else if (strcasecmp(action, "fixed") == 0) {
    auto* s = dossAllocSig<DsRhDeleteUsrFixedRequest_t>(DS_RH_DELETE_USR_FIXED_REQUEST);
    s->cvnId = static_cast<uint32_t>(cvn);
    s->globUID = static_cast<uint16_t>(uid);
    s->globPPN = static_cast<uint32_t>(ppn);
    put(s->number, text1);
    put(s->ipei, text2);
    signal = s;
  } else if (strcasecmp(action, "end") == 0) {
    auto* s = dossAllocSig<DsRhTransactionEnd_t>(RH_DS_SIGNO_TRANSACTION_END_TO_DS);
    s->cvnId = static_cast<uint32_t>(cvn);
    s->globUID = static_cast<uint32_t>(uid);
    s->globPPN = static_cast<uint32_t>(ppn);
    put(s->number, text1);
    put(s->ipei, text2);
    signal = s;
  } else {
    return false;
  }
  // The reply confirms only the posting, not what DS made of the order.
  dossSendSignal(ds_queue, signal);
  snprintf(reply, size, "ds test: order %s posted", action);
  return true;
}

}  // namespace

void rhStandin_register() {
  // The initialisers are positional, and by_ppn and by_uid have the same signature: swapping them
  // would compile and answer wrongly.
  const DsRhQueries q{by_ppn, by_uid, by_ipei, by_number,
                      kTestConsole ? rhStandin_command : nullptr};
  dsRh_registerQueries(&q, rh_queue);
}

bool rhStandin_command(int argc, char** argv, char* reply, size_t size) {
  // The leading word is dropped before dispatch, so hold() and order() count their arguments from
  // their own word.
  if (argc < 2) return false;
  if (strcasecmp(argv[1], "hold") == 0 || strcasecmp(argv[1], "release") == 0)
    return hold(strcasecmp(argv[1], "hold") == 0, argc - 1, argv + 1, reply, size);
  if (strcasecmp(argv[1], "order") == 0) return order(argc - 1, argv + 1, reply, size);
  return false;
}
