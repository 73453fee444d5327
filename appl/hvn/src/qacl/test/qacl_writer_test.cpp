// The text of every catalogue message, as the sites receive it, byte for byte: the sample
// of every row and seed of the catalogue round trip, written with "seq" last, against the
// length and SHA-256 digest of the document kept for it in data/catalogue_documents.txt
// (2.5 MB of documents in 100 KB). Enciphered passwords are random (the cipher's padding),
// so each is taken by its plain text, every other byte as it is. After a deliberate change
// of the samples or the catalogue, HVN_QACL_CATALOGUE_DOCUMENTS names a folder that
// receives the list anew and every document as this build writes it.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qacl_cipher.h"
#include "qacl_conversion.h"
#include "qacl_proxy.h"
#include "qacl_sample.h"
#include "qacl_test_env.h"

namespace {

using qacl_test::take_logs;

bool is_request(SIGSELECT signo) { return signo < QACL_SIGNAL_RES_FIRST; }

// The names of every enciphered password attribute of the catalogue.
void password_names(const Qacl::StructDesc& d, std::set<std::string>& names,
                    std::set<const void*>& seen) {
  if (!seen.insert(&d).second) return;
  for (uint16_t i = 0; i < d.count; ++i) {
    const Qacl::Field& f = d.fields[i];
    if (f.form == Qacl::Form::Password || f.form == Qacl::Form::PrivateKeyPassword)
      names.insert(f.name);
    if (f.record) password_names(*f.record, names, seen);
  }
  if (d.head) password_names(*d.head, names, seen);
}

const std::set<std::string>& passwords() {
  static const std::set<std::string> names = [] {
    std::set<std::string> n;
    std::set<const void*> seen;
    for (size_t i = 0; i < Qacl::kCatalogueSize; ++i)
      password_names(*Qacl::catalogue()[i].desc, n, seen);
    // The members of the encapsulation unions are messages of the catalogue themselves.
    return n;
  }();
  return names;
}

// The document with every enciphered password attribute value replaced by its plain text
// in hex ("[plain 414243]"); values that do not decipher stay as they are.
std::string plain_passwords(const std::string& doc) {
  std::string out;
  size_t at = 0;
  while (at < doc.size()) {
    size_t q = doc.find("=\"", at);
    if (q == std::string::npos) break;
    size_t name_start = doc.rfind(' ', q);
    size_t end = doc.find('"', q + 2);
    if (name_start == std::string::npos || end == std::string::npos) break;
    std::string name = doc.substr(name_start + 1, q - name_start - 1);
    std::string value = doc.substr(q + 2, end - q - 2);
    out.append(doc, at, q + 2 - at);
    // The cipher's text is Base64; a plain "password" of Open hardly ever is.
    if (passwords().count(name) && !value.empty() && value.size() % 4 == 0 &&
        value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                                "=") == std::string::npos) {
      std::vector<char> plain(value.size() + 1);
      int n = axiUtilDecryptAttr(plain.data(), value.c_str());
      if (n >= 0) {
        static const char hex[] = "0123456789abcdef";
        value = "[plain ";
        for (int i = 0; i < n; ++i) {
          value += hex[static_cast<uint8_t>(plain[i]) >> 4];
          value += hex[static_cast<uint8_t>(plain[i]) & 15];
        }
        value += "]";
      }
    }
    out += value;
    out += '"';
    at = end + 1;
  }
  out.append(doc, at, std::string::npos);
  return out;
}

// The sample of the round trip (the same seeds and sites) for row i.
struct Sample {
  std::unique_ptr<uint8_t[]> bytes;
};
Sample sample(const Qacl::CatalogueRow& r, size_t i, uint64_t s) {
  const uint64_t seed = s * 1000 + i;
  Sample out{std::make_unique<uint8_t[]>(r.desc->size)};
  memset(out.bytes.get(), 0, r.desc->size);
  memcpy(out.bytes.get(), &r.signo, sizeof r.signo);
  Qacl::fill_sample(*r.desc, out.bytes.get(), seed, s == 0);
  const int32_t cvn = 1 + static_cast<int32_t>(seed % 500);
  if (is_request(r.signo))
    reinterpret_cast<QaclRequestCommon_t*>(out.bytes.get())->header.cvn_id = cvn;
  else
    reinterpret_cast<QaclEventCommon_t*>(out.bytes.get())->cvn_id = cvn;
  return out;
}

