// Shared set-up of the management account tests: the store loaded from an empty private
// installation folder (so the built-in administrator is installed with a generated
// password), and a fixed host name for the password policy.
#pragma once
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "hvn_settings.h"
#include "pp_fixture.h"
#include "qcnf_ma.h"
#include "qcnf_ma_int.h"

constexpr const char kTestHost[] = "mgmt-server-07";
inline bool test_host(char* out, size_t size) {
  snprintf(out, size, "%s", kTestHost);
  return true;
}

inline XqId_t ma_origin() { return reinterpret_cast<XqId_t>(0x4d41); }

// A new account record (id -1) with the given name, password and permissions, enabled.
inline QcnfHvnAccount_t ma_account(const std::string& name, const std::string& password,
                                   uint32_t permissions = QCNF_HVN_PERMISSION_READ |
                                                          QCNF_HVN_PERMISSION_WRITE,
                                   uint32_t flags = QCNF_HVN_ACCOUNT_ENABLED) {
  QcnfHvnAccount_t a{};
  a.id = -1;
  a.flags = flags;
  a.permissions = permissions;
  snprintf(a.name, sizeof a.name, "%s", name.c_str());
  snprintf(a.password, sizeof a.password, "%s", password.c_str());
  return a;
}

inline QcnfHvnAccount_t ma_stored(int id) {
  QcnfHvnAccount_t a{};
  a.id = -1;
  const QcnfHvnAccount_t* slot = nullptr;
  {
    QcnfLock lock;
    slot = hvn_account_slot(id);
    if (slot) a = *slot;
  }
  return a;
}

inline uint32_t ma_login(const std::string& name, const std::string& password) {
  QcnfHvnAccount_t a{};
  snprintf(a.name, sizeof a.name, "%s", name.c_str());
  snprintf(a.password, sizeof a.password, "%s", password.c_str());
  return qcnf_check_access_hvn_account(&a);
}

class MaFixture : public StoreFileFixture {
 protected:
  void SetUp() override {
    unsetenv("HVN_ADMIN_PASSWORD");
    hvn_account_set_host_source(test_host);
    StoreFileFixture::SetUp();
  }
  void TearDown() override {
    unsetenv("HVN_ADMIN_PASSWORD");
    hvn_account_set_host_source(nullptr);
    clear_hvn_accounts();
    StoreFileFixture::TearDown();
  }
  std::string password_file() const { return hvn::settings::path(QCNF_HVN_ADMIN_PASSWORD_FILE); }
  // The generated password as the installer reads it from the file.
  std::string admin_password() const {
    std::string text = qcnf_test::read_file(password_file());
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // Loads the store again from the configuration path, as a restart does.
  void reload() {
    QcnfLock lock;
    ASSERT_TRUE(qcnf_core_load(path_.c_str()));
    take_notes();
  }
};
