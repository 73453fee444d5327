// A logged-in TLS client of the QAXI tests whose answers come back parsed.
#pragma once
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <pugixml.hpp>
#include <string>

#include "qcnf_ma.h"
#include "qcnf_sf.h"
#include "vni_event.h"
#include "vni_task.h"
#include "vni_test_env.h"

namespace vni_test {

// One client with its login; answers parsed.
class Session {
 public:
  Session(const std::string& user, const std::string& password) {
    login_ = Raw("<Open username=\"" + user + "\" password=\"" + password + "\"/>");
  }
  static std::unique_ptr<Session> Admin() {
    return std::make_unique<Session>("hvn", kAdminPassword);
  }
  bool LoggedIn() const {
    return login_.rfind("<OpenResp", 0) == 0 && login_.find("errCode") == std::string::npos;
  }
  // The answer without its LF NUL; "" when none came.
  std::string Raw(const std::string& xml) {
    if (!client.Write(xml + '\0')) return "";
    const std::string a = client.Read();
    return a.size() >= 2 ? a.substr(0, a.size() - 2) : a;
  }
  // The answer's root element (empty when none came or it does not parse).
  pugi::xml_node Ask(const std::string& xml) {
    doc_.reset();
    (void)doc_.load_string(Raw(xml).c_str());
    return doc_.first_child();
  }
  Client client;

 private:
  std::string login_;
  pugi::xml_document doc_;
};

// "errCode/bad" of an answer; "" when it reports no error.
inline std::string failure(pugi::xml_node a) {
  if (!a) return "no answer";
  if (!a.attribute("errCode")) return "";
  return std::string(a.attribute("errCode").value()) + "/" + a.attribute("bad").value();
}

// Creates an account through the store's setter; its slot.
inline int store_account(const char* name, const char* password, uint32_t permissions) {
  QcnfHvnAccount_t a{};
  a.id = -1;
  a.flags = QCNF_HVN_ACCOUNT_ENABLED;
  a.permissions = permissions;
  snprintf(a.name, sizeof a.name, "%s", name);
  snprintf(a.password, sizeof a.password, "%s", password);
  EXPECT_EQ(qcnf_add_hvn_account(&a, nullptr), RV_OK) << name;
  return a.id;
}

// Waits until the QAXI task has taken every notification that names a change tag and
// count tags are left.
inline bool tags_settled(size_t count) {
  for (int i = 0; i < kWait / 10; ++i) {
    {
      VniLock lock;
      if (Vni::vniChangeTagCount() == count) return true;
    }
    usleep(10000);
  }
  return false;
}

// "name|content" of a stored file, "<none>" when there is none.
inline std::string stored(uint32_t id) {
  QcnfFileContent_t f{};
  f.id = id;
  if (qcnf_get_file_content(&f) != RV_OK) return "<none>";
  std::string bytes(static_cast<size_t>(f.length), '\0');
  f.content = reinterpret_cast<uint8_t*>(bytes.data());
  EXPECT_EQ(qcnf_get_file_content(&f), RV_OK);
  return std::string(f.name) + "|" + bytes;
}

}  // namespace vni_test
