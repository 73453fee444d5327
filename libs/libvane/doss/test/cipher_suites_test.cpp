// Cipher-suite tables against the TLS library's own catalogue, and the checks that the
// configuration store runs on user-given cipher lists.
#include "cipher_suites.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

// Checks the cipher-suite tables and the functions around them in three ways: against what the
// openssl command prints, against fixed expected results for single strings, and by real
// handshakes in memory. The tests that compare with OpenSSL start the command through popen, so it
// must be found on the PATH. The last test applies suite lists to a server context and lets
// clients connect, to see which version and suite are really agreed.
const char* const kTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:"
    "TLS_AES_128_CCM_8_SHA256:TLS_AES_128_CCM_SHA256";

// Everything the installed OpenSSL can name, from "openssl ciphers -V": "0xC0,0x2C - NAME ...".
struct OpensslCatalogue {
  // Kept in both directions: a row is looked up by name first, and by id only when the name is
  // unknown.
  std::map<std::string, uint16_t> by_name;
  std::map<uint16_t, std::string> by_id;
};

OpensslCatalogue read_openssl_ciphers() {
  OpensslCatalogue cat;
  // TLS 1.3 suites have an option of their own because the cipher string does not select them.
  // Security level 0 keeps weak suites in the list, so that table rows for them are found too.
  std::string cmd = std::string("openssl ciphers -V -ciphersuites '") + kTls13Suites +
                    "' 'ALL:COMPLEMENTOFALL:@SECLEVEL=0' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return cat;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    unsigned hi, lo;
    char name[128];
    // Lines of another shape are skipped. For "0xC0,0x2C - NAME", hi is 0xC0 and lo is 0x2C, which
    // join to id 0xC02C below; %127s leaves room for the terminator in name.
    if (sscanf(line, " 0x%x,0x%x - %127s", &hi, &lo, name) != 3) continue;
    uint16_t id = static_cast<uint16_t>(hi << 8 | lo);
    cat.by_name[name] = id;
    cat.by_id[id] = name;
  }
  pclose(p);
  return cat;
}

struct Row {
  uint16_t id;
  std::string name;
};

// Checks one table row; a suite the TLS library does not know is kept and reported.
void check_row(const OpensslCatalogue& cat, const Row& r, std::set<std::string>* unknown) {
  SCOPED_TRACE(r.name);
  auto n = cat.by_name.find(r.name);
  if (n != cat.by_name.end()) {
    EXPECT_EQ(n->second, r.id) << "IANA id differs from OpenSSL's";
    return;
  }
  auto i = cat.by_id.find(r.id);
  // An unknown name with a known id would mean that the row is misnamed. The message reads
  // i->second only when the check fails, and then i is a valid entry.
  EXPECT_TRUE(i == cat.by_id.end())
      << "OpenSSL names id 0x" << std::hex << r.id << " '" << i->second << "'";
  unknown->insert(r.name);
}

TEST(CipherSuites, EveryRowMatchesOpensslOrIsReportedUnknown) {
  OpensslCatalogue cat = read_openssl_ciphers();
  // Without this check a missing openssl command would make every row count as unknown, and the
  // test could pass without comparing anything.
  ASSERT_GT(cat.by_name.size(), 50u) << "openssl ciphers -V gave no usable list";

  const libvane_cipher_suite_t* sup = nullptr;
  // The returned count must equal the constant, because the loops here use the constant as their
  // bound.
  ASSERT_EQ(libvane_cnf_get_supported_cipher_suites_list(&sup), LIBVANE_SUPPORTED_CIPHER_SUITES);
  ASSERT_NE(sup, nullptr);
  std::set<std::string> unknown;
  for (int i = 0; i < LIBVANE_SUPPORTED_CIPHER_SUITES; ++i)
    check_row(cat, {sup[i].id, sup[i].name}, &unknown);
  const libvane_default_cipher_suite_t* def = libvane_cnf_get_default_ciphers_list();
  ASSERT_EQ(libvane_cnf_get_default_cipher_suites_cnt(), LIBVANE_DEFAULT_CIPHER_SUITES);
  for (int i = 0; i < LIBVANE_DEFAULT_CIPHER_SUITES; ++i)
    check_row(cat, {def[i].id, def[i].name}, &unknown);

  // Unknown suites stay in the tables as data: still found, still accepted in lists.
  std::ostringstream report;
  for (const std::string& u : unknown) {
    report << (report.tellp() ? " " : "") << u;
    EXPECT_NE(libvane_cnf_get_cipher_suite_tls_version(u.c_str()), LIBVANE_TLS_UNKNOWN) << u;
    EXPECT_EQ(libvane_cnf_check_cipher_suite_string(u.c_str()), LIBVANE_CIPHER_OK) << u;
  }
  // Puts the names into the test report as well, since an unknown suite does not fail the test.
  RecordProperty("unknown_to_openssl", report.str());
  std::printf("suites unknown to this OpenSSL: %s\n",
              unknown.empty() ? "none" : report.str().c_str());
}

