// Server TLS contexts for the provider of Config::tls_context: TLS 1.2 and 1.3 only, the
// certificate chain and the private key read from one PEM file, the key optionally under
// a pass phrase. Suites are the caller's to set on the context.
#pragma once
#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

namespace web {

// The context, or an empty pointer and the reason in *error. The pass phrase is used
// while the key is read and kept nowhere.
std::shared_ptr<SSL_CTX> make_server_context(const std::string& pem_file,
                                             std::string_view passphrase, std::string* error);

// Shares a context the caller made (one reference of it goes to the result).
std::shared_ptr<SSL_CTX> share_context(SSL_CTX* ctx);

}  // namespace web
