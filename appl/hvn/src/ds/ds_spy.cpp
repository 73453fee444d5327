// The DS trace filter: the filter classes, their console syntax and show texts, the
// published set, and the test every DS trace line makes.
#include "ds_spy.h"

#include <strings.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "ds.h"
#include "ds_internal.h"
#include "qacl_names.h"
#include "spy.h"

using namespace ds_spy;

namespace {

// ---- the published set

// Readers take the lock shared only when a filter they consult holds anything; the
// console swaps the set under the lock taken exclusively, so a reader never sees a set
// being changed or freed. The summary alone answers lines whose filters are empty.
std::shared_mutex g_mu;
// The set is built on the first call, so the pointer is never null, and it starts with empty
// filters and the default true, which matches the initial value of ds_spy::summary. The caller
// must hold g_mu, because the reference leads to the live pointer and not to a copy.
std::unique_ptr<const DsFilterSet>& published() {
  static std::unique_ptr<const DsFilterSet> set = std::make_unique<const DsFilterSet>();
  return set;
}

// Folds a set into the word that dsSpyFilter_check tests first. Each bit has to mean the same
// filter here as in ds_spy::consulted, or a line would skip a filter that holds something. With
// only gppn filled and the default true, the result is kDefault | kGppn = 0x8002.
uint32_t summary_of(const DsFilterSet& f) {
  uint32_t w = f.defaultValue ? static_cast<uint32_t>(kDefault) : 0u;
  // The first member says that the filter is empty, so the loop below sets the bit when it is
  // false.
  const std::pair<bool, uint32_t> bits[] = {
      {f.cvn.empty(), kCvn},     {f.gppn.empty(), kGppn}, {f.guid.empty(), kGuid},
      {f.gcr.empty(), kGcr},     {f.lppn.empty(), kLppn}, {f.luid.empty(), kLuid},
      {f.lcr.empty(), kLcr},     {f.ipei.empty(), kIpei}, {f.num.empty(), kNum},
      {f.signo.empty(), kSigno},
  };
  for (const auto& [empty, bit] : bits)
    if (!empty) w |= bit;
  return w;
}

// Weighs the answers of the filters that the items take part in. Inclusions beat exclusions,
// whatever their number: if gppn includes its value and guid excludes its own, yes and no are both
// 1 and the line is written. The conditions on the items must stay the same as in
// ds_spy::consulted and ds_spy::ranges_pass, so that the short way and this one agree.
bool decide(const DsFilterSet& f, const DsSpyItems& it, bool default_value) {
  int yes = 0, no = 0;
  // An answer of -1 adds to neither counter, so a filter without an opinion leaves the decision to
  // the others.
  auto count = [&](int r) {
    yes += r == 1;
    no += r == 0;
  };
  if (it.signo > 0) count(f.signo.check(it.signo));
  if (it.gppn != 0) count(f.gppn.check(it.gppn));
  if (it.guid != 0) count(f.guid.check(it.guid));
  if (it.gcr != -1) count(f.gcr.check(it.gcr));
  if (it.ipei) count(f.ipei.check(it.ipei));
  if (it.num) count(f.num.check(it.num));
  // The cvn answer is kept apart from the counters because it has a lower rank: it decides only
  // when no item filter said yes or no.
  int site = -1;
  // The site-local ids mean something only together with their site, so without a cvn they are
  // ignored even when they are set.
  if (it.cvn != 0) {
    if (it.lppn != 0) count(f.lppn.check(it.cvn, it.lppn));
    if (it.luid != 0) count(f.luid.check(it.cvn, it.luid));
    if (it.lcr != -1) count(f.lcr.check(it.cvn, it.lcr));
    site = f.cvn.check(it.cvn);
  }
  if (yes > 0) return true;
  if (no > 0) return false;
  if (site != -1) return site == 1;
  return default_value;
}

// ---- parsing of console words

// A whole decimal number that fits 32 bits.
bool parse_number(const char* text, int32_t* out) {
  // The test for empty text is needed: strtoll would return 0 for it and leave *end at the
  // terminator, so "" would pass as the number 0.
  if (!text || !*text) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a value left from an
  // earlier call would make a good number fail.
  errno = 0;
  const long long v = strtoll(text, &end, 10);
  // A rest after the digits, as in "12a", is refused. The bounds catch numbers that fit long long
  // but not 32 bits, such as 3000000000.
  if (*end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

void refuse_text(const char* text) { SPY_LOG(dsLogKey, SPY_MINOR, "%s is NOT valid!\n", text); }
void refuse_number(int32_t v) { SPY_LOG(dsLogKey, SPY_MINOR, "%d is NOT valid!\n", v); }

// Reads the words of a number, pair or text filter from left to right: 'i', 'x' and 'd'
// set the action, 'c' clears, 's' shows, '*' is the wildcard; any other word is a value,
// which `value` checks and applies with the action (nothing before an action is set).
template <class T, class Show, class Value>
void run_words(int argc, char** argv, DsValueSets<T>& sets, Show show, Value value) {
  // The action stays in force until another one replaces it, so in "i 1000 2000 x 1111" both first
  // numbers are included and the last is excluded.
  char action = 0;
  for (int i = 0; i < argc; ++i) {
    const char* w = argv[i];
    // Only the first character is looked at, so "include" works like "i". An empty word falls to
    // the default case and is handed to `value`.
    switch (w[0]) {
      case 'i':
      case 'x':
      case 'd':
        action = w[0];
        break;
      case 'c':
        sets.clear();
        break;
      case 's':
        show();
        break;
      case '*':
        if (action) sets.applyWildcard(action);
        break;
      default:
        value(w, action);
    }
  }
}

// A name of a signal: "DS_..." from the DS table, "QACL_..." from the QACL catalogue (the
// prefixes without regard to case, the names exactly), or a decimal number.
bool parse_signal(const char* text, int32_t* out) {
  uint32_t signo = 0;
  // The prefix alone picks the table. A word that starts with "DS_" and is not found there is
  // refused, and is not tried as a number; "ds_dev_create" fails this way, since the table wants
  // the exact case.
  if (strncasecmp(text, "DS_", 3) == 0) {
    if (!dsSignalValue(text, &signo)) return false;
  } else if (strncasecmp(text, "QACL_", 5) == 0) {
    if (!Qacl::string_to_signo(text, signo)) return false;
  } else {
    return parse_number(text, out);
  }
  *out = static_cast<int32_t>(signo);
  return true;
}

std::string number_entry(int32_t v) { return std::to_string(v) + ", "; }

}  // namespace

// ---- the value sets

template <class T>
int DsValueSets<T>::answer(const T& v) const {
  // Single values go before the wildcard flags, and exclusion before inclusion. After "x * i 5"
  // the value 5 gives 1 and 6 gives 0; after "i 5 x 5" the value is in both sets and gives 0. With
  // both flags set, the include flag wins.
  if (!excl_.empty() && excl_.count(v)) return 0;
  if (!incl_.empty() && incl_.count(v)) return 1;
  if (flags_ & DS_FILTER_INCLUDE_ALL) return 1;
  if (flags_ & DS_FILTER_EXCLUDE_ALL) return 0;
  return -1;
}

// An insertion does not take the value out of the opposite set; only 'd' does that, and it removes
// it from both. An action of another letter changes nothing.
template <class T>
void DsValueSets<T>::apply(char action, const T& v) {
  if (action == 'i') incl_.insert(v);
  if (action == 'x') excl_.insert(v);
  if (action == 'd') {
    incl_.erase(v);
    excl_.erase(v);
  }
}

// 'd' drops both wildcard flags at once but leaves the single values, unlike clear().
template <class T>
void DsValueSets<T>::applyWildcard(char action) {
  if (action == 'i') flags_ |= DS_FILTER_INCLUDE_ALL;
  if (action == 'x') flags_ |= DS_FILTER_EXCLUDE_ALL;
  if (action == 'd') flags_ = 0;
}

// A side with neither values nor its flag is left out. The values come in the order of the set,
// each with its own separator, and the star goes last: 5 and 7 with the wildcard give " Inclusive:
// [ 5, 7, * ]".
template <class T>
template <class F>
std::string DsValueSets<T>::sides(F entry, const char* include_end) const {
  std::string s;
  if (!incl_.empty() || (flags_ & DS_FILTER_INCLUDE_ALL)) {
    s += " Inclusive: [ ";
    for (const T& v : incl_) s += entry(v);
    if (flags_ & DS_FILTER_INCLUDE_ALL) s += "* ";
    s += include_end;
  }
  if (!excl_.empty() || (flags_ & DS_FILTER_EXCLUDE_ALL)) {
    s += " Exclusive: [ ";
    for (const T& v : excl_) s += entry(v);
    if (flags_ & DS_FILTER_EXCLUDE_ALL) s += "* ";
    s += "]";
  }
  return s;
}

// The member functions are defined only in this file, so these instantiations give other files
// that use the header something to link against. A filter over a new value type needs its own line
// here. The member template `sides` is not covered by them.
template class DsValueSets<int32_t>;
template class DsValueSets<std::pair<int32_t, int32_t>>;
template class DsValueSets<std::string>;

// ---- number filters

int NumberFilter::check(int64_t value) const {
  // The range is tested on the 64-bit value, before the cast. Otherwise 4294967297 would be cut to
  // 1 and be looked up as that id. A value out of range counts as excluded even when the filter is
  // empty.
  if (!inRange(value)) return 0;
  return sets_.answer(static_cast<int32_t>(value));
}

// Gives for example "NumberFilter cvn [1,500]", to which the two sides are appended.
std::string NumberFilter::head(const char* cls) const {
  return std::string(cls) + " " + name_ + " [" + std::to_string(lower_) + "," +
         std::to_string(upper_) + "]";
}

std::string NumberFilter::toString() const {
  return head("NumberFilter") + sets_.sides(number_entry, "]");
}

void NumberFilter::command(int argc, char** argv, DsFilterOut& out) {
  run_words(
      argc, argv, sets_, [&] { out.shown.push_back(toString()); },
      [&](const char* w, char action) {
        int32_t v = 0;
        if (!parse_number(w, &v)) return refuse_text(w);
        if (!inRange(v)) return refuse_number(v);
        // The value was parsed and range-checked first, so a bad word is reported even when no
        // action has been given yet.
        if (action) sets_.apply(action, v);
      });
}

// ---- the signal filter

std::string SignalFilter::toString() const {
  // This hides the base version and does not override it, as toString is not virtual. A call
  // through a NumberFilter reference would therefore print plain numbers.
  return head("SignalFilter") +
         sets_.sides(
             [](int32_t v) {
               const char* name = nullptr;
               const auto u = static_cast<uint32_t>(v);
               // The two ranges end differently: DS_LAST_SIGNAL belongs to its range,
               // QACL_SIGNAL_EVT_LAST does not. A number in the DS range without a table row is
               // shown as DS_UNKNOWN.
               if (u >= DS_FIRST_SIGNAL && u <= DS_LAST_SIGNAL) {
                 name = dsSignalName(u);
                 if (!name) name = "DS_UNKNOWN";
               } else if (u >= QACL_SIGNAL_FIRST && u < QACL_SIGNAL_EVT_LAST) {
                 name = Qacl::signo_to_string(u);
               }
               // Numbers outside both ranges, and QACL numbers for which no name came back, are
               // printed as decimals.
               return name ? std::string(name) + ", " : number_entry(v);
             },
             "]");
}

// Does not use run_words, because signal names and lists may start with any letter: here only a
// word of exactly one character is a command. It also adds the filter's text to out.shown after
// each word that took effect, so "i 100-102 200" yields two texts.
void SignalFilter::command(int argc, char** argv, DsFilterOut& out) {
  char action = 0;
  for (int i = 0; i < argc; ++i) {
    const char* w = argv[i];
    bool shown = false;  // the word changed or showed the filter
    // An empty word goes to the list branch, where its single empty element is refused.
    if (w[0] && !w[1]) {
      const char c = w[0];
      if (c == 'i' || c == 'x' || c == 'd') {
        action = c;
      } else if (c == 'c') {
        sets_.clear();
        shown = true;
      } else if (c == 's') {
        shown = true;
      } else if (c == '*') {
        if (action) sets_.applyWildcard(action);
        // A star before any action changes nothing, so nothing is shown for it.
        shown = action != 0;
      } else if (c >= '0' && c <= '9') {
        // A signal number of one digit has to be handled here, since one-character words never
        // reach the list branch.
        const int32_t v = c - '0';
        if (!inRange(v)) {
          refuse_number(v);
        } else if (action) {
          sets_.apply(action, v);
          shown = true;
        }
      } else {
        // The character is reported by its code, so "q" is logged as 113. The cast keeps codes
        // above 127 from turning negative.
        refuse_number(static_cast<unsigned char>(c));
      }
    } else {
      // A list of signals and ranges "X-Y" (both ends included), separated by ','.
      std::string word(w);
      size_t start = 0;
      // The <= lets a trailing comma produce a last, empty element, which is then refused. After
      // the last element start is size + 1, which ends the loop.
      while (start <= word.size()) {
        size_t comma = word.find(',', start);
        if (comma == std::string::npos) comma = word.size();
        std::string element = word.substr(start, comma - start);
        // Moved on before any check, because the `continue` statements below would otherwise read
        // the same element for ever.
        start = comma + 1;
        // A single signal is treated as a range whose two ends are equal.
        std::string low = element, high = element;
        // The split is at the first dash. "-5" leaves an empty low end and "5-10-12" leaves
        // "10-12" as the high end; both are refused by parse_signal.
        const size_t dash = element.find('-');
        if (dash != std::string::npos) {
          low = element.substr(0, dash);
          high = element.substr(dash + 1);
        }
        int32_t x = 0, y = 0;
        if (!parse_signal(low.c_str(), &x)) {
          refuse_text(low.c_str());
          continue;
        }
        if (!parse_signal(high.c_str(), &y)) {
          refuse_text(high.c_str());
          continue;
        }
        // The ends may come in either order: "20-10" means the same as "10-20".
        if (y < x) std::swap(x, y);
        // Checking both ends before the loop limits its length to the width of the filter's range
        // and keeps v from running past the largest int32_t.
        if (!inRange(x) || !inRange(y)) {
          refuse_number(inRange(x) ? y : x);
          continue;
        }
        if (!action) continue;
        for (int32_t v = x; v <= y; ++v) sets_.apply(action, v);
        shown = true;
      }
    }
    if (shown) out.shown.push_back(toString());
  }
}

// ---- pair filters

int NumberPairFilter::check(int64_t cvn, int64_t value) const {
  // Both halves are tested before they are narrowed to 32 bits, and one half out of range is
  // enough to exclude the pair.
  if (!inRange(cvn, value)) return 0;
  return sets_.answer({static_cast<int32_t>(cvn), static_cast<int32_t>(value)});
}

std::string NumberPairFilter::toString() const {
  auto range = [](int32_t lo, int32_t hi) {
    return " [" + std::to_string(lo) + "," + std::to_string(hi) + "]";
  };
  return std::string("NumberPairFilter ") + first_ + range(lower1_, upper1_) + " " + second_ +
         range(lower2_, upper2_) + " " +
         sets_.sides(
             [](const std::pair<int32_t, int32_t>& p) {
               // The longest entry, with two numbers of eleven characters each, takes 27
               // characters and the terminator, so 32 bytes hold it.
               char entry[32];
               snprintf(entry, sizeof entry, "(%d,%d), ", p.first, p.second);
               return std::string(entry);
             },
             "]");
}

void NumberPairFilter::command(int argc, char** argv, DsFilterOut& out) {
  run_words(
      argc, argv, sets_, [&] { out.shown.push_back(toString()); },
      [&](const char* w, char action) {
        const char* comma = strchr(w, ',');
        if (!comma) return;  // a word without a comma is no pair
        // parse_number needs a terminated text, so the first half is copied; the second half
        // already ends with the word. In "1,2,3" the second half is "2,3", which is refused.
        const std::string first(w, static_cast<size_t>(comma - w));
        int32_t cvn = 0, v = 0;
        if (!parse_number(first.c_str(), &cvn) || !parse_number(comma + 1, &v))
          return refuse_text(w);
        if (!inRange(cvn, v)) {
          SPY_LOG(dsLogKey, SPY_MINOR, "(%d, %d) is NOT valid!", cvn, v);
          return;
        }
        if (!action) return;
        sets_.apply(action, {cvn, v});
        SPY_LOG(dsLogKey, SPY_INFO, "%c (%d, %d)", action, cvn, v);
      });
}

// ---- text filters

int StringFilter::check(const char* text) const {
  // Must come before the lookup, because building a std::string from a null pointer is undefined.
  // The lookup compares whole texts, so part of a number does not match.
  if (!inRange(text)) return 0;
  return sets_.answer(text);
}

std::string StringFilter::toString() const {
  return std::string("StringFilter ") + name_ +
         sets_.sides([](const std::string& t) { return "'" + t + "', "; }, " ]");
}

void StringFilter::command(int argc, char** argv, DsFilterOut& out) {
  run_words(
      argc, argv, sets_, [&] { out.shown.push_back(toString()); },
      [&](const char* w, char action) {
        if (!inRange(w)) return refuse_text(w);
        if (action) sets_.apply(action, std::string(w));
      });
}

// ---- the test and the console's side

std::atomic<uint32_t> ds_spy::summary{ds_spy::kDefault};

// The answer, the default included, is taken from the one set seen under the lock and not from the
// summary the caller loaded. A publication between that load and this lock therefore cannot mix
// two sets.
bool ds_spy::check_sets(DsSpyItems items) {
  std::shared_lock<std::shared_mutex> lock(g_mu);
  const DsFilterSet& f = *published();
  return decide(f, items, f.defaultValue);
}

// The lock covers only the copy. The caller can change its copy freely, and readers see nothing of
// it until it is published.
DsFilterSet dsSpyFilter_current() {
  std::shared_lock<std::shared_mutex> lock(g_mu);
  return *published();
}

void dsSpyFilter_publish(const DsFilterSet& set) {
  // The copy is made before the lock is taken, so that readers do not wait for the allocations.
  auto next = std::make_unique<const DsFilterSet>(set);
  // Declared outside the inner block, so that it is destroyed after the lock has been released.
  std::unique_ptr<const DsFilterSet> old;
  {
    std::unique_lock<std::shared_mutex> lock(g_mu);
    old = std::move(published());
    published() = std::move(next);
    // Stored while the lock is still held, so that with two publishers the summary and the set
    // that remain come from the same call.
    ds_spy::summary.store(summary_of(set), std::memory_order_release);
  }
}  // the old set is freed here, outside the lock

namespace {

// The ten filters by their item word, in the order of "ds filter show".
struct FilterRow {
  const char* name;
  void (*command)(DsFilterSet& f, int argc, char** argv, DsFilterOut& out);
  std::string (*show)(const DsFilterSet& f);
};
// The member pointer is a template argument, so each row gets a plain function although the
// filters are of different classes. The call uses the member's own type, which is how signo
// reaches SignalFilter's versions.
template <auto Member>
void run_filter(DsFilterSet& f, int argc, char** argv, DsFilterOut& out) {
  (f.*Member).command(argc, argv, out);
}
template <auto Member>
std::string show_filter(const DsFilterSet& f) {
  return (f.*Member).toString();
}
// The item is both the word typed on the console and the name of the member in DsFilterSet.
#define DS_FILTER_ROW(item) \
  { #item, run_filter < &DsFilterSet::item>, show_filter < &DsFilterSet::item> }
const FilterRow kFilters[] = {
    DS_FILTER_ROW(cvn),  DS_FILTER_ROW(gppn),  DS_FILTER_ROW(guid), DS_FILTER_ROW(gcr),
    DS_FILTER_ROW(lppn), DS_FILTER_ROW(luid),  DS_FILTER_ROW(lcr),  DS_FILTER_ROW(ipei),
    DS_FILTER_ROW(num),  DS_FILTER_ROW(signo),
};
#undef DS_FILTER_ROW

std::string default_line(const DsFilterSet& f) {
  return std::string("ds_spy_filter_default = ") + (f.defaultValue ? "true" : "false");
}

// These lines go to out.console, while the action 's' of a single filter writes to out.shown.
void show_all(const DsFilterSet& f, DsFilterOut& out) {
  for (const FilterRow& r : kFilters) out.console.push_back(r.show(f));
  out.console.push_back(default_line(f));
}

bool word_is(const char* w, const char* full, const char* shortForm) {
  return strcasecmp(w, full) == 0 || strcasecmp(w, shortForm) == 0;
}

}  // namespace

// Works on a copy and publishes it once the words have been run. Copying and publishing take the
// lock separately, so the mutex the caller holds is what keeps two commands from losing each
// other's change. Whenever the result is false, nothing has been published.
bool dsSpyFilter_command(int argc, char** argv, DsFilterOut& out) {
  if (argc < 1) return false;
  const char* w = argv[0];
  DsFilterSet f = dsSpyFilter_current();
  if (word_is(w, "help", "h")) return false;
  if (word_is(w, "show", "s")) {
    show_all(f, out);
    return true;
  }
  if (word_is(w, "clear", "c")) {
    // A new set also brings the default back to true, besides emptying the filters.
    f = DsFilterSet{};
    dsSpyFilter_publish(f);
    show_all(f, out);
    return true;
  }
  if (word_is(w, "default", "d")) {
    if (argc == 1) {
      // Without a further word the default is toggled.
      f.defaultValue = !f.defaultValue;
    } else if (argc == 2 && (word_is(argv[1], "true", "t") || strcmp(argv[1], "1") == 0)) {
      f.defaultValue = true;
    } else if (argc == 2 && (word_is(argv[1], "false", "f") || strcmp(argv[1], "0") == 0)) {
      f.defaultValue = false;
    } else {
      return false;
    }
    dsSpyFilter_publish(f);
    out.console.push_back(default_line(f));
    return true;
  }
  for (const FilterRow& r : kFilters) {
    if (strcasecmp(w, r.name) != 0) continue;
    r.command(f, argc - 1, argv + 1, out);
    // Published only after the whole word list, so for "c i 1000" no reader sees the cleared
    // filter in between. A refused word does not undo the others.
    dsSpyFilter_publish(f);
    return true;
  }
  return false;
}

std::string dsSpyFilter_usage() {
  const DsFilterSet f = dsSpyFilter_current();
  char ranges[8][96];
  // The limits are read from the filters themselves, so the text follows a change of the
  // constants.
  const struct {
    const char* text;
    int32_t lower, upper;
  } kRanges[] = {
      {"  lcr   = local conference room  from %d to %5d", f.lcr.lower(), f.lcr.upper()},
      {"  lppn  = local pp dev id        from %d to %5d", f.lppn.lower(), f.lppn.upper()},
      {"  luid  = local user id          from %d to %5d", f.luid.lower(), f.luid.upper()},
      {"  gcr   = global conference room from %d to %5d", f.gcr.lower(), f.gcr.upper()},
      {"  gppn  = global pp dev id       from %d to %5d", f.gppn.lower(), f.gppn.upper()},
      {"  guid  = global user id         from %d to %5d", f.guid.lower(), f.guid.upper()},
      {"  cvn   = cvnID                  from %d to %5d", f.cvn.lower(), f.cvn.upper()},
      {"  signo = signal number          from %d to %5d", f.signo.lower(), f.signo.upper()},
  };
  // The 8 has to agree with the rows of kRanges and with the first dimension of ranges.
  for (size_t i = 0; i < 8; ++i)
    snprintf(ranges[i], sizeof ranges[i], kRanges[i].text, kRanges[i].lower, kRanges[i].upper);
  const char* const kLines[] = {
      "  ds filter help ",
      "  ds filter show ",
      "  ds filter clear ",
      "  ds filter default [true|false|1|0] ",
      "  ds filter <item> <action1> [<action2>...<actionN>] ",
      "where 'item' is one of",
      ranges[0],
      ranges[1],
      ranges[2],
      ranges[3],
      ranges[4],
      ranges[5],
      "  ipei  = IPEI",
      "  num   = telephone number",
      ranges[6],
      ranges[7],
      "where 'action' is one of",
      "  c                             = clear settings back to original values",
      "  d <data1> [<data2>...<dataN>] = delete data values from both included and excluded "
      "sets ",
      "  i <data1> [<data2>...<dataN>] = insert data into to included set ",
      "  s                             = show current filter settings",
      "  x <data1> [<data2>...<dataN>] = insert data into to excluded set ",
      "where 'data' is one of",
      "  a string for filters ipei num, e.g. 0123456789.",
      "  a number, within the specified limits, for filters gppn, guid, or gcr, e.g. 4000",
      "  a pair of numbers cvn,value for filters lppn, luid, or lcr, e.g. 1,1000",
      "  the wildcard '*' to mean all others that are not specifically included or excluded",
      "  for signo, the data can be a signal number X, a range of signal numbers X-Y,",
      "    or their corresponding strings, if they are in the DS or QACL subsystem.",
      "Examples:",
      "  ds filter gppn   i 1000                           : acting upon the gppn filter, "
      "include 1000",
      "  ds filter gppn   i 1000 x 1111                    : acting upon the gppn filter, "
      "include 1000 and exclude 1111",
      "  ds filter gppn c i 1000 x 1111                    : acting upon the gppn filter, "
      "clear filter, and include 1000 and exclude 1111",
      "  ds filter lppn i 25,1000 10,111                   : acting upon the lppn filter, "
      "include the two pairs",
      "  ds filter ipei i '12345 678901 1' '12345 678901 2': acting upon the ipei filter, "
      "include the two strings",
      "  ds filter luid x 77,100 89,200                    : acting upon the luid filter, "
      "exclude the two pairs",
      "  ds filter signo i QACL_OPEN_REQ-QACL_PING_REQ     : acting upon the signo filter, add "
      "the range QACL_OPEN_REQ-QACL_PING_REQ to the include set",
      "  ds filter signo x DS_TIMER_NEXT_SYNC              : acting upon the signo filter, add "
      "DS_TIMER_NEXT_SYNC to the exclude set",
      "  ds filter cvn  x *                                : acting upon the cvn filter, exclude "
      "all cvns that are not specifically included",
      "",
  };
  std::string text;
  for (const char* l : kLines) {
    text += l;
    // The luid example has always ended with a line feed alone.
    text += strstr(l, "acting upon the luid filter") ? "\n" : "\r\n";
  }
  return text;
}