// A supported suite must be one the TLS library can use for its version, else a list
// of it alone would leave an endpoint without suites.
TEST(CipherSuites, EverySupportedSuiteIsAcceptedByOpensslForItsVersion) {
  const libvane_cipher_suite_t* sup = nullptr;
  const int n = libvane_cnf_get_supported_cipher_suites_list(&sup);
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(sup[i].name);
    std::string name = sup[i].name;
    // The option -s limits the output to suites usable with the given protocol version, and 2>&1
    // brings error text into out, where a failed check shows it.
    std::string cmd = sup[i].tls_version == LIBVANE_TLS_1_3
                          ? "openssl ciphers -s -tls1_3 -ciphersuites '" + name + "' 2>&1"
                          : "openssl ciphers -s -tls1_2 '" + name + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
    EXPECT_EQ(pclose(p), 0) << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    // Colons on both sides make this a match of whole names: ":AES128-SHA:" is not found in
    // ":AES128-SHA256:". The line end had to be trimmed first, or the last name would have no
    // colon right after it.
    EXPECT_NE((":" + out + ":").find(":" + name + ":"), std::string::npos) << out;
  }
  // Triple DES is not offered by this platform's TLS library: it is no supported suite.
  EXPECT_EQ(libvane_cnf_check_cipher_suite_string("DES-CBC3-SHA"), LIBVANE_CIPHER_INVALID);
}

TEST(CipherSuites, DefaultsAreSupportedRowsOrderedByLevel) {
  const libvane_cipher_suite_t* sup = nullptr;
  libvane_cnf_get_supported_cipher_suites_list(&sup);
  const libvane_default_cipher_suite_t* def = libvane_cnf_get_default_ciphers_list();
  int per_level[3] = {};
  for (int i = 0; i < LIBVANE_DEFAULT_CIPHER_SUITES; ++i) {
    SCOPED_TRACE(def[i].name);
    bool found = false;
    for (int s = 0; s < LIBVANE_SUPPORTED_CIPHER_SUITES; ++s) {
      // The search does not stop at the first match, so each supported row with this name has to
      // agree in id and version.
      if (std::string(sup[s].name) != def[i].name) continue;
      found = true;
      EXPECT_EQ(sup[s].id, def[i].id);
      EXPECT_EQ(sup[s].tls_version, def[i].tls_version);
    }
    EXPECT_TRUE(found);
    // Has to be an ASSERT, because the level is used as an index into the three counters right
    // after it.
    ASSERT_LE(def[i].security_level, 2u);
    ++per_level[def[i].security_level];
    if (i > 0) {
      // Levels may only stay equal or fall from row to row, so the rows of level 2 come first.
      EXPECT_LE(def[i].security_level, def[i - 1].security_level);
    }
  }
  // 13 + 8 + 6 gives the 27 default rows that the list builder test below counts on.
  EXPECT_EQ(per_level[2], 13);
  EXPECT_EQ(per_level[1], 8);
  EXPECT_EQ(per_level[0], 6);
  // Supported names are unique.
  std::set<std::string> names;
  for (int s = 0; s < LIBVANE_SUPPORTED_CIPHER_SUITES; ++s)
    EXPECT_TRUE(names.insert(sup[s].name).second) << sup[s].name;
}

