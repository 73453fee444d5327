// Handset users on the wire: reading a GetPPUserResp of 20 full users (every attribute,
// all five passwords deciphered) against its floor, 100 bare RSA-512 private operations
// with the same key; and writing a SetPPUser with every attribute.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hvn_settings.h"
#include "libvane.h"
#include "qacl_cipher.h"
#include "qacl_conversion.h"
#include "qacl_proxy.h"
#include "qacl_sample.h"

namespace {

using User = QaclPPUserType_t;

EVP_PKEY* g_key = nullptr;

// Every attribute of the record present; the passwords of the sizes users have (a PIN,
// SIP and service passwords of some 16 to 24 characters), one cipher block each, so that
// the 20 users hold 100 enciphered blocks.
void full_user(User& u, uint16_t uid) {
  memset(&u, 0, sizeof u);
  Qacl::fill_sample(Qacl::Described<User>::desc, &u, uid, true);
  u.uid = uid;
  auto set = [](char* field, size_t size, const char* text) {
    memset(field, 0, size);
    strcpy(field, text);
  };
  set(u.pin, sizeof u.pin, "73914682");
  set(u.sipPw, sizeof u.sipPw, "Sip-Passw0rd-4711");
  set(u.serviceAuthPassword, sizeof u.serviceAuthPassword, "service-auth-secret-2024");
  set(u.credentialPw, sizeof u.credentialPw, "Cred3ntial-Pw-99");
  set(u.keyLockPin, sizeof u.keyLockPin, "0815");
}

std::string get_pp_user_resp_20() {
  auto r = std::make_unique<QaclGetPPUserResponse_t>();
  memset(r.get(), 0, sizeof *r);
  r->common.signo = QACL_GETPPUSER_RES;
  r->common.cvn_id = 7;
  r->user_count = QACL_PP_LIST_MAX;
  for (uint16_t i = 0; i < QACL_PP_LIST_MAX; ++i) full_user(r->user[i], i + 1);
  std::string text;
  size_t seq_at = 0;
  if (!Qacl::convert_to_text(text, *r, &seq_at)) abort();
  Qacl::stamp_seq(text, seq_at, 12);
  return text;
}

// What the receive path does with a site's answer: parse it, let the proxy allocate and
// fill the response signal, hand the signal on (here: free it).
void BM_ReadGetPPUserResp20(benchmark::State& state) {
  const std::string text = get_pp_user_resp_20();
  const Qacl::XMLProxyBase* proxy = Qacl::get_tag_to_proxy().at("GetPPUserResp");
  for (auto _ : state) {
    pugi::xml_document doc;
    if (!doc.load_buffer(text.data(), text.size())) abort();
    void* sig = nullptr;
    if (!proxy->from_xml(sig, doc.first_child())) abort();
    auto* r = static_cast<QaclGetPPUserResponse_t*>(sig);
    if (r->user_count != QACL_PP_LIST_MAX || strcmp(r->user[19].keyLockPin, "0815") != 0) abort();
    benchmark::DoNotOptimize(r);
    dossFreeSignal(sig);
  }
  state.SetItemsProcessed(state.iterations() * QACL_PP_LIST_MAX);
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadGetPPUserResp20)->Unit(benchmark::kMillisecond);

// The floor: 100 private operations (PKCS #1 v1.5 deciphering of one block) with one
// context made beforehand.
void BM_Rsa512Private100(benchmark::State& state) {
  EVP_PKEY_CTX* enc = EVP_PKEY_CTX_new_from_pkey(nullptr, g_key, nullptr);
  if (EVP_PKEY_encrypt_init(enc) <= 0 || EVP_PKEY_CTX_set_rsa_padding(enc, RSA_PKCS1_PADDING) <= 0)
    abort();
  std::vector<std::vector<uint8_t>> blocks(100, std::vector<uint8_t>(64));
  const uint8_t plain[] = "Sip-Passw0rd-4711";
  for (auto& b : blocks) {
    size_t n = b.size();
    if (EVP_PKEY_encrypt(enc, b.data(), &n, plain, sizeof plain) <= 0 || n != 64) abort();
  }
  EVP_PKEY_CTX_free(enc);
  EVP_PKEY_CTX* dec = EVP_PKEY_CTX_new_from_pkey(nullptr, g_key, nullptr);
  if (EVP_PKEY_decrypt_init(dec) <= 0 || EVP_PKEY_CTX_set_rsa_padding(dec, RSA_PKCS1_PADDING) <= 0)
    abort();
  for (auto _ : state) {
    for (const auto& b : blocks) {
      uint8_t out[64];
      size_t n = sizeof out;
      if (EVP_PKEY_decrypt(dec, out, &n, b.data(), b.size()) <= 0) abort();
      benchmark::DoNotOptimize(out);
    }
  }
  EVP_PKEY_CTX_free(dec);
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_Rsa512Private100)->Unit(benchmark::kMillisecond);

// What the request path does with a SetPPUser signal: write its text (five passwords
// enciphered) and add "seq".
void BM_WriteSetPPUser(benchmark::State& state) {
  auto req = std::make_unique<QaclSetPPUserRequest_t>();
  memset(req.get(), 0, sizeof *req);
  req->common.header.signo = QACL_SETPPUSER_REQ;
  req->common.header.cvn_id = 7;
  full_user(req->user, 42);
  Qacl::set_present(req->present, QaclSetPPUserRequest_t::BIT_user);
  const Qacl::XMLProxyBase* proxy = Qacl::get_signo_to_proxy().at(QACL_SETPPUSER_REQ);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text;
    size_t seq_at = 0;
    if (!proxy->to_text(text, &seq_at, req.get())) abort();
    Qacl::stamp_seq(text, seq_at, 12);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteSetPPUser)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  char dir[] = "/tmp/qacl_pp_bench_XXXXXX";
  if (!mkdtemp(dir)) return 1;
  setenv("HVN_ROOT", dir, 1);
  setenv("HVN_RT", "0", 1);
  hvn::settings::reload();
  libvane_init(
      "hvn", [](int, const char*) {}, 0, 0, 0);
  (void)Qacl::init_proxies();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  if (EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 512) <= 0 ||
      EVP_PKEY_keygen(ctx, &g_key) <= 0)
    return 1;
  EVP_PKEY_CTX_free(ctx);
  axiUtilSetAttrKey(g_key);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  axiUtilSetAttrKey(nullptr);
  EVP_PKEY_free(g_key);
  common_remove_tree(dir);
  return 0;
}
