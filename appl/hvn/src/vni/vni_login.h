// Logins of the client interface: the management accounts of the store, the internal client
// accounts (one per kind, with a password the server generates) and the server's own client
// with its one-time password; the permission word a login yields, the admission limits,
// failed logins throttled per peer address, the account-data file of the local companion
// process, and the requests that need only a login. QAXI task, under the VNI mutex.
#pragma once
#include <cstdint>
#include <string>

#include "hvn_settings.h"
#include "login_throttle.h"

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

// The internal client accounts, one per kind: HVN_QAXI_ACCOUNT_<KIND> names the account, the
// kind's three letters followed by nine digits (default: nine zeros); any other value is a
// bad setting.
enum class Account : int { JMA, ZDS, XML, ZMO, ZCS, ZCM, WWW, CFG, count_ };
std::string vniAccountName(Account a);
// HVN_QAXI_ACCOUNT_FILE: the file that hands the ZCS account and its password to the local
// companion process; default "/var/run/hvn/ZCS-AccountData" under HVN_ROOT.
extern const hvn::settings::LiveSetting kAccountFile;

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

// Failed logins of each peer address, counted together with the web UI's (login_throttle.h).
using LoginThrottle = ::LoginThrottle;
LoginThrottle& vniLoginThrottle();

}  // namespace Vni
