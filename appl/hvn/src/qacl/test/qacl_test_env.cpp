/*
 * Runs the QACL converter tests in one process-wide environment: before the first test it makes a
 * root folder, starts the logger with a capturing callback and builds the proxies. Logged lines
 * collect in one shared buffer, which take_logs empties, so a test drains it before the call it
 * checks and reads it afterwards. The helpers for the attribute key share one key pair, made on
 * first use.
 */
#include "qacl_test_env.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "hvn_test_support.h"
#include "libvane.h"
#include "qacl_cipher.h"
#include "qacl_conversion.h"
#include "qacl_proxy.h"
#include "spy.h"

namespace qacl_test {
namespace {

std::mutex g_mu;
std::vector<std::string> g_logs;
std::string g_root;

// The lock lets lines arrive from other threads while a test drains the buffer.
void capture(int, const char* body) {
  std::lock_guard<std::mutex> l(g_mu);
  g_logs.emplace_back(body);
}

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    g_root = hvn_test_root("qacl_test");
    libvane_init("hvn", capture, 1, 0, 0);
    (void)Qacl::init_proxies();
    axiUtilInitAttrKey();  // no installation key here: its one line is not a test's
    // Drops the lines of the start-up, so the first test begins with an empty buffer.
    take_logs();
  }
};
// Registered during static initialisation, before the tests run; GoogleTest owns and deletes the
// object.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new Env);

EVP_PKEY* g_key = nullptr;

}  // namespace

std::vector<std::string> take_logs() {
  std::lock_guard<std::mutex> l(g_mu);
  std::vector<std::string> out;
  out.swap(g_logs);
  return out;
}

std::vector<std::string> take_logs(const char* key) {
  std::string prefix = std::string(key) + ": ";
  std::vector<std::string> out;
  // Draining here also discards the lines of other keys; a later call cannot get them back.
  for (std::string& line : take_logs())
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(std::move(line));
  return out;
}

QaclLevel::QaclLevel(int level) { spy_set_level(Qacl::log_key(), level); }
QaclLevel::~QaclLevel() { spy_set_level(Qacl::log_key(), -1); }

std::string wire_text(pugi::xml_node message, int seq) {
  // This changes the caller's node: a second call with a seq would add a second attribute.
  if (seq >= 0) message.append_attribute("seq").set_value(seq);
  std::string out;
  Qacl::print_xml(message, out);
  return out;
}

void reverse_attributes(pugi::xml_node e) {
  // The names and values are copied because removing an attribute ends the life of its strings.
  std::vector<std::pair<std::string, std::string>> attrs;
  for (pugi::xml_attribute a = e.first_attribute(); a; a = a.next_attribute())
    attrs.emplace_back(a.name(), a.value());
  while (e.first_attribute()) e.remove_attribute(e.first_attribute());
  for (auto it = attrs.rbegin(); it != attrs.rend(); ++it)
    e.append_attribute(it->first.c_str()).set_value(it->second.c_str());
  for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) reverse_attributes(c);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string data_path(const char* name) { return std::string(HVN_TEST_DATA) + "/" + name; }

const std::string& temp_dir() { return g_root; }

void install_test_key() {
  if (!g_key) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    ASSERT_NE(ctx, nullptr);
    ASSERT_GT(EVP_PKEY_keygen_init(ctx), 0);
    ASSERT_GT(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 512), 0);
    ASSERT_GT(EVP_PKEY_keygen(ctx, &g_key), 0);
    EVP_PKEY_CTX_free(ctx);
  }
  axiUtilSetAttrKey(g_key);
}

// Only the cipher's key is unset; g_key stays, so a later install brings back the same pair.
void remove_test_key() { axiUtilSetAttrKey(nullptr); }

std::string test_key_pem() {
  install_test_key();
  const std::string path = g_root + "/attr_key.pem";
  FILE* f = fopen(path.c_str(), "w");
  // An ASSERT needs a void function, hence EXPECT and an explicit return.
  EXPECT_NE(f, nullptr) << path;
  if (!f) return path;
  EXPECT_EQ(PEM_write_PrivateKey(f, g_key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  fclose(f);
  EXPECT_EQ(chmod(path.c_str(), 0600), 0);  // HVN takes no key that others may read
  return path;
}

}  // namespace qacl_test
