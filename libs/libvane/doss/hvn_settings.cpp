#include "hvn_settings.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace hvn::settings {
namespace {

constexpr const char kDurations[] = "HVN_DURATIONS";
constexpr const char kLimits[] = "HVN_LIMITS";

// Every declared setting of the program. Filled at static initialisation, before main, and
// never freed, so that a setting may be read until the process ends.
std::vector<const Setting*>& registry() {
  static auto* r = new std::vector<const Setting*>;
  return *r;
}

const NumberSetting kConsolePort{"HVN_CONSOLE_PORT", 18181, 1, 65535, "TCP console port"};

// Digits only (no sign, no blank), at most max; false for anything else.
bool parse_decimal(const char* text, uint64_t max, uint64_t* value) {
  if (text == nullptr || *text == '\0') return false;
  uint64_t v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > max) return false;
  }
  *value = v;
  return true;
}

// What the settings' values do not hold: the root, HVN_RT and the first bad setting.
struct State {
  std::string root;
  bool rt = true;
  std::string error;  // the first bad setting, "" when none
};

std::mutex g_mu;  // the state and every setting's value

}  // namespace

struct Loader {
  State s;

  void note(const std::string& text) {
    if (s.error.empty()) s.error = text;
  }

  // "name=value,name=value" of a list variable: each name one of its declared settings.
  void load_items(const char* variable, const std::string& all) {
    size_t pos = 0;
    while (pos <= all.size() && !all.empty()) {
      size_t comma = all.find(',', pos);
      std::string item =
          all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      pos = comma == std::string::npos ? all.size() + 1 : comma + 1;
      size_t eq = item.find('=');
      const Setting* named = nullptr;
      for (const Setting* set : registry())
        if (eq != std::string::npos && strcmp(set->variable(), variable) == 0 &&
            item.compare(0, eq, set->name()) == 0 && strlen(set->name()) == eq)
          named = set;
      if (named == nullptr)
        note(std::string(variable) + ": unknown item '" + item + "'");
      else if (!named->take(item.c_str() + eq + 1))
        note(std::string(variable) + ": bad value in '" + item + "' (" + named->rule() + ")");
    }
  }

  void load_variable(const char* variable, const char* text) {
    for (const Setting* set : registry()) {
      if (strcmp(set->variable(), variable) != 0 || set->take(text)) continue;
      note(std::string(variable) + ": bad value " +
           (set->shows_value() ? "'" + std::string(text) + "' " : "") + "(" + set->rule() + ")");
    }
  }

  static State load() {
    Loader l;
    if (const char* r = getenv("HVN_ROOT")) l.s.root = r;
    while (!l.s.root.empty() && l.s.root.back() == '/') l.s.root.pop_back();
    const char* rt = getenv("HVN_RT");
    l.s.rt = !(rt && strcmp(rt, "0") == 0);
    std::vector<std::string> variables = {kDurations, kLimits};
    for (const Setting* set : registry()) {
      set->reset();
      variables.push_back(set->variable());
    }
    std::sort(variables.begin(), variables.end());
    variables.erase(std::unique(variables.begin(), variables.end()), variables.end());
    for (const std::string& v : variables) {
      const char* text = getenv(v.c_str());
      if (text == nullptr) continue;
      if (v == kDurations || v == kLimits)
        l.load_items(v.c_str(), text);
      else
        l.load_variable(v.c_str(), text);
    }
    return l.s;
  }
};

namespace {
// A setting was declared since the environment was last read: at the start, and when a
// read during static initialisation came before a later declaration.
bool g_stale = true;

// The state, read at the first use and again after a declaration; g_mu held.
State& state() {
  static State s;
  if (g_stale) {
    g_stale = false;
    s = Loader::load();
  }
  return s;
}
}  // namespace

Setting::Setting(const char* variable, const char* name) : variable_(variable), name_(name) {
  std::lock_guard<std::mutex> l(g_mu);
  registry().push_back(this);
  g_stale = true;
}

void reload() {
  std::lock_guard<std::mutex> l(g_mu);
  state() = Loader::load();
}

std::string path(const std::string& absolute) {
  std::lock_guard<std::mutex> l(g_mu);
  if (absolute.empty() || absolute[0] != '/') return absolute;
  return state().root + absolute;
}

uint16_t console_port() { return static_cast<uint16_t>(kConsolePort.value()); }

bool parse_port(const char* text, uint16_t* port) {
  uint64_t v = 0;
  if (!parse_decimal(text, 65535, &v) || v == 0) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

std::string error() {
  std::lock_guard<std::mutex> l(g_mu);
  return state().error;
}

std::string pid_lock_path() { return path("/var/run/hvn/hvn.pid"); }

bool realtime_allowed() {
  std::lock_guard<std::mutex> l(g_mu);
  return state().rt && geteuid() == 0;
}

RangeSetting::RangeSetting(const char* variable, const char* name, uint64_t default_value,
                           uint64_t min_value, uint64_t max_value, const char* unit,
                           const char* help)
    : Setting(variable, name),
      default_(default_value),
      min_(min_value),
      max_(max_value),
      unit_(unit),
      help_(help),
      value_(default_value) {}

uint64_t RangeSetting::get() const {
  std::lock_guard<std::mutex> l(g_mu);
  state();
  return value_;
}

std::string RangeSetting::rule() const {
  return std::to_string(min_) + " to " + std::to_string(max_) + unit_;
}

void RangeSetting::reset() const { value_ = default_; }

bool RangeSetting::take(const char* text) const {
  uint64_t v = 0;
  if (!parse_decimal(text, max_, &v) || v < min_) return false;
  value_ = v;
  return true;
}

TextSetting::TextSetting(const char* variable, const char* default_value, TextRule rule)
    : Setting(variable, ""), default_(default_value), rule_(rule), value_(default_value) {}

std::string TextSetting::value() const {
  std::lock_guard<std::mutex> l(g_mu);
  state();
  return value_;
}

bool TextSetting::given() const {
  std::lock_guard<std::mutex> l(g_mu);
  state();
  return given_;
}

void TextSetting::reset() const {
  value_ = default_;
  given_ = false;
}

bool TextSetting::take(const char* text) const {
  if (rule_.check && !rule_.check(text, default_)) return false;
  value_ = text;
  given_ = true;
  return true;
}

LiveSetting::LiveSetting(const char* variable, const char* default_value)
    : Setting(variable, ""), default_(default_value) {}

std::string LiveSetting::value() const {
  const char* v = getenv(variable());
  if (v && *v) return v;
  return path(default_);
}

}  // namespace hvn::settings
