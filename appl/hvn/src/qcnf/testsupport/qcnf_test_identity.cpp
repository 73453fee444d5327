// Test identities of the "sc a" and "sc b" console words. Only test builds carry them
// (qcnf_test_console_register); they are made when asked for, so no key is built in.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "qcnf_cert.h"
#include "qcnf_test_cmd.h"

namespace {

// One deleter serves all three OpenSSL types; the pointer's type selects the matching free
// function.
struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter>;
using Cert = std::unique_ptr<X509, Deleter>;

// A certificate of `subject` for `key`, signed by the issuer (itself when none).
Cert make_cert(const char* subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, long serial,
               bool ca) {
  // Held by the smart pointer from the start, so a failed signing below also frees the
  // certificate.
  Cert c(X509_new());
  if (!c) return nullptr;
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Starts a minute in the past, so a peer whose clock is slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 365L * 86400);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject), -1, -1, 0);
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(c.get(), key);
  if (ca) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints,
                                              const_cast<char*>("critical,CA:TRUE"));
    // X509_add_ext stores a copy, so the extension made here must still be freed.
    if (ext) X509_add_ext(c.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field set above. Issuer and issuer_key
  // belong together: both null gives a self-signed certificate.
  if (X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256()) <= 0) return nullptr;
  return c;
}

// The data pointer belongs to the BIO, so the text is copied before the BIO is freed.
std::string bio_text(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::string pem(X509* c) {
  std::unique_ptr<BIO, Deleter> b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509(b.get(), c) != 1) return {};
  return bio_text(b.get());
}

}  // namespace

bool qcnf_test_make_identity(char which, QcnfSysCertUrl_t* rec) {
  if (rec == nullptr || (which != 'a' && which != 'b')) return false;
  // A new key on each call, so two identities made for the same letter differ.
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return false;
  std::string chain;
  if (which == 'a') {
    Cert self = make_cert("hvn test identity a", key.get(), nullptr, nullptr, 1, false);
    if (!self) return false;
    chain = pem(self.get());
  } else {
    // The CA key lives only in this branch; the record receives the CA's certificate but not its
    // key.
    Key ca_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    Cert ca =
        ca_key ? make_cert("hvn test ca b", ca_key.get(), nullptr, nullptr, 1, true) : nullptr;
    Cert leaf = ca ? make_cert("hvn test identity b", key.get(), ca.get(), ca_key.get(), 2, false)
                   : nullptr;
    if (!leaf) return false;
    // Leaf first, then its issuer, the order in which TLS sends a chain.
    chain = pem(leaf.get()) + pem(ca.get());
  }
  const std::string pass = std::string("hvn test pass ") + which;
  std::unique_ptr<BIO, Deleter> b(BIO_new(BIO_s_mem()));
  // The key is written as encrypted PEM, so a reader needs the password stored in the record
  // below.
  if (!b || PEM_write_bio_PrivateKey(b.get(), key.get(), EVP_aes_256_cbc(),
                                     reinterpret_cast<const unsigned char*>(pass.data()),
                                     static_cast<int>(pass.size()), nullptr, nullptr) != 1)
    return false;
  const std::string key_text = bio_text(b.get());
  // Until this check has passed, *rec is untouched. After it the record is overwritten without
  // freeing its old texts, so pass one that owns none.
  if (chain.empty() || key_text.empty()) return false;
  *rec = QcnfSysCertUrl_t{};
  snprintf(rec->private_key_password, sizeof rec->private_key_password, "%s", pass.c_str());
  // Must match the number of PEM blocks in chain: one for a, two for b.
  rec->num_local_certs = which == 'a' ? 1 : 2;
  // Both texts are heap copies that the record owns from here on. If either copy fails, the
  // release call below frees the other.
  rec->local_certs = strdup(chain.c_str());
  rec->private_key = strdup(key_text.c_str());
  rec->private_key_set = 1;
  if (rec->local_certs && rec->private_key) return true;
  (void)qcnf_free_sys_https_axi_cert_url_certs(rec);
  return false;
}
