// Password policy of the management accounts, the comparison of passwords in constant
// time and the generated initial password of the built-in administrator.
#include <openssl/rand.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "doss.h"
#include "qcnf_ma_int.h"
#include "spy.h"

namespace {

int key() { return qcnf_get_log_module(); }

// Common words and keyboard and digit runs that a password must not resemble.
constexpr const char* kWordList[] = {
    "iprfp", "cvn",   "admm",  "qwert", "wertz", "ertzu", "rtzui", "tzuio", "zuiop", "werty",
    "ertyu", "rtyui", "tyuio", "yuiop", "asdfg", "sdfgh", "dfghj", "fghjk", "ghjkl", "yxcvb",
    "xcvbn", "cvbnm", "zxcvb", "12345", "23456", "34567", "45678", "56789", "67890",
};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool contains_ignoring_case(const std::string& hay, const std::string& needle) {
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && lower(hay[i + k]) == lower(needle[k])) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

// Character classes: lower-case letter, upper-case letter, digit, anything else.
int char_class(char c) {
  if (c >= 'a' && c <= 'z') return 0;
  if (c >= 'A' && c <= 'Z') return 1;
  if (c >= '0' && c <= '9') return 2;
  return 3;
}

// Quiet calls (the generated password) keep the policy's refusal lines out of the log.
bool similar(const std::string& x, const std::string& y, bool log) {
  size_t positions = x.size() < y.size() ? x.size() : y.size();
  size_t equal = 0;
  for (size_t i = 0; i < positions; ++i)
    if (x[i] == y[i]) ++equal;
  bool hit = contains_ignoring_case(x, y) || contains_ignoring_case(y, x) || 2 * equal >= positions;
  if (hit && log)
    SPY_LOG(key(), SPY_MINOR, "%s(): password too similar (%zu of %zu positions equal)",
            "password_similar", equal, positions);
  return hit;
}

bool similar_either_way(const std::string& password, const std::string& other, bool log) {
  return similar(password, other, log) ||
         similar(std::string(password.rbegin(), password.rend()), other, log);
}

#define POLICY_REFUSE(rv, ...)                       \
  do {                                               \
    if (log) SPY_LOG(key(), SPY_MINOR, __VA_ARGS__); \
    return (rv);                                     \
  } while (0)

CnfRetValue policy(const std::string& pw, const char* name, const char* oldpassword,
                   const char* host, bool log) {
  if (pw.size() <= 4) POLICY_REFUSE(RV_HVN_ACCOUNT_PASSWORD_TOO_SHORT, "password  too short");
  if (similar_either_way(pw, name ? name : "", log))
    POLICY_REFUSE(RV_HVN_ACCOUNT_PASSWORD_SIMILAR_TO_NAME, "password similar to username");
  if (host && host[0] && similar_either_way(pw, host, log))
    POLICY_REFUSE(RV_HVN_ACCOUNT_PASSWORD_SIMILAR_TO_HOST, "password similar to host name");
  bool classes[4] = {};
  const size_t half = pw.size() / 2;
  for (char c : pw) {
    classes[char_class(c)] = true;
    size_t occurs = 0;
    for (char d : pw)
      if (d == c) ++occurs;
    if (occurs >= half)
      POLICY_REFUSE(RV_HVN_ACCOUNT_PASSWORD_TOO_MANY_SIMILAR_CHARS,
                    "password contains too many similar characters");
  }
  if (classes[0] + classes[1] + classes[2] + classes[3] < 3)
    POLICY_REFUSE(RV_HVN_ACCOUNT_PASSWORD_TOO_WEAK, "password too weak");
  if (oldpassword && oldpassword[0]) {
    if (strncmp(pw.c_str(), oldpassword, QCNF_HVN_ACCOUNT_TEXT_SIZE) == 0)
      POLICY_REFUSE(RV_HVN_ACCOUNT_PASSWORD_UNCHANGED, "password equal to old one");
    if (similar_either_way(pw, oldpassword, log))
      POLICY_REFUSE(RV_HVN_ACCOUNT_PASSWORD_TOO_SIMILAR, "password too similar to old password");
  }
  for (const char* word : kWordList)
    if (similar_either_way(pw, word, log))
      POLICY_REFUSE(RV_HVN_ACCOUNT_PASSWORD_TOO_WEAK, "password similar to %s", word);
  return RV_OK;
}
#undef POLICY_REFUSE

}  // namespace

