// System settings: the system record with its setters and checks, the SARI forms, the
// feature access number with its place in the number check, and the additional
// settings.
#include "qcnf_sys.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qcnf_cvn.h"
#include "qcnf_file.h"
#include "qcnf_sites_int.h"
#include "qcnf_util.h"
#include "spy.h"
#include "value_texts.h"

namespace {

// Holds the system record, the feature access number and the additional settings in three globals
// and moves them between callers, the configuration file and the console. The setters follow one
// path: take QcnfLock, answer RV_NO_CHANGE for an equal value, store, notify with the originator,
// then call qcnf_mark_changed. The block writers and line parsers share a column layout and must
// be changed together. qcnf_sys_set_defaults clears all three globals, so it has to run before the
// file is loaded.
QcnfSysParams_t g_sys;
char g_fan[QCNF_FAC_SIZE];
QcnfAddSet_t g_as;

int key() { return qcnf_get_log_module(); }

// The flags name the changed field, but the data is the whole record. Call it after the field is
// stored and with the lock still held, so that listeners get the new value in a consistent record.
void notify_sys(uint32_t flags, XqId_t originator) {
  QCNF_NOTIFY(NH_MODIFIED, originator, QCNF_SYS_PARAMS, flags, 0, 0, 0, 0, &g_sys, sizeof g_sys);
}

const char* mode_name(int32_t mode) {
  static const char* const kNames[] = {"off", "active", "wildcard"};
  // The table is indexed by the mode itself. A mode added up to a higher
  // QCNF_SUBSCRIPTION_WILDCARD needs its name at the matching index, or the lookup runs past the
  // table.
  return mode >= 0 && mode <= QCNF_SUBSCRIPTION_WILDCARD ? kNames[mode] : "???";
}

const char* web_notify_text(uint32_t mask) {
  switch (mask) {
    case QCNF_WEB_NOTIFY_ALL:
      return "all notifications active";
    case QCNF_WEB_NOTIFY_NO_PP:
      return "no pp notifications";
    case QCNF_WEB_NOTIFY_NONE:
      return "no notifications";
    default:
      return "???";
  }
}

// Narrower than the limit of 39 in qcnf_util_sari_to_park: a SARI that set_sari accepts converts
// to 9 to 11 octal digits. As 0 is refused too, a first byte of 0 can stand for "not set"
// throughout the file.
bool pli_valid(uint8_t pli) { return pli >= 27 && pli <= 31; }

// The number check asks here whether a number begins with the feature access number.
const char* feature_access_number() { return g_fan; }

}  // namespace

// ---- defaults ----
void qcnf_sys_set_defaults() {
  QcnfLock lock;
  memset(&g_sys, 0, sizeof g_sys);
  g_sys.web_client_no_notify = QCNF_WEB_NOTIFY_NONE;
  g_sys.unsecure_axi_port = 0;
  g_sys.security_level = CNF_SEC_LEVEL_HIGH;
  memset(g_fan, 0, sizeof g_fan);
  memset(&g_as, 0, sizeof g_as);
  // The owners are read, changed in one entry and written back, so that the entries registered by
  // other parts of the store survive.
  QcnfNumberOwners owners = qcnf_util_get_number_owners();
  owners.feature_access_number = feature_access_number;
  qcnf_util_set_number_owners(owners);
}

void qcnf_get_sys_params(QcnfSysParams_t* sys) {
  if (!sys) return;
  QcnfLock lock;
  memcpy(sys, &g_sys, sizeof g_sys);  // padding included: copies compare byte for byte
}

// ---- system name ----
char* qcnf_get_hvn_sys_name(char* name) {
  if (!name) return name;
  QcnfLock lock;
  // Copies the full array whatever the length of the name, so the caller's buffer must be at least
  // as large as sys_name.
  memcpy(name, g_sys.sys_name, sizeof g_sys.sys_name);
  return name;
}

