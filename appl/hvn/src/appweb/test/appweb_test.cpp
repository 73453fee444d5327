// The web UI module's parts that need no running server: the per-site routes and their
// logins, and the traffic counters.
#include "appweb.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "appweb_internal.h"
#include "appweb_sites.h"
#include "hvn_test_support.h"
#include "stat.h"
#include "web_digest.h"
#include "web_files.h"

namespace {

std::string g_root;

class AppwebEnv : public testing::Environment {
 public:
  void SetUp() override {
    g_root = hvn_test_root("hvn_appweb");
    libvane_init("hvn", nullptr, 1, 1, 70);
    hvn_test_main_queue();
    appwebInit();
  }
  void TearDown() override {
    kxp_shutdown();
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
  }
};
testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new AppwebEnv);

std::string md5_hex(const std::string& text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
  std::string hex;
  char b[3];
  for (unsigned i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", d[i]);
    hex += b;
  }
  return hex;
}

// The value of "nonce" in a challenge.
std::string nonce_of(const std::string& challenge) {
  const std::size_t at = challenge.find("nonce=\"") + 7;
  return challenge.substr(at, challenge.find('"', at) - at);
}

// A client's Authorization value for GET of uri with user and password.
std::string authorization(web::DigestAuth& auth, const std::string& user,
                          const std::string& password, const std::string& uri) {
  const std::string nonce = nonce_of(auth.challenge(false));
  // Two challenges in the same millisecond carry the same nonce: each login counts on.
  static unsigned count = 0;
  char nc[9];
  snprintf(nc, sizeof nc, "%08x", ++count);
  const std::string ha1 = md5_hex(user + ":" + auth.realm() + ":" + password);
  const std::string resp = md5_hex(ha1 + ":" + nonce + ":" + nc + ":c0ffee:auth:" +
                                   md5_hex("GET:" + uri));
  return "Digest username=\"" + user + "\", realm=\"" + auth.realm() + "\", nonce=\"" + nonce +
         "\", uri=\"" + uri + "\", qop=auth, nc=" + nc + ", cnonce=\"c0ffee\", response=\"" +
         resp + "\"";
}

QcnfCvnConnect_t site(int id, const char* cloud, uint32_t flags, const char* user = "admin",
                      const char* password = "secret") {
  QcnfCvnConnect_t c{};
  c.id = id;
  snprintf(c.cloudid, sizeof c.cloudid, "%s", cloud);
  snprintf(c.user, sizeof c.user, "%s", user);
  snprintf(c.password, sizeof c.password, "%s", password);
  c.flags = flags;
  return c;
}

constexpr uint32_t kOn = QCNF_CVN_ENABLED | QCNF_CVN_PROVISIONING;

const web::Route* find(const std::vector<web::Route>& routes, const std::string& prefix) {
  for (const web::Route& r : routes)
    if (r.prefix == prefix) return &r;
  return nullptr;
}

AppwebSiteRoutes make_builder() {
  return AppwebSiteRoutes("HVN", g_root + "/web",
                          [](const web::Request&, web::Response& res) { res.set_text("cfg"); });
}

