// Fuzz target of the QACL readers (libFuzzer). An input is one selector byte and a
// document. The document goes the way of a site's answer (parsed with the default
// options, its root looked up among the response and event proxies) and is also read
// as the catalogue row the selector names, whatever its root. What a row read is then
// written and printed, which must give XML 1.0, parsed and read again, and must come back
// the same but for the texts the writer refuses.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hvn_settings.h"
#include "qacl_cipher.h"
#include "qacl_conversion.h"
#include "qacl_proxy.h"
#include "qacl_sample.h"
#include "spy.h"
#include "utf8.h"

namespace {

// Largest structure of the catalogue, so one buffer serves every row.
size_t largest() {
  size_t m = sizeof(QaclEventSig_t);
  for (size_t i = 0; i < Qacl::kCatalogueSize; ++i)
    if (Qacl::catalogue()[i].desc->size > m) m = Qacl::catalogue()[i].desc->size;
  return m;
}

void install_key() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 512) <= 0 ||
      EVP_PKEY_keygen(ctx, &key) <= 0)
    abort();
  EVP_PKEY_CTX_free(ctx);
  axiUtilSetAttrKey(key);
  EVP_PKEY_free(key);
}

// Seeds: a sample document of every catalogue row, each behind its selector byte.
void write_seeds(const char* dir) {
  std::vector<uint8_t> buf(largest());
  for (size_t i = 0; i < Qacl::kCatalogueSize; ++i) {
    const Qacl::CatalogueRow& r = Qacl::catalogue()[i];
    for (uint64_t seed = 0; seed < 3; ++seed) {
      memset(buf.data(), 0, buf.size());
      memcpy(buf.data(), &r.signo, sizeof r.signo);
      Qacl::fill_sample(*r.desc, buf.data(), seed + i, seed == 0);
      pugi::xml_document doc;
      (void)Qacl::write_struct(doc, *r.desc, buf.data());
      std::string text(1, static_cast<char>(i));
      Qacl::print_xml(doc.first_child(), text);
      std::string path = std::string(dir) + "/" + r.tag + "_" + std::to_string(seed);
      if (FILE* f = fopen(path.c_str(), "wb")) {
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
      }
    }
  }
}

// Takes out the texts the writer refuses (not UTF-8 of characters XML allows, which the
// reader keeps as it parsed them): they do not come back.
void drop_unwritable_texts(const Qacl::StructDesc& d, uint8_t* base) {
  for (uint16_t i = 0; i < d.count; ++i) {
    const Qacl::Field& f = d.fields[i];
    uint8_t* m = base + f.offset;
    if (f.form == Qacl::Form::String) {
      const char* p = reinterpret_cast<const char*>(m);
      if (guihlp_utf8_xml_check(p, strnlen(p, f.size), nullptr) == Utf8XmlFault::None) continue;
      memset(m, 0, f.size);
      if (f.pres.offset >= 0 && f.pres.mask)
        base[f.pres.offset] = static_cast<uint8_t>(base[f.pres.offset] & ~f.pres.mask);
      else if (f.pres.offset >= 0)
        memset(base + f.pres.offset, 0, sizeof(int32_t));
    } else if (f.form == Qacl::Form::Child) {
      drop_unwritable_texts(*f.record, m);
    } else if (f.form == Qacl::Form::Array) {
      uint32_t count;
      memcpy(&count, base + f.count_offset, sizeof count);
      for (uint32_t k = 0; k < count && k < f.capacity; ++k)
        drop_unwritable_texts(*f.record, m + k * f.record->size);
    }
  }
}

// A printed document holds only characters XML 1.0 allows, references included.
bool is_xml_text(const std::string& text) {
  if (guihlp_utf8_xml_check(text.data(), text.size(), nullptr) != Utf8XmlFault::None) return false;
  for (size_t at = text.find("&#"); at != std::string::npos; at = text.find("&#", at + 2)) {
    const std::string ref = text.substr(at, 5);
    if (ref != "&#09;" && ref != "&#10;" && ref != "&#13;") return false;
  }
  return true;
}

std::vector<uint8_t> g_a, g_b;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Log levels live under a private folder in the working folder, which scripts/run_fuzz.sh
  // removes; the converters' lines are not wanted here.
  char root[] = "qacl_fuzz_root.XXXXXX";
  if (!mkdtemp(root)) abort();
  char* abs = realpath(root, nullptr);
  setenv("HVN_ROOT", abs, 1);
  free(abs);
  hvn::settings::reload();
  spy_set_level(Qacl::log_key(), SPY_OFF);
  (void)Qacl::init_proxies();
  install_key();
  g_a.resize(largest());
  g_b.resize(largest());
  if (const char* dir = getenv("FUZZ_SEED_DIR")) write_seeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Qacl::CatalogueRow& row = Qacl::catalogue()[data[0] % Qacl::kCatalogueSize];
  pugi::xml_document doc;
  if (!doc.load_buffer(data + 1, size - 1)) return 0;
  pugi::xml_node root = doc.first_child();
  if (!root) return 0;

  // The receive path: responses into a new signal, events into the event buffer.
  auto it = Qacl::get_tag_to_proxy().find(root.name());
  if (it != Qacl::get_tag_to_proxy().end()) {
    const Qacl::XMLProxyBase* proxy = it->second;
    if (proxy->get_signo() < QACL_SIGNAL_EVT_FIRST) {
      void* sig = nullptr;
      (void)proxy->from_xml(sig, root);
      dossFreeSignal(sig);
    } else {
      auto ev = std::make_unique<QaclEventSig_t>();
      memset(ev.get(), 0, sizeof *ev);
      (void)proxy->from_xml(*ev, root);
    }
  }

  // The selected row's reader, then writer and reader again.
  memset(g_a.data(), 0, g_a.size());
  (void)Qacl::read_struct(g_a.data(), *row.desc, root);
  pugi::xml_document out;
  (void)Qacl::write_struct(out, *row.desc, g_a.data());
  std::string text;
  Qacl::print_xml(out.first_child(), text);
  if (!is_xml_text(text)) {
    fprintf(stderr, "written document holds what XML 1.0 forbids:\n%s\n", text.c_str());
    abort();
  }
  pugi::xml_document back;
  if (!back.load_string(text.c_str())) {
    fprintf(stderr, "written document does not parse:\n%s\n", text.c_str());
    abort();
  }
  memset(g_b.data(), 0, g_b.size());
  (void)Qacl::read_struct(g_b.data(), *row.desc, back.first_child());
  if (row.desc->head) drop_unwritable_texts(*row.desc->head, g_a.data());
  drop_unwritable_texts(*row.desc, g_a.data());
  std::string diff = Qacl::first_difference(*row.desc, g_a.data(), g_b.data(), true);
  if (!diff.empty()) {
    fprintf(stderr, "%s: %s differs after writing and reading again:\n%s\n", row.tag, diff.c_str(),
            text.c_str());
    abort();
  }
  return 0;
}
