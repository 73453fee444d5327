/*
 * Turns numeric configuration and health values into fixed display texts. Values numbered without
 * large gaps index an array through dense(), while scattered ones are searched for through
 * sparse() or, for health entities, in a loop that chooses between two texts. The public functions
 * only bind a table to one of these lookups. The tables are constant and the results point to
 * static strings, so callers have nothing to free and no order of calls matters.
 */
#include "value_texts.h"

#include <cstddef>

namespace {

// Used for misses in both lookups and also stored inside kHealthReasons, so a change here shows in
// all of these places.
constexpr const char* kUnknown = "???";

// Dense tables: the value is the index.
template <size_t N>
const char* dense(const char* const (&table)[N], int value, const char* fallback = kUnknown) {
  // The sign is tested before the cast, because a negative value would turn into a huge size_t. N
  // comes from the array itself, so a table can grow without a separate bound to update. With the
  // four security levels, 2 gives "high", while 4 and -1 give the fallback. A slot inside the
  // table is returned as stored, without regard to the fallback.
  return value >= 0 && static_cast<size_t>(value) < N ? table[value] : fallback;
}

struct ValueText {
  int value;
  const char* text;
};
template <size_t N>
const char* sparse(const ValueText (&table)[N], int value) {
  // A linear search in which the first match wins, so a value listed twice would show only its
  // earlier text. The order of the rows is otherwise free, unlike in the dense tables.
  for (const ValueText& v : table)
    if (v.value == value) return v.text;
  return kUnknown;
}

// Here and in the other plain string tables the position is the value, so a new text belongs at
// the end; inserting one in the middle would rename all values behind it.
const char* const kSecurityLevels[] = {"legacy", "medium", "high", "global"};
const char* const kCallForward[] = {"none", "off", "all", "busy", "no answer", "busy + no answer"};
const char* const kHealthStates[] = {"clear", "idle", "warning", "error"};
// Not a boolean: "off" is 1 and "on" is 2, while 0 is "glo". libvane_cnf_glo_off_on_valid repeats
// the range 0..2 as literals and has to change together with this table.
const char* const kGloOffOn[] = {"glo", "off", "on"};
// Values 0 ("english") to 17 ("estonian"); some names are stored in shortened form.
const char* const kLanguages[] = {"english", "german",  "french",  "spanish", "italian",
                                  "dutch",   "swedish", "portug.", "danish",  "finnish",
                                  "norweg.", "czech",   "slovak.", "hungar.", "russian",
                                  "turkish", "polish",  "estonian"};
const ValueText kConfServerModes[] = {{0, "global"},
                                      {50, "external blind transfer"},
                                      {53, "external"},
                                      {57, "integrated"},
                                      {62, "off"}};
// Value 0 has the text "Unknown" of its own, which differs from the "Invalid" that
// libvane_cnf_pp_type_str gives for negative values and those from 18 up.
const char* const kPpTypes[] = {"Unknown", "Hqa", "Hqb", "Hqc", "Hqd", "Hqe", "Hqf", "Hqg", "Hqh",
                                "Hqi",     "GAP", "Hqj", "Hqk", "Hql", "Hqm", "Hqn", "Hqo", "Hqp"};

// Carries its number explicitly because the numbering has a gap, and two texts because callers
// choose between a short name and a description.
struct HealthEntity {
  int entity;
  const char* short_name;
  const char* description;
};
// Number 10 has no row, so looking it up takes the same path as a number beyond 20.
const HealthEntity kHealthEntities[] = {
    {1, "sync", "rfp synchronization"},
    {2, "standby", "standby"},
    {3, "dbTransfer", "autodb"},
    {4, "download", "download over air"},
    {5, "rfp", "rfp"},
    {6, "jma", "jma"},
    {7, "zmo", "user monitoring"},
    {8, "zds", "ext. pp provisioning (epr)"},
    {9, "usbMem", "usb memory"},
    {11, "sip", "sip"},
    {12, "sipCert", "sip certificate"},
    {13, "axiProvisioningCommands", "axi command"},
    {14, "provisioningServer", "provisioning server"},
    {15, "dhcpServer", "dhcp server"},
    {16, "cvnCertServer", "cvn certificate server"},
    {17, "provCertServer", "provisioning certificate server"},
    {18, "supplicantCertServer", "802.1x supplicant certificate server"},
    {19, "supplicant", "802.1x supplicant configuration"},
    {20, "elinConfig", "emerg. line ident. number config."},
};

// Reasons without a text of their own read "???".
const char* const kHealthReasons[] = {
    /* 0 */ "",
    /* 1 */ kUnknown,
    /* 2 */ kUnknown,
    /* 3 */ kUnknown,
    /* 4 */ kUnknown,
    /* 5 */ "Split cluster",
    /* 6 */ "Connection broken",
    /* 7 */ "Manual import",
    /* 8 */ "",
    /* 9 */ "Manual export",
    /* 10 */ "Automatic export",
    /* 11 */ "Firmware not found",
    /* 12 */ kUnknown,
    /* 13 */ "No encryption",
    /* 14 */ "Protocol mismatch",
    /* 15 */ "Cannot connect / lost connection to CVN/HVN",
    /* 16 */ "Cannot receive JMA configuration file",
    /* 17 */ "High message queue level",
    /* 18 */ "Cannot send messages",
    /* 19 */ "Cannot delete messages",
    /* 20 */ "Cannot send e-mails",
    /* 21 */ "Cannot receive e-mails",
    /* 22 */ "Cannot delete e-mails",
    /* 23 */ "Cannot receive RSS feed",
    /* 24 */ "Wrong standby configuration",
    /* 25 */ kUnknown,
    /* 26 */ "All channels in use",
    /* 27 */ "User monitoring is in start up phase",
    /* 28 */ "Too many users for user monitoring configured",
    /* 29 */ "User monitoring looses Vane AXI connection",
    /* 30 */ "USB overload",
    /* 31 */ "Import of the common user data file from server failed",
    /* 32 */ "Invalid configuration data in common user data file",
    /* 33 */ "Import of at least one user data file from server failed",
    /* 34 */ "Invalid configuration data in at least one user data file",
    /* 35 */ "USB memory is missing",
    /* 36 */ "Firmware update is in start up phase",
    /* 37 */
    "An RFP without advanced features is connected to a site: return  where advanced features "
    "are activated",
    /* 38 */ kUnknown,
    /* 39 */ kUnknown,
    /* 40 */ "Configured server not started",
    /* 41 */ kUnknown,
    /* 42 */ kUnknown,
    /* 43 */ kUnknown,
    /* 44 */ kUnknown,
    /* 45 */ kUnknown,
    /* 46 */
    "An error of a video device was detected: return  please check the error log for more "
    "information",
    /* 47 */ "A plugged and activated video device gets unplugged",
    /* 48 */ kUnknown,
    /* 49 */ kUnknown,
    /* 50 */ "HTTP error for SIP secure trusted certificate",
    /* 51 */ "Imported SIP secure trusted certificate not stored in database",
    /* 52 */ "File transfer error (wrong configuration?) for SIP secure trusted certificate",
    /* 53 */ "HTTP error for SIP secure local certificate",
    /* 54 */ "Imported SIP secure local certificate not stored in database",
    /* 55 */ "File transfer error (wrong configuration?) for SIP secure local certificate",
    /* 56 */ "HTTP error for SIP secure private key",
    /* 57 */ "Imported SIP secure private key not stored in database",
    /* 58 */ "File transfer error (wrong configuration?) for SIP secure private key",
    /* 59 */ "AXI command error(s) during provisioning file processing",
    /* 60 */ "Access to provisioning server failed",
    /* 61 */
    "Invalid IP address range configuration in DHCP server (range to small for number of RFPs)",
    /* 62 */ "Cannot connect to external AXI / lost AXI connection",
    /* 63 */ "Different AXI or CVN version",
    /* 64 */ "Connection between RFP an PC CVN",
    /* 65 */ "Different system times",
    /* 66 */ "User/device synchronization is activated on configured central CVN: return  too",
    /* 67 */ "SARI not configured on central CVN",
    /* 68 */ "Cannot parse JMA configuration file",
    /* 69 */ "802.1x supplicant configuration mismatch",
    /* 70 */ kUnknown,
    /* 71 */ kUnknown,
    /* 72 */ "Error for 802.1x supplicant certificate import",
    /* 73 */ "802.1x supplicant configuration edit mode active",
    /* 74 */ "Provisioning service is in start up phase. No action will be processed.",
    /* 75 */ "Waiting for CVN update.",
    /* 76 */ "Waiting for software activation.",
    /* 77 */ "One by one activation in progress",
    /* 78 */ "Resource not properly configured. See event log for details.",
    /* 79 */ "Resource not available. See event log for details.",
    /* 80 */ "Configuration file not properly applied. See event log for details.",
    /* 81 */ "Error on software distribution. See event log for details.",
    /* 82 */ "Emergency location identification number not provided for all RFPs",
};
// The array takes its size from its entries, so this stops the build when one is added or dropped.
// A comma lost between two literals would join them into one entry and leave 82, which is caught
// too. Two swapped texts keep the count and are not noticed; the index comments help there.
static_assert(sizeof(kHealthReasons) / sizeof(kHealthReasons[0]) == 83);

}  // namespace

