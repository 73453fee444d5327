/*
 * Checks the functions that turn configuration numbers into display texts. Most checks are rows of
 * one table, each pairing a function pointer and an input with the expected text, and a single
 * loop runs them all. A small wrapper fits the two-argument health entity function into that
 * table. Separate tests cover what the table cannot express: the null result for unknown short
 * names, the range check, and a sweep that looks only for null results.
 */
#include "value_texts.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using TextFn = const char* (*)(int);
// One row of the lookup table; fn_name serves only to name the function in a failure message.
struct TextCase {
  const char* fn_name;
  TextFn fn;
  int value;
  const char* text;
};

// TextFn takes a single int, so this fixes the second argument to 1, which selects the short name.
// It can return null for an unknown value, so the table uses it with a known one only.
const char* entity_short(int e) { return libvane_cnf_health_entity_str(e, 1); }

TEST(ValueTexts, TableLookups) {
  const TextCase cases[] = {
      {"security_level", libvane_cnf_security_level_str, 0, "legacy"},
      {"security_level", libvane_cnf_security_level_str, 3, "global"},
      {"security_level", libvane_cnf_security_level_str, 4, "???"},
      {"security_level", libvane_cnf_security_level_str, -1, "???"},
      {"call_forward", libvane_cnf_call_forward_str, 5, "busy + no answer"},
      {"call_forward", libvane_cnf_call_forward_str, 6, "???"},
      {"health_state", libvane_cnf_health_state_str, 2, "warning"},
      {"health_state", libvane_cnf_health_state_str, 4, "???"},
      {"glo_off_on", libvane_cnf_glo_off_on_str, 0, "glo"},
      {"glo_off_on", libvane_cnf_glo_off_on_str, 2, "on"},
      {"glo_off_on", libvane_cnf_glo_off_on_str, 3, "???"},
      {"language", libvane_cnf_language_str, 7, "portug."},
      {"language", libvane_cnf_language_str, 17, "estonian"},
      {"language", libvane_cnf_language_str, 18, "???"},
      {"conf_server_mode", libvane_cnf_conf_server_mode_str, 0, "global"},
      {"conf_server_mode", libvane_cnf_conf_server_mode_str, 50, "external blind transfer"},
      {"conf_server_mode", libvane_cnf_conf_server_mode_str, 62, "off"},
      {"conf_server_mode", libvane_cnf_conf_server_mode_str, 1, "???"},
      {"pp_type", libvane_cnf_pp_type_str, 0, "Unknown"},
      {"pp_type", libvane_cnf_pp_type_str, 10, "GAP"},
      {"pp_type", libvane_cnf_pp_type_str, 17, "Hqp"},
      {"pp_type", libvane_cnf_pp_type_str, 18, "Invalid"},
      {"pp_type", libvane_cnf_pp_type_str, -5, "Invalid"},
      {"health_entity_desc", libvane_cnf_health_entity_desc_str, 8, "ext. pp provisioning (epr)"},
      {"health_entity_desc", libvane_cnf_health_entity_desc_str, 10, "???"},
      {"health_entity_desc", libvane_cnf_health_entity_desc_str, 20,
       "emerg. line ident. number config."},
      {"health_entity_short", entity_short, 13, "axiProvisioningCommands"},
      {"health_reason", libvane_cnf_health_reason_str, 0, ""},
      {"health_reason", libvane_cnf_health_reason_str, 8, ""},
      {"health_reason", libvane_cnf_health_reason_str, 5, "Split cluster"},
      {"health_reason", libvane_cnf_health_reason_str, 12, "???"},
      {"health_reason", libvane_cnf_health_reason_str, 47,
       "A plugged and activated video device gets unplugged"},
      {"health_reason", libvane_cnf_health_reason_str, 82,
       "Emergency location identification number not provided for all RFPs"},
      {"health_reason", libvane_cnf_health_reason_str, 83, "???"},
      {"health_reason", libvane_cnf_health_reason_str, -1, "???"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(std::string(c.fn_name) + " " + std::to_string(c.value));
    const char* got = c.fn(c.value);
    // A null ends the whole test here, so the rows after it are not checked in that run.
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, c.text);
  }
}

TEST(ValueTexts, UnknownHealthEntityShortNameIsNull) {
  EXPECT_EQ(libvane_cnf_health_entity_str(0, 1), nullptr);
  EXPECT_EQ(libvane_cnf_health_entity_str(21, 1), nullptr);
  EXPECT_STREQ(libvane_cnf_health_entity_str(21, 0), "???");
  EXPECT_STREQ(libvane_cnf_health_entity_str(1, 1), "sync");
  EXPECT_STREQ(libvane_cnf_health_entity_str(1, 0), "rfp synchronization");
}

TEST(ValueTexts, GloOffOnValid) {
  // The range runs two past each end of the valid values 0 to 2. The result is compared with a
  // bool, so it must be exactly 0 or 1.
  for (int v = -2; v <= 4; ++v) EXPECT_EQ(libvane_cnf_glo_off_on_valid(v), v >= 0 && v <= 2) << v;
}

// Every value of every dense table yields a text; none runs off its table.
TEST(ValueTexts, EveryValueHasAText) {
  // The sweep starts below zero and passes 82, the highest health reason with a text in the table
  // above. The short entity names stay out because null is a proper result there.
  for (int v = -3; v < 100; ++v) {
    EXPECT_NE(libvane_cnf_health_reason_str(v), nullptr);
    EXPECT_NE(libvane_cnf_language_str(v), nullptr);
    EXPECT_NE(libvane_cnf_pp_type_str(v), nullptr);
    EXPECT_NE(libvane_cnf_health_entity_desc_str(v), nullptr);
  }
}

}  // namespace
