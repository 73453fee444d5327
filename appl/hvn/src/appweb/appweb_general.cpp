// Web-socket requests of the general pages: the launch of the site management tool (getCVP),
// the system dump (getDmp), the configuration backup and its replacement by an upload (getDB,
// useDB). Files for the browser are written below web/generic and offered to the asking
// session for one download.
#include <dirent.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "appweb.h"
#include "appweb_generic.h"
#include "appweb_internal.h"
#include "appweb_ws_handlers.h"
#include "os_random.h"
#include "qacl_cipher.h"
#include "qcnf_upload.h"
#include "spy.h"
#include "sysdump.h"

namespace {

constexpr char kBackupSuffix[] = "_hvn_conf.gz";
constexpr char kDumpPrefix[] = "hvn_sys_dump_";
constexpr char kDumpSuffix[] = ".txt.gz";

bool is_backup(std::string_view name) { return name.ends_with(kBackupSuffix); }
bool is_dump(std::string_view name) {
  return name.starts_with(kDumpPrefix) && name.ends_with(kDumpSuffix);
}

// Deletes the files of web/generic that match (never hidden ones).
void delete_files(const std::function<bool(std::string_view)>& match) {
  const std::string folder = appweb_generic_folder();
  DIR* d = opendir(folder.c_str());
  if (!d) return;
  while (const dirent* e = readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.empty() || name[0] == '.' || !match(name)) continue;
    (void)unlink((folder + "/" + std::string(name)).c_str());
  }
  closedir(d);
}

bool regular_file(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A fresh backup below web/generic (earlier ones and their offers gone); its name, or "" when
// the store wrote none. Runs without the web mutex.
std::string make_backup() {
  delete_files(is_backup);
  char path[512] = "";
  if (qcnf_get_config_file_backup(path, sizeof path) != RV_OK) return {};
  const char* slash = strrchr(path, '/');
  const std::string name = slash ? slash + 1 : path;
  return regular_file(appweb_generic_folder() + "/" + name) ? name : std::string();
}

}  // namespace

int handleGetCVPReq(WsCall& c) {
  SPY_LOG(appweb_key(), SPY_FUNC, "handleGetCVPReq");
  if (c.idx == 0) {
    c.error = "Function parameter problem!";
    return 4;
  }
  // Without the attribute key the site could be sent no one-time password.
  char modulus[129], exponent[9];
  if (!axiUtilGetPublicKey(modulus, exponent)) {
    SPY_LOG(appweb_key(), SPY_MINOR, "No attribute key: no one-time access to CVN %d", c.idx);
    return RV_CERT_PRIVATE_KEY_MISSING;
  }
  const uint32_t ticket =
      appweb_cvp_offer(c.idx, c.socket, c.session->permissions, c.entry->permissions);
  char path[64];
  snprintf(path, sizeof path, "/jws/CVP.jnlp?%08X&%08X", ticket, c.session->permissions);
  json_object_set_new(c.answer, "cvp", json_pack("{s:s}", "path", path));
  return RV_OK;
}

namespace {

// Makes a file for the asking session's one download, without the web mutex. Offers of files
// of its kind end first, so that a download ending meanwhile cannot remove the new file of
// the same name. make: the new file's name, "" when none was made (then result 6).
int offer_new_file(WsCall& c, const char* member, bool (*kind)(std::string_view),
                   const std::function<std::string()>& make, const char* failure) {
  const int key = appweb_key();
  json_t* o = json_object();
  if (!o) {
    SPY_LOG(key, SPY_MAJOR, "Out of memory!");
    return 4;
  }
  json_object_set_new(c.answer, member, o);
  appweb_forget_downloads(kind);
  std::string name;
  appweb_without_web_lock([&] { name = make(); });
  if (name.empty()) {
    SPY_LOG(key, SPY_MAJOR, "%s", failure);
    return RV_FILE_ERROR;
  }
  appweb_offer_download(name, c.socket, c.entry->permissions);
  json_object_set_new(o, "path", json_string(("/generic/" + name).c_str()));
  return RV_OK;
}

}  // namespace

int handleGetDmpReq(WsCall& c) {
  SPY_LOG(appweb_key(), SPY_FUNC, "handleGetDmpReq");
  char name[64];
  snprintf(name, sizeof name, "%s%08X.txt", kDumpPrefix, os_random_nonzero32());
  return offer_new_file(
      c, "dmp", is_dump,
      [&] {
        delete_files(is_dump);
        const std::string file = std::string(name) + ".gz";
        const std::string folder = appweb_generic_folder() + "/";
        const bool ok =
            perform_sysdump((folder + name).c_str(), 1) == 1 && regular_file(folder + file);
        return ok ? file : std::string();
      },
      "Failed to create system dump file!");
}

int handleGetDBReq(WsCall& c) {
  SPY_LOG(appweb_key(), SPY_FUNC, "handleGetDBReq");
  return offer_new_file(c, "db", is_backup, make_backup, "Failed to create database backup file!");
}

int handleUseDBReq(WsCall& c) {
  const int key = appweb_key();
  SPY_LOG(key, SPY_FUNC, "handleUseDBReq");
  // The session's own accepted upload, taken from it: a close meanwhile must not remove it.
  std::string path;
  path.swap(c.session->uploadedConfigPath);
  if (path.empty()) return RV_NOT_FOUND;
  appweb_forget_downloads(is_backup);
  int r = RV_OK;
  appweb_without_web_lock([&] {
    if (make_backup().empty()) {
      SPY_LOG(key, SPY_MAJOR, "Failed to load database file!");
      r = RV_FILE_ERROR;
    } else if (!qcnf_activate_config_file(path.c_str())) {
      SPY_LOG(key, SPY_MAJOR, "Configuration file '%s' not activated", path.c_str());
      r = RV_FILE_ERROR;
    }
  });
  if (r != RV_OK) (void)unlink(path.c_str());
  return r;
}