const char* libvane_cnf_security_level_str(int level) { return dense(kSecurityLevels, level); }
const char* libvane_cnf_call_forward_str(int mode) { return dense(kCallForward, mode); }
const char* libvane_cnf_health_state_str(int state) { return dense(kHealthStates, state); }
const char* libvane_cnf_glo_off_on_str(int value) { return dense(kGloOffOn, value); }
int libvane_cnf_glo_off_on_valid(int value) { return value >= 0 && value <= 2 ? 1 : 0; }
const char* libvane_cnf_language_str(int language) { return dense(kLanguages, language); }
const char* libvane_cnf_conf_server_mode_str(int mode) { return sparse(kConfServerModes, mode); }
// Passes its own fallback, so an out-of-range type reads differently from the listed type 0.
const char* libvane_cnf_pp_type_str(int type) { return dense(kPpTypes, type, "Invalid"); }

const char* libvane_cnf_health_entity_str(int entity, int short_name) {
  for (const HealthEntity& e : kHealthEntities)
    if (e.entity == entity) return short_name ? e.short_name : e.description;
  return short_name ? nullptr : kUnknown;
}

// Passing 0 selects the description, so the result is not null even for an unknown entity.
const char* libvane_cnf_health_entity_desc_str(int entity) {
  return libvane_cnf_health_entity_str(entity, 0);
}

const char* libvane_cnf_health_reason_str(int reason) { return dense(kHealthReasons, reason); }
