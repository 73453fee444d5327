// Installation paths, ports and long periods: every one keeps its default, and each can be
// moved by an environment variable so that tests run in parallel, as non-root, and fast.
// The runtime holds the mechanism; each module declares the settings it uses as
// namespace-scope objects in its own source, and they register themselves here.
#pragma once
#include <cstdint>
#include <string>

namespace hvn::settings {

// HVN_ROOT prefixed to an absolute path ("/var/opt/hvn" -> "$HVN_ROOT/var/opt/hvn").
std::string path(const std::string& absolute);

// HVN_CONSOLE_PORT, default 18181.
uint16_t console_port();

// A port given as text: digits only, 1 to 65535. false (and *port untouched) otherwise.
[[nodiscard]] bool parse_port(const char* text, uint16_t* port);

// The first bad setting found in the environment ("" when all are good), naming the
// variable and the value; HVN refuses to start with it. A bad item keeps its default. The
// variables are looked at in the order of their names; in HVN_DURATIONS and HVN_LIMITS a
// name that no declared setting of the program has is bad.
std::string error();

// The lock that allows one HVN per installation: "/var/run/hvn/hvn.pid" under HVN_ROOT,
// holding the pid of the HVN that runs.
std::string pid_lock_path();

// HVN_RT: real-time scheduling allowed (running as root and HVN_RT is not "0").
bool realtime_allowed();

// Re-read the environment (tests change it between cases).
void reload();

// One declared setting. Its object lives at namespace scope in the module that uses it, in a
// file the program links anyway, and registers itself at static initialisation. Values come
// from the environment at the first read after the last declaration and at reload(). Not
// copyable: the registry holds its address.
class Setting {
 public:
  Setting(const Setting&) = delete;
  Setting& operator=(const Setting&) = delete;

  const char* variable() const { return variable_; }
  // The item's name within HVN_DURATIONS or HVN_LIMITS; "" for a variable of its own.
  const char* name() const { return name_; }
  // The text after "bad value" ("1 to 65535"), and whether a bad value is quoted in it.
  virtual std::string rule() const = 0;
  virtual bool shows_value() const { return true; }

 protected:
  Setting(const char* variable, const char* name);
  ~Setting() = default;

 private:
  friend struct Loader;
  // Called by the loader only, under the settings' lock.
  virtual void reset() const = 0;
  [[nodiscard]] virtual bool take(const char* text) const = 0;  // false: bad, default stays

  const char* variable_;
  const char* name_;
};

// A whole number, digits only, from a minimum to a maximum: what the three kinds below share.
class RangeSetting : public Setting {
 public:
  const char* help() const { return help_; }
  std::string rule() const override;  // "1 to 100", "1 to 2073600000 ms"

 protected:
  RangeSetting(const char* variable, const char* name, uint64_t default_value, uint64_t min_value,
               uint64_t max_value, const char* unit, const char* help);
  ~RangeSetting() = default;
  uint64_t get() const;

 private:
  void reset() const override;
  bool take(const char* text) const override;
  uint64_t default_, min_, max_;
  const char* unit_;
  const char* help_;
  mutable uint64_t value_;
};

// A named duration in milliseconds. HVN_DURATIONS="name=ms,name=ms" shortens it; a value is
// digits only, 1 ms to 24 days (so that it fits every wait of the runtime).
constexpr int64_t kDurationMaxMs = 24LL * 86400 * 1000;
class DurationSetting final : public RangeSetting {
 public:
  DurationSetting(const char* name, int64_t default_ms, const char* help)
      : RangeSetting("HVN_DURATIONS", name, static_cast<uint64_t>(default_ms), 1,
                     static_cast<uint64_t>(kDurationMaxMs), " ms", help) {}
  int64_t ms() const { return static_cast<int64_t>(get()); }
};

// A named limit of what one peer (a site, a client) may cost HVN. HVN_LIMITS="name=n,..."
// moves it (digits only, 1 to the limit's maximum).
class LimitSetting final : public RangeSetting {
 public:
  LimitSetting(const char* name, uint64_t default_value, uint64_t max_value, const char* help)
      : RangeSetting("HVN_LIMITS", name, default_value, 1, max_value, "", help) {}
  uint64_t value() const { return get(); }
};

// A number that is one variable of its own: digits only, from the minimum to the maximum.
class NumberSetting final : public RangeSetting {
 public:
  NumberSetting(const char* variable, uint64_t default_value, uint64_t min_value,
                uint64_t max_value, const char* help)
      : RangeSetting(variable, "", default_value, min_value, max_value, "", help) {}
  uint64_t value() const { return get(); }
};

// A text that is one variable of its own, read at the start (and at reload()): the value as
// given, else the default. With a check, a value it refuses is a bad setting named with
// the rule's text (the value itself quoted unless the rule hides it), and the default stands.
struct TextRule {
  bool (*check)(const char* value, const char* default_value) = nullptr;  // nullptr: any
  const char* text = "";
  bool hide_value = false;  // a credential, or a text that must not reach the log
};
class TextSetting final : public Setting {
 public:
  TextSetting(const char* variable, const char* default_value, TextRule rule = {});
  std::string value() const;
  bool given() const;  // the variable is set (and good)
  std::string rule() const override { return rule_.text; }
  bool shows_value() const override { return !rule_.hide_value; }

 private:
  void reset() const override;
  bool take(const char* text) const override;
  const char* default_;
  TextRule rule_;
  mutable std::string value_;
  mutable bool given_ = false;
};

// A text read again at each use (tests change it between cases): the value when it is set
// and not empty, else the default, under HVN_ROOT when it is an absolute path.
class LiveSetting final : public Setting {
 public:
  LiveSetting(const char* variable, const char* default_value);
  std::string value() const;
  std::string rule() const override { return ""; }

 private:
  void reset() const override {}
  bool take(const char*) const override { return true; }
  const char* default_;
};

}  // namespace hvn::settings
