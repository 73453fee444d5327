// Digest logins (RFC 7616, MD5, qop=auth) against stored HA1 values, one DigestAuth a
// route. A nonce is its time stamp and an HMAC-SHA256 of it under a key drawn at random
// once a process, so nonces need no table until they are used; each (nonce, nc) is taken
// once, in a table of bounded size. Users may change while requests run.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace web {

// The fields of an "Authorization: Digest ..." value; false when it is not one (unknown
// scheme, broken quoting, a field twice, a value over 1 KiB).
struct DigestFields {
  std::string username, realm, nonce, uri, response, qop, nc, cnonce, algorithm, opaque;
};
bool parse_digest(std::string_view authorization, DigestFields* out);

// The lower-case hex MD5 of "user:realm:password", as a route stores it.
std::string digest_ha1(std::string_view user, std::string_view realm, std::string_view password);

class DigestAuth {
 public:
  enum class Verdict { kOk, kMissing, kRefused, kStale, kReplayed };

  // `validity`: how long a nonce may be used; `nonces`: nonces whose counts are kept.
  explicit DigestAuth(std::string realm,
                      std::chrono::milliseconds validity = std::chrono::minutes(5),
                      std::size_t nonces = 4096);

  const std::string& realm() const { return realm_; }
  // Adds or replaces a user; ha1 is 32 hex digits.
  void set_user(const std::string& name, const std::string& ha1);
  void remove_user(const std::string& name);

  // The login of one request: its method, its target as sent and its Authorization
  // field. *user gets the name of a good login.
  Verdict check(std::string_view method, std::string_view target, std::string_view authorization,
                std::string* user);
  // The WWW-Authenticate value with a new nonce.
  std::string challenge(bool stale) const;

 private:
  struct Counts {
    uint64_t highest = 0;
    uint64_t seen = 0;  // bit i: highest - i was used
  };
  std::string nonce_at(int64_t ms) const;
  // The nonce's time stamp when its HMAC is right; -1 when not.
  int64_t nonce_time(std::string_view nonce) const;
  bool take_count(const std::string& nonce, int64_t stamp, uint64_t nc);

  const std::string realm_;
  const std::chrono::milliseconds validity_;
  const std::size_t max_nonces_;
  std::mutex mutex_;
  std::map<std::string, std::string> users_;  // name -> HA1 (lower case)
  std::unordered_map<std::string, Counts> counts_;
  std::deque<std::pair<std::string, int64_t>> order_;  // nonces by first use
  int64_t forgotten_ = -1;  // newest time stamp of a nonce whose counts were dropped
};

}  // namespace web