int password_similar(const char* a, const char* b) {
  return similar(a ? a : "", b ? b : "", true) ? 1 : 0;
}

int password_similar_either_way(const char* password, const char* other) {
  return similar_either_way(password ? password : "", other ? other : "", true) ? 1 : 0;
}

namespace {
bool machine_host_name(char* out, size_t size) {
  char host[255] = "";
  if (gethostname(host, sizeof host - 1) != 0) return false;
  host[254] = '\0';
  snprintf(out, size, "%s", host);
  return true;
}
std::atomic<bool (*)(char*, size_t)> g_host_source{machine_host_name};
}  // namespace

void hvn_account_set_host_source(bool (*source)(char* out, size_t size)) {
  g_host_source = source ? source : machine_host_name;
}

bool hvn_account_host_name(char* out, size_t size) {
  if (!g_host_source.load()(out, size)) return false;
  return out[0] != '\0';  // an empty name would be "contained" in every password
}

CnfRetValue hvn_account_password_policy(const char* password, const char* name,
                                        const char* oldpassword, const char* host) {
  return policy(password ? password : "", name, oldpassword, host, true);
}

int hvn_account_text_equal(const char* a, const char* b) {
  // Every byte of both fields is visited; bytes behind a text's NUL count as NUL, so the
  // result is that of strncmp over the field while no branch depends on the texts.
  unsigned char ended_a = 0, ended_b = 0, diff = 0;
  for (size_t i = 0; i < QCNF_HVN_ACCOUNT_TEXT_SIZE; ++i) {
    unsigned char ca = static_cast<unsigned char>(a[i]);
    unsigned char cb = static_cast<unsigned char>(b[i]);
    ended_a |= static_cast<unsigned char>(-static_cast<int>(ca == 0));
    ended_b |= static_cast<unsigned char>(-static_cast<int>(cb == 0));
    diff |= static_cast<unsigned char>((ca & ~ended_a) ^ (cb & ~ended_b));
  }
  return diff == 0 ? 1 : 0;
}

void hvn_account_generate_password(char out[QCNF_HVN_ACCOUNT_TEXT_SIZE]) {
  // Letters, digits and a few signs; bytes above the largest multiple of the alphabet's
  // size are drawn again so that every character is equally likely.
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!#%+-.=_";
  constexpr unsigned kSize = sizeof kAlphabet - 1;
  constexpr unsigned kLimit = 256 - 256 % kSize;
  char host[255];
  const bool have_host = hvn_account_host_name(host, sizeof host);
  for (int attempt = 0;; ++attempt) {
    size_t n = 0;
    while (n < QCNF_HVN_GENERATED_PASSWORD_CHARS) {
      unsigned char r[32];
      if (RAND_bytes(r, sizeof r) != 1) dossFatalError("no random bytes for a password");
      for (size_t i = 0; i < sizeof r && n < QCNF_HVN_GENERATED_PASSWORD_CHARS; ++i)
        if (r[i] < kLimit) out[n++] = kAlphabet[r[i] % kSize];
    }
    out[n] = '\0';
    CnfRetValue rv = policy(out, QCNF_HVN_ADMIN_NAME, nullptr, have_host ? host : nullptr, false);
    if (rv == RV_OK) return;
    if (attempt >= 1000) {  // cannot happen short of a broken random source
      dossFatalError("no generated password passes the password policy");
    }
  }
}