CnfRetValue qcnf_set_hvn_sys_name(const char* name, XqId_t originator) {
  static const char fn[] = "set_hvn_sys_name";
  // No name is refused like one that cannot be kept (the codes of this setter are 0, 3, 31).
  if (!name) return RV_SYS_NAME_TOO_LONG;
  QcnfLock lock;
  if (strncmp(name, g_sys.sys_name, sizeof g_sys.sys_name) == 0) {
    SPY_LOG(key(), SPY_INFO, "%s(): system name unchanged", fn);
    return RV_NO_CHANGE;
  }
  // Cut at 20 bytes a name could lose half a character; a control character would split
  // the SYS line of the configuration file, whose reader strips a blank at the end. All
  // are refused like a name too long.
  if (qcnf_util_utf8_len(name) > QCNF_SYS_NAME_CHARS || strlen(name) >= sizeof g_sys.sys_name ||
      !qcnf_util_column_safe(name)) {
    SPY_LOG(key(), SPY_MINOR, "%s(): sys name too long", fn);
    return RV_SYS_NAME_TOO_LONG;
  }
  // Cleared first so that no bytes of a longer old name stay behind a shorter new one: the record
  // is copied and announced as raw bytes.
  memset(g_sys.sys_name, 0, sizeof g_sys.sys_name);
  memcpy(g_sys.sys_name, name, strlen(name));
  SPY_LOG(key(), SPY_NORMAL, "%s(): setting system name '%s'", fn, g_sys.sys_name);
  notify_sys(QCNF_MOD_SYS_NAME, originator);
  qcnf_mark_changed();
  return RV_OK;
}

// ---- SARI ----
char* qcnf_util_sari_to_park(char out[QCNF_SARI_PARK_SIZE], const uint8_t sari[5]) {
  const int pli = sari[0];
  out[0] = '\0';
  if (pli > 39) return out;
  int digits[QCNF_SARI_PARK_SIZE];
  int n = 0;
  digits[n++] = pli / 10;
  digits[n++] = pli % 10;
  // Each byte is widened before its shift, because a byte from 0x80 up shifted left by 24 as a
  // plain int would not fit.
  const uint32_t ari = static_cast<uint32_t>(sari[1]) << 24 | static_cast<uint32_t>(sari[2]) << 16 |
                       static_cast<uint32_t>(sari[3]) << 8 | sari[4];
  // Three bits an octal digit, from the second most significant bit of the ARI down;
  // bits past its end read as 0.
  int bit = 30;
  // The digit count is rounded up, so the last digit may reach below bit 0. A first byte of 31
  // gives 11 digits; the eleventh starts at bit 0 and takes two zeros after it, so it can only be
  // 0 or 4.
  for (int i = 0; i < (pli + 2) / 3; ++i, bit -= 3) {
    int d = 0;
    for (int b = bit; b > bit - 3; --b) d = d << 1 | (b >= 0 ? (ari >> b) & 1 : 0);
    digits[n++] = d;
  }
  // Each digit is weighted by its position, counted from 1, and the sum is taken modulo 11;
  // remainder 10 has no single digit and becomes '*'. For the bytes 1F 10 00 00 00 the digits are
  // 3, 1, 1 and ten zeros, the sum is 3 + 2 + 3 = 8, and the result is "31100000000008".
  int sum = 0;
  for (int i = 0; i < n; ++i) sum += digits[i] * (i + 1);
  for (int i = 0; i < n; ++i) out[i] = static_cast<char>('0' + digits[i]);
  out[n] = sum % 11 == 10 ? '*' : static_cast<char>('0' + sum % 11);
  out[n + 1] = '\0';
  return out;
}

// Either output may be null. Both are emptied before the test, so a caller that ignores the return
// value 0 still finds terminated strings.
int qcnf_get_sari(char* park, char* hex) {
  QcnfLock lock;
  if (park) park[0] = '\0';
  if (hex) hex[0] = '\0';
  if (g_sys.sari[0] == 0) return 0;
  if (park) qcnf_util_sari_to_park(park, g_sys.sari);
  if (hex) qcnf_util_sari_to_hex(hex, g_sys.sari);
  return 1;
}

