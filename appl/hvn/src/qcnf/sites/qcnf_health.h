// Health state of HVN itself, the EULA confirmation and the compliance confirmation of
// the configuration store. The health state lives in memory only; the EULA is kept on
// the EU line, the compliance switch on the COCO line and its text as stored file
// 0x30007. Changes are announced in QCNF_HEALTH_STATE_PARAMS, QCNF_EULA_PARAMS and
// QCNF_COMPLIANCE_CONFIRM_PARAMS.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qcnf_core.h"

// Entities of the health state; slot 1 is set by the site connections.
enum : int32_t {
  QCNF_ENTITY_HVN = 0,
  QCNF_ENTITY_CVN_CONNECT = 1,
  QCNF_HEALTH_ENTITIES = 2,
};
// Severities of the health state (any other value reads as clear).
enum : int32_t {
  QCNF_HEALTH_SEVERITY_CLEAR = 0,
  QCNF_HEALTH_SEVERITY_WARNING = 2,
  QCNF_HEALTH_SEVERITY_ERROR = 3,
};
// Reason of the site-connection entity: an enabled site is connected through no host.
constexpr int32_t QCNF_HEALTH_REASON_CVN_NOT_CONNECTED = 7;

struct QcnfHealthEntity_t {
  int32_t severity;
  int32_t reason;
};
// The data of QCNF_HEALTH_STATE_PARAMS notifications.
struct QcnfHealthState_t {
  QcnfHealthEntity_t entity[QCNF_HEALTH_ENTITIES];
};

constexpr size_t QCNF_EULA_VERSION_SIZE = 161;
struct QcnfEula_t {
  int32_t confirmed;                     // 0 or 1
  char version[QCNF_EULA_VERSION_SIZE];  // the program version that was confirmed
};

constexpr int QCNF_COMPLIANCE_TEXT_CHARS = 8000;
constexpr size_t QCNF_COMPLIANCE_TEXT_BYTES = 16000;  // fewer than 16001 bytes
constexpr size_t QCNF_COMPLIANCE_TEXT_SIZE = 16004;
// Modification flags of word 0 of the QCNF_COMPLIANCE_CONFIRM_PARAMS notifications.
enum : uint32_t {
  QCNF_MOD_COMPLIANCE_ENABLED = 0x1,
  QCNF_MOD_COMPLIANCE_TEXT = 0x2,
};
struct QcnfComplianceConfirm_t {
  uint32_t enabled;                      // 0 or 1
  char text[QCNF_COMPLIANCE_TEXT_SIZE];  // at most 8000 characters
};

// ---- health state ----
void qcnf_get_health_state(QcnfHealthState_t* hs);
// Sets one slot (entity 0 or 1); RV_OK when it changed, RV_NO_CHANGE when not. The
// configuration is not marked changed: the health state is not saved.
[[nodiscard]] CnfRetValue __qcnf_set_health_state(int32_t entity, int32_t severity, int32_t reason,
                                                  const char* file, int line);
#define qcnf_set_health_state(entity, severity, reason) \
  __qcnf_set_health_state((entity), (severity), (reason), __FILE__, __LINE__)
// "cvn connection state" for entity 1.
const char* qcnf_health_entity_name(int32_t entity);

// ---- EULA ----
int32_t qcnf_get_eula_confirmed();
// The version recorded when the agreement is declined: it never counts as a confirmation.
#define QCNF_EULA_DECLINED "-"
// Confirms the EULA for that version; RV_NO_CHANGE when already confirmed. There is no
// way to withdraw a confirmation. QCNF_EULA_DECLINED records the refusal and confirms nothing.
[[nodiscard]] CnfRetValue eula_confirm_version(const char* version);
void qcnf_get_eula(QcnfEula_t* eula);

// ---- compliance confirmation ----
[[nodiscard]] CnfRetValue qcnf_get_compliance_confirm(QcnfComplianceConfirm_t* cc);
// Sets switch and text; 0, RV_NO_CHANGE, RV_COMPLIANCE_TEXT_EMPTY (enabled without a
// text), RV_COMPLIANCE_TEXT_TOO_LONG.
[[nodiscard]] CnfRetValue qcnf_set_compliance_confirm(const QcnfComplianceConfirm_t* cc,
                                                      XqId_t originator);

// ---- store internals ----
void qcnf_health_set_defaults();
class QcnfFileWriter;
class QcnfFileReader;
void qcnf_eu_write_block(QcnfFileWriter& w);
int qcnf_eu_parse_line(char* line, QcnfFileReader& r);
void qcnf_coco_write_block(QcnfFileWriter& w);
int qcnf_coco_parse_line(char* line, QcnfFileReader& r);
// Console sub-commands "st" and "coco" of "qcnf".
int qcnf_st_cmd(int argc, char** argv);
int qcnf_coco_cmd(int argc, char** argv);
