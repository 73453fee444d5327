// Site connections of the configuration store: one record per CVN site 1..500 (slot i
// holds site i) with its hosts, account, cloud id, TLS settings and live connection
// state, and beside it the site's 21 health details. Calls run on the caller's thread
// under the data mutex "qcnfs"; every change is announced in QCNF_CVN_CONNECT_PARAMS.
#pragma once
#include <cstdint>

#include "qcnf_core.h"

constexpr int QCNF_MAX_CVN_CONNECT = 500;  // site ids 1..500
constexpr int QCNF_CVN_NAME_CHARS = 10;
constexpr int QCNF_CVN_DESCRIPTION_CHARS = 16;
constexpr int QCNF_CVN_DOMAIN_BYTES = 60;
constexpr int QCNF_CVN_USER_CHARS = 32;
constexpr int QCNF_CVN_PASSWORD_CHARS = 32;
constexpr int QCNF_CVN_CLOUD_ID_CHARS = 12;
constexpr int QCNF_CVN_HEALTH_ENTITIES = 21;

// Connection flags (`flags`). Bits 0..3 are kept in the file; the live state bits 27..31
// are not and read 0 after a start.
enum : uint32_t {
  QCNF_CVN_ENABLED = 0x1,
  QCNF_CVN_PROVISIONING = 0x2,
  QCNF_CVN_FILE_FLAGS = 0xF,
  QCNF_CVN_PLATFORM_PC = 0x8000000,
  QCNF_CVN_SSL_RESTART = 0x10000000,   // the site's TLS session must restart for new settings
  QCNF_CVN_SUBSCRIBED = 0x20000000,    // events subscribed (ESM)
  QCNF_CVN_CONNECTED_2 = 0x40000000,   // connected through domain2
  QCNF_CVN_CONNECTED_1 = 0x80000000u,  // connected through domain1
  QCNF_CVN_CONNECTED = QCNF_CVN_CONNECTED_1 | QCNF_CVN_CONNECTED_2,
};

// TLS client method (`sslmethod`).
enum : int32_t {
  QCNF_SSL_METHOD_AUTO = 0,
  QCNF_SSL_METHOD_TLS1_0 = 1,
  QCNF_SSL_METHOD_TLS1_1 = 2,
  QCNF_SSL_METHOD_TLS1_2 = 3,
  QCNF_SSL_METHOD_TLS1_3 = 4,
};
// "AUTO", "TLS1.0", ... "TLS1.3"; "???" for others.
const char* qcnf_ssl_method_name(int32_t method);

// TLS validation flags (`sslflags`). The file keeps bits 0..5, a change compares 0..4.
enum : uint32_t {
  QCNF_SSL_VALIDATE_CERTS = 0x1,
  QCNF_SSL_VALIDATE_EXPIRES = 0x2,
  QCNF_SSL_VALIDATE_HOST_NAME = 0x4,
  QCNF_SSL_ALLOW_UNCONFIGURED_TRUSTED = 0x8,
  QCNF_SSL_IMPORT_CERTS = 0x10,
  QCNF_SSL_FILE_FLAGS = 0x3F,
};

// Modification flags of word 0 of the QCNF_CVN_CONNECT_PARAMS notifications.
enum : uint32_t {
  QCNF_MOD_CVN_CONNECT_ADDED = 0x1,
  QCNF_MOD_CVN_CONNECT_DELETED = 0x2,
  QCNF_MOD_CVN_CONNECT_NAME = 0x4,
  QCNF_MOD_CVN_CONNECT_DESCRIPTION = 0x8,
  QCNF_MOD_CVN_CONNECT_DOMAIN1 = 0x10,
  QCNF_MOD_CVN_CONNECT_DOMAIN2 = 0x20,
  QCNF_MOD_CVN_CONNECT_USER = 0x40,
  QCNF_MOD_CVN_CONNECT_PASSWORD = 0x80,
  QCNF_MOD_CVN_CONNECT_CLOUD_ID = 0x100,
  QCNF_MOD_CVN_CONNECT_ENABLED = 0x200,
  QCNF_MOD_CVN_CONNECT_PROVISIONING = 0x400,
  QCNF_MOD_CVN_CONNECT_SSL_METHOD = 0x800,
  QCNF_MOD_CVN_CONNECT_SSL_FLAGS = 0x1000,
  QCNF_MOD_CVN_CONNECT_CONNECTED_1 = 0x2000,
  QCNF_MOD_CVN_CONNECT_CONNECTED_2 = 0x4000,
  QCNF_MOD_CVN_CONNECT_SUBSCRIBED = 0x8000,
  QCNF_MOD_CVN_CONNECT_HEALTH = 0x10000,
  QCNF_MOD_CVN_CONNECT_SSL_RESTART = 0x20000,
  QCNF_MOD_CVN_CONNECT_PLATFORM_PC = 0x40000,
  // Live connection state only: such a change never rewrites the configuration file.
  QCNF_MOD_CVN_CONNECT_STATE = 0x7E000,
};

// Overall health of a site (`health`) and severities of its health details.
enum : int32_t {
  QCNF_CVN_HEALTH_CLEAR = 0,
  QCNF_CVN_HEALTH_IDLE = 1,
  QCNF_CVN_HEALTH_WARNING = 2,
  QCNF_CVN_HEALTH_ERROR = 3,
};

