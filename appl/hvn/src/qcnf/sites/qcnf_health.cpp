// Health state of HVN, EULA confirmation and compliance confirmation: records, setters,
// the EU and COCO lines and the "qcnf st" and "qcnf coco" listings.
#include "qcnf_health.h"

#include <cstdio>
#include <cstring>

#include "qcnf_file.h"
#include "qcnf_sf.h"
#include "qcnf_sites_int.h"
#include "spy.h"

namespace {

// Keeps three in-memory records under QcnfLock and moves them between callers, the configuration
// file and the console. The EULA and compliance setters check their input, store it, send a
// notification carrying the whole record and then call qcnf_mark_changed; the health setter stops
// after the notification. The line parsers write straight into the records and announce nothing,
// since they only restore what the block writers put out. The compliance text travels apart from
// its switch: it goes out through qcnf_set_file_content and comes back through a hook registered
// with the defaults.
QcnfHealthState_t g_hs;
QcnfEula_t g_eula;
QcnfComplianceConfirm_t g_cc;

const char kComplianceFileName[] = "compliance confirmation";

int key() { return qcnf_get_log_module(); }

const char* severity_text(int32_t s) {
  return s == QCNF_HEALTH_SEVERITY_ERROR     ? "error"
         : s == QCNF_HEALTH_SEVERITY_WARNING ? "warning"
                                             : "clear";
}

// The text of stored file 0x30007 becomes the record's text when the files are loaded.
void take_compliance_text(const uint8_t* text, int32_t length) {
  // A negative length counts as 0, because the cast to size_t would otherwise turn it into a huge
  // copy. The cut at 16000 bytes leaves room for the terminator in the 16004-byte array.
  size_t n = length > 0 ? static_cast<size_t>(length) : 0;
  if (n > QCNF_COMPLIANCE_TEXT_BYTES) n = QCNF_COMPLIANCE_TEXT_BYTES;
  memcpy(g_cc.text, text, n);
  g_cc.text[n] = '\0';
}

}  // namespace

const char* qcnf_health_entity_name(int32_t entity) {
  switch (entity) {
    case QCNF_ENTITY_HVN:
      return "hvn state";
    case QCNF_ENTITY_CVN_CONNECT:
      return "cvn connection state";
    default:
      return "???";
  }
}

// Has to run before the stored files are loaded: it registers the hook that receives the
// compliance text, and a later call would wipe the text already taken over.
void qcnf_health_set_defaults() {
  QcnfLock lock;
  memset(&g_hs, 0, sizeof g_hs);
  memset(&g_eula, 0, sizeof g_eula);
  memset(&g_cc, 0, sizeof g_cc);
  qcnf_sf_set_compliance_hook(take_compliance_text);
}

// ---- health state ----
void qcnf_get_health_state(QcnfHealthState_t* hs) {
  if (!hs) return;
  QcnfLock lock;
  *hs = g_hs;
}

CnfRetValue __qcnf_set_health_state(int32_t entity, int32_t severity, int32_t reason,
                                    const char* file, int line) {
  static const char fn[] = "__qcnf_set_health_state";
  SPY_LOG(key(), SPY_INFO, "%s() called by %s@%d", fn, file, line);
  if (entity < 0 || entity >= QCNF_HEALTH_ENTITIES) {
    SPY_LOG(key(), SPY_MINOR, "%s(): entity %d invalid", fn, entity);
    return RV_NOT_FOUND;
  }
  QcnfLock lock;
  QcnfHealthEntity_t& slot = g_hs.entity[entity];
  // The text for the log doubles as the change marker: it stays empty when neither field differs.
  // Going from severity 0, reason 0 to severity 2, reason 7 gives " severity=warning, reason=7"; a
  // new reason alone gives " reason=7".
  char notes[80] = "";
  if (slot.severity != severity) {
    slot.severity = severity;
    snprintf(notes, sizeof notes, " severity=%s,", severity_text(severity));
  }
  if (slot.reason != reason) {
    slot.reason = reason;
    size_t n = strlen(notes);
    snprintf(notes + n, sizeof notes - n, " reason=%d", reason);
  }
  if (notes[0] == '\0') {
    SPY_LOG(key(), SPY_INFO, "%s(): entity: %d unchanged", fn, entity);
    return RV_NO_CHANGE;
  }
  SPY_LOG(key(), SPY_NORMAL, "health state '%s' changed:%s", qcnf_health_entity_name(entity),
          notes);
  // The flag word has one bit per entity, so entity 1 is announced as 0x2, while the data is the
  // full state of both entities.
  QCNF_NOTIFY(NH_MODIFIED, qcnf_queue, QCNF_HEALTH_STATE_PARAMS, 1u << entity, 0, 0, 0, 0, &g_hs,
              sizeof g_hs);
  return RV_OK;
}

