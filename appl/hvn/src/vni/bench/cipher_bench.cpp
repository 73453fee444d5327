// The attribute cipher as QAXI uses it: deciphering one enciphered attribute (a password of
// one block, and a text of four blocks), to be set beside `openssl speed rsa512`'s private
// key operations a second (goal: at least 0.8 times). Encipherment for an answer too.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "doss.h"
#include "hvn_settings.h"
#include "libvane.h"
#include "qacl_cipher.h"

namespace {

void install_key() {
  static const bool done = [] {
    EVP_PKEY* key = EVP_RSA_gen(512);
    if (!key) abort();
    axiUtilSetAttrKey(key);
    EVP_PKEY_free(key);
    return true;
  }();
  (void)done;
}

void BM_Decrypt(benchmark::State& state) {
  install_key();
  const std::string plain(static_cast<size_t>(state.range(0)), 'p');
  char* enc = axiUtilEncryptAttr(plain.c_str());
  if (!enc) abort();
  const std::string text = enc;
  dossFreeMem(enc);
  std::vector<char> out(text.size() + 1);
  for (auto _ : state) benchmark::DoNotOptimize(axiUtilDecryptAttr(out.data(), text.c_str()));
  const int64_t blocks = (state.range(0) + 1 + 52) / 53;
  state.counters["blocks/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * blocks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Decrypt)->Arg(8)->Arg(200);

void BM_Encrypt(benchmark::State& state) {
  install_key();
  const std::string plain(static_cast<size_t>(state.range(0)), 'p');
  for (auto _ : state) {
    char* enc = axiUtilEncryptAttr(plain.c_str());
    benchmark::DoNotOptimize(enc);
    dossFreeMem(enc);
  }
}
BENCHMARK(BM_Encrypt)->Arg(8);

void drop(int, const char*) {}

}  // namespace

int main(int argc, char** argv) {
  char dir[] = "/tmp/vni_cipher_bench_XXXXXX";
  if (!mkdtemp(dir)) return 1;
  setenv("HVN_ROOT", dir, 1);
  setenv("HVN_RT", "0", 1);
  hvn::settings::reload();
  libvane_init("hvn", drop, 1, 0, 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  common_remove_tree(dir);
  return 0;
}
