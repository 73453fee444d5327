// Shared parts of the web server benchmarks: a certificate made once a run, the server
// context of it, the bare Beast TLS server the references are built on, loopback
// addresses and five repetitions of one run with min, median and max among the aggregates.
#pragma once
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <signal.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "web_tls.h"

namespace webbench {

inline constexpr const char* kSuite = "TLS_AES_128_GCM_SHA256";

// A self-signed RSA-2048 certificate and its key in one PEM file, made once.
inline const std::string& pem_file() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/web_bench.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    const std::string file = std::string(tmpl) + "/server.pem";
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    if (!key || X509_sign(cert, key, EVP_sha256()) == 0) abort();
    FILE* f = fopen(file.c_str(), "w");
    if (!f || PEM_write_X509(f, cert) != 1 ||
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
      abort();
    fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
    return file;
  }();
  return path;
}

// The server context of that certificate, with the one suite every reference uses too.
inline std::shared_ptr<SSL_CTX> context() {
  std::string error;
  auto ctx = web::make_server_context(pem_file(), "", &error);
  if (!ctx) {
    fprintf(stderr, "%s\n", error.c_str());
    abort();
  }
  SSL_CTX_set_ciphersuites(ctx.get(), kSuite);
  return ctx;
}

// A bare Beast TLS server on 127.0.0.1 with the same certificate and suite: `threads`
// threads, each accepted connection handed to `start` on a strand of its own.
struct BareServer {
  using Start =
      std::function<void(boost::asio::ip::tcp::socket&&, boost::asio::ssl::context& ctx)>;
  boost::asio::io_context ioc;
  boost::asio::ssl::context ctx{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;
  Start start;
  uint16_t port = 0;

  BareServer(unsigned threads_, Start start_) : ioc(static_cast<int>(threads_)), start(start_) {
    namespace net = boost::asio;
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_ciphersuites(ctx.native_handle(), kSuite);
    ctx.use_certificate_chain_file(pem_file());
    ctx.use_private_key_file(pem_file(), net::ssl::context::pem);
    const net::ip::tcp::endpoint at(net::ip::make_address("127.0.0.1"), 0);
    acceptor.open(at.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(at);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    accept();
    for (unsigned i = 0; i < threads_; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  ~BareServer() {
    ioc.stop();
    for (auto& t : threads) t.join();
  }
  void accept() {
    acceptor.async_accept(boost::asio::make_strand(ioc),
                          [this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
                            if (ec) return;
                            start(std::move(s), ctx);
                            accept();
                          });
  }
};

// A write to a connection the other side closed must fail, not end the benchmark.
inline const bool g_no_sigpipe = (signal(SIGPIPE, SIG_IGN), true);

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline double fewest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
inline double most(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// One run a repetition, five repetitions, with min, median and max among the aggregates.
inline void five_repetitions(benchmark::internal::Benchmark* b) {
  b->Iterations(1)->Repetitions(5)->UseManualTime();
  b->ComputeStatistics("min", fewest)->ComputeStatistics("max", most);
}
// The same for argument 0 (this server) and 1 (its reference).
inline void five_runs(benchmark::internal::Benchmark* b) { five_repetitions(b->Arg(0)->Arg(1)); }

}  // namespace webbench
