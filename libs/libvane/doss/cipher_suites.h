// TLS cipher-suite tables: the suites this system supports and the default suites per
// security level, from which the configuration store builds and checks the cipher
// lists. Names are OpenSSL's cipher names, ids those of the IANA registry.
#pragma once
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>

// Lowest TLS version of a suite.
enum LibvaneTlsVersion : uint32_t {
  LIBVANE_TLS_SSL3 = 0,  // SSL 3.0 and later
  LIBVANE_TLS_1_0 = 1,   // TLS 1.0 and later
  LIBVANE_TLS_1_2 = 2,   // TLS 1.2 and later
  LIBVANE_TLS_1_3 = 3,   // TLS 1.3 only
  LIBVANE_TLS_UNKNOWN = 255,
};

struct libvane_cipher_suite_t {
  uint16_t id;  // IANA id
  char name[38];
  uint32_t tls_version;
};

struct libvane_default_cipher_suite_t {
  uint16_t id;
  char name[38];
  uint32_t tls_version;
  uint32_t security_level;  // 0 legacy, 1 medium, 2 high
};

// Every supported suite is one the TLS library offers for its version: triple DES
// (DES-CBC3-SHA) is not, the library of this platform having dropped it.
constexpr int LIBVANE_SUPPORTED_CIPHER_SUITES = 76;
constexpr int LIBVANE_DEFAULT_CIPHER_SUITES = 27;

// Number of supported suites; the table's address into *table when asked.
int libvane_cnf_get_supported_cipher_suites_list(const libvane_cipher_suite_t** table);
int libvane_cnf_get_default_cipher_suites_cnt();
// Ordered by descending security level; a level admits its own rows and those above.
const libvane_default_cipher_suite_t* libvane_cnf_get_default_ciphers_list();

enum LibvaneCipherCheck : int {
  LIBVANE_CIPHER_OK = 0,
  LIBVANE_CIPHER_DUPLICATE = 1,
  LIBVANE_CIPHER_INVALID = 2,
};
// 0 when the text holds only ASCII letters, digits, "-", ":" and "_", else 1.
[[nodiscard]] int libvane_cnf_check_cipher_suite_character_set(const char* text);
// 0 when every ":"-separated item is a supported suite named once; 1 at the first
// repeated item, 2 at the first item (empty ones included) that is no supported suite.
[[nodiscard]] LibvaneCipherCheck libvane_cnf_check_cipher_suite_string(const char* text);
// Lowest TLS version of a supported suite, LIBVANE_TLS_UNKNOWN when not in the table.
[[nodiscard]] uint32_t libvane_cnf_get_cipher_suite_tls_version(const char* name);

enum LibvaneDefaultCiphersResult : int {
  LIBVANE_DEFAULT_CIPHERS_OK = 0,
  LIBVANE_DEFAULT_CIPHERS_BAD_LEVEL = 1,
  LIBVANE_DEFAULT_CIPHERS_NO_BUFFER = 2,
  LIBVANE_DEFAULT_CIPHERS_TOO_SHORT = 3,
};
// ":"-joined default suites admitted at a security level: TLS 1.2-and-earlier names into
// tls12, TLS 1.3 names into tls13; either buffer may be NULL, not both.
[[nodiscard]] LibvaneDefaultCiphersResult libvane_cnf_get_default_cipher_suites(
    unsigned level, char* tls12, size_t tls12_size, char* tls13, size_t tls13_size);

// What libvane_tls_apply_cipher_suites had to switch off (bits; 0: both lists applied).
enum LibvaneTlsApply : int {
  LIBVANE_TLS_APPLIED = 0,
  LIBVANE_TLS12_DISABLED = 1,  // TLS 1.2 and below
  LIBVANE_TLS13_DISABLED = 2,
};
// Gives a TLS context its suites: tls12 as the cipher list of TLS 1.2 and below, tls13
// as the TLS 1.3 cipher suites. A list that is empty or that the library refuses never
// leaves the library's default suites in use: its protocol versions are disabled
// instead (refusals are logged). Both disabled: the context can make no connection.
int libvane_tls_apply_cipher_suites(SSL_CTX* ctx, const char* tls12, const char* tls13);
// The name of an SSL_get_error result without its "SSL_ERROR_" ("WANT_READ"), "???" for
// another value.
const char* libvane_ssl_error_name(int e);