TEST(AppwebSites, CloudIdsThatNameAFolder) {
  const struct {
    const char* id;
    bool ok;
  } kCases[] = {{"00123456789A", true}, {"001Babcdef01", true},   {"", false},
                {"001B../x", false},    {"001B/etc", false},      {"001B 1234", false},
                {"001B|12", false},     {"0012345678901", false}, {"001B\xc3\xa4", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(appweb_cloud_id_ok(c.id), c.ok);
  }
}

// Which routes each kind of record gets.
TEST(AppwebSites, RoutesFollowEnabledProvisioningAndCloudId) {
  const std::vector<QcnfCvnConnect_t> recs = {
      site(1, "00123456789A", kOn),                    // both
      site(2, "001B00000002", QCNF_CVN_ENABLED),       // provisioning off: files only
      site(3, "001B00000003", QCNF_CVN_PROVISIONING),  // disabled: files only
      site(4, "", kOn),                                // no cloud id: none
      site(5, "001B../x", kOn),                        // names no folder: none
  };
  AppwebSiteRoutes b = make_builder();
  std::vector<int> rejected;
  const std::vector<web::Route> routes = b.build(recs.data(), 5, &rejected);
  std::vector<std::string> prefixes;
  for (const web::Route& r : routes) prefixes.push_back(r.prefix);
  EXPECT_EQ(prefixes,
            (std::vector<std::string>{
                "/cfg/Cloud-ID-00123456789A/", "/cvn_files/Cloud-ID-00123456789A/",
                "/cvn_files/Cloud-ID-001B00000002/", "/cvn_files/Cloud-ID-001B00000003/"}));
  EXPECT_EQ(rejected, std::vector<int>{5});
  for (const web::Route& r : routes) {
    SCOPED_TRACE(r.prefix);
    EXPECT_TRUE(r.secure_only);
    ASSERT_TRUE(r.digest);
    EXPECT_EQ(r.digest->realm(), "HVN");
  }
  const web::Route* files = find(routes, "/cvn_files/Cloud-ID-00123456789A/");
  ASSERT_TRUE(files);
  EXPECT_EQ(files->methods, web::kStoreMethods);
  EXPECT_EQ(files->upload_limit, 52428800u);
  EXPECT_EQ(files->upload_folder, g_root + "/web/cvn_files/Cloud-ID-00123456789A/");
  EXPECT_TRUE(std::filesystem::is_directory(files->upload_folder));
  // Both routes of a site take the same login.
  EXPECT_EQ(find(routes, "/cfg/Cloud-ID-00123456789A/")->digest, files->digest);
}

// A new password holds at once after a rebuild and the old one no longer does; a new user
// name replaces the old one; the nonce counts of a site survive the rebuild.
TEST(AppwebSites, RebuildTakesTheAccountOfTheRecordNow) {
  AppwebSiteRoutes b = make_builder();
  const std::string uri = "/cvn_files/Cloud-ID-00123456789A/a.txt";
  QcnfCvnConnect_t rec = site(1, "00123456789A", kOn, "admin", "old-pw");
  std::vector<web::Route> r1 = b.build(&rec, 1, nullptr);
  std::shared_ptr<web::DigestAuth> auth = find(r1, "/cvn_files/Cloud-ID-00123456789A/")->digest;
  const std::string old_login = authorization(*auth, "admin", "old-pw", uri);
  std::string user;
  EXPECT_EQ(auth->check("GET", uri, old_login, &user), web::DigestAuth::Verdict::kOk);
  EXPECT_EQ(user, "admin");

  rec = site(1, "00123456789A", kOn, "admin", "new-pw");
  std::vector<web::Route> r2 = b.build(&rec, 1, nullptr);
  std::shared_ptr<web::DigestAuth> auth2 = find(r2, "/cvn_files/Cloud-ID-00123456789A/")->digest;
  // The nonce count 1 of the old login was used: the same object, so it stays used.
  EXPECT_EQ(auth2, auth);
  EXPECT_NE(auth2->check("GET", uri, authorization(*auth2, "admin", "old-pw", uri), &user),
            web::DigestAuth::Verdict::kOk);
  EXPECT_EQ(auth2->check("GET", uri, authorization(*auth2, "admin", "new-pw", uri), &user),
            web::DigestAuth::Verdict::kOk);

  rec = site(1, "00123456789A", kOn, "other", "new-pw");
  std::vector<web::Route> r3 = b.build(&rec, 1, nullptr);
  std::shared_ptr<web::DigestAuth> auth3 = find(r3, "/cvn_files/Cloud-ID-00123456789A/")->digest;
  EXPECT_NE(auth3->check("GET", uri, authorization(*auth3, "admin", "new-pw", uri), &user),
            web::DigestAuth::Verdict::kOk);
  EXPECT_EQ(auth3->check("GET", uri, authorization(*auth3, "other", "new-pw", uri), &user),
            web::DigestAuth::Verdict::kOk);
}

TEST(AppwebSites, DeletedSiteLeavesNoRoutes) {
  AppwebSiteRoutes b = make_builder();
  const QcnfCvnConnect_t recs[] = {site(1, "001B00000001", kOn), site(2, "001B00000002", kOn)};
  EXPECT_EQ(b.build(recs, 2, nullptr).size(), 4u);
  const std::vector<web::Route> after = b.build(recs + 1, 1, nullptr);
  EXPECT_EQ(after.size(), 2u);
  EXPECT_FALSE(find(after, "/cfg/Cloud-ID-001B00000001/"));
  EXPECT_FALSE(find(after, "/cvn_files/Cloud-ID-001B00000001/"));
}

int32_t sum(int32_t id) {
  StatHandle_t h = statVniGetCounterByElement(id, STAT_KIND_OCCURRENCE);
  return h ? h->data.sum : -1;
}

// Whole KiB only, the rest carried to the next call of the same direction.
TEST(AppwebCounters, CountWholeKibPerDirection) {
  appweb_register_counters();
  const int32_t rx = sum(APPWEB_STAT_RX), tx = sum(APPWEB_STAT_TX);
  ASSERT_GE(rx, 0);
  ASSERT_GE(tx, 0);
  appweb_count_bytes(web::Direction::kReceived, 1023);
  EXPECT_EQ(sum(APPWEB_STAT_RX), rx);
  appweb_count_bytes(web::Direction::kReceived, 1);
  EXPECT_EQ(sum(APPWEB_STAT_RX), rx + 1);
  EXPECT_EQ(sum(APPWEB_STAT_TX), tx);               // the other direction has its own remainder
  appweb_count_bytes(web::Direction::kSent, 5000);  // 4 KiB and 904 bytes
  EXPECT_EQ(sum(APPWEB_STAT_TX), tx + 4);
  appweb_count_bytes(web::Direction::kSent, 120);
  EXPECT_EQ(sum(APPWEB_STAT_TX), tx + 5);
  EXPECT_EQ(sum(APPWEB_STAT_RX), rx + 1);
}


// Long work of a web request lets the other sessions take the web mutex meanwhile.
TEST(AppwebLock, LongWorkRunsWithoutTheWebMutex) {
  std::promise<void> inside, release;
  std::thread a([&] {
    WebLock lock;
    appweb_without_web_lock([&] {
      inside.set_value();
      release.get_future().wait();
    });
  });
  inside.get_future().wait();
  auto taken = std::async(std::launch::async, [] { WebLock l; });
  // A guard against a hang, not a period under test.
  EXPECT_EQ(taken.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  release.set_value();
  a.join();
}

}  // namespace