constexpr uint64_t kSeeds = 6;

const Qacl::XMLProxyBase* proxy_of(const Qacl::CatalogueRow& r) {
  return is_request(r.signo) ? Qacl::get_signo_to_proxy().at(r.signo)
                             : Qacl::get_tag_to_proxy().at(r.tag);
}

// The site's text of one sample as the request path writes it: the message element with
// "seq" as its last attribute.
std::string written(const Qacl::CatalogueRow& r, const void* s, int32_t seq, bool* ok) {
  std::string text;
  size_t seq_at = 0;
  *ok = proxy_of(r)->to_text(text, &seq_at, s);
  Qacl::stamp_seq(text, seq_at, seq);
  return text;
}

// The same through the tree form, printed.
std::string written_as_tree(const Qacl::CatalogueRow& r, const void* s, int32_t seq, bool* ok) {
  pugi::xml_document doc;
  *ok = proxy_of(r)->to_xml(doc, s);
  return qacl_test::wire_text(doc.first_child(), seq);
}

std::string key_of(const char* tag, uint64_t seed) {
  return std::string(tag) + " " + std::to_string(seed);
}

std::string sha256(const std::string& bytes) {
  unsigned char md[32];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr), 1);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// "<bytes> <digest>" of a document.
std::string fingerprint(const std::string& doc) {
  return std::to_string(doc.size()) + " " + sha256(doc);
}

// The kept fingerprints: a line "<tag> <seed> <bytes> <digest>" per document.
std::map<std::string, std::string> kept_documents() {
  std::map<std::string, std::string> docs;
  std::ifstream in(qacl_test::data_path("catalogue_documents.txt"));
  std::string tag, seed, bytes, digest;
  while (in >> tag >> seed >> bytes >> digest) docs[tag + " " + seed] = bytes + " " + digest;
  return docs;
}

TEST(QaclWriter, EveryCatalogueDocumentIsTheKeptOneByteForByte) {
  qacl_test::install_test_key();
  const std::map<std::string, std::string> kept = kept_documents();
  const char* out_dir = getenv("HVN_QACL_CATALOGUE_DOCUMENTS");
  std::string list;
  size_t compared = 0;
  for (size_t i = 0; i < Qacl::kCatalogueSize; ++i) {
    const Qacl::CatalogueRow& r = Qacl::catalogue()[i];
    for (uint64_t s = 0; s < kSeeds; ++s) {
      SCOPED_TRACE(key_of(r.tag, s));
      Sample in = sample(r, i, s);
      const int32_t seq = 1 + static_cast<int32_t>(s);
      bool ok = false, tree_ok = false;
      const std::string doc = plain_passwords(written(r, in.bytes.get(), seq, &ok));
      EXPECT_TRUE(ok);
      EXPECT_EQ(plain_passwords(written_as_tree(r, in.bytes.get(), seq, &tree_ok)), doc);
      EXPECT_TRUE(tree_ok);
      const std::string print = fingerprint(doc);
      list += key_of(r.tag, s) + " " + print + "\n";
      if (out_dir)
        std::ofstream(std::string(out_dir) + "/" + r.tag + "_" + std::to_string(s) + ".xml",
                      std::ios::binary)
            << doc;
      auto it = kept.find(key_of(r.tag, s));
      if (it == kept.end()) {
        ADD_FAILURE() << "no kept document; after a deliberate change write them anew "
                         "(HVN_QACL_CATALOGUE_DOCUMENTS=path)";
        continue;
      }
      ++compared;
      EXPECT_EQ(print, it->second) << doc;
    }
  }
  EXPECT_EQ(compared, kept.size()) << "kept documents of rows the catalogue no longer has";
  if (out_dir) std::ofstream(std::string(out_dir) + "/catalogue_documents.txt") << list;
  take_logs();
}

}  // namespace
