// The built-in administrator's initial password: an installation setting, or a random
// one written once to a private file for the installer. It is never logged.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "hvn_settings.h"
#include "qcnf_ma_int.h"
#include "spy.h"

namespace {

// HVN_ADMIN_PASSWORD: the initial password of the built-in administrator; empty when not set.
const hvn::settings::LiveSetting kAdminPassword{"HVN_ADMIN_PASSWORD", ""};

int key() { return qcnf_get_log_module(); }

// 1 to 64 printable ASCII characters: what a login can type and the field can hold.
bool usable(const std::string& pw) {
  if (pw.empty() || pw.size() >= QCNF_HVN_ACCOUNT_TEXT_SIZE) return false;
  for (char c : pw)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

// The password an earlier start wrote, when the file is still HVN's own private file
// and holds a usable password; the file is opened without following a link.
bool read_kept(const std::string& path, char out[QCNF_HVN_ACCOUNT_TEXT_SIZE]) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  char buf[QCNF_HVN_ACCOUNT_TEXT_SIZE + 2];
  ssize_t n = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
      (st.st_mode & 077) == 0 && st.st_size < static_cast<off_t>(sizeof buf))
    n = read(fd, buf, sizeof buf);
  close(fd);
  if (n < 0) return false;
  std::string pw(buf, static_cast<size_t>(n));
  while (!pw.empty() && (pw.back() == '\n' || pw.back() == '\r')) pw.pop_back();
  if (!usable(pw)) return false;
  memcpy(out, pw.c_str(), pw.size() + 1);
  return true;
}

// Creates the file (never through a link, never over an existing file) with the
// password and a line end; on any failure nothing is left behind.
bool write_new(const std::string& path, const char* pw, int* err) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  std::string text = std::string(pw) + "\n";
  bool ok = fchmod(fd, 0600) == 0 &&
            write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            fsync(fd) == 0;
  *err = errno;
  if (close(fd) != 0 && ok) {
    *err = errno;
    ok = false;
  }
  if (!ok) unlink(path.c_str());
  return ok;
}

}  // namespace

void hvn_account_initial_password(char out[QCNF_HVN_ACCOUNT_TEXT_SIZE]) {
  const std::string given = kAdminPassword.value();
  if (!given.empty()) {
    if (usable(given)) {
      memcpy(out, given.c_str(), given.size() + 1);
      SPY_LOG(key(), SPY_NORMAL | SPY_FLAG_EVENTLOG,
              "initial password of the built-in administrator '%s' taken from HVN_ADMIN_PASSWORD",
              QCNF_HVN_ADMIN_NAME);
      char host[255];
      const bool have_host = hvn_account_host_name(host, sizeof host);
      if (hvn_account_password_policy(out, QCNF_HVN_ADMIN_NAME, nullptr,
                                      have_host ? host : nullptr) != RV_OK)
        SPY_LOG(key(), SPY_MAJOR, "HVN_ADMIN_PASSWORD does not pass the password policy");
      return;
    }
    SPY_LOG(key(), SPY_MAJOR,
            "HVN_ADMIN_PASSWORD is not 1 to 64 printable ASCII characters - ignored");
  }
  const std::string path = hvn::settings::path(QCNF_HVN_ADMIN_PASSWORD_FILE);
  hvn_account_generate_password(out);
  int err = 0;
  // Where the password is: shown at every level, so that whoever started HVN sees it.
  if (write_new(path, out, &err)) {
    SPY_LOG(key(), SPY_CONSOLE | SPY_FLAG_EVENTLOG,
            "initial password of the built-in administrator '%s' written to %s",
            QCNF_HVN_ADMIN_NAME, path.c_str());
    return;
  }
  if (err == EEXIST && read_kept(path, out)) {
    SPY_LOG(key(), SPY_CONSOLE | SPY_FLAG_EVENTLOG,
            "initial password of the built-in administrator '%s' kept in %s", QCNF_HVN_ADMIN_NAME,
            path.c_str());
    return;
  }
  // The generated password stays in use, but nobody knows it: the installer must act.
  SPY_LOG(key(), SPY_MAJOR | SPY_FLAG_EVENTLOG,
          "initial password of the built-in administrator not written to %s (%s): remove that "
          "file and the configuration file, or set HVN_ADMIN_PASSWORD, then start again",
          path.c_str(), err == EEXIST ? "not HVN's private password file" : strerror(err));
}