struct QcnfCvnConnect_t {
  int32_t id;            // 1..500; 0 = free slot
  char name[21];         // at most 10 characters
  char description[33];  // at most 16 characters
  char domain1[61];      // host of the site's first manager; required when enabled
  char domain2[61];      // optional second host
  char user[65];         // account HVN uses at the site; ASCII, at most 32 characters
  char password[65];     // ASCII, at most 32 characters; enciphered in the file
  char cloudid[13];      // empty or 12 characters "001[B-F]" + the PARI as 8 hex digits
  uint32_t flags;        // QCNF_CVN_*
  int32_t sslmethod;     // QCNF_SSL_METHOD_*
  uint32_t sslflags;     // QCNF_SSL_*
  int32_t health;        // QCNF_CVN_HEALTH_*
};

// One health detail as the site reports it (severity 0 clear, 1 idle, 2 warning, 3 error).
struct QcnfCvnHealthEntry_t {
  uint32_t severity;
  int32_t reason;
};
// The health details of one site, in entity order 0..20. Memory only.
struct QcnfCvnHealthState_t {
  QcnfCvnHealthEntry_t entity[QCNF_CVN_HEALTH_ENTITIES];
};

// Number of configured sites (read without the mutex).
int qcnf_get_num_cvn_connect();
// Zeroes count records of out, then copies the configured sites from start_id upwards;
// returns the number copied (0 for NULL, a start outside 1..500 or a count above 500).
int qcnf_get_cvn_connect(QcnfCvnConnect_t* out, int start_id, int count);
// Defaults of a new site: all 0 or empty, sslflags = validate certificates.
[[nodiscard]] CnfRetValue qcnf_get_cvn_connect_default(QcnfCvnConnect_t* cvn);
[[nodiscard]] CnfRetValue qcnf_get_cvn_connect_by_cloud_id(QcnfCvnConnect_t* cvn,
                                                           const char* cloud_id);
// The first site (ascending id) whose cloud id holds this 4-byte DECT PARI in its last
// 8 hex digits (a cloud id of 12 characters, those from the third on 10 hex digits).
// Answered from an index kept with the table: roaming asks in every transaction.
[[nodiscard]] CnfRetValue qcnf_get_cvn_connect_by_dect_pari(QcnfCvnConnect_t* cvn,
                                                            const uint8_t pari[4]);
// RV_CVN_CONNECT_CLOUD_ID_IN_USE when another configured site has this cloud id.
[[nodiscard]] CnfRetValue qcnf_check_cloud_id_unique(const char* cloud_id, int own_id);
// Adds the site in the lowest free slot; the new id is written into the caller's record.
[[nodiscard]] CnfRetValue qcnf_add_cvn_connect(QcnfCvnConnect_t* cvn, XqId_t originator);
// Takes over the changed fields (live state bits included, the restart bit and health
// excluded); on success the stored record is copied back into the caller's record.
[[nodiscard]] CnfRetValue qcnf_chg_cvn_connect(QcnfCvnConnect_t* cvn, XqId_t originator);
[[nodiscard]] CnfRetValue qcnf_del_cvn_connect(int id, XqId_t originator);
[[nodiscard]] CnfRetValue qcnf_get_cvn_connect_health_state(int id, QcnfCvnHealthState_t* hs);
// Stores the details the site reported and derives the site's overall health from them.
[[nodiscard]] CnfRetValue qcnf_set_cvn_connect_health_state(int id, const QcnfCvnHealthState_t* hs);

// Why HVN cannot reach a site (its hosts do not resolve, say), as the site link last found
// it; memory only, "" when nothing stands in the way. A change is announced as a change of
// the site's health.
constexpr size_t QCNF_CVN_PROBLEM_SIZE = 160;
void qcnf_set_cvn_connect_problem(int id, const char* text);
// The site's problem text into out (size bytes, at least 1); "" for none or an unknown id.
void qcnf_get_cvn_connect_problem(int id, char* out, size_t size);

// Marks every connected site for a TLS restart (the security level or the active level's
// suites changed); the caller holds "qcnfs".
void qcnf_int_update_cvn_connection_ssl_restart();
// Recomputes the system health entity of the site connections: warning (reason 7) while
// an enabled site is connected through neither host.
void update_cvn_connect_health_state();

// Called with (site, 1) when a site is added and (site, 0) when it is deleted, so that
// the per-site connection counters follow the records. Installed by the statistics
// module; NULL: nobody counts.
void qcnf_set_cvn_stat_active_fn(void (*fn)(int site, int active));

// Store internals: defaults, loading and the VC block of the configuration file.
void qcnf_cvn_set_defaults();
// A loaded record goes into the slot of its id without checks; health becomes idle.
void qcnf_cvn_load(const QcnfCvnConnect_t& cvn);
// The configured record of slot id or nullptr; callers hold "qcnfs".
const QcnfCvnConnect_t* cvn_connect_slot(int id);
class QcnfFileWriter;
class QcnfFileReader;
void write_vc_block(QcnfFileWriter& w);
int parse_vc_line(char* line, QcnfFileReader& r);
// Console sub-commands "vc", "vcs" and "vhs" of "qcnf".
int qcnf_cvn_cmd(int argc, char** argv);