// ---- EULA ----
int32_t qcnf_get_eula_confirmed() { return g_eula.confirmed; }

void qcnf_get_eula(QcnfEula_t* eula) {
  if (!eula) return;
  QcnfLock lock;
  *eula = g_eula;
}

CnfRetValue eula_confirm_version(const char* version) {
  SPY_LOG(key(), SPY_NORMAL, "EULA called");
  QcnfLock lock;  // two confirmations at once: the second finds the first
  if (g_eula.confirmed) return RV_NO_CHANGE;
  // The version is kept on the EU line: it ends at a control character or "|".
  const char* v = version ? version : "";
  size_t n = 0;
  // At most 160 bytes are kept, so the terminator fits: "4.1|x" is stored as "4.1". The cast keeps
  // UTF-8 bytes from 0x80 up from comparing as negative, and so as control characters, where char
  // is signed.
  while (v[n] && n < sizeof g_eula.version - 1 && v[n] != '|' &&
         static_cast<unsigned char>(v[n]) >= 0x20)
    ++n;
  memcpy(g_eula.version, v, n);
  g_eula.version[n] = '\0';
  // A refusal is stored, announced and marked changed like a confirmation, but leaves confirmed at
  // 0, so a later call can still confirm.
  g_eula.confirmed = strcmp(g_eula.version, QCNF_EULA_DECLINED) != 0;
  SPY_LOG(key(), SPY_NORMAL, g_eula.confirmed ? "EULA confirmed '%s'" : "EULA declined '%s'",
          g_eula.version);
  QCNF_NOTIFY(NH_MODIFIED, qcnf_queue, QCNF_EULA_PARAMS, 0x1, 0, 0, 0, 0, &g_eula, sizeof g_eula);
  qcnf_mark_changed();
  return RV_OK;
}

// ---- compliance confirmation ----
CnfRetValue qcnf_get_compliance_confirm(QcnfComplianceConfirm_t* cc) {
  if (!cc) return RV_NOT_FOUND;
  QcnfLock lock;
  *cc = g_cc;
  return RV_OK;
}

CnfRetValue qcnf_set_compliance_confirm(const QcnfComplianceConfirm_t* cc, XqId_t originator) {
  if (!cc) return RV_NOT_FOUND;
  QcnfLock lock;
  // strnlen stays inside the array even when the caller left out the terminator. That case yields
  // 16004 and is refused by the next check, so the code below can treat the text as a terminated
  // string.
  const size_t len = strnlen(cc->text, sizeof cc->text);
  if (len > QCNF_COMPLIANCE_TEXT_BYTES) {
    SPY_LOG(key(), SPY_MINOR, "compliance confirmation text too long");
    return RV_COMPLIANCE_TEXT_TOO_LONG;
  }
  // Both limits are needed: 8001 ASCII characters pass the byte limit and fail here, while 6000
  // characters of three bytes each take 18000 bytes and fail above.
  if (qcnf_util_utf8_len(cc->text) > QCNF_COMPLIANCE_TEXT_CHARS) {
    SPY_LOG(key(), SPY_MINOR, "compliance confirmation text too many UTF8 characters");
    return RV_COMPLIANCE_TEXT_TOO_LONG;
  }
  // Reduced to 0 or 1 so that the comparison with the stored switch sees no change between, say, 1
  // and 5.
  const uint32_t enabled = cc->enabled ? 1 : 0;
  if (enabled && len == 0) {
    SPY_LOG(key(), SPY_MINOR, "compliance confirmation can not be enabled, text is empty");
    return RV_COMPLIANCE_TEXT_EMPTY;
  }
  const bool switched = enabled != g_cc.enabled;
  if (switched) {
    g_cc.enabled = enabled;
    SPY_LOG(key(), SPY_NORMAL, "compliance confirmation %s", enabled ? "enabled" : "disabled");
  }
  QcnfFileContent_t f{};
  f.id = CNF_FILE_COMPLIANCE_INFO;
  snprintf(f.name, sizeof f.name, "%s", kComplianceFileName);
  f.length = static_cast<int32_t>(len);
  f.content = len ? reinterpret_cast<uint8_t*>(const_cast<char*>(cc->text)) : nullptr;
  uint32_t flags;
  if (qcnf_set_file_content(&f, QCNF_TS_IF_CHANGED, nullptr) == RV_OK) {
    memcpy(g_cc.text, cc->text, len);
    g_cc.text[len] = '\0';
    SPY_LOG(key(), SPY_NORMAL, "compliance confirmation text changed");
    // The flags tell listeners what to reread: text alone is 0x2, text and switch together 0x3,
    // the switch alone 0x1.
    flags = QCNF_MOD_COMPLIANCE_TEXT | (switched ? uint32_t{QCNF_MOD_COMPLIANCE_ENABLED} : 0u);
  } else if (!switched) {
    SPY_LOG(key(), SPY_INFO, "compliance confirmation no change");
    return RV_NO_CHANGE;
  } else {
    flags = QCNF_MOD_COMPLIANCE_ENABLED;
  }
  QCNF_NOTIFY(NH_MODIFIED, originator, QCNF_COMPLIANCE_CONFIRM_PARAMS, flags, 0, 0, 0, 0, &g_cc,
              sizeof g_cc);
  SPY_LOG(key(), SPY_INFO, "set compliance confirm");
  qcnf_mark_changed();
  return RV_OK;
}

