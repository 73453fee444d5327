// The DS trace filter: ten value filters (sites, global and site-local ids, IPEIs, numbers,
// signal numbers) that narrow the DS trace lines, set with "ds filter". The console builds
// a new set and publishes it whole; readers on any task (the NH callbacks among them, which
// hold no DS mutex) see either the old or the new set, never one in the middle of a change.
#pragma once
#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The values a trace line names; an item left at its default takes no part: 0 for the
// ids, cvn and signo (signo also when negative), -1 for gcr and lcr, NULL for the texts.
struct DsSpyItems {
  int64_t signo = 0;
  int64_t cvn = 0;
  int64_t gppn = 0;
  int64_t guid = 0;
  int64_t gcr = -1;
  int64_t lppn = 0;
  int64_t luid = 0;
  int64_t lcr = -1;
  const char* ipei = nullptr;
  const char* num = nullptr;
};

// The ranges of the filters (both ends included).
namespace ds_spy {
constexpr int32_t kCvnLower = 1, kCvnUpper = 500;
constexpr int32_t kGlobalLower = 1, kGlobalUpper = 50000;  // gppn, guid
constexpr int32_t kGcrLower = 0, kGcrUpper = 600;
constexpr int32_t kLocalLower = 1, kLocalUpper = 10000;  // lppn, luid
constexpr int32_t kLcrLower = 0, kLcrUpper = 100;
constexpr int32_t kSignoLower = 1, kSignoUpper = 4864;
constexpr bool in(int64_t v, int32_t lower, int32_t upper) { return v >= lower && v <= upper; }

// The published summary: a bit for each filter that holds anything, and the default.
enum Summary : uint32_t {
  kCvn = 1u << 0,
  kGppn = 1u << 1,
  kGuid = 1u << 2,
  kGcr = 1u << 3,
  kLppn = 1u << 4,
  kLuid = 1u << 5,
  kLcr = 1u << 6,
  kIpei = 1u << 7,
  kNum = 1u << 8,
  kSigno = 1u << 9,
  kDefault = 1u << 15,
};
extern std::atomic<uint32_t> summary;

// The filters a line consults.
constexpr uint32_t consulted(const DsSpyItems& it) {
  uint32_t m = 0;
  if (it.signo > 0) m |= kSigno;
  if (it.gppn != 0) m |= kGppn;
  if (it.guid != 0) m |= kGuid;
  if (it.gcr != -1) m |= kGcr;
  if (it.ipei) m |= kIpei;
  if (it.num) m |= kNum;
  if (it.cvn != 0) {
    m |= kCvn;
    if (it.lppn != 0) m |= kLppn;
    if (it.luid != 0) m |= kLuid;
    if (it.lcr != -1) m |= kLcr;
  }
  return m;
}

// The answer when every filter the line consults is empty: no filter includes anything,
// so a value out of range (or an empty text) keeps the line out, else the default decides.
constexpr bool ranges_pass(const DsSpyItems& it) {
  if (it.signo > 0 && !in(it.signo, kSignoLower, kSignoUpper)) return false;
  if (it.gppn != 0 && !in(it.gppn, kGlobalLower, kGlobalUpper)) return false;
  if (it.guid != 0 && !in(it.guid, kGlobalLower, kGlobalUpper)) return false;
  if (it.gcr != -1 && !in(it.gcr, kGcrLower, kGcrUpper)) return false;
  if (it.ipei && !*it.ipei) return false;
  if (it.num && !*it.num) return false;
  if (it.cvn == 0) return true;
  const bool site = in(it.cvn, kCvnLower, kCvnUpper);
  if (it.lppn != 0 && !(site && in(it.lppn, kLocalLower, kLocalUpper))) return false;
  if (it.luid != 0 && !(site && in(it.luid, kLocalLower, kLocalUpper))) return false;
  if (it.lcr != -1 && !(site && in(it.lcr, kLcrLower, kLcrUpper))) return false;
  return site;
}

// The answer from the published filters (taken shared under their lock). The items come
// by value, so that a line that does not get here keeps them in registers.
[[gnu::cold]] bool check_sets(DsSpyItems items);
}  // namespace ds_spy

// Whether a trace line with these items is to be written (the DS key's level aside): an
// inclusion by any item filter writes it, else an exclusion suppresses it, else the cvn
// filter decides, else the default does. A value out of its filter's range, and an empty
// text, count as an exclusion. A line whose filters are all empty costs one atomic load.
inline bool dsSpyFilter_check(const DsSpyItems& items) {
  const uint32_t w = ds_spy::summary.load(std::memory_order_acquire);
  if (w & ds_spy::consulted(items)) [[unlikely]]
    return ds_spy::check_sets(items);
  return (w & ds_spy::kDefault) && ds_spy::ranges_pass(items);
}

// What "ds filter" prints: lines for the console, lines for the log at level 7.
struct DsFilterOut {
  std::vector<std::string> console;
  std::vector<std::string> shown;
};

// Flag bits of a filter.
enum DsFilterFlag : uint8_t { DS_FILTER_INCLUDE_ALL = 0x1, DS_FILTER_EXCLUDE_ALL = 0x2 };