// Shared by three tests; expected is a plain int so that it can hold a flag, a check result or a
// version number.
struct TextCase {
  const char* text;
  int expected;
};

TEST(CipherSuites, CharacterSetCheck) {
  // Here 0 means that all characters are allowed and 1 that one is not. Names are not looked up,
  // so "abc:XYZ-09_" passes although it is no suite.
  const TextCase cases[] = {
      {"TLS_AES_128_GCM_SHA256:ECDHE-RSA-AES128-SHA", 0},
      {"", 0},
      {"abc:XYZ-09_", 0},
      {"AES128-SHA AES256-SHA", 1},
      {"AES128-SHA+AES256-SHA", 1},
      {"AES128-SH\xC3\x84", 1},  // a letter outside ASCII
      {"AES128-SHA;", 1},
      {"\xff", 1},  // not UTF-8 at all
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(libvane_cnf_check_cipher_suite_character_set(c.text), c.expected);
  }
  // A null list has no bad character, while the suite list check below calls null invalid.
  EXPECT_EQ(libvane_cnf_check_cipher_suite_character_set(nullptr), 0);
}

TEST(CipherSuites, SuiteListCheck) {
  // The table below keeps only a pointer into this string, so it must outlive the loop.
  const std::string long_name(40, 'A');
  // Names must match in full and in case, and an empty item is a fault wherever it stands. The
  // list is judged from left to right: in "AES128-SHA:AES128-SHA:nonsense" the repeat is item 2
  // and is met before the unknown item 3, while the next case has them the other way round.
  const TextCase cases[] = {
      {"TLS_AES_128_GCM_SHA256:ECDHE-RSA-AES128-SHA", LIBVANE_CIPHER_OK},
      {"TLS_AES_128_GCM_SHA256:ECDHE-RSA-AES128-SHA:TLS_AES_128_GCM_SHA256",
       LIBVANE_CIPHER_DUPLICATE},
      {"tls_aes_128_gcm_sha256", LIBVANE_CIPHER_INVALID},
      {"DES-CBC3-SHA", LIBVANE_CIPHER_INVALID},
      {"", LIBVANE_CIPHER_INVALID},
      {"AES128-SHA::AES256-SHA", LIBVANE_CIPHER_INVALID},
      {":AES128-SHA", LIBVANE_CIPHER_INVALID},
      {"AES128-SHA:", LIBVANE_CIPHER_INVALID},
      {"AES128-SHA:AES128-SHA:nonsense", LIBVANE_CIPHER_DUPLICATE},  // first fault wins
      {"AES128-SHA:nonsense:AES128-SHA", LIBVANE_CIPHER_INVALID},
      {long_name.c_str(), LIBVANE_CIPHER_INVALID},
      {"AES128-SHA256X", LIBVANE_CIPHER_INVALID},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(libvane_cnf_check_cipher_suite_string(c.text), c.expected);
  }
  EXPECT_EQ(libvane_cnf_check_cipher_suite_string(nullptr), LIBVANE_CIPHER_INVALID);

  // Every supported suite once, in table order, is a valid list.
  const libvane_cipher_suite_t* sup = nullptr;
  libvane_cnf_get_supported_cipher_suites_list(&sup);
  std::string all;
  for (int i = 0; i < LIBVANE_SUPPORTED_CIPHER_SUITES; ++i)
    all += (i ? ":" : "") + std::string(sup[i].name);
  // This also requires that the checker sets no limit on the list length below the size of the
  // whole table.
  EXPECT_EQ(libvane_cnf_check_cipher_suite_string(all.c_str()), LIBVANE_CIPHER_OK);
}

TEST(CipherSuites, TlsVersionLookup) {
  // AES128-SHA gives 0 but AES128-SHA256 gives 2, so a lookup that compared only the common
  // beginning would fail. A name that is not found gives 255, as do the empty string and a known
  // name in small letters.
  const TextCase cases[] = {
      {"AES128-SHA", 0},      {"ECDHE-RSA-AES128-SHA", 1},
      {"AES128-SHA256", 2},   {"TLS_AES_128_CCM_8_SHA256", 3},
      {"RC4-MD5", 255},       {"", 255},
      {"aes128-sha256", 255},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(libvane_cnf_get_cipher_suite_tls_version(c.text), static_cast<uint32_t>(c.expected));
  }
}

