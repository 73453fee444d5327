/*
 * Looks up, checks and joins cipher suite names from two constant tables, and hands finished lists
 * to an OpenSSL context. Questions about a given name go through find_supported, whose row number
 * then serves as index into the table and, in the list check, as the mark for a repeated suite.
 * Default lists go the other way: the rows of kDefaults are filtered by security level and
 * appended to one of two caller buffers. The two strings have the form
 * libvane_tls_apply_cipher_suites takes, TLS 1.3 names apart from the earlier ones.
 */
#include "cipher_suites.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "spy.h"

namespace {

// The function-local static registers the key once, at the first use, even when several threads
// arrive together; later calls only read it.
int key() {
  static const int k = spy_register_key("LIBVANE", 3);
  return k;
}

// Searched from the top by name, so a second row with the same name would never be reached. The
// last column is the lowest version, not the only one: AES128-SHA has 0, ECDHE-RSA-AES128-SHA 1
// and ECDHE-RSA-AES128-SHA256 2.
const libvane_cipher_suite_t kSupported[] = {
    {0x1302, "TLS_AES_256_GCM_SHA384", 3},
    {0x1303, "TLS_CHACHA20_POLY1305_SHA256", 3},
    {0x1301, "TLS_AES_128_GCM_SHA256", 3},
    {0x1305, "TLS_AES_128_CCM_8_SHA256", 3},
    {0x1304, "TLS_AES_128_CCM_SHA256", 3},
    {0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384", 2},
    {0xC030, "ECDHE-RSA-AES256-GCM-SHA384", 2},
    {0x00A3, "DHE-DSS-AES256-GCM-SHA384", 2},
    {0x009F, "DHE-RSA-AES256-GCM-SHA384", 2},
    {0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305", 2},
    {0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305", 2},
    {0xCCAA, "DHE-RSA-CHACHA20-POLY1305", 2},
    {0xC0AF, "ECDHE-ECDSA-AES256-CCM8", 2},
    {0xC0AD, "ECDHE-ECDSA-AES256-CCM", 2},
    {0xC0A3, "DHE-RSA-AES256-CCM8", 2},
    {0xC09F, "DHE-RSA-AES256-CCM", 2},
    {0xC05D, "ECDHE-ECDSA-ARIA256-GCM-SHA384", 2},
    {0xC061, "ECDHE-ARIA256-GCM-SHA384", 2},
    {0xC057, "DHE-DSS-ARIA256-GCM-SHA384", 2},
    {0xC053, "DHE-RSA-ARIA256-GCM-SHA384", 2},
    {0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256", 2},
    {0xC02F, "ECDHE-RSA-AES128-GCM-SHA256", 2},
    {0x00A2, "DHE-DSS-AES128-GCM-SHA256", 2},
    {0x009E, "DHE-RSA-AES128-GCM-SHA256", 2},
    {0xC0AE, "ECDHE-ECDSA-AES128-CCM8", 2},
    {0xC0AC, "ECDHE-ECDSA-AES128-CCM", 2},
    {0xC0A2, "DHE-RSA-AES128-CCM8", 2},
    {0xC09E, "DHE-RSA-AES128-CCM", 2},
    {0xC05C, "ECDHE-ECDSA-ARIA128-GCM-SHA256", 2},
    {0xC060, "ECDHE-ARIA128-GCM-SHA256", 2},
    {0xC056, "DHE-DSS-ARIA128-GCM-SHA256", 2},
    {0xC052, "DHE-RSA-ARIA128-GCM-SHA256", 2},
    {0xC024, "ECDHE-ECDSA-AES256-SHA384", 2},
    {0xC028, "ECDHE-RSA-AES256-SHA384", 2},
    {0x006B, "DHE-RSA-AES256-SHA256", 2},
    {0x006A, "DHE-DSS-AES256-SHA256", 2},
    {0xC073, "ECDHE-ECDSA-CAMELLIA256-SHA384", 2},
    {0xC077, "ECDHE-RSA-CAMELLIA256-SHA384", 2},
    {0x00C4, "DHE-RSA-CAMELLIA256-SHA256", 2},
    {0x00C3, "DHE-DSS-CAMELLIA256-SHA256", 2},
    {0xC023, "ECDHE-ECDSA-AES128-SHA256", 2},
    {0xC027, "ECDHE-RSA-AES128-SHA256", 2},
    {0x0067, "DHE-RSA-AES128-SHA256", 2},
    {0x0040, "DHE-DSS-AES128-SHA256", 2},
    {0xC072, "ECDHE-ECDSA-CAMELLIA128-SHA256", 2},
    {0xC076, "ECDHE-RSA-CAMELLIA128-SHA256", 2},
    {0x00BE, "DHE-RSA-CAMELLIA128-SHA256", 2},
    {0x00BD, "DHE-DSS-CAMELLIA128-SHA256", 2},
    {0xC00A, "ECDHE-ECDSA-AES256-SHA", 1},
    {0xC014, "ECDHE-RSA-AES256-SHA", 1},
    {0x0039, "DHE-RSA-AES256-SHA", 0},
    {0x0038, "DHE-DSS-AES256-SHA", 0},
    {0x0088, "DHE-RSA-CAMELLIA256-SHA", 0},
    {0x0087, "DHE-DSS-CAMELLIA256-SHA", 0},
    {0xC009, "ECDHE-ECDSA-AES128-SHA", 1},
    {0xC013, "ECDHE-RSA-AES128-SHA", 1},
    {0x0033, "DHE-RSA-AES128-SHA", 0},
    {0x0032, "DHE-DSS-AES128-SHA", 0},
    {0x0045, "DHE-RSA-CAMELLIA128-SHA", 0},
    {0x0044, "DHE-DSS-CAMELLIA128-SHA", 0},
    {0x009D, "AES256-GCM-SHA384", 2},
    {0xC0A1, "AES256-CCM8", 2},
    {0xC09D, "AES256-CCM", 2},
    {0xC051, "ARIA256-GCM-SHA384", 2},
    {0x009C, "AES128-GCM-SHA256", 2},
    {0xC0A0, "AES128-CCM8", 2},
    {0xC09C, "AES128-CCM", 2},
    {0xC050, "ARIA128-GCM-SHA256", 2},
    {0x003D, "AES256-SHA256", 2},
    {0x00C0, "CAMELLIA256-SHA256", 2},
    {0x003C, "AES128-SHA256", 2},
    {0x00BA, "CAMELLIA128-SHA256", 2},
    {0x0035, "AES256-SHA", 0},
    {0x0084, "CAMELLIA256-SHA", 0},
    {0x002F, "AES128-SHA", 0},
    {0x0041, "CAMELLIA128-SHA", 0},
};
// The search loop and the seen array of the list check are sized by the constant, so table and
// constant must change together; this stops the build when they differ.
static_assert(sizeof(kSupported) / sizeof(kSupported[0]) == LIBVANE_SUPPORTED_CIPHER_SUITES);

// Row order becomes name order in the built lists, which OpenSSL reads as order of preference. As
// the levels descend, a stricter level only cuts off the tail: level 2 keeps the first 13 rows,
// level 1 the first 21, level 0 all 27. Each name here also stands in kSupported, so a built list
// passes libvane_cnf_check_cipher_suite_string; a new row needs its counterpart there.
const libvane_default_cipher_suite_t kDefaults[] = {
    {0x1302, "TLS_AES_256_GCM_SHA384", 3, 2},
    {0x1303, "TLS_CHACHA20_POLY1305_SHA256", 3, 2},
    {0x1301, "TLS_AES_128_GCM_SHA256", 3, 2},
    {0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256", 2, 2},
    {0xC02F, "ECDHE-RSA-AES128-GCM-SHA256", 2, 2},
    {0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384", 2, 2},
    {0xC030, "ECDHE-RSA-AES256-GCM-SHA384", 2, 2},
    {0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305", 2, 2},
    {0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305", 2, 2},
    {0x00A2, "DHE-DSS-AES128-GCM-SHA256", 2, 2},
    {0x009E, "DHE-RSA-AES128-GCM-SHA256", 2, 2},
    {0x00A3, "DHE-DSS-AES256-GCM-SHA384", 2, 2},
    {0x009F, "DHE-RSA-AES256-GCM-SHA384", 2, 2},
    {0xC023, "ECDHE-ECDSA-AES128-SHA256", 2, 1},
    {0xC027, "ECDHE-RSA-AES128-SHA256", 2, 1},
    {0xC024, "ECDHE-ECDSA-AES256-SHA384", 2, 1},
    {0xC028, "ECDHE-RSA-AES256-SHA384", 2, 1},
    {0x009C, "AES128-GCM-SHA256", 2, 1},
    {0x009D, "AES256-GCM-SHA384", 2, 1},
    {0x003C, "AES128-SHA256", 2, 1},
    {0x003D, "AES256-SHA256", 2, 1},
    {0xC009, "ECDHE-ECDSA-AES128-SHA", 1, 0},
    {0xC013, "ECDHE-RSA-AES128-SHA", 1, 0},
    {0xC00A, "ECDHE-ECDSA-AES256-SHA", 1, 0},
    {0xC014, "ECDHE-RSA-AES256-SHA", 1, 0},
    {0x002F, "AES128-SHA", 0, 0},
    {0x0035, "AES256-SHA", 0, 0},
};
static_assert(sizeof(kDefaults) / sizeof(kDefaults[0]) == LIBVANE_DEFAULT_CIPHER_SUITES);

// Row of a supported suite by exact, case-sensitive name; -1 when absent.
int find_supported(std::string_view name) {
  // A stored name has at most 37 characters before its NUL, so a longer text cannot match and the
  // search is spared.
  if (name.empty() || name.size() >= sizeof(kSupported[0].name)) return -1;
  for (int i = 0; i < LIBVANE_SUPPORTED_CIPHER_SUITES; ++i)
    if (name == kSupported[i].name) return i;
  return -1;
}

// Appends "name" (with a ":" in front when not first); false when it does not fit.
bool append(char* buf, size_t size, size_t* len, const char* name) {
  // The separator counts only when the buffer already holds a name, and the NUL is added in the
  // test below. AES128-SHA alone needs 11 bytes; with AES256-SHA behind it 10 + 11 + 1 = 22.
  size_t need = strlen(name) + (*len ? 1 : 0);
  // Tested before anything is written, so a name that does not fit leaves the earlier names whole
  // and terminated. A size of 0 fails here too.
  if (*len + need + 1 > size) return false;
  if (*len) buf[(*len)++] = ':';
  memcpy(buf + *len, name, strlen(name) + 1);
  *len += strlen(name);
  return true;
}

}  // namespace

int libvane_cnf_get_supported_cipher_suites_list(const libvane_cipher_suite_t** table) {
  SPY_LOG(key(), SPY_INFO, "%s()", __func__);
  // The caller gets a pointer to the static table itself: it must not be freed, and it has no end
  // row, so the returned count is the bound for reading it.
  if (table) *table = kSupported;
  return LIBVANE_SUPPORTED_CIPHER_SUITES;
}

int libvane_cnf_get_default_cipher_suites_cnt() {
  SPY_LOG(key(), SPY_INFO, "%s()", __func__);
  return LIBVANE_DEFAULT_CIPHER_SUITES;
}

// The table has no end row either; libvane_cnf_get_default_cipher_suites_cnt gives its length.
const libvane_default_cipher_suite_t* libvane_cnf_get_default_ciphers_list() {
  SPY_LOG(key(), SPY_INFO, "%s()", __func__);
  return kDefaults;
}

int libvane_cnf_check_cipher_suite_character_set(const char* text) {
  // NULL is treated as empty text, which passes this check; the list check refuses an empty text
  // as an invalid item.
  if (!text) text = "";
  SPY_LOG(key(), SPY_INFO, "%s(): '%s'", __func__, text);
  // A whole pass for bytes outside ASCII comes first, so such a text gets that message even if a
  // wrong ASCII character stands earlier, and isalnum below sees ASCII values only.
  for (const char* p = text; *p; ++p) {
    if (static_cast<unsigned char>(*p) >= 0x80) {
      SPY_LOG(key(), SPY_FUNC, "%s(): found invalid characters in '%s'", __func__, text);
      return 1;
    }
  }
  for (const char* p = text; *p; ++p) {
    if (!isalnum(static_cast<unsigned char>(*p)) && *p != '-' && *p != ':' && *p != '_') {
      SPY_LOG(key(), SPY_FUNC, "%s(): found invalid ascii character '%c' in %s", __func__, *p,
              text);
      return 1;
    }
  }
  return 0;
}

LibvaneCipherCheck libvane_cnf_check_cipher_suite_string(const char* text) {
  std::string_view rest(text ? text : "");
  // Marked by table row, one flag per supported suite. AES128-SHA:AES128-SHA finds the same row
  // twice and ends as a duplicate at the second item.
  bool seen[LIBVANE_SUPPORTED_CIPHER_SUITES] = {};
  for (;;) {
    size_t colon = rest.find(':');
    // Without a further colon, find gives npos and substr takes all that is left. The copy
    // supplies the NUL the log's %s needs. An empty text, a doubled colon or one at the end yields
    // an empty item, which find_supported refuses.
    std::string item(rest.substr(0, colon));
    SPY_LOG(key(), SPY_INFO, "%s(): search for cipher string  '%s'", "is_cipher_suite_valid",
            item.c_str());
    int row = find_supported(item);
    if (row < 0) {
      SPY_LOG(key(), SPY_MINOR, "Changing cipher suite string failed: invalid cipher string '%s'",
              item.c_str());
      return LIBVANE_CIPHER_INVALID;
    }
    SPY_LOG(key(), SPY_INFO, "%s(): found valid cipher string '%s'", "is_cipher_suite_valid",
            item.c_str());
    if (seen[row]) {
      SPY_LOG(key(), SPY_MINOR, "Changing cipher suite string failed: duplicate cipher string '%s'",
              item.c_str());
      return LIBVANE_CIPHER_DUPLICATE;
    }
    seen[row] = true;
    // Must come before the prefix is removed: npos + 1 wraps to 0, so the last item would stay in
    // place and be reported as its own duplicate.
    if (colon == std::string_view::npos) return LIBVANE_CIPHER_OK;
    rest.remove_prefix(colon + 1);
  }
}

uint32_t libvane_cnf_get_cipher_suite_tls_version(const char* name) {
  if (!name) name = "";
  SPY_LOG(key(), SPY_INFO, "%s(): get tls_version for cipher string  '%s'", __func__, name);
  int row = find_supported(name);
  if (row < 0) {
    SPY_LOG(key(), SPY_MAJOR, "%s(): cipher suite not found '%d'", __func__, LIBVANE_TLS_UNKNOWN);
    // Failure needs a value of its own because 0 is a real answer, given for instance for
    // AES128-SHA.
    return LIBVANE_TLS_UNKNOWN;
  }
  SPY_LOG(key(), SPY_INFO, "%s(): found cipher string '%s' with tls_version %d", __func__, name,
          static_cast<int>(kSupported[row].tls_version));
  return kSupported[row].tls_version;
}

LibvaneDefaultCiphersResult libvane_cnf_get_default_cipher_suites(unsigned level, char* tls12,
                                                                  size_t tls12_size, char* tls13,
                                                                  size_t tls13_size) {
  if (level > 2) return LIBVANE_DEFAULT_CIPHERS_BAD_LEVEL;
  if (!tls12 && !tls13) return LIBVANE_DEFAULT_CIPHERS_NO_BUFFER;
  size_t len12 = 0, len13 = 0;
  // Emptied before the loop, so a buffer of non-zero size holds a valid string even when no name
  // is added to it or the other buffer runs short.
  if (tls12 && tls12_size) tls12[0] = '\0';
  if (tls13 && tls13_size) tls13[0] = '\0';
  for (const libvane_default_cipher_suite_t& d : kDefaults) {
    // Level 1 admits rows marked 1 and 2. The TLS 1.3 rows are all marked 2, so tls13 gets the
    // same three names at every level: 22 + 28 + 22 characters, two colons and the NUL, 75 bytes.
    if (d.security_level < level) continue;
    bool v13 = d.tls_version == LIBVANE_TLS_1_3;
    char* buf = v13 ? tls13 : tls12;
    if (!buf) continue;
    // Each buffer has its own length, so the separators stay right although the rows for both come
    // mixed. On a shortage the names added so far remain in the buffers; the result code tells
    // that the lists are incomplete.
    if (!append(buf, v13 ? tls13_size : tls12_size, v13 ? &len13 : &len12, d.name))
      return LIBVANE_DEFAULT_CIPHERS_TOO_SHORT;
  }
  return LIBVANE_DEFAULT_CIPHERS_OK;
}

int libvane_tls_apply_cipher_suites(SSL_CTX* ctx, const char* tls12, const char* tls13) {
  int disabled = LIBVANE_TLS_APPLIED;
  // Without a context nothing can be applied, so both bits are reported, value 3.
  if (!ctx) return LIBVANE_TLS12_DISABLED | LIBVANE_TLS13_DISABLED;
  struct Version {
    const char* list;
    const char* name;
    int bit;
  };
  const Version versions[] = {{tls12, "TLS 1.2", LIBVANE_TLS12_DISABLED},
                              {tls13, "TLS 1.3", LIBVANE_TLS13_DISABLED}};
  for (const Version& v : versions) {
    // OpenSSL keeps the TLS 1.3 suites apart from the older cipher list and has a setter for each;
    // the bit of the entry selects the right one.
    const bool is13 = v.bit == LIBVANE_TLS13_DISABLED;
    if (!v.list || !*v.list) {
      SPY_LOG(key(), SPY_NORMAL, "no %s cipher suites configured: %s disabled", v.name, v.name);
      disabled |= v.bit;
      continue;
    }
    // The error queue belongs to the thread and may hold entries of earlier calls; ERR_get_error
    // takes the oldest, so without clearing the log could name an unrelated cause.
    ERR_clear_error();
    const int ok =
        is13 ? SSL_CTX_set_ciphersuites(ctx, v.list) : SSL_CTX_set_cipher_list(ctx, v.list);
    if (ok == 1) continue;
    char err[256];
    ERR_error_string_n(ERR_get_error(), err, sizeof err);
    spy_log(key(), SPY_MAJOR, "%s cipher list '%s' refused by the TLS library (%s): %s disabled",
            v.name, v.list, err, v.name);
    disabled |= v.bit;
  }
  // A refused list leaves the library's defaults in the context: the versions they would
  // serve are switched off.
  if (disabled & LIBVANE_TLS12_DISABLED) (void)SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  // Here the suites are emptied as well as the maximum lowered. With a good tls12 list and an
  // empty tls13 the result is 2 and the maximum TLS 1.2. If both bits are set, the limits ask for
  // at least 1.3 and at most 1.2, which no version meets.
  if (disabled & LIBVANE_TLS13_DISABLED) {
    (void)SSL_CTX_set_ciphersuites(ctx, "");
    (void)SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  }
  return disabled;
}

// Returns string literals, which the caller must not free. Result codes without a case, such as
// SSL_ERROR_WANT_ASYNC, take the default.
const char* libvane_ssl_error_name(int e) {
  switch (e) {
    case SSL_ERROR_NONE:
      return "NONE";
    case SSL_ERROR_SSL:
      return "SSL";
    case SSL_ERROR_WANT_READ:
      return "WANT_READ";
    case SSL_ERROR_WANT_WRITE:
      return "WANT_WRITE";
    case SSL_ERROR_WANT_X509_LOOKUP:
      return "WANT_X509_LOOKUP";
    case SSL_ERROR_SYSCALL:
      return "SYSCALL";
    case SSL_ERROR_ZERO_RETURN:
      return "ZERO_RETURN";
    case SSL_ERROR_WANT_CONNECT:
      return "WANT_CONNECT";
    case SSL_ERROR_WANT_ACCEPT:
      return "WANT_ACCEPT";
    default:
      return "???";
  }
}
