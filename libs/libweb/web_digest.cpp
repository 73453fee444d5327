/*
 * Checks HTTP Digest logins and makes the challenges they answer. parse_digest splits the
 * Authorization value; check then compares its fields with the request, proves the nonce by
 * recomputing its HMAC, works out the expected response from the stored HA1 and last spends the
 * nonce's count. That order matters: age and count are looked at only after the response has
 * matched, so a request without the right password takes no room in the count table. The key is
 * shared by the whole process, while users_, counts_, order_ and forgotten_ belong to one
 * DigestAuth and are used under its mutex_.
 */
#include "web_digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>

#include "web_target.h"

namespace web {

namespace {

constexpr std::size_t kMaxValue = 1024;

std::string hex(const unsigned char* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) s[2 * i] = d[p[i] >> 4], s[2 * i + 1] = d[p[i] & 15];
  return s;
}

std::string md5_hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_md5(), nullptr);
  return hex(md, n);
}

// The HMAC key of this process, drawn once.
const std::array<unsigned char, 32>& process_key() {
  // A function static is initialised once even when threads race to it. Without random bytes the
  // process ends, since clients could forge nonces made under a guessable key.
  static const std::array<unsigned char, 32> key = [] {
    std::array<unsigned char, 32> k{};
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) abort();
    return k;
  }();
  return key;
}

// Steady time does not jump when the wall clock is set, so the age of a nonce stays true.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// CRYPTO_memcmp takes the same time wherever the first difference lies; only a difference in
// length ends the comparison early.
bool equal_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

void skip_space(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

}  // namespace

// Clears *out first; after a false it may still hold the fields read so far. A bare "Digest "
// gives true with empty fields, which check then refuses.
bool parse_digest(std::string_view a, DigestFields* out) {
  *out = DigestFields{};
  skip_space(a);
  if (a.size() < 7 || !iequals(a.substr(0, 6), "Digest") || (a[6] != ' ' && a[6] != '\t'))
    return false;
  a.remove_prefix(7);
  struct Row {
    const char* name;
    std::string DigestFields::*field;
  };
  static const Row rows[] = {{"username", &DigestFields::username},
                             {"realm", &DigestFields::realm},
                             {"nonce", &DigestFields::nonce},
                             {"uri", &DigestFields::uri},
                             {"response", &DigestFields::response},
                             {"qop", &DigestFields::qop},
                             {"nc", &DigestFields::nc},
                             {"cnonce", &DigestFields::cnonce},
                             {"algorithm", &DigestFields::algorithm},
                             {"opaque", &DigestFields::opaque}};
  // Bit i stands for rows[i], so a known field given twice is caught even when its first value was
  // empty.
  uint32_t seen = 0;
  for (;;) {
    skip_space(a);
    if (a.empty()) break;
    std::size_t n = 0;
    while (n < a.size() && is_token_char(a[n])) ++n;
    if (n == 0) return false;
    const std::string_view name = a.substr(0, n);
    a.remove_prefix(n);
    skip_space(a);
    if (a.empty() || a.front() != '=') return false;
    a.remove_prefix(1);
    skip_space(a);
    std::string value;
    if (!a.empty() && a.front() == '"') {
      a.remove_prefix(1);
      for (;;) {
        if (a.empty()) return false;
        char c = a.front();
        a.remove_prefix(1);
        if (c == '"') break;
        // A backslash takes the next character as it is, so \" puts a quote into the value instead
        // of ending it.
        if (c == '\\') {
          if (a.empty()) return false;
          c = a.front();
          a.remove_prefix(1);
        }
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
        value += c;
        if (value.size() > kMaxValue) return false;
      }
    } else {
      std::size_t m = 0;
      while (m < a.size() && is_token_char(a[m])) ++m;
      if (m == 0 || m > kMaxValue) return false;
      value = a.substr(0, m);
      a.remove_prefix(m);
    }
    // A name that is not in rows is dropped with its value and may repeat.
    for (std::size_t i = 0; i < std::size(rows); ++i) {
      if (!iequals(name, rows[i].name)) continue;
      if (seen & (1u << i)) return false;
      seen |= 1u << i;
      out->*rows[i].field = std::move(value);
    }
    // One comma at the very end passes, because the loop then finds nothing more; two in a row
    // fail on the empty name.
    skip_space(a);
    if (a.empty()) break;
    if (a.front() != ',') return false;
    a.remove_prefix(1);
  }
  return true;
}

std::string digest_ha1(std::string_view user, std::string_view realm, std::string_view password) {
  std::string t(user);
  t.append(":").append(realm).append(":").append(password);
  return md5_hex(t);
}

// A table size of 0 is taken as 1. The key is drawn here, so a failure to get random bytes shows
// at construction and not in the middle of a request.
DigestAuth::DigestAuth(std::string realm, std::chrono::milliseconds validity, std::size_t nonces)
    : realm_(std::move(realm)), validity_(validity), max_nonces_(nonces ? nonces : 1) {
  process_key();
}

void DigestAuth::set_user(const std::string& name, const std::string& ha1) {
  // The HA1 is hashed again as text in check, where upper-case digits would give another response.
  std::string lower = ha1;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  std::lock_guard lock(mutex_);
  users_[name] = lower;
}