// The order of the checks decides the answer: the SARI already stored gives RV_NO_CHANGE, a
// different one is refused once a SARI is set, and only a first SARI gets as far as the format
// check. Replacing one needs the first byte cleared beforehand, as qcnf_sys_cmd does.
CnfRetValue set_sari(const uint8_t sari[5], XqId_t originator) {
  QcnfLock lock;
  if (memcmp(sari, g_sys.sari, sizeof g_sys.sari) == 0) {
    SPY_LOG(key(), SPY_INFO, "%s(): sari unchanged", "set_sari");
    return RV_NO_CHANGE;
  }
  if (g_sys.sari[0] != 0) {
    SPY_LOG(key(), SPY_MINOR, "setting sari failed - is already set");
    return RV_SYS_SARI_INVALID;
  }
  if (!pli_valid(sari[0])) {
    SPY_LOG(key(), SPY_MINOR, "%s(): invalid PARK.pli = %02X", "check_sari", sari[0]);
    SPY_LOG(key(), SPY_MINOR, "setting sari failed - invalid format");
    return RV_SYS_SARI_INVALID;
  }
  memcpy(g_sys.sari, sari, sizeof g_sys.sari);
  char hex[QCNF_SARI_HEX_SIZE];
  SPY_LOG(key(), SPY_NORMAL, "Setting sari to '%s'", qcnf_util_sari_to_hex(hex, g_sys.sari));
  // A value that comes from the file is not a change to it, so nothing is announced and the store
  // is not marked changed.
  if (qcnf_is_starting()) return RV_OK;  // loading the file
  notify_sys(QCNF_MOD_SYS_SARI, originator);
  qcnf_mark_changed();
  return RV_OK;
}

CnfRetValue qcnf_set_sari(const char* hex, XqId_t originator) {
  uint8_t sari[5];
  if (!qcnf_util_hex_to_sari(hex, sari)) {
    SPY_LOG(key(), SPY_MINOR, "setting sari failed - invalid format");
    return RV_SYS_SARI_INVALID;
  }
  return set_sari(sari, originator);
}

// ---- single settings ----
int32_t qcnf_get_hvn_subscription_state() { return g_sys.subscription_mode; }

CnfRetValue qcnf_set_hvn_subscription_state(int32_t mode, XqId_t originator) {
  SPY_LOG(key(), SPY_FUNC, "%s()", "set_subscription_state");
  if (mode < 0 || mode > QCNF_SUBSCRIPTION_WILDCARD) {
    SPY_LOG(key(), SPY_MINOR, "subscription state invalid: %d", mode);
    return RV_SYS_SUBSCRIPTION_MODE_INVALID;
  }
  QcnfLock lock;
  if (mode == g_sys.subscription_mode) {
    SPY_LOG(key(), SPY_INFO, "subscription state unchanged");
    return RV_NO_CHANGE;
  }
  g_sys.subscription_mode = mode;
  SPY_LOG(key(), SPY_NORMAL, "subscription state set to %s", mode_name(mode));
  notify_sys(QCNF_MOD_SYS_SUBSCRIPTION, originator);
  qcnf_mark_changed();
  return RV_OK;
}

uint32_t qcnf_get_web_client_no_notify() { return g_sys.web_client_no_notify; }

CnfRetValue qcnf_set_web_client_no_notify(uint32_t mask, XqId_t originator) {
  SPY_LOG(key(), SPY_FUNC, "%s()", "set_web_client_no_notify");
  // Although it is passed as a mask, only the three named values are accepted; other bit
  // combinations are refused, which keeps web_notify_text able to name what is set here.
  if (mask != QCNF_WEB_NOTIFY_ALL && mask != QCNF_WEB_NOTIFY_NO_PP &&
      mask != QCNF_WEB_NOTIFY_NONE) {
    SPY_LOG(key(), SPY_MINOR, "web client notify invalid value: 0x%04x", mask);
    return RV_SYS_WEB_NOTIFY_INVALID;
  }
  QcnfLock lock;
  if (mask == g_sys.web_client_no_notify) {
    SPY_LOG(key(), SPY_INFO, "web client notify unchanged");
    return RV_NO_CHANGE;
  }
  g_sys.web_client_no_notify = mask;
  SPY_LOG(key(), SPY_MINOR, "web client notify changed to '%s'", web_notify_text(mask));
  // During the start the new mask is already in the record at this point, but the caller gets
  // RV_NO_CHANGE, and neither the notification nor the change mark follows.
  if (qcnf_is_starting()) return RV_NO_CHANGE;
  notify_sys(QCNF_MOD_SYS_WEB_NOTIFY, originator);
  qcnf_mark_changed();
  return RV_OK;
}

int32_t qcnf_get_security_level() { return g_sys.security_level; }