TEST(CipherSuites, DefaultListBuilder) {
  char t12[1024], t13[256];
  ASSERT_EQ(libvane_cnf_get_default_cipher_suites(2, t12, sizeof t12, t13, sizeof t13),
            LIBVANE_DEFAULT_CIPHERS_OK);
  EXPECT_STREQ(t13, "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256");
  // Searching backwards from position 0 can only match at the start, so this tests what the list
  // begins with.
  EXPECT_EQ(std::string(t12).rfind("ECDHE-ECDSA-AES128-GCM-SHA256:", 0), 0u);
  EXPECT_EQ(libvane_cnf_check_cipher_suite_string(t12), LIBVANE_CIPHER_OK);

  // Level 0 takes in all default rows. A null TLS 1.3 buffer of size 0 is allowed and only means
  // that this part is not wanted.
  ASSERT_EQ(libvane_cnf_get_default_cipher_suites(0, t12, sizeof t12, nullptr, 0),
            LIBVANE_DEFAULT_CIPHERS_OK);
  std::string l0 = t12;
  // ":AES256-SHA" has 11 characters, so finding it at size - 11 means that the list ends with it.
  EXPECT_EQ(l0.rfind(":AES256-SHA"), l0.size() - 11) << "the last default row";
  EXPECT_EQ(l0.find("TLS_"), std::string::npos);  // TLS 1.3 names go to the other buffer
  // A list has one item more than it has colons, so 24 items mean 23 colons.
  size_t items = 1;
  for (char ch : l0) items += ch == ':';
  EXPECT_EQ(items, 24u);  // 27 rows less the three TLS 1.3 ones

  // Level 2 is the highest, so 3 must be refused.
  EXPECT_EQ(libvane_cnf_get_default_cipher_suites(3, t12, sizeof t12, t13, sizeof t13),
            LIBVANE_DEFAULT_CIPHERS_BAD_LEVEL);
  EXPECT_EQ(libvane_cnf_get_default_cipher_suites(1, nullptr, 0, nullptr, 0),
            LIBVANE_DEFAULT_CIPHERS_NO_BUFFER);
  // Even AES256-SHA alone needs 11 bytes with its terminator, so no name fits and the builder has
  // to report that.
  char tiny[10];
  EXPECT_EQ(libvane_cnf_get_default_cipher_suites(1, tiny, sizeof tiny, nullptr, 0),
            LIBVANE_DEFAULT_CIPHERS_TOO_SHORT);
}

}  // namespace

// ---------------------------------------------------------------- applying the lists

namespace tls {

// A self-signed ECDSA certificate made for the test run.
struct Identity {
  // The key type must fit the suites under test: an ECDHE-ECDSA suite needs a server certificate
  // with an EC key. Both objects belong to this struct and are freed in its destructor.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  Identity() {
    // The field counts from 0, so 2 means X.509 version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // The start lies a minute back and the end an hour ahead, in seconds from now, so the
    // certificate is already valid when first used.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* n = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("hvn"),
                               -1, -1, 0);
    X509_set_issuer_name(cert, n);
    X509_set_pubkey(cert, key);
    // Signing comes last because the signature covers all the fields set above; a later change
    // would make it invalid.
    X509_sign(cert, key, EVP_sha256());
  }
  ~Identity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// After a failed handshake both strings stay empty, which is what the expected values of the
// failing cases hold.
struct Outcome {
  bool ok = false;
  std::string version, cipher;
};