// A filter's include and exclude sets with their two flags, and the answer of a value
// (1 included, 0 excluded, -1 neither); the value's range is tested by the caller.
template <class T>
class DsValueSets {
 public:
  int answer(const T& v) const;
  bool empty() const { return incl_.empty() && excl_.empty() && flags_ == 0; }
  void clear() {
    incl_.clear();
    excl_.clear();
    flags_ = 0;
  }
  // Applies an action ('i', 'x' or 'd') to a value or to the wildcard.
  void apply(char action, const T& v);
  void applyWildcard(char action);
  // " Inclusive: [ ... ]" and " Exclusive: [ ... ]" with each entry written by `entry`;
  // the include side ends with include_end.
  template <class F>
  std::string sides(F entry, const char* include_end) const;

 private:
  std::set<T, std::less<>> incl_, excl_;
  uint8_t flags_ = 0;
};

class NumberFilter {
 public:
  NumberFilter(const char* name, int32_t lower, int32_t upper)
      : name_(name), lower_(lower), upper_(upper) {}
  int check(int64_t value) const;
  bool inRange(int64_t value) const { return value >= lower_ && value <= upper_; }
  bool empty() const { return sets_.empty(); }
  void clear() { sets_.clear(); }
  std::string toString() const;
  void command(int argc, char** argv, DsFilterOut& out);
  const char* name() const { return name_; }
  int32_t lower() const { return lower_; }
  int32_t upper() const { return upper_; }

 protected:
  std::string head(const char* cls) const;
  const char* name_;
  int32_t lower_, upper_;
  DsValueSets<int32_t> sets_;
};

// A number filter of signal numbers: names of the DS and QACL signals and ranges "X-Y".
class SignalFilter : public NumberFilter {
 public:
  using NumberFilter::NumberFilter;
  std::string toString() const;
  void command(int argc, char** argv, DsFilterOut& out);
};

class NumberPairFilter {
 public:
  NumberPairFilter(const char* first, const char* second, int32_t lower1, int32_t upper1,
                   int32_t lower2, int32_t upper2)
      : first_(first),
        second_(second),
        lower1_(lower1),
        upper1_(upper1),
        lower2_(lower2),
        upper2_(upper2) {}
  int check(int64_t cvn, int64_t value) const;
  bool inRange(int64_t cvn, int64_t value) const {
    return cvn >= lower1_ && cvn <= upper1_ && value >= lower2_ && value <= upper2_;
  }
  bool empty() const { return sets_.empty(); }
  void clear() { sets_.clear(); }
  std::string toString() const;
  void command(int argc, char** argv, DsFilterOut& out);
  const char* name() const { return second_; }
  int32_t lower() const { return lower2_; }
  int32_t upper() const { return upper2_; }

 private:
  const char* first_;
  const char* second_;
  int32_t lower1_, upper1_, lower2_, upper2_;
  DsValueSets<std::pair<int32_t, int32_t>> sets_;
};

class StringFilter {
 public:
  StringFilter(const char* name, bool (*valid)(const char*)) : name_(name), valid_(valid) {}
  int check(const char* text) const;
  bool inRange(const char* text) const { return text && *text && (!valid_ || valid_(text)); }
  bool empty() const { return sets_.empty(); }
  void clear() { sets_.clear(); }
  std::string toString() const;
  void command(int argc, char** argv, DsFilterOut& out);
  const char* name() const { return name_; }

 private:
  const char* name_;
  bool (*valid_)(const char*);
  DsValueSets<std::string> sets_;
};

// The ten filters and the default, in the order of "ds filter show".
struct DsFilterSet {
  NumberFilter cvn{"cvn", ds_spy::kCvnLower, ds_spy::kCvnUpper};
  NumberFilter gppn{"gppn", ds_spy::kGlobalLower, ds_spy::kGlobalUpper};
  NumberFilter guid{"guid", ds_spy::kGlobalLower, ds_spy::kGlobalUpper};
  NumberFilter gcr{"gcr", ds_spy::kGcrLower, ds_spy::kGcrUpper};
  NumberPairFilter lppn{"cvn",
                        "lppn",
                        ds_spy::kCvnLower,
                        ds_spy::kCvnUpper,
                        ds_spy::kLocalLower,
                        ds_spy::kLocalUpper};
  NumberPairFilter luid{"cvn",
                        "luid",
                        ds_spy::kCvnLower,
                        ds_spy::kCvnUpper,
                        ds_spy::kLocalLower,
                        ds_spy::kLocalUpper};
  NumberPairFilter lcr{
      "cvn", "lcr", ds_spy::kCvnLower, ds_spy::kCvnUpper, ds_spy::kLcrLower, ds_spy::kLcrUpper};
  StringFilter ipei{"ipei", nullptr};
  StringFilter num{"num", nullptr};
  SignalFilter signo{"signo", ds_spy::kSignoLower, ds_spy::kSignoUpper};
  bool defaultValue = true;  // `ds_spy_filter_default`
};

// The console's side (DS mutex held): runs "ds filter <words...>" (argv[0] is the word
// after "filter") on a copy of the filters and publishes the result; false when the words
// ask for the usage text.
bool dsSpyFilter_command(int argc, char** argv, DsFilterOut& out);
// The filters as published now (a copy).
DsFilterSet dsSpyFilter_current();
// Publishes a set (tests and the benchmark; the console uses dsSpyFilter_command).
void dsSpyFilter_publish(const DsFilterSet& set);
// The filter part of the usage text of "ds", each line with its line end.
std::string dsSpyFilter_usage();