CnfRetValue qcnf_set_security_level(int32_t level, XqId_t originator) {
  SPY_LOG(key(), SPY_FUNC, "%s()", "set_security_level");
  // The file holds the level as one character, '0' plus the level, so CNF_SEC_LEVEL_MAX must stay
  // below 10 for the SYS line to be read back.
  if (level < CNF_SEC_LEVEL_LEGACY || level > CNF_SEC_LEVEL_MAX) {
    SPY_LOG(key(), SPY_MINOR, "security level invalid: %d", level);
    return RV_SYS_SECURITY_LEVEL_INVALID;
  }
  QcnfLock lock;
  if (level == g_sys.security_level) {
    SPY_LOG(key(), SPY_INFO, "system security level unchanged: %s ",
            libvane_cnf_security_level_str(level));
    return RV_NO_CHANGE;
  }
  // The level is stored before the connection restart is requested, so that code reading it during
  // the restart gets the new one. An equal level has already returned above and therefore does not
  // disturb the connections.
  g_sys.security_level = level;
  SPY_LOG(key(), SPY_MINOR, "security level set to: %s ", libvane_cnf_security_level_str(level));
  notify_sys(QCNF_MOD_SYS_SECURITY_LEVEL, originator);
  qcnf_mark_changed();
  SPY_LOG(key(), SPY_MINOR, "request cvn connection ssl reset due to changed security level");
  qcnf_int_update_cvn_connection_ssl_restart();
  return RV_OK;
}

int32_t qcnf_get_hvn_pp_dev_auto_create() { return g_sys.pp_dev_auto_create; }

CnfRetValue qcnf_set_hvn_pp_dev_auto_create(int32_t on, XqId_t originator) {
  SPY_LOG(key(), SPY_FUNC, "%s()", "set_hvn_pp_dev_auto_create");
  const int32_t value = on ? 1 : 0;
  QcnfLock lock;
  if (value == g_sys.pp_dev_auto_create) {
    SPY_LOG(key(), SPY_INFO, "pp device auto create unchanged");
    return RV_NO_CHANGE;
  }
  g_sys.pp_dev_auto_create = value;
  SPY_LOG(key(), SPY_NORMAL, "pp device auto create %sabled", value ? "en" : "dis");
  notify_sys(QCNF_MOD_SYS_PP_DEV_AUTO_CREATE, originator);
  qcnf_mark_changed();
  return RV_OK;
}

// ---- feature access number ----
char* qcnf_get_fac_number(char* number) {
  if (!number) return number;
  QcnfLock lock;
  memcpy(number, g_fan, sizeof g_fan);
  return number;
}

CnfRetValue qcnf_set_fac_number(const char* number, XqId_t originator) {
  SPY_LOG(key(), SPY_FUNC, "%s()", "qcnf_set_fac_number");
  // Null and the empty string both mean "remove the number": they skip the number check, clear
  // g_fan, and qcnf_fac_write_block then leaves the FAN block out.
  if (!number) number = "";
  QcnfLock lock;
  if (strncmp(number, g_fan, sizeof g_fan) == 0) {
    SPY_LOG(key(), SPY_INFO, "FAC number unchanged: '%s'", g_fan);
    return RV_NO_CHANGE;
  }
  if (number[0] != '\0') {
    CnfRetValue rv = qcnf_util_check_number(number, QCNF_NUM_PREFIX, QCNF_FAC_CHARS);
    // The number must fit its 63 bytes, keep the FAN line of the file one line and not
    // end with a blank, which the line's reader strips.
    if (rv == RV_OK && (strlen(number) >= sizeof g_fan || !qcnf_util_column_safe(number)))
      rv = RV_NUMBER_INVALID;
    if (rv != RV_OK) {
      SPY_LOG(key(), SPY_MINOR, "setting FAC number failed");
      return rv;
    }
  }
  snprintf(g_fan, sizeof g_fan, "%s", number);
  SPY_LOG(key(), SPY_NORMAL, "setting FAC number to '%s'", g_fan);
  QCNF_NOTIFY(NH_MODIFIED, originator, QCNF_FAC_PARAMS, 0x1, 0, 0, 0, 0, g_fan, sizeof g_fan);
  qcnf_mark_changed();
  return RV_OK;
}

// ---- additional settings ----
CnfRetValue qcnf_get_add_set(QcnfAddSet_t* as) {
  if (!as) return RV_OK;
  QcnfLock lock;
  *as = g_as;
  return RV_OK;
}

