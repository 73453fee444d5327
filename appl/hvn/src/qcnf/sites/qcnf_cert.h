// Client-interface TLS identity of the configuration store: the certificate chain (PEM,
// server certificate first), the private key (PEM) and the key's pass phrase. The store
// holds the texts as they were set; the file holds them enciphered (LOPW, LOCELC and
// LOCEPK lines). Changes are announced in QCNF_SYS_CERT_PARAMS. Every call takes "qcnfs".
#pragma once
#include <cstddef>
#include <cstdint>

#include "qcnf_core.h"

constexpr uint32_t QCNF_CERT_MAX_LOCAL = 10;     // certificates in the chain
constexpr int QCNF_CERT_PASSWORD_CHARS = 64;     // pass phrase, UTF-8 characters
constexpr size_t QCNF_CERT_PASSWORD_SIZE = 129;  // pass phrase field, NUL included
constexpr size_t QCNF_CERT_CHAIN_LIMIT = 40970;  // chain shorter than this
constexpr size_t QCNF_CERT_KEY_LIMIT = 4097;     // key shorter than this
constexpr size_t QCNF_CERT_FIELD_SIZE = 4097;    // one certificate or the key in the file

// Modification flags of word 0 of the QCNF_SYS_CERT_PARAMS notifications.
enum : uint32_t {
  QCNF_MOD_CERT_PASSWORD = 0x1,
  QCNF_MOD_CERT_LOCAL = 0x2,
  QCNF_MOD_CERT_KEY = 0x4,
};

// Room for the settings of a server URL; the client interface's record leaves it empty.
struct QcnfCertUrl_t {
  int32_t protocol;
  char host[121];
  int32_t port;
  char path[513];
  char username[129];
  char password[129];
};

// Certificate settings record; the data of QCNF_SYS_CERT_PARAMS notifications (sent
// with its text pointers cleared: receivers read the texts through the getter).
struct QcnfSysCertUrl_t {
  QcnfCertUrl_t url;                                   // stays empty
  char private_key_password[QCNF_CERT_PASSWORD_SIZE];  // may be empty
  uint32_t num_trusted_certs;                          // stays 0
  char* trusted_certs;                                 // stays none
  uint32_t num_local_certs;                            // 0..10
  char* local_certs;                                   // PEM chain, or none
  int32_t private_key_set;                             // 1: a private key is set
  char* private_key;                                   // PEM key, or none
};

// A copy of the record; the chain (when the count is not 0) and the key (when its flag is
// set) are new copies the caller releases with qcnf_free_sys_https_axi_cert_url_certs.
// RV_OK, or RV_NOT_FOUND for NULL.
[[nodiscard]] CnfRetValue qcnf_get_sys_https_axi_cert_url(QcnfSysCertUrl_t* rec);
[[nodiscard]] CnfRetValue qcnf_free_sys_https_axi_cert_url_certs(QcnfSysCertUrl_t* rec);
// Replaces pass phrase, chain, count, key and flag. RV_OK, RV_NO_CHANGE (for NULL, and when
// nothing but count or flag changed: they are stored, but not announced), or a check's
// code (22, 26..30); a failed check stores nothing. A chain must hold whole certificates of at most
// 4096 characters each (with the line end behind "-----END CERTIFICATE-----"), at most 10 of them.
[[nodiscard]] CnfRetValue qcnf_set_sys_https_axi_cert_url(const QcnfSysCertUrl_t* rec,
                                                          XqId_t originator);

// ---- store internals ----
void qcnf_cert_set_defaults();  // nothing set; frees the texts
class QcnfFileWriter;
class QcnfFileReader;
void write_cert_block(QcnfFileWriter& w);  // LOPW, LOCELC, LOCEPK
int parse_cert_line(char* line, QcnfFileReader& r);
// Console sub-command "sc" of "qcnf".
int qcnf_sc_cmd(int argc, char** argv);
// Test builds: fills rec with a freshly made test identity ('a': one self-signed
// certificate, 'b': a certificate and its issuing CA), its key enciphered under its pass
// phrase; the texts are the caller's (free them with the free function above). false when
// no maker is registered or the identity cannot be made.
bool qcnf_cert_test_identity(char which, QcnfSysCertUrl_t* rec);
// The maker of those identities, which only a test build registers (before the console runs).
using QcnfCertTestIdentityMaker = bool (*)(char which, QcnfSysCertUrl_t* rec);
void qcnf_cert_set_test_identities(QcnfCertTestIdentityMaker make);
