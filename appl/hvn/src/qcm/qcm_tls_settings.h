// Where the site sessions take their TLS settings from: the system security level with
// the effective cipher lists of that level, each site's TLS settings (client method and
// validation flags of its connection record) and the expected subject of a site
// certificate. One source table answers these questions; the built-in source gives the
// default suites of each level and the defaults of a new site record. Only the QCM task
// reads it; a test may install its own source before it starts sessions.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t QCM_CIPHER_TEXT_SIZE = 3600;

// Client method of a site connection.
enum QcmSslMethod : int32_t {
  QCM_SSL_METHOD_AUTO = 0,
  QCM_SSL_METHOD_TLS1_0 = 1,
  QCM_SSL_METHOD_TLS1_1 = 2,
  QCM_SSL_METHOD_TLS1_2 = 3,
  QCM_SSL_METHOD_TLS1_3 = 4,
};
const char* qcm_ssl_method_to_string(int32_t method);

// Validation flags of a site connection.
enum QcmSslFlag : uint32_t {
  QCM_SSL_VALIDATE_CERTS = 0x1,
  QCM_SSL_VALIDATE_EXPIRY = 0x2,
  QCM_SSL_VALIDATE_HOST_NAME = 0x4,
  QCM_SSL_ALLOW_UNCONFIGURED = 0x8,
  QCM_SSL_IMPORT_CERTS = 0x10,
};

// A site's TLS settings, taken when its session is requested.
struct QcmSiteTls_t {
  int32_t sslmethod;  // QcmSslMethod
  uint32_t sslflags;  // QcmSslFlag bits
};

// One row of the expected subject of a site certificate.
struct QcmSubjectRow_t {
  char attribute[32];  // long name, e.g. "commonName"
  char expected[65];
};
constexpr int QCM_SUBJECT_ROWS_MAX = 6;

struct QcmTlsSource_t {
  // 0 legacy, 1 medium, 2 high.
  int (*get_security_level)();
  // The TLS 1.2 (and below) list and the TLS 1.3 list of a level; 0 when both were copied.
  int (*get_valid_cipher_suites)(int level, char* tls12, size_t tls12_size, char* tls13,
                                 size_t tls13_size);
  // 0 and the site's settings; any other result leaves the defaults in *out.
  int (*get_site_tls)(int32_t cvn_id, QcmSiteTls_t* out);
  // Number of rows written (at most max).
  int (*get_expected_subject)(QcmSubjectRow_t* rows, int max);
};

// Installs a source; NULL restores the built-in one.
void qcm_tls_set_source(const QcmTlsSource_t* source);
// The built-in source (tests delegate to it for what they do not change).
const QcmTlsSource_t& qcm_tls_builtin_source();
// The configuration store's settings; the process installs it when QCM is initialised.
const QcmTlsSource_t& qcm_tls_store_source();

int qcm_tls_get_security_level();
[[nodiscard]] int qcm_tls_get_valid_cipher_suites(int level, char* tls12, size_t tls12_size,
                                                  char* tls13, size_t tls13_size);
// The site's TLS settings; the defaults of a new site record (AUTO, validate certificates)
// when the source has none.
QcmSiteTls_t qcm_tls_get_site(int32_t cvn_id);
int qcm_tls_get_expected_subject(QcmSubjectRow_t* rows, int max);