CnfRetValue qcnf_set_add_set(const QcnfAddSet_t* as, XqId_t originator) {
  if (!as) return RV_NO_CHANGE;
  QcnfLock lock;
  // Just this bit is compared and taken over. Other bits in the caller's flags are ignored, and
  // other bits already stored, for instance from the AS line, keep their value.
  const uint32_t bit = QCNF_ADD_SET_TRUNCATE_PP_USER_NAME;
  if ((as->flags & bit) == (g_as.flags & bit)) return RV_NO_CHANGE;
  g_as.flags = (g_as.flags & ~bit) | (as->flags & bit);
  SPY_LOG(key(), SPY_NORMAL, "additional settings - truncate pp user name %sabled",
          (g_as.flags & bit) ? "en" : "dis");
  QCNF_NOTIFY(NH_MODIFIED, originator, QCNF_ADD_SET_PARAMS, 0x1, 0, 0, 0, 0, &g_as, sizeof g_as);
  qcnf_mark_changed();
  return RV_OK;
}

// ---- configuration file ----
void qcnf_sys_write_block(QcnfFileWriter& w) {
  // Twice the field size leaves room for a name in which each byte takes two characters once
  // escaped.
  char esc[2 * QCNF_SYS_NAME_SIZE];
  qcnf_util_escape_field(g_sys.sys_name, esc, sizeof esc);
  w.header("   |a|sys name  |ua|sl\r\n");
  w.put("SYS|%c|%*s|%c |%c \r\n", g_sys.pp_dev_auto_create ? 'X' : ' ',
        qcnf_util_column_width(esc, QCNF_SYS_NAME_CHARS), esc, g_sys.unsecure_axi_port ? 'X' : ' ',
        static_cast<char>('0' + g_sys.security_level));
  w.end_block();
  const uint8_t* s = g_sys.sari;
  w.put("    |sari\r\n---------------\r\nSARI|%02X%02X%02X%02X%02X\r\n\r\n", s[0], s[1], s[2], s[3],
        s[4]);
  w.header("   |webn\r\n");
  w.put("WEB|%04x\r\n", g_sys.web_client_no_notify);
  w.end_block();
}

int qcnf_sys_parse_line(char* line, QcnfFileReader&) {
  if (strncmp(line, "SYS|", 4) == 0) {
    g_sys.pp_dev_auto_create = line[4] == 'X' ? 1 : 0;
    // The reader starts at the column just tested through line[4], so that column has to be
    // skipped before the name can be read. The calls must keep the order in which
    // qcnf_sys_write_block puts the columns.
    qcnf_sites::Columns col(line + 4);
    (void)col.skip();  // the auto-create flag
    (void)col.text(g_sys.sys_name, sizeof g_sys.sys_name);
    (void)col.skip();  // the unsecure-port column is not read back
    const char* level = col.peek();
    // A line without this column gets the legacy level instead of keeping the high one from the
    // defaults. A column with an invalid character, by contrast, leaves the level as it was.
    if (level == nullptr) {
      SPY_LOG(key(), SPY_MINOR | SPY_FLAG_EVENTLOG,
              "Migration from release without system security level, set level 'legacy'");
      g_sys.security_level = CNF_SEC_LEVEL_LEGACY;
    } else if (level[0] >= '0' && level[0] <= '0' + CNF_SEC_LEVEL_MAX) {
      g_sys.security_level = level[0] - '0';
    } else {
      SPY_LOG(key(), SPY_MINOR, "SYS line: security level '%c' invalid, level stays %s", level[0],
              libvane_cnf_security_level_str(g_sys.security_level));
    }
    return 1;
  }
  if (strncmp(line, "SARI|", 5) == 0) {
    char hex[QCNF_SARI_HEX_SIZE];
    qcnf_util_copy_field(line + 5, hex, sizeof hex);
    uint8_t sari[5];
    if (qcnf_util_hex_to_sari(hex, sari))
      (void)set_sari(sari, qcnf_queue);
    else
      SPY_LOG(key(), SPY_MINOR, "SARI line '%s' invalid", hex);
    // An invalid SARI line is logged but still reported as handled, since its prefix shows that it
    // belongs to this parser.
    return 1;
  }
  if (strncmp(line, "WEB|", 4) == 0) {
    g_sys.web_client_no_notify = static_cast<uint32_t>(strtoul(line + 4, nullptr, 16));
    return 1;
  }
  return 0;
}

void qcnf_fac_write_block(QcnfFileWriter& w) {
  if (g_fan[0] == '\0') return;
  char esc[2 * QCNF_FAC_SIZE];
  qcnf_util_escape_field(g_fan, esc, sizeof esc);
  w.header("   |%-*s\r\n", QCNF_FAC_CHARS, "number");
  w.put("FAN|%*s\r\n", qcnf_util_column_width(esc, QCNF_FAC_CHARS), esc);
  w.end_block();
}