void DigestAuth::remove_user(const std::string& name) {
  std::lock_guard lock(mutex_);
  users_.erase(name);
}

std::string DigestAuth::nonce_at(int64_t ms) const {
  char stamp[17];
  snprintf(stamp, sizeof stamp, "%016llx", static_cast<unsigned long long>(ms));
  // The realm is signed too, so a nonce made for one realm fails in a DigestAuth of another,
  // although both use the same key.
  const std::string signed_text = std::string(stamp) + ":" + realm_;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), process_key().data(), static_cast<int>(process_key().size()),
       reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), mac, &n);
  return std::string(stamp) + hex(mac, n);
}

int64_t DigestAuth::nonce_time(std::string_view nonce) const {
  // 16 hex digits of time, then the 32 bytes of the SHA-256 MAC as 64 digits.
  if (nonce.size() != 16 + 64) return -1;
  int64_t ms = 0;
  for (char c : nonce.substr(0, 16)) {
    const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) return -1;
    ms = ms * 16 + v;
  }
  if (ms < 0) return -1;
  return equal_secret(nonce_at(ms), nonce) ? ms : -1;
}

std::string DigestAuth::challenge(bool stale) const {
  std::string c = "Digest realm=\"" + realm_ + "\", qop=\"auth\", algorithm=MD5, nonce=\"" +
                  nonce_at(now_ms()) + "\"";
  if (stale) c += ", stale=true";
  return c;
}

// Called with the mutex held. A nonce whose counts were dropped to keep the table small
// is refused as stale, so that the client takes a new one.
bool DigestAuth::take_count(const std::string& nonce, int64_t stamp, uint64_t nc) {
  auto it = counts_.find(nonce);
  if (it == counts_.end()) {
    // Nothing tells any more whether a nonce this old was used, so even an unused one is refused.
    // After a nonce stamped 5000 is dropped, an unlisted one stamped 4000 fails, while a listed
    // one stamped 4000 goes on working.
    if (stamp <= forgotten_) return false;
    while (counts_.size() >= max_nonces_ && !order_.empty()) {
      forgotten_ = std::max(forgotten_, order_.front().second);
      counts_.erase(order_.front().first);
      order_.pop_front();
    }
    it = counts_.emplace(nonce, Counts{}).first;
    order_.emplace_back(nonce, stamp);
  }
  Counts& c = it->second;
  // Counts may arrive out of order within a window of 64. After a first nc of 5, nc 7 shifts seen
  // from 1 to binary 101; nc 6 then finds bit 1 clear and is taken, and a second 6 is refused.
  if (nc > c.highest) {
    const uint64_t shift = nc - c.highest;
    // Shifting a 64-bit value by 64 or more is undefined, and by then the old bits have left the
    // window anyway.
    c.seen = shift >= 64 ? 0 : c.seen << shift;
    c.seen |= 1;
    c.highest = nc;
    return true;
  }
  const uint64_t back = c.highest - nc;
  if (back >= 64 || (c.seen & (uint64_t{1} << back))) return false;
  c.seen |= uint64_t{1} << back;
  return true;
}

DigestAuth::Verdict DigestAuth::check(std::string_view method, std::string_view target,
                                      std::string_view authorization, std::string* user) {
  if (authorization.empty()) return Verdict::kMissing;
  DigestFields f;
  if (!parse_digest(authorization, &f)) return Verdict::kRefused;
  // The uri must equal the target as sent, or a response made for one resource would open another.
  // A missing algorithm counts as MD5.
  if (f.realm != realm_ || f.uri != target || f.qop != "auth" || f.cnonce.empty() ||
      f.nc.size() != 8 || (!f.algorithm.empty() && !iequals(f.algorithm, "MD5")))
    return Verdict::kRefused;
  char* end = nullptr;
  const uint64_t nc = strtoull(f.nc.c_str(), &end, 16);
  if (*end != '\0' || nc == 0) return Verdict::kRefused;
  const int64_t stamp = nonce_time(f.nonce);
  if (stamp < 0) return Verdict::kRefused;

  std::string ha1(32, '0');  // an unknown user is refused after the same work
  bool known;
  {
    std::lock_guard lock(mutex_);
    auto it = users_.find(f.username);
    known = it != users_.end();
    if (known) ha1 = it->second;
  }
  const std::string ha2 = md5_hex(std::string(method) + ":" + f.uri);
  const std::string expected =
      md5_hex(ha1 + ":" + f.nonce + ":" + f.nc + ":" + f.cnonce + ":" + f.qop + ":" + ha2);
  // A matching response is not enough: the name must also have been found in users_.
  if (!equal_secret(expected, f.response) || !known) return Verdict::kRefused;
  // kStale is told only to a client that knew the password, which may simply repeat the request
  // with a new nonce.
  if (now_ms() - stamp > validity_.count()) return Verdict::kStale;
  std::lock_guard lock(mutex_);
  // A refused count has two causes: the nonce is no longer listed because its counts were dropped,
  // which is stale, or it is listed and this nc is used or too old, which is a replay. The lock is
  // still held, so both tests see the same table.
  if (!take_count(f.nonce, stamp, nc))
    return stamp <= forgotten_ && !counts_.count(f.nonce) ? Verdict::kStale : Verdict::kReplayed;
  *user = f.username;
  return Verdict::kOk;
}

}  // namespace web
