// TLS server contexts of HVN's servers.
#include "srvtls.h"

#include <errno.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "cipher_suites.h"
#include "qcnf_cert.h"
#include "qcnf_cipher.h"
#include "spy.h"

// Builds the TLS context that a server hands to OpenSSL for its connections. srvtls_server_context
// runs the steps in order, with one ok flag that lets later steps run only while earlier ones
// succeeded. Certificate and key come either from the stored configuration or from server.pem, and
// both ways open an encrypted key through srvtls_passphrase_cb. For server.pem the phrase is first
// read from a file by srvtls_read_pass_phrase and is wiped once the key has been loaded.
const hvn::settings::TextSetting kSrvTlsCertDir{"Vane_CertificatePath", "./certs/server/"};
const hvn::settings::TextSetting kSrvTlsKeyPassfile{"HVN_QAXI_KEY_PASSFILE", ""};
const hvn::settings::DurationSetting kAdmissionEpisode{
    "admission_episode", 10000,
    "QAXI, web UI: connections of one address that gave way this far apart: one log line"};

namespace {

constexpr size_t kPassPhraseMax = 1024;

// The empty test comes first because back() on an empty string is undefined. "./certs/server/" and
// "./certs/server" both give "./certs/server/server.pem".
std::string join(const std::string& dir, const char* file) {
  return !dir.empty() && dir.back() == '/' ? dir + file : dir + "/" + file;
}

// The first certificate and the key of the configured client-interface certificate; false
// (logged) when they do not load.
bool use_configured(int key, SSL_CTX* ctx, const QcnfSysCertUrl_t& rec) {
  // A length of -1 makes OpenSSL take the text up to its NUL. The BIO reads the record's memory in
  // place without copying it, so rec must stay allocated until this function returns.
  std::unique_ptr<BIO, decltype(&BIO_free)> cert(BIO_new_mem_buf(rec.local_certs, -1), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> keyb(BIO_new_mem_buf(rec.private_key, -1), BIO_free);
  if (!cert || !keyb) {
    SPY_LOG(key, SPY_MAJOR, "SSL: Unable to create SSL bio");
    return false;
  }
  std::unique_ptr<X509, decltype(&X509_free)> x(
      PEM_read_bio_X509(cert.get(), nullptr, nullptr, nullptr), X509_free);
  if (!x) {
    SPY_LOG(key, SPY_MAJOR, "SSL: Unable to read certificate");
    return false;
  }
  // The context takes its own reference to the certificate, and likewise to the key below, so the
  // smart pointers may drop theirs on every return path.
  if (SSL_CTX_use_certificate(ctx, x.get()) != 1) {
    SPY_LOG(key, SPY_MAJOR, "SSL: Unable to set certificate");
    return false;
  }
  // OpenSSL calls the callback only when the PEM key is encrypted; a plain key loads without the
  // password being used.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k(
      PEM_read_bio_PrivateKey(keyb.get(), nullptr, srvtls_passphrase_cb,
                              const_cast<char*>(rec.private_key_password)),
      EVP_PKEY_free);
  if (!k) {
    SPY_LOG(key, SPY_MAJOR, "SSL: Unable to read private key");
    return false;
  }
  if (SSL_CTX_use_PrivateKey(ctx, k.get()) != 1) {
    SPY_LOG(key, SPY_MAJOR, "SSL: Unable to set private key");
    return false;
  }
  return true;
}

// Certificate and key from server.pem, the key opened with the deployment's pass phrase.
bool use_server_pem(int key, SSL_CTX* ctx, const std::string& server, const std::string& file) {
  std::string pass;
  if (!srvtls_read_pass_phrase(key, file, &pass)) return false;
  SSL_CTX_set_default_passwd_cb(ctx, srvtls_passphrase_cb);
  // The context keeps this bare pointer into the local string, so both ways out of the loading
  // below must pass the reset to nullptr before pass is destroyed.
  SSL_CTX_set_default_passwd_cb_userdata(ctx, pass.data());
  bool ok = true;
  if (SSL_CTX_use_certificate_file(ctx, server.c_str(), SSL_FILETYPE_PEM) != 1) {
    SPY_LOG(key, SPY_MAJOR, "SSL: Unable to set certificate file <%s>", server.c_str());
    ok = false;
  } else if (SSL_CTX_use_PrivateKey_file(ctx, server.c_str(), SSL_FILETYPE_PEM) != 1) {
    SPY_LOG(key, SPY_MAJOR, "SSL: Unable to set private key file <%s>", server.c_str());
    ok = false;
  }
  // The pass phrase is needed no longer than the key's loading.
  SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
  OPENSSL_cleanse(pass.data(), pass.size());
  return ok;
}

}  // namespace

