// Fuzz target of the request parsing and the attribute readers (libFuzzer). An input is one
// selector byte and a request text. The text is parsed as the socket task parses a client's
// request; the selected reader then reads every attribute of the root (enciphered ones with
// the installed key unless the selector's top bit asks for plain text), and what it stored
// must keep its limits. The answer with its error attributes must print as XML that parses.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "hvn_settings.h"
#include "qacl_cipher.h"
#include "qacl_conversion.h"
#include "spy.h"
#include "utf8.h"
#include "vni_attr.h"
#include "vni_request.h"
#include "vni_task.h"

namespace {

void install_key() {
  EVP_PKEY* key = EVP_RSA_gen(512);
  if (!key) abort();
  axiUtilSetAttrKey(key);
  EVP_PKEY_free(key);
}

[[noreturn]] void fault(const char* what, const char* name) {
  fprintf(stderr, "%s (attribute %s)\n", what, name);
  abort();
}

// A text reader's result: shorter than its buffer and within its characters.
void check_text(const char* text, size_t size, size_t chars, const char* name) {
  if (strnlen(text, size) >= size || guihlp_utf8_strlen(text) > chars)
    fault("stored text beyond its limit", name);
}

// One reader on one attribute; each checks what it stored.
using Reader = void (*)(Vni::Request& r, const char* name);
const Reader kReaders[] = {
    [](Vni::Request& r, const char* n) {
      char b[65];
      if (Vni::GetAttrText(r, b, sizeof b, 32, n, true)) check_text(b, sizeof b, 32, n);
    },
    [](Vni::Request& r, const char* n) {
      char b[33];
      if (Vni::GetAttrTextUtf8(r, b, sizeof b, n, true)) check_text(b, sizeof b, 16, n);
    },
    [](Vni::Request& r, const char* n) {
      std::string s;
      if (Vni::GetAttrStringChars(r, s, 20, n, true) && guihlp_utf8_strlen(s.c_str()) > 20)
        fault("string beyond its limit", n);
    },
    [](Vni::Request& r, const char* n) {
      char b[9];
      if (Vni::GetAttrLatin1(r, b, sizeof b, n, true) && strnlen(b, sizeof b) >= sizeof b)
        fault("Latin-1 text beyond its buffer", n);
    },
    [](Vni::Request& r, const char* n) {
      char b[9];
      if (Vni::GetAttrLatin1Strict(r, b, sizeof b, n, true) && strnlen(b, sizeof b) >= sizeof b)
        fault("Latin-1 text beyond its buffer", n);
    },
    [](Vni::Request& r, const char* n) {
      char b[65];
      if (Vni::GetAttrEncrypted(r, b, sizeof b, n, true)) check_text(b, sizeof b, 32, n);
    },
    [](Vni::Request& r, const char* n) {
      char b[17];
      if (Vni::GetAttrEncryptedLatin1(r, b, sizeof b, n, true) && strnlen(b, sizeof b) >= sizeof b)
        fault("deciphered text beyond its buffer", n);
    },
    [](Vni::Request& r, const char* n) {
      uint8_t b = 2;
      if (Vni::GetAttrBool(r, b, n, true) && b > 1) fault("boolean neither 0 nor 1", n);
    },
    [](Vni::Request& r, const char* n) {
      int32_t v;
      (void)Vni::GetAttrInt(r, v, n, true);
      uint32_t u;
      (void)Vni::GetAttrUInt(r, u, n, true);
    },
    [](Vni::Request& r, const char* n) {
      int16_t v = 0;
      (void)Vni::GetAttrI16(r, v, n, true);
      uint8_t u = 0;
      (void)Vni::GetAttrU8(r, u, n, true);
    },
    [](Vni::Request& r, const char* n) {
      uint16_t v = 5;
      if (Vni::GetAttrUShortRange(r, v, 1, 100, n, true) && (v < 1 || v > 100))
        fault("value outside its range taken", n);
      int32_t w = 5;
      if (Vni::GetAttrIntRange(r, w, 1, 100, n, true) && w != -1 && (w < 1 || w > 100))
        fault("value outside its range taken", n);
    },
    [](Vni::Request& r, const char* n) {
      uint8_t mac[6];
      (void)Vni::GetAttrMac(r, mac, n, true);
      uint32_t ip;
      (void)Vni::GetAttrIPv4(r, ip, n, true);
      common_addr_t a;
      (void)Vni::GetAttrIpAddr(r, a, n, true);
    },
    [](Vni::Request& r, const char* n) {
      const char* v = r.root.attribute(n).value();
      std::string out(strlen(v) / 2 + 1, '\0');
      (void)Vni::axiUtilHex2Bin(reinterpret_cast<uint8_t*>(out.data()), v);
      (void)Vni::vniParseHex(v);
    },
};
constexpr size_t kReaderCount = sizeof kReaders / sizeof kReaders[0];
constexpr int kAttributes = 16;  // read of one root

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char root[] = "vni_fuzz_root.XXXXXX";
  if (!mkdtemp(root)) abort();
  char* abs = realpath(root, nullptr);
  setenv("HVN_ROOT", abs, 1);
  free(abs);
  hvn::settings::reload();
  // The readers' lines are not wanted here: the QAXI and QACL keys stay off.
  vni_state.key = spy_register_key("QAXI", SPY_OFF);
  spy_set_level(Qacl::log_key(), SPY_OFF);
  install_key();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto doc = std::make_unique<pugi::xml_document>();
  if (!doc->load_buffer(data + 1, size - 1, pugi::parse_default & ~pugi::parse_wconv_attribute,
                        pugi::encoding_utf8))
    return 0;
  Vni::Request r(nullptr, std::move(doc), nullptr);
  if (!r.root || r.root.type() != pugi::node_element || !*r.root.name()) return 0;
  r.CreateResponse();
  r.CheckSeq();
  r.plain_text = (data[0] & 0x80) != 0;
  const Reader read = kReaders[(data[0] & 0x7F) % kReaderCount];
  int n = 0;
  for (pugi::xml_attribute a = r.root.first_attribute(); a && n < kAttributes;
       a = a.next_attribute(), ++n)
    read(r, a.name());
  // The names are the document's: they live as long as the request.
  r.AddErrorAttributes();
  std::ostringstream os;
  r.answer_doc->save(os, "", pugi::format_raw | pugi::format_no_declaration);
  pugi::xml_document back;
  if (!back.load_string(os.str().c_str())) {
    fprintf(stderr, "answer does not parse:\n%s\n", os.str().c_str());
    abort();
  }
  if (r.err_code == Vni::ETooLong && r.max_len <= 0) fault("ETooLong without its limit", "-");
  return 0;
}
