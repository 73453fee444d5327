// The attribute cipher: RSA PKCS #1 v1.5 blocks joined and written as Base64.
#include "qacl_cipher.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "doss.h"
#include "hvn_settings.h"
#include "libvane.h"
#include "qacl_conversion.h"
#include "spy.h"

namespace {

// HVN_ATTR_KEY: the PEM file of the installation's RSA-512 private key.
const hvn::settings::LiveSetting kAttrKey{"HVN_ATTR_KEY", "/var/opt/hvn/attr_key.pem"};

constexpr size_t kChunk = 53;  // the largest plain chunk PKCS #1 v1.5 allows in 64 bytes

std::mutex g_key_mu;
EVP_PKEY* g_key = nullptr;
// Done once the installation's key was read, or once a key was installed in its place.
std::once_flag g_setting_once;

// The installed key with a reference of the caller's own, or NULL.
EVP_PKEY* key_ref() {
  axiUtilInitAttrKey();
  std::lock_guard<std::mutex> l(g_key_mu);
  if (g_key) EVP_PKEY_up_ref(g_key);
  return g_key;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

Ctx make_ctx(EVP_PKEY* key, bool encrypt) {
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx) return nullptr;
  if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
    return nullptr;
#ifdef OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION
  // A block that does not decipher must fail, not turn into random bytes.
  if (!encrypt) {
    unsigned int off = 0;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint(OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION, &off),
        OSSL_PARAM_construct_end()};
    if (EVP_PKEY_CTX_set_params(ctx.get(), params) <= 0) return nullptr;
  }
#endif
  return ctx;
}

// This thread's context for the key, one to encipher and one to decipher: setting one up
// costs about as much as converting a block. It holds a reference of its key, so a key put
// in its place is new.
EVP_PKEY_CTX* thread_ctx(EVP_PKEY* key, bool encrypt) {
  thread_local std::unique_ptr<EVP_PKEY, PkeyFree> held[2];
  thread_local Ctx ctx[2];
  if (held[encrypt].get() != key || !ctx[encrypt]) {
    ctx[encrypt] = make_ctx(key, encrypt);
    EVP_PKEY_up_ref(key);
    held[encrypt].reset(key);
  }
  return ctx[encrypt].get();
}

char* encrypt_failed(void* work) {
  SPY_LOG(Qacl::log_key(), SPY_MINOR, "Converting data failed (axiUtil)");
  dossFreeMem(work);
  return nullptr;
}

}  // namespace

void axiUtilSetAttrKey(EVP_PKEY* key) {
  std::call_once(g_setting_once, [] {});
  if (key) EVP_PKEY_up_ref(key);
  std::lock_guard<std::mutex> l(g_key_mu);
  EVP_PKEY_free(g_key);
  g_key = key;
}

bool axiUtilLoadAttrKey(const char* pem_path) {
  const char* fault = nullptr;
  char mode_fault[64];
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  const int fd = open(pem_path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  // An installation without sites yet has no key: no fault to raise above the default levels.
  bool absent = false;
  if (fd < 0) {
    absent = errno == ENOENT;
    fault = strerror(errno);
  } else if (fstat(fd, &st) != 0) {
    fault = strerror(errno);
    close(fd);
  } else if (st.st_mode & 077) {
    // A private key others may read is no secret of the installation any more.
    snprintf(mode_fault, sizeof mode_fault, "mode %04o: open to group or others",
             static_cast<unsigned>(st.st_mode & 07777));
    fault = mode_fault;
    close(fd);
  } else if (FILE* f = fdopen(fd, "r")) {
    key.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    fclose(f);
    if (!key)
      fault = "no PEM private key";
    else if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key.get()) != 512)
      fault = "not an RSA key of 512 bits";
  } else {
    fault = strerror(errno);
    close(fd);
  }
  if (fault) {
    SPY_LOG(Qacl::log_key(), (absent ? SPY_NORMAL : SPY_MAJOR) | SPY_FLAG_EVENTLOG,
            "attribute key %s not usable (%s): password attributes cannot be converted", pem_path,
            fault);
    return false;
  }
  std::lock_guard<std::mutex> l(g_key_mu);
  EVP_PKEY_free(g_key);
  g_key = key.release();
  return true;
}

void axiUtilInitAttrKey() {
  std::call_once(g_setting_once, [] { (void)axiUtilLoadAttrKey(kAttrKey.value().c_str()); });
}

char* axiUtilEncryptAttr(const char* plain) {
  const size_t len = strlen(plain) + 1;  // the NUL travels too
  const size_t chunks = (len + kChunk - 1) / kChunk;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(key_ref());
  const size_t block = 64;  // a 512-bit key, as the sites hold it
  auto* work = static_cast<uint8_t*>(dossMalloc(chunks * block));
  EVP_PKEY_CTX* ctx =
      key && EVP_PKEY_get_size(key.get()) == block ? thread_ctx(key.get(), true) : nullptr;
  if (!ctx) return encrypt_failed(work);
  size_t total = 0;
  for (size_t off = 0; off < len; off += kChunk) {
    size_t out_len = block;
    size_t n = len - off < kChunk ? len - off : kChunk;
    if (EVP_PKEY_encrypt(ctx, work + total, &out_len,
                         reinterpret_cast<const uint8_t*>(plain) + off, n) <= 0)
      return encrypt_failed(work);
    total += out_len;
  }
  const size_t text_size = common_base64_encoded_size(total);
  auto* text = static_cast<char*>(dossMalloc(text_size));
  common_base64_encode(text, text_size, work, total);
  dossFreeMem(work);
  return text;
}

int axiUtilDecryptAttr(char* out, const char* text) {
  const size_t cap = strlen(text) / 4 * 3 + 3;
  std::vector<uint8_t> raw(cap);
  ssize_t n = common_base64_decode(raw.data(), raw.size(), text);
  if (n < 64 || n % 64 != 0) {
    SPY_LOG(Qacl::log_key(), SPY_MINOR, "Odd length (axiUtil)");
    return -1;
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> key(key_ref());
  EVP_PKEY_CTX* ctx = key ? thread_ctx(key.get(), false) : nullptr;
  if (!ctx || EVP_PKEY_get_size(key.get()) != 64) return -1;
  // Each 64-byte block deciphers to at most 53 bytes, never more than its text took.
  size_t total = 0;
  for (ssize_t off = 0; off < n; off += 64) {
    uint8_t plain[64];
    size_t plain_len = sizeof plain;
    if (EVP_PKEY_decrypt(ctx, plain, &plain_len, raw.data() + off, 64) <= 0) {
      // A shortened password is no password: refuse the whole attribute.
      SPY_LOG(Qacl::log_key(), SPY_MINOR, "Deciphering block %d failed (axiUtil)",
              static_cast<int>(off / 64));
      return -1;
    }
    memcpy(out + total, plain, plain_len);
    total += plain_len;
  }
  return static_cast<int>(total);
}

bool axiUtilGetPublicKey(char modulus[129], char exponent[9]) {
  modulus[0] = exponent[0] = '\0';
  std::unique_ptr<EVP_PKEY, PkeyFree> key(key_ref());
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  uint8_t nb[64], eb[4];
  const bool ok = key && EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                  EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e) == 1 &&
                  BN_bn2binpad(n, nb, sizeof nb) == sizeof nb &&
                  BN_bn2binpad(e, eb, sizeof eb) == sizeof eb;
  BN_free(n);
  BN_free(e);
  if (!ok) return false;
  Qacl::bytes_to_hex(modulus, nb, sizeof nb);
  Qacl::bytes_to_hex(exponent, eb, sizeof eb);
  return true;
}
