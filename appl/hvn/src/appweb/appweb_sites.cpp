// The per-site routes of the web UI.
#include "appweb_sites.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "web_files.h"

namespace {

constexpr std::size_t kUploadLimit = 52428800;  // bytes of one upload (50 MiB)

}  // namespace

bool appweb_make_folders(const std::string& path) {
  // Each pass makes one parent: "/a/b/" gives "/a", "/a/b", then the whole path. Starting at 1
  // keeps a leading slash from yielding an empty name.
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), 0770) != 0 && errno != EEXIST) return false;
  }
  // EEXIST is also what a plain file of that name gives, so only this check tells a folder from a
  // file. An empty path skips the loop and fails here.
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool appweb_cloud_id_ok(const char* cloud_id) {
  // The scan stops one character past the limit, which is enough to tell a too long id from one of
  // full length.
  const std::size_t n = strnlen(cloud_id, QCNF_CVN_CLOUD_ID_CHARS + 1);
  if (n == 0 || n > QCNF_CVN_CLOUD_ID_CHARS) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = cloud_id[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

AppwebSiteRoutes::AppwebSiteRoutes(std::string realm, std::string web_dir, web::Handler generic)
    : realm_(std::move(realm)), web_dir_(std::move(web_dir)), generic_(std::move(generic)) {}

std::shared_ptr<web::DigestAuth> AppwebSiteRoutes::login(const QcnfCvnConnect_t& site,
                                                         std::map<std::string, Login>* next) {
  Login l;
  auto old = logins_.find(site.cloudid);
  if (old != logins_.end()) {
    // The copy shares the DigestAuth with routes built earlier, so an account change reaches those
    // routes at once, before the new table is in use.
    l = old->second;
    // The same name is replaced in place, so that a login running meanwhile never misses it.
    if (l.user != site.user) l.auth->remove_user(l.user);
  } else {
    l.auth = std::make_shared<web::DigestAuth>(realm_);
  }
  // Only the HA1 is kept, never the password.
  std::string ha1 = web::digest_ha1(site.user, realm_, site.password);
  l.auth->set_user(site.user, ha1);
  // A plain memset on a string about to die could be optimized away.
  OPENSSL_cleanse(ha1.data(), ha1.size());
  l.user = site.user;
  (*next)[site.cloudid] = l;
  return l.auth;
}

std::vector<web::Route> AppwebSiteRoutes::build(const QcnfCvnConnect_t* records, int count,
                                                std::vector<int>* rejected) {
  std::vector<web::Route> routes;
  std::map<std::string, Login> next;
  for (int i = 0; i < count; ++i) {
    const QcnfCvnConnect_t& site = records[i];
    // Records without an id or cloud id are skipped silently and don't count as rejected.
    if (site.id == 0 || site.cloudid[0] == '\0') continue;
    if (!appweb_cloud_id_ok(site.cloudid)) {
      if (rejected) rejected->push_back(site.id);
      continue;
    }
    // A second site with the same cloud id shares the first one's routes.
    if (next.count(site.cloudid)) continue;
    // Both routes of a site get this one object, so they share its account and nonce counts.
    const std::shared_ptr<web::DigestAuth> auth = login(site, &next);
    const std::string name = std::string("Cloud-ID-") + site.cloudid;
    // Both bits must be set; either one alone gives no "/cfg/" route.
    if ((site.flags & (QCNF_CVN_ENABLED | QCNF_CVN_PROVISIONING)) ==
        (QCNF_CVN_ENABLED | QCNF_CVN_PROVISIONING)) {
      web::Route r;
      r.prefix = "/cfg/" + name + "/";
      r.methods = web::kGet | web::kHead;
      r.secure_only = true;
      r.handler = generic_;
      r.digest = auth;
      routes.push_back(std::move(r));
    }
    const std::string prefix = "/cvn_files/" + name + "/";
    const std::string folder = web_dir_ + prefix;
    web::Route r;
    r.prefix = prefix;
    r.methods = web::kStoreMethods;
    r.secure_only = true;
    r.handler = web::disk_store(folder, prefix);
    r.digest = auth;
    // When the folder can't be made, the route is still added, with no upload folder set.
    r.upload_folder = appweb_make_folders(folder) ? folder : std::string();
    r.upload_limit = kUploadLimit;
    routes.push_back(std::move(r));
  }
  // Only now, since login() looks up the previous build's entries in logins_. Cloud ids no longer
  // in the records drop out here and start with a fresh login if they return.
  logins_.swap(next);
  return routes;
}
