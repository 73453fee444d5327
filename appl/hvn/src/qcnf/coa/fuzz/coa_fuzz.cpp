// Fuzz target of the COA template loader and converter. An input is a template text,
// then a NUL byte and option lines; without a NUL the whole input is the template and a
// fixed option text is converted. Built with libFuzzer (HVN_FUZZ, clang) and replayed
// with seeds and mutations by the unit tests.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "qcnf_coa_int.h"
#include "spy.h"

namespace {

std::string g_include_dir;  // small included files, "a.txt", "b.txt", "self.txt"

const char kDefaultLines[] =
    "UD_RingMode=1\nUD_ConfigurationName=\"two words\" # comment\n17 = 5\nx 'q' \\x41\\\n"
    "a=1,b=(2);c=\"3\"\n/* c */ y\n%1 @a *@b\n";

void put(const std::string& path, const char* text) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) abort();
  fputs(text, f);
  fclose(f);
}

}  // namespace

// Creates the included files in `dir` and silences the log key the target uses.
void coa_fuzz_setup(const std::string& dir) {
  mkdir(dir.c_str(), 0755);
  g_include_dir = dir + "/";
  put(g_include_dir + "a.txt", "#define A \"a\"\n#include b.txt\n");
  put(g_include_dir + "b.txt", "#define B add(\"1\", \\\n \"2\")\n<vars>\n");
  put(g_include_dir + "self.txt", "#include self.txt\n");
  spy_key_level[SPY_KEY_ALL].store(SPY_OFF);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/coa_fuzz.XXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  coa_fuzz_setup(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string tmpl(in.substr(0, nul));
  std::string lines =
      nul == std::string_view::npos ? kDefaultLines : std::string(in.substr(nul + 1));
  FILE* f = tmpl.empty() ? fopen("/dev/null", "r") : fmemopen(tmpl.data(), tmpl.size(), "r");
  if (f == nullptr) abort();
  auto t = std::make_shared<CoaTemplate>();
  (void)coa_compile(f, "fuzz", g_include_dir, *t, nullptr, nullptr);
  fclose(f);
  coa_install_template(t);
  CoaConversion_t* c = coaStart(SPY_KEY_ALL, "/dev/null");
  size_t pos = 0;
  while (pos <= lines.size()) {
    size_t end = lines.find('\n', pos);
    if (end == std::string::npos) end = lines.size();
    (void)coaParse(SPY_KEY_ALL, c, lines.substr(pos, end - pos).c_str());
    pos = end + 1;
  }
  coaStop(SPY_KEY_ALL, c, "/dev/null");
  (void)coaGetNoOfConfigLines(SPY_KEY_ALL, lines.c_str());
  coa_install_template(nullptr);
  return 0;
}
