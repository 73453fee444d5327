#include "qcm_tls_settings.h"

#include <stdio.h>

#include <atomic>

#include "cipher_suites.h"
#include "qcnf_cipher.h"
#include "qcnf_cvn.h"
#include "qcnf_sys.h"

namespace {

// The system's security level after start-up: high.
constexpr int kDefaultSecurityLevel = 2;

int builtin_level() { return kDefaultSecurityLevel; }

int builtin_ciphers(int level, char* tls12, size_t tls12_size, char* tls13, size_t tls13_size) {
  if (level < 0) return LIBVANE_DEFAULT_CIPHERS_BAD_LEVEL;
  return libvane_cnf_get_default_cipher_suites(static_cast<unsigned>(level), tls12, tls12_size,
                                               tls13, tls13_size);
}

int builtin_site(int32_t, QcmSiteTls_t*) { return 1; }  // no record: defaults

// Only the commonName is fixed; the other attributes of the subject name the site
// manager's maker and are compared only when a source sets them.
int builtin_subject(QcmSubjectRow_t* rows, int max) {
  if (max < 1) return 0;
  snprintf(rows[0].attribute, sizeof rows[0].attribute, "%s", "commonName");
  snprintf(rows[0].expected, sizeof rows[0].expected, "%s", "Cellvane Manager");
  return 1;
}

const QcmTlsSource_t kBuiltin = {builtin_level, builtin_ciphers, builtin_site, builtin_subject};

// The configuration store: the system's security level with that level's configured
// lists, and the client method and validation flags of each site's connection record.
int store_level() { return qcnf_get_security_level(); }

int store_ciphers(int level, char* tls12, size_t tls12_size, char* tls13, size_t tls13_size) {
  return qcnf_get_valid_cipher_suites(level, tls12, tls12_size, tls13, tls13_size);
}

int store_site(int32_t cvn_id, QcmSiteTls_t* out) {
  QcnfCvnConnect_t rec{};
  if (qcnf_get_cvn_connect(&rec, cvn_id, 1) != 1 || rec.id != cvn_id) return 1;
  out->sslmethod = rec.sslmethod;
  out->sslflags = rec.sslflags;
  return 0;
}

const QcmTlsSource_t kStore = {store_level, store_ciphers, store_site, builtin_subject};
std::atomic<const QcmTlsSource_t*> g_source{&kBuiltin};

const char* const kMethodNames[] = {"AUTO", "TLS1.0", "TLS1.1", "TLS1.2", "TLS1.3"};

}  // namespace

const char* qcm_ssl_method_to_string(int32_t method) {
  if (method < 0 || method > QCM_SSL_METHOD_TLS1_3) return "???";
  return kMethodNames[method];
}

void qcm_tls_set_source(const QcmTlsSource_t* source) { g_source = source ? source : &kBuiltin; }

const QcmTlsSource_t& qcm_tls_builtin_source() { return kBuiltin; }

const QcmTlsSource_t& qcm_tls_store_source() { return kStore; }

int qcm_tls_get_security_level() { return g_source.load()->get_security_level(); }

int qcm_tls_get_valid_cipher_suites(int level, char* tls12, size_t tls12_size, char* tls13,
                                    size_t tls13_size) {
  return g_source.load()->get_valid_cipher_suites(level, tls12, tls12_size, tls13, tls13_size);
}

QcmSiteTls_t qcm_tls_get_site(int32_t cvn_id) {
  QcmSiteTls_t s{QCM_SSL_METHOD_AUTO, QCM_SSL_VALIDATE_CERTS};
  QcmSiteTls_t got = s;
  if (g_source.load()->get_site_tls(cvn_id, &got) == 0) s = got;
  return s;
}

int qcm_tls_get_expected_subject(QcmSubjectRow_t* rows, int max) {
  int n = g_source.load()->get_expected_subject(rows, max);
  return n < 0 ? 0 : (n > max ? max : n);
}
