// Replays the fuzz target of the COA loader and converter with the test templates as
// seeds and a fixed series of mutations, under the sanitizers of the test build. The
// libFuzzer build (HVN_FUZZ) runs the same target open-ended.
#include "../fuzz/coa_fuzz.cpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "coa_fixture.h"

namespace {

// Characters that mean something to the template language or the line preparation.
const char kAlphabet[] = "\"\\%@*(),;:=|<>#/ \n\t0123456789abcxyz'{}[]&";

struct Rng {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
};

std::string mutate(std::string in, Rng& r) {
  int steps = 1 + static_cast<int>(r.below(8));
  for (int i = 0; i < steps; ++i) {
    size_t at = r.below(in.size() + 1);
    char c = r.below(5) == 0 ? static_cast<char>(r.below(256))
                             : kAlphabet[r.below(sizeof kAlphabet - 1)];
    switch (r.below(4)) {
      case 0:
        in.insert(at, 1, c);
        break;
      case 1:
        if (at < in.size()) in[at] = c;
        break;
      case 2:
        in.erase(at, r.below(16));
        break;
      default: {  // repeat a piece, which nests and lengthens lines
        size_t len = r.below(64);
        in.insert(at, in.substr(r.below(in.size() + 1), len));
        break;
      }
    }
  }
  return in;
}

TEST_F(CoaTest, FuzzTargetRunsSeedsAndMutationsCleanly) {
  const int saved_level = spy_key_level[SPY_KEY_ALL].load();
  coa_fuzz_setup(root_ + "/fuzzinc");
  const std::string data = HVN_TEST_DATA;
  std::vector<std::string> seeds;
  for (const char* name : {"functions", "escapes", "errors"})
    seeds.push_back(read(data + "/" + name + ".tmpl") + '\0' + read(data + "/" + name + ".in"));
  seeds.push_back(read(coa_source_root() + "/coa/setcoa.txt") + '\0' + read(data + "/shipped.in"));
  seeds.push_back("#include a.txt\n#include self.txt\n");
  seeds.push_back(
      "#include a.txt\n<vars>\n@a\n@b\n</vars>\n<maps>\n@m : \"k\" = A | x = B\n"
      "</maps>\n<inopts>\n\"%1 %2 %3\" : printf(\"%s\", A, B, map(@m, %1)); "
      "strcpy(*@a, %2)\n</inopts>\n<out>\nprintf(B)\n</out>\n");
  seeds.push_back("");
  for (const std::string& s : seeds) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    ASSERT_EQ(coa_buffers_in_use(), blocks_at_start_);
  }
  Rng rng;
  for (int i = 0; i < 3000; ++i) {
    std::string in = mutate(seeds[rng.below(seeds.size())], rng);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size());
    // Every run gives back all that it compiled and converted.
    ASSERT_EQ(coa_buffers_in_use(), blocks_at_start_) << "run " << i;
  }
  spy_key_level[SPY_KEY_ALL].store(saved_level);
}

}  // namespace
