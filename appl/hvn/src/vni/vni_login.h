// Logins of the client interface: the management accounts of the store, the internal client
// accounts (one per kind, with a password the server generates) and the server's own client
// with its one-time password; the permission word a login yields, the admission limits,
// failed logins throttled per peer address, the account-data file of the local companion
// process, and the requests that need only a login. QAXI task, under the VNI mutex.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>

namespace Vni {

class ClientConnection;
class Request;

// ---- handlers of the registry
void RequestOpen(Request& r);
void RequestPing(Request& r);
void RequestLimits(Request& r);
void ClientInfo(Request& r);
void RequestGetGDPRCompliance(Request& r);
void RequestGetPublicKey(Request& r);

// The generated password of an internal account (created at its first use, kept for the
// process's life); "" (logged) for another name.
std::string vniGetInternalPassword(const char* user);
// The server's own client: its account name and current one-time password, made anew
// (the old one is then spent).
struct OwnLogin {
  std::string user;
  std::string password;
};
OwnLogin vniNewOwnLogin();

// Admission of a login: 0, 5 (a ninth external login) or 6 (a second one of an internal
// kind). kind: the internal account kind of the login, or -1.
int vniConnectionHandler(ClientConnection& c, int kind);
// Gives every logged-in connection of the account the new permission word.
void vniUpdatePermissions(const char* user, uint32_t permissions);
// The product and version a login answers as "cvnVersion".
std::string vniVersionText();

// The account-data file of the local companion process (ZCS): written at start, removed
// at stop.
void vniWriteAccountData();
void vniRemoveAccountData();

// Failed logins of each peer address: from the fifth within qaxi_login_fail_window on, the
// address's logins are refused unchecked for a wait that doubles from
// qaxi_login_backoff_min to qaxi_login_backoff_max with each further failure.
class LoginThrottle {
 public:
  bool Blocked(const char* address, uint64_t now_ms);
  // Counts a failed login; the wait in ms that the address's logins are now refused, 0 while
  // it has failed fewer than kFailures times within the window.
  int64_t Failed(const char* address, uint64_t now_ms);
  void Clear();
  static constexpr int kFailures = 5;
  static constexpr size_t kAddresses = 4096;  // addresses followed at most

 private:
  struct Entry {
    uint64_t times[kFailures] = {};  // the last failures, oldest first
    int count = 0;
    uint64_t blocked_until = 0;
    int64_t backoff_ms = 0;
    uint64_t last = 0;
  };
  bool Expired(const Entry& e, uint64_t now_ms) const;
  void Prune(uint64_t now_ms);
  std::unordered_map<std::string, Entry> entries_;
};
LoginThrottle& vniLoginThrottle();

}  // namespace Vni
