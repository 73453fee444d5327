// Cipher suites per security level: for each of the levels 0 (legacy), 1 (medium) and
// 2 (high) either the default suites of the level or a list an administrator set, kept
// as a TLS 1.2 list and a TLS 1.3 list (names joined with ":"). Every TLS endpoint uses
// the lists of the current security level (qcnf_get_security_level). A change is
// announced in QCNF_CIPHER_SUITES_PARAMS with flag word 1 << level; when the level is the
// current one, the connected sites are also marked for a TLS restart.
#pragma once
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>

#include "qcnf_core.h"

constexpr int QCNF_CIPHER_LEVELS = 3;
constexpr size_t QCNF_CIPHER_STRING_MAX = 3600;  // longest string a setter accepts

// Handed-out form: the string holds the TLS 1.3 list, ":", then the TLS 1.2 list (no
// ":" when either list is empty). The notification carries it with cipher_string NULL.
struct QcnfCipherSuites_t {
  uint8_t use_default;  // 1: the defaults of the level
  int32_t cnt;          // names in both lists together
  char* cipher_string;  // the caller's buffer (getter), or the new list (setter, may be NULL)
};

// Copies the level's setting; the string buffer of `size` bytes must hold both lists,
// the ":" and the NUL. 0, RV_NOT_FOUND (level above 2, no buffer), RV_BUFFER_TOO_SMALL.
[[nodiscard]] CnfRetValue qcnf_get_cipher_suites_list(int level, QcnfCipherSuites_t* cs,
                                                      size_t size);
// The lists a TLS endpoint configures: tls12 for the library's cipher list (TLS 1.2 and
// below), tls13 for its TLS 1.3 cipher suites. Either buffer may be NULL, not both; a
// given buffer must be larger than its list. 0, RV_NOT_FOUND, RV_BUFFER_TOO_SMALL.
[[nodiscard]] CnfRetValue qcnf_get_valid_cipher_suites(int level, char* tls12, size_t tls12_size,
                                                       char* tls13, size_t tls13_size);
// Sets a level to its defaults (use_default 1) or to the list of cipher_string (names of
// supported suites, each once). 0, RV_NO_CHANGE, RV_NOT_FOUND, 145..149.
[[nodiscard]] CnfRetValue qcnf_set_cipher_suites_list(int level, const QcnfCipherSuites_t* cs,
                                                      XqId_t originator);

// Gives a TLS context the suites of the current security level (both lists); a list the
// TLS library refuses disables its protocol versions instead of leaving the library's
// defaults (LibvaneTlsApply bits of what was disabled, 0 when both lists were applied).
int qcnf_tls_apply_cipher_suites(SSL_CTX* ctx);

// Store internals: defaults of every level, the CSLE/CSME/CSHI block and the console.
void qcnf_int_init_cipher_suites();
class QcnfFileWriter;
class QcnfFileReader;
void qcnf_cs_write_block(QcnfFileWriter& w);
int qcnf_cs_parse_line(char* line, QcnfFileReader& r);
// Console sub-command "cs" of "qcnf".
int qcnf_cs_cmd(int argc, char** argv);