int qcnf_int_parse_fac(char* line, QcnfFileReader&) {
  if (strncmp(line, "FAN|", 4) != 0) return 0;
  qcnf_util_unescape_field(line + 4, nullptr, g_fan, sizeof g_fan);
  SPY_LOG(key(), SPY_INFO, "%s(): '%s'", "qcnf_int_parse_fac", g_fan);
  return 1;
}

void qcnf_as_write_block(QcnfFileWriter& w) {
  w.header("  |trun\r\n");
  // The whole word is written, not just the bit the setter manages, so other bits read from a file
  // are kept when it is written again. Flags of 0x1 give "AS|0001".
  w.put("AS|%04X\r\n", g_as.flags);
  w.end_block();
}

int qcnf_as_parse_line(char* line, QcnfFileReader&) {
  if (strncmp(line, "AS|", 3) != 0) return 0;
  g_as.flags = static_cast<uint32_t>(strtoul(line + 3, nullptr, 16));
  return 1;
}

// ---- console ----
int qcnf_sys_cmd(int argc, char** argv) {
  // argv[0] is the sub-command itself, so the value is the third argument. With other arguments
  // the command falls through to the listing.
  if (argc == 3 && strcmp(argv[1], "setsari") == 0) {
    const char* value = argv[2];
    // Five bytes at two hex digits each.
    if (strlen(value) != 10) {
      QCNF_CON("setting sari from command line failed");
      return 0;
    }
    QCNF_CON("setting sari from command");
    uint8_t sari[5];
    // The value is checked in full before the stored SARI is touched: once the first byte is
    // cleared below, a refusal by set_sari would leave the system without a SARI.
    if (!qcnf_util_hex_to_sari(value, sari) || !pli_valid(sari[0])) return 0;
    // Held from saving the old value until set_sari is done, so that other holders of the lock
    // never see the SARI half removed. set_sari takes the lock again inside, so QcnfLock has to
    // allow nesting on one thread.
    QcnfLock lock;
    uint8_t old[5];
    memcpy(old, g_sys.sari, sizeof old);
    g_sys.sari[0] = 0;  // the console may replace a SARI that is set
    if (set_sari(sari, qcnf_queue) == RV_NO_CHANGE) memcpy(g_sys.sari, old, sizeof old);
    QCNF_CON("setting sari from command line successfully");
    return 0;
  }
  char park[QCNF_SARI_PARK_SIZE], hex[QCNF_SARI_HEX_SIZE];
  QCNF_CON("hvn system configuration:");
  QCNF_CON("-------------------------");
  QCNF_CON("system name             : '%s'", g_sys.sys_name);
  if (qcnf_get_sari(park, hex))
    QCNF_CON("sari                    : %s (%s)", hex, park);
  else
    QCNF_CON("sari                    : not yet set");
  QCNF_CON("pp device auto create   : %s", g_sys.pp_dev_auto_create ? "on" : "off");
  QCNF_CON("web client notify       : %s", web_notify_text(g_sys.web_client_no_notify));
  QCNF_CON("-------------------------");
  QCNF_CON("subscription state      : %s", mode_name(g_sys.subscription_mode));
  QCNF_CON("unsecure axi port       : %s", g_sys.unsecure_axi_port ? "on" : "off");
  QCNF_CON("security level          : %s", libvane_cnf_security_level_str(g_sys.security_level));
  QCNF_CON("-------------------------");
  return 0;
}

int qcnf_fac_cmd(int argc, char** argv) {
  // Both arguments go through the normal setter, with its checks, notification and change mark.
  // The result is dropped because the lines below print the number that is stored afterwards,
  // whether the call changed it or not.
  if (argc >= 2 && strcmp(argv[1], "s") == 0) (void)qcnf_set_fac_number("*999", qcnf_queue);
  if (argc >= 2 && strcmp(argv[1], "d") == 0) (void)qcnf_set_fac_number("", qcnf_queue);
  if (g_fan[0])
    QCNF_CON("feature access number = '%s'", g_fan);
  else
    QCNF_CON("feature access number not set");
  QCNF_CON(" ");
  return 0;
}

int qcnf_as_cmd(int, char**) {
  QCNF_CON("additional settings");
  QCNF_CON("----------------------");
  QCNF_CON("truncate pp user name:    %s",
           (g_as.flags & QCNF_ADD_SET_TRUNCATE_PP_USER_NAME) ? "yes" : "no");
  return 0;
}
