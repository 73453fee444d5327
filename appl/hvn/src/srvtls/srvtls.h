// TLS server contexts of HVN's servers: TLS 1.2 and 1.3 only, the suites of the store's
// current security level (qcnf_tls_apply_cipher_suites), the certificate and key either
// from the store's configured certificate or from "server.pem" of the certificate folder,
// whose key is opened with the pass phrase of a file. Callers log under their own key.
#pragma once
#include <openssl/ssl.h>

#include <string>

#include "hvn_settings.h"

// Vane_CertificatePath: the folder of server.pem and cacert.pem of both servers, used as
// given (no HVN_ROOT); "./certs/server/" when not set.
extern const hvn::settings::TextSetting kSrvTlsCertDir;
// HVN_QAXI_KEY_PASSFILE: the file that holds the pass phrase of server.pem's private key,
// used as given; empty when not set (the key then has no pass phrase). The web UI's
// own setting falls back to it.
extern const hvn::settings::TextSetting kSrvTlsKeyPassfile;
// Connections of one address that gave way (to either server) this far apart: one episode,
// one log line at its start and one with the count at its end.
extern const hvn::settings::DurationSetting kAdmissionEpisode;

struct SrvTlsOptions {
  int key = 0;                   // log key of the lines about the context
  std::string cert_dir;          // folder of server.pem and cacert.pem
  bool cert_dir_given = true;    // false: the hint on Vane_CertificatePath is logged
  std::string passfile;          // file whose first line is the key's pass phrase; "" none
  bool verify_locations = true;  // cacert.pem and the folder as verification locations
  bool configured_cert = false;  // the store's client-interface certificate before server.pem
  bool need_suites = false;      // no usable suite at all fails the context (logged)
};

// A new context (the caller frees it), or nullptr when any part failed (logged).
SSL_CTX* srvtls_server_context(const SrvTlsOptions& o);

// The pass phrase from the first line of `path` (at most 1024 bytes); true and "" for no
// file. The caller cleanses *out.
bool srvtls_read_pass_phrase(int key, const std::string& path, std::string* out);

// The pass-phrase callback of a context: copies the user data (a NUL-ended text).
int srvtls_passphrase_cb(char* buf, int size, int rwflag, void* userdata);
