// Stored files of the configuration store: PP profiles, per-user COA texts, the per-site
// provisioning template and values, and the compliance text. They live in memory, are
// saved as FILE entries of the configuration file and announced in QCNF_FILE_PARAMS.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qcnf_core.h"
#include "qcnf_cr.h"

constexpr uint32_t CNF_FILE_PROFILE_LAST = 20;           // profiles 0..20, 0 = "Default"
constexpr uint32_t CNF_FILE_USR_COA_BASE = 0x10002;      // + UID 1..50000
constexpr uint32_t CNF_FILE_KESTREL_TEMPLATE = 0x20005;  // per-site provisioning template
constexpr uint32_t CNF_FILE_CVN_VALUES_BASE = 0x20006;   // + site id 1..500
constexpr uint32_t CNF_FILE_COMPLIANCE_INFO = 0x30007;
constexpr size_t CNF_FILE_NAME_SIZE = 257;
// Largest content a stored file may have. The reader of the configuration file accepts
// no larger one, so the setter refuses it (RV_FILE_ERROR) instead of saving a file that
// the next start would drop.
constexpr int32_t CNF_FILE_MAX_LENGTH = 16 * 1024 * 1024;
extern const char* const CNF_FILE_KESTREL_TEMPLATE_NAME;  // "kestrel_template.txt"

// Modification flags of word 0 of the file notifications.
enum : uint32_t {
  QCNF_MOD_FILE_CONTENT = 0x1,
  QCNF_MOD_FILE_NAME = 0x2,
  QCNF_MOD_FILE_TIMESTAMP = 0x4,
};

struct QcnfFileContent_t {
  int32_t timestamp;
  uint32_t id;
  char name[CNF_FILE_NAME_SIZE];
  int32_t length;    // bytes; 0 with qcnf_set_file_content deletes
  uint8_t* content;  // the caller's buffer; NULL = no content
};

bool file_id_valid(uint32_t id);
[[nodiscard]] CnfRetValue qcnf_get_file_length(uint32_t id, int32_t* length);
// With `content` set the buffer must hold the length the store reports.
[[nodiscard]] CnfRetValue qcnf_get_file_content(QcnfFileContent_t* file);
// At most size bytes of the content into out; *length gets the bytes copied. RV_OK,
// RV_NOT_FOUND when no such file, RV_FILE_ID_INVALID.
[[nodiscard]] CnfRetValue qcnf_get_file_head(uint32_t id, uint8_t* out, size_t size,
                                             int32_t* length);
[[nodiscard]] CnfRetValue qcnf_set_file_content(QcnfFileContent_t* file, int ts_mode,
                                                XqId_t originator);
// Stores the built-in template as file 0x20005; at start-up with time-stamp mode 2 and no
// originator, from the console with mode 0 and QCNF's queue (an unchanged template is then
// neither stamped nor saved again).
void set_kestrel_template_default_file(int ts_mode = QCNF_TS_ALWAYS, XqId_t originator = nullptr);
// After loading: installs the default template when it is missing.
void qcnf_int_update_file_settings();
// The built-in default template text and its length.
const char* qcnf_sf_default_template(size_t* length);

// PP-writing switch (the configuration file's PP write switch): 1 from start, 0 after
// the PP console's delete-all; while 0 the users' COA files are not written either.
int qcnf_get_write_pp_settings();
void qcnf_set_write_pp_settings(int on);

// The FILE block of the configuration file.
class QcnfFileWriter;
class QcnfFileReader;
void qcnf_sf_write_block(QcnfFileWriter& w);
// The same as a save's steps: the snapshot takes a reference to every entry, the block is
// rendered from them after the snapshot's hold.
// With "qcnfs" held, at the end of a load (no save runs then).
void qcnf_sf_after_load();
void qcnf_sf_save_prepare();
void qcnf_sf_save_snapshot();
void qcnf_sf_save_finish(QcnfFileWriter& w);
int parse_file_line(char* line, QcnfFileReader& r);
// The content bytes a FILE line (without its line end) announces; 0 for none or another line.
uint32_t qcnf_sf_content_length(const char* line);
// Called when the compliance text (file 0x30007) is loaded, so that the compliance record
// takes its text.
void qcnf_sf_set_compliance_hook(void (*hook)(const uint8_t* text, int32_t length));

// Number of stored files (for tests and the console).
size_t qcnf_sf_count();
// Empties the list (start-up defaults and tests).
void qcnf_sf_clear();
// Console sub-command "fi" of "qcnf".
int qcnf_fi_cmd(int argc, char** argv);