// One handshake over a memory pair: the server context against a client limited to
// at most max_version (0: any).
Outcome handshake(SSL_CTX* server_ctx, int max_version) {
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  if (max_version) SSL_CTX_set_max_proto_version(cctx, max_version);
  SSL* client = SSL_new(cctx);
  SSL* server = SSL_new(server_ctx);
  BIO *cb = nullptr, *sb = nullptr;
  // What one end writes the other end reads, so no socket is needed; size 0 selects the library's
  // default buffer.
  BIO_new_bio_pair(&cb, 0, &sb, 0);
  // Each connection takes over its end of the pair, so SSL_free releases it and there is no
  // BIO_free here.
  SSL_set_bio(client, cb, cb);
  SSL_set_bio(server, sb, sb);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  Outcome o;
  bool cdone = false, sdone = false, failed = false;
  // The two sides take turns, each going on until it needs data from the other. The limit of 50
  // rounds ends the test if neither side finishes or fails.
  for (int i = 0; i < 50 && !(cdone && sdone) && !failed; ++i) {
    for (SSL* s : {client, server}) {
      bool& done = s == client ? cdone : sdone;
      if (done) continue;
      int r = SSL_do_handshake(s);
      // Has to follow the handshake call directly, because it looks at that call's result and at
      // the thread's error queue.
      int e = SSL_get_error(s, r);
      if (r == 1)
        done = true;
      else if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
        failed = true;
    }
  }
  o.ok = cdone && sdone && !failed;
  if (o.ok) {
    o.version = SSL_get_version(client);
    o.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(client));
  }
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(cctx);
  // Errors left in the queue by a failed handshake could make SSL_get_error misjudge the next one.
  ERR_clear_error();
  return o;
}

}  // namespace tls

TEST(CipherSuites, AppliedListsAreTheOnlySuitesAndARefusedListDisablesItsVersions) {
  tls::Identity id;
  struct Case {
    const char* what;
    const char* tls12;
    const char* tls13;
    // A bit mask of the versions switched off; the case where both lists are refused expects both
    // bits.
    int disabled;
    tls::Outcome tls12_client, any_client;
  };
  const char* const k12 = "ECDHE-ECDSA-AES128-GCM-SHA256";
  const char* const k13 = "TLS_AES_256_GCM_SHA384";
  // A refused or empty list must switch its version off and not leave the library's default suites
  // in use. So with the TLS 1.2 list refused, a client limited to TLS 1.2 gets no connection,
  // while an unlimited one still agrees on TLS 1.3.
  const Case cases[] = {
      {"both applied",
       k12,
       k13,
       LIBVANE_TLS_APPLIED,
       {true, "TLSv1.2", k12},
       {true, "TLSv1.3", k13}},
      {"TLS 1.2 list refused",
       "NO-SUCH-SUITE",
       k13,
       LIBVANE_TLS12_DISABLED,
       {false, "", ""},
       {true, "TLSv1.3", k13}},
      {"TLS 1.3 list refused",
       k12,
       "TLS_NO_SUCH_SUITE",
       LIBVANE_TLS13_DISABLED,
       {true, "TLSv1.2", k12},
       {true, "TLSv1.2", k12}},
      {"TLS 1.3 list empty",
       k12,
       "",
       LIBVANE_TLS13_DISABLED,
       {true, "TLSv1.2", k12},
       {true, "TLSv1.2", k12}},
      {"both refused",
       "NOPE",
       "NOPE",
       LIBVANE_TLS12_DISABLED | LIBVANE_TLS13_DISABLED,
       {false, "", ""},
       {false, "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a fresh context, or versions disabled by an earlier case would stay off.
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(SSL_CTX_use_certificate(ctx, id.cert), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx, id.key), 1);
    EXPECT_EQ(libvane_tls_apply_cipher_suites(ctx, c.tls12, c.tls13), c.disabled);
    // Each context serves two clients, one limited to TLS 1.2 and one without a limit, for which
    // handshake takes 0.
    for (auto [max, want] :
         {std::pair{TLS1_2_VERSION, c.tls12_client}, std::pair{0, c.any_client}}) {
      SCOPED_TRACE(max ? "TLS 1.2 client" : "any client");
      tls::Outcome got = tls::handshake(ctx, max);
      EXPECT_EQ(got.ok, want.ok);
      EXPECT_EQ(got.version, want.version);
      EXPECT_EQ(got.cipher, want.cipher);
    }
    SSL_CTX_free(ctx);
  }
}