bool srvtls_read_pass_phrase(int key, const std::string& path, std::string* out) {
  out->clear();
  if (path.empty()) return true;
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    SPY_LOG(key, SPY_MAJOR, "SSL: pass phrase file <%s> cannot be read: %s", path.c_str(),
            strerror(errno));
    return false;
  }
  // One byte more than the limit is requested so that an oversized file shows itself: 1024 bytes
  // pass, 1025 are refused. The limit covers the whole file, not just its first line.
  std::string text(kPassPhraseMax + 1, '\0');
  f.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(f.gcount()));
  if (text.size() > kPassPhraseMax) {
    OPENSSL_cleanse(text.data(), text.size());
    SPY_LOG(key, SPY_MAJOR, "SSL: pass phrase file <%s> holds more than %zu bytes", path.c_str(),
            kPassPhraseMax);
    return false;
  }
  // Cuts at the first CR or LF: "abc\r\n" gives end = 3 and the phrase "abc". Without a line end,
  // end is npos and the whole text is taken.
  const size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) OPENSSL_cleanse(text.data() + end, text.size() - end);
  *out = text.substr(0, end);
  OPENSSL_cleanse(text.data(), text.size());
  return true;
}

int srvtls_passphrase_cb(char* buf, int size, int, void* userdata) {
  // Ruling out sizes below 1 keeps size - 1 from turning into a huge size_t. Returning 0 means no
  // phrase.
  if (!userdata || size <= 0) return 0;
  const size_t n =
      std::min(strlen(static_cast<const char*>(userdata)), static_cast<size_t>(size - 1));
  memcpy(buf, userdata, n);
  buf[n] = '\0';
  return static_cast<int>(n);
}

SSL_CTX* srvtls_server_context(const SrvTlsOptions& o) {
  const int key = o.key;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  bool ok = ctx != nullptr;
  if (!ok) SPY_LOG(key, SPY_MAJOR, "Failed to create SSL context");
  if (ok) {
    SSL_CTX_set_dh_auto(ctx, 1);
    // SSL 3, TLS 1.0 and TLS 1.1 are never offered; the suites are the security level's.
    (void)SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    const int disabled = qcnf_tls_apply_cipher_suites(ctx);
    // Fails only when both versions are left without suites; one usable version is enough to go
    // on.
    if (o.need_suites && disabled == (LIBVANE_TLS12_DISABLED | LIBVANE_TLS13_DISABLED)) {
      SPY_LOG(key, SPY_MAJOR, "SSL: no valid cipher suites of the security level: TLS closed");
      ok = false;
    }
    // A client that drops the connection without a close notification has only closed it.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  }
  if (ok) {
    const std::string ca = join(o.cert_dir, "cacert.pem");
    const std::string server = join(o.cert_dir, "server.pem");
    ERR_clear_error();
    if (o.verify_locations &&
        (SSL_CTX_load_verify_locations(ctx, ca.c_str(), o.cert_dir.c_str()) != 1 ||
         SSL_CTX_set_default_verify_paths(ctx) != 1)) {
      SPY_LOG(key, SPY_MAJOR, "SSL: Unable to set cert verification locations");
      if (!o.cert_dir_given)
        SPY_LOG(key, SPY_MAJOR,
                "SSL: set environment variable \"Vane_CertificatePath\" pointing to the directory "
                "with the certs!\n");
      ok = false;
    }
    bool configured = false;
    if (ok && o.configured_cert) {
      QcnfSysCertUrl_t rec{};
      if (qcnf_get_sys_https_axi_cert_url(&rec) != RV_OK) {
        ok = false;
      } else {
        // Both texts must be non-empty, otherwise server.pem is used. Once they are present, a
        // failure to load them fails the context, with no second try from server.pem.
        configured = rec.local_certs && *rec.local_certs && rec.private_key && *rec.private_key;
        if (configured) ok = use_configured(key, ctx, rec);
        (void)qcnf_free_sys_https_axi_cert_url_certs(&rec);
        // The password is an array inside rec itself, so it is wiped here, after use_configured
        // has finished with it.
        OPENSSL_cleanse(rec.private_key_password, sizeof rec.private_key_password);
      }
    }
    if (ok && !configured) ok = use_server_pem(key, ctx, server, o.passfile);
    // Certificate and key load separately, so this confirms that they belong together.
    if (ok && SSL_CTX_check_private_key(ctx) != 1) {
      SPY_LOG(key, SPY_MAJOR, "SSL: Check of private key file <%s> failed", server.c_str());
      ok = false;
    }
    // OpenSSL's error queue belongs to the thread; entries left by loading could mislead a later
    // SSL_get_error on it.
    ERR_clear_error();
    // A write may report part of the data as sent, and a retried write may pass the same bytes
    // from another address.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);  // no client certificate is asked for
  }
  // Shared exit for all failures; SSL_CTX_free accepts nullptr, which covers a context that was
  // never created.
  if (!ok) {
    SSL_CTX_free(ctx);
    ctx = nullptr;
  }
  return ctx;
}
