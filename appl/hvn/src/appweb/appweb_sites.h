// The per-site routes of the web UI: for every site record with a cloud id, its file
// exchange "/cvn_files/Cloud-ID-<id>/" and, when it is enabled with provisioning on, its
// provisioning files "/cfg/Cloud-ID-<id>/", both behind a digest login with the site's
// account. Built from a copy of the records; the caller swaps the whole route table.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qcnf_cvn.h"
#include "web.h"
#include "web_digest.h"

// mkdir -p with mode 0770; true when the folder exists afterwards.
bool appweb_make_folders(const std::string& path);

// A cloud id names a folder: ASCII letters and digits only, 1 to 12 of them.
bool appweb_cloud_id_ok(const char* cloud_id);

class AppwebSiteRoutes {
 public:
  // web_dir: the folder of the disk routes ("<working directory>/web"); generic: the
  // handler of the provisioning routes.
  AppwebSiteRoutes(std::string realm, std::string web_dir, web::Handler generic);

  // The routes of the records (count of them), in record order. The logins of a cloud id
  // keep their nonce counts from one build to the next; the account is that of the
  // record now. Folders of the file exchange are made (0770) as needed. rejected gets the
  // site ids whose cloud id names no folder.
  std::vector<web::Route> build(const QcnfCvnConnect_t* records, int count,
                                std::vector<int>* rejected);

  const std::string& realm() const { return realm_; }

 private:
  struct Login {
    std::shared_ptr<web::DigestAuth> auth;
    std::string user;  // the one user it holds
  };
  std::shared_ptr<web::DigestAuth> login(const QcnfCvnConnect_t& site,
                                         std::map<std::string, Login>* next);

  const std::string realm_;
  const std::string web_dir_;
  const web::Handler generic_;
  std::map<std::string, Login> logins_;  // by cloud id; only the caller's thread
};
