// System settings of the configuration store: the system record (name, SARI, PP device
// auto create, DECT subscription mode, web-client notification, security level), the
// feature access number and the additional settings. Setters run on the caller's thread
// under "qcnfs"; changes are announced in QCNF_SYS_PARAMS, QCNF_FAC_PARAMS and
// QCNF_ADD_SET_PARAMS.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qcnf_core.h"

constexpr int QCNF_SYS_NAME_CHARS = 10;
constexpr size_t QCNF_SYS_NAME_SIZE = 21;
constexpr size_t QCNF_SARI_PARK_SIZE = 20;  // PARK form and NUL
constexpr size_t QCNF_SARI_HEX_SIZE = 11;   // 10 hex digits and NUL
constexpr int QCNF_FAC_CHARS = 31;
constexpr size_t QCNF_FAC_SIZE = 63;

// Security levels: they select the TLS cipher suites of every endpoint.
enum CnfSecLevel : int32_t {
  CNF_SEC_LEVEL_LEGACY = 0,
  CNF_SEC_LEVEL_MEDIUM = 1,
  CNF_SEC_LEVEL_HIGH = 2,
};
constexpr int32_t CNF_SEC_LEVEL_MAX = CNF_SEC_LEVEL_HIGH;

// DECT subscription mode (never saved: "off" after every start).
enum : int32_t {
  QCNF_SUBSCRIPTION_OFF = 0,
  QCNF_SUBSCRIPTION_ACTIVE = 1,
  QCNF_SUBSCRIPTION_WILDCARD = 2,
};

// Web-client notification mask: the only values allowed.
enum : uint32_t {
  QCNF_WEB_NOTIFY_ALL = 0,
  QCNF_WEB_NOTIFY_NO_PP = 1,
  QCNF_WEB_NOTIFY_NONE = 0x1000,
};

// Modification flags of word 0 of the QCNF_SYS_PARAMS notifications.
enum : uint32_t {
  QCNF_MOD_SYS_NAME = 0x1,
  QCNF_MOD_SYS_SARI = 0x2,
  QCNF_MOD_SYS_SUBSCRIPTION = 0x8,
  QCNF_MOD_SYS_WEB_NOTIFY = 0x10,
  QCNF_MOD_SYS_SECURITY_LEVEL = 0x20,
  QCNF_MOD_SYS_PP_DEV_AUTO_CREATE = 0x80000000u,
};

// The data of QCNF_SYS_PARAMS notifications.
struct QcnfSysParams_t {
  char sys_name[QCNF_SYS_NAME_SIZE];  // at most 10 characters and 20 bytes
  uint8_t sari[5];                    // byte 0: PLI 27..31 when set, 0 = not set
  int32_t pp_dev_auto_create;         // 1: PP devices are created automatically
  int32_t subscription_mode;          // QCNF_SUBSCRIPTION_*
  uint32_t web_client_no_notify;      // QCNF_WEB_NOTIFY_*
  int32_t unsecure_axi_port;          // always 0
  int32_t security_level;             // CnfSecLevel
};

// Additional settings (the data of QCNF_ADD_SET_PARAMS).
constexpr uint32_t QCNF_ADD_SET_TRUNCATE_PP_USER_NAME = 0x1;
struct QcnfAddSet_t {
  uint32_t flags;   // bit 0: truncate PP user names
  uint32_t flags2;  // 0; changed by no operation
};

// ---- system record ----
char* qcnf_get_hvn_sys_name(char* name);  // 21 bytes or NULL; returns name
[[nodiscard]] CnfRetValue qcnf_set_hvn_sys_name(const char* name, XqId_t originator);
// Fills the PARK form (20 bytes) and the hex form (11 bytes), either may be NULL; both
// are emptied when the SARI is not set. 1 when set, 0 when not.
int qcnf_get_sari(char* park, char* hex);
// 10 hex digits; a SARI can be set only once this way.
[[nodiscard]] CnfRetValue qcnf_set_sari(const char* hex, XqId_t originator);
int32_t qcnf_get_hvn_subscription_state();
[[nodiscard]] CnfRetValue qcnf_set_hvn_subscription_state(int32_t mode, XqId_t originator);
uint32_t qcnf_get_web_client_no_notify();
[[nodiscard]] CnfRetValue qcnf_set_web_client_no_notify(uint32_t mask, XqId_t originator);
int32_t qcnf_get_security_level();
// Also marks every connected site for a TLS restart.
[[nodiscard]] CnfRetValue qcnf_set_security_level(int32_t level, XqId_t originator);
int32_t qcnf_get_hvn_pp_dev_auto_create();
[[nodiscard]] CnfRetValue qcnf_set_hvn_pp_dev_auto_create(int32_t on, XqId_t originator);
// A copy of the whole system record.
void qcnf_get_sys_params(QcnfSysParams_t* sys);

// ---- feature access number ----
char* qcnf_get_fac_number(char* number);  // 63 bytes or NULL; returns number
// An empty number clears it; otherwise at most 31 characters and no PP user's or
// conference room's number may begin with it.
[[nodiscard]] CnfRetValue qcnf_set_fac_number(const char* number, XqId_t originator);

// ---- additional settings ----
[[nodiscard]] CnfRetValue qcnf_get_add_set(QcnfAddSet_t* as);
// Sets or clears bit 0 (truncate PP user names); the other bits stay as stored.
[[nodiscard]] CnfRetValue qcnf_set_add_set(const QcnfAddSet_t* as, XqId_t originator);

// ---- SARI forms ----
// PARK form: the PLI as 2 decimal digits, (PLI + 2) / 3 octal digits of the ARI, a check
// digit ("*" for 10); empty when the PLI is above 39. Returns out.
char* qcnf_util_sari_to_park(char out[QCNF_SARI_PARK_SIZE], const uint8_t sari[5]);

// ---- store internals ----
// Defaults: no name, no SARI, notification 0x1000, security level 2, no FAN, AS 0.
void qcnf_sys_set_defaults();
// The SARI step shared by setter, file reader and console.
[[nodiscard]] CnfRetValue set_sari(const uint8_t sari[5], XqId_t originator);
class QcnfFileWriter;
class QcnfFileReader;
void qcnf_sys_write_block(QcnfFileWriter& w);  // SYS, SARI, WEB
int qcnf_sys_parse_line(char* line, QcnfFileReader& r);
void qcnf_fac_write_block(QcnfFileWriter& w);  // FAN, when set
int qcnf_int_parse_fac(char* line, QcnfFileReader& r);
void qcnf_as_write_block(QcnfFileWriter& w);  // AS
int qcnf_as_parse_line(char* line, QcnfFileReader& r);
// Console sub-commands "sys", "fac" and "as" of "qcnf".
int qcnf_sys_cmd(int argc, char** argv);
int qcnf_fac_cmd(int argc, char** argv);
int qcnf_as_cmd(int argc, char** argv);
