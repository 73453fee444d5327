#include "secret_names.h"

#include <cctype>

namespace {

// One list for both interfaces; the names do not clash between them.
constexpr std::string_view kSecretNames[] = {
    // QAXI attributes (the site protocol's names)
    "sipPw", "pin", "keyLockPin", "credentialPw", "ac", "uak", "key", "psk", "wepKey",
    "radiusSecret",
    // web UI members: account, site, user and device, room passwords and PINs, the device's
    // access code, the session token and the launch path with its one-time ticket
    "aPw", "aPo", "oPw", "puPi", "puSp", "puSw", "puKp", "pdAc", "cSp", "tok", "cvp"};

bool holds_password(std::string_view name) {
  constexpr std::string_view kWord = "password";
  if (name.size() < kWord.size()) return false;
  for (size_t at = 0; at + kWord.size() <= name.size(); ++at) {
    size_t i = 0;
    while (i < kWord.size() && std::tolower(static_cast<unsigned char>(name[at + i])) == kWord[i])
      ++i;
    if (i == kWord.size()) return true;
  }
  return false;
}

}  // namespace

bool secret_field_name(std::string_view name) {
  for (std::string_view s : kSecretNames)
    if (name == s) return true;
  return holds_password(name);
}
