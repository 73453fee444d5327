// The one list of secret names of both client interfaces, and its use on an XML text.
#include "secret_names.h"

#include <gtest/gtest.h>

#include "xml_scan.h"

namespace {

// Names are compared whole and not by fragments: "pin" is secret but "pinned" is not, "key" is but
// "keyLockTime" is not. A capital first letter makes no difference for "Password", and the empty
// name is not secret.
TEST(SecretNames, BothInterfacesWholeNamesOnly) {
  const struct {
    const char* name;
    bool secret;
  } cases[] = {
      // QAXI attributes
      {"password", true},
      {"Password", true},
      {"oldPassword", true},
      {"serviceAuthPassword", true},
      {"privateKeyPassword", true},
      {"sipPw", true},
      {"pin", true},
      {"keyLockPin", true},
      {"credentialPw", true},
      {"ac", true},
      {"uak", true},
      {"key", true},
      {"psk", true},
      {"wepKey", true},
      {"radiusSecret", true},
      // web members
      {"aPw", true},
      {"aPo", true},
      {"oPw", true},
      {"puPi", true},
      {"puSp", true},
      {"puSw", true},
      {"puKp", true},
      {"pdAc", true},
      {"cSp", true},
      {"tok", true},
      {"cvp", true},
      // names that only look alike
      {"username", false},
      {"account", false},
      {"pinned", false},
      {"keyLockTime", false},
      {"passwd", false},
      {"aNm", false},
      {"pdIp", false},
      {"path", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(secret_field_name(c.name), c.secret);
  }
}

// Masking goes by the attribute's name, so name="ac" stays although its value is itself a secret
// name. Single and double quotes are both handled and kept. The whole raw value is replaced,
// entity included: a&amp;b becomes five asterisks, as does 1234, so its length doesn't show.
TEST(SecretNames, MaskEveryValueInAnyElement) {
  const std::string text =
      "<SetPPUser plainText=\"true\"><user uid=\"1\" pin='1234' sipPw=\"a&amp;b\" "
      "Password=\"x\" name=\"ac\"/></SetPPUser>";
  EXPECT_EQ(xml_mask_attributes(text, secret_field_name, "*****"),
            "<SetPPUser plainText=\"true\"><user uid=\"1\" pin='*****' sipPw=\"*****\" "
            "Password=\"*****\" name=\"ac\"/></SetPPUser>");
}

}  // namespace
