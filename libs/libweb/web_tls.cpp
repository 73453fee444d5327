/*
 * Builds a server SSL_CTX in order: protocol range and options, certificate chain, private key,
 * then a check that the two belong together. A failure to create, load or match returns an empty
 * pointer with the reason taken from OpenSSL's error queue or errno, and the shared pointer frees
 * the half-built context on the way out.
 */
#include "web_tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstring>

namespace web {

namespace {

// Copies the pass phrase given as user data; at most size - 1 bytes and a NUL.
int passphrase_cb(char* buf, int size, int, void* userdata) {
  const auto* phrase = static_cast<const std::string_view*>(userdata);
  if (!phrase || size <= 0) return 0;
  const int n = static_cast<int>(std::min<size_t>(phrase->size(), static_cast<size_t>(size - 1)));
  memcpy(buf, phrase->data(), static_cast<size_t>(n));
  buf[n] = '\0';
  return n;
}

// Reports the oldest queued error, then empties the queue so that leftovers cannot show up as the
// reason of a later failure. With nothing queued the message is just the text and the file name.
std::string tls_error(const char* what, const std::string& file) {
  char reason[256] = "";
  const unsigned long e = ERR_get_error();
  if (e) ERR_error_string_n(e, reason, sizeof reason);
  ERR_clear_error();
  return std::string(what) + " " + file + (e ? std::string(": ") + reason : std::string());
}

}  // namespace

std::shared_ptr<SSL_CTX> share_context(SSL_CTX* ctx) {
  return std::shared_ptr<SSL_CTX>(ctx, SSL_CTX_free);
}

std::shared_ptr<SSL_CTX> make_server_context(const std::string& pem_file,
                                             std::string_view passphrase, std::string* error) {
  // The error queue belongs to the thread, so entries from earlier work must go before they can be
  // reported here.
  ERR_clear_error();
  std::shared_ptr<SSL_CTX> ctx = share_context(SSL_CTX_new(TLS_server_method()));
  if (!ctx) {
    *error = tls_error("Cannot create a TLS context for", pem_file);
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_options(
      ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), pem_file.c_str()) != 1) {
    *error = tls_error("Unable to use certificate", pem_file);
    return nullptr;
  }
  // The key is read here with the phrase as the callback's data, so that the context
  // keeps no callback or copy of it.
  FILE* f = fopen(pem_file.c_str(), "r");
  if (!f) {
    *error = "Unable to read key " + pem_file + ": " + strerror(errno);
    return nullptr;
  }
  // The callback gets the address of this function's own parameter, which is valid because it runs
  // only during this call; a key that is not encrypted never asks for it.
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, passphrase_cb, &passphrase);
  fclose(f);
  if (!key) {
    *error = tls_error("Unable to parse key", pem_file);
    return nullptr;
  }
  const bool used = SSL_CTX_use_PrivateKey(ctx.get(), key) == 1;
  // The context took its own reference if the call succeeded, so ours is dropped either way.
  EVP_PKEY_free(key);
  if (!used || SSL_CTX_check_private_key(ctx.get()) != 1) {
    *error = tls_error("Key does not match certificate in", pem_file);
    return nullptr;
  }
  return ctx;
}

}  // namespace web