// ---- configuration file ----
void qcnf_eu_write_block(QcnfFileWriter& w) {
  w.put("  |version\r\n");
  // Sized for the longest line: 3 characters of "EU|", 160 of version and the terminator need 164
  // of the 165 bytes. Version "4.1" gets 6 dashes.
  char dashes[sizeof g_eula.version + 4];
  size_t n = 3 + strlen(g_eula.version);
  memset(dashes, '-', n);
  dashes[n] = '\0';
  w.put("%s\r\n", dashes);
  w.put("EU|%s\r\n", g_eula.version);
  w.end_block();
}

// Returns 1 when the line was its own and 0 to leave it to another parser. After a program update
// the old version text stays in the record but confirmed drops to 0, so eula_confirm_version
// accepts a new confirmation.
int qcnf_eu_parse_line(char* line, QcnfFileReader&) {
  if (strncmp(line, "EU|", 3) != 0) return 0;
  qcnf_util_copy_field(line + 3, g_eula.version, sizeof g_eula.version);
  // A confirmation holds only for the program version that received it.
  g_eula.confirmed = strcmp(g_eula.version, QCNF_VERSION_TEXT) == 0 ? 1 : 0;
  return 1;
}

void qcnf_coco_write_block(QcnfFileWriter& w) {
  w.header("    |e\r\n");
  w.put("COCO|%c\r\n", g_cc.enabled ? 'X' : ' ');
  w.end_block();
}

int qcnf_coco_parse_line(char* line, QcnfFileReader&) {
  if (strncmp(line, "COCO|", 5) != 0) return 0;
  // A line that ends right after "COCO|" has its terminator at index 5 and reads as switched off.
  g_cc.enabled = line[5] == 'X' ? 1 : 0;
  return 1;
}

// ---- console ----
int qcnf_st_cmd(int, char**) {
  QCNF_CON("system health state:");
  bool any = false;
  for (int e = 0; e < QCNF_HEALTH_ENTITIES; ++e) {
    const QcnfHealthEntity_t& s = g_hs.entity[e];
    if (s.severity == 0) continue;
    any = true;
    QCNF_CON("%-30s : %-5s : %08X", qcnf_health_entity_name(e),
             s.severity == QCNF_HEALTH_SEVERITY_WARNING ? "warning" : "error",
             static_cast<unsigned>(s.reason));
  }
  if (!any) QCNF_CON("OK\n");
  return 0;
}

int qcnf_coco_cmd(int, char**) {
  QCNF_CON("compliance confirmation");
  QCNF_CON("-----------------------");
  QCNF_CON("   enabled : %s", g_cc.enabled ? "yes" : "no");
  return 0;
}
