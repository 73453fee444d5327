// Configuration backup download, upload check and activation, called by the client
// interface and the web UI on their own threads. Activation ends with the QCNF task
// putting the file in place and stopping HVN; the next start loads it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qcnf_core.h"

// An upload may hold or expand to at most this many bytes; a larger one (a "zip bomb")
// is refused while it is being expanded, before anything of it is written.
constexpr uint64_t QCNF_UPLOAD_MAX_BYTES = uint64_t{1} << 30;
// The smallest buffer for the download name (54 characters and the NUL).
constexpr size_t QCNF_BACKUP_NAME_MIN_SIZE = 55;

// Writes a gzip copy of the configuration file to "./web/generic/<YYMMDD>_<system
// name>_<SARI>_hvn_conf.gz" (relative to the working directory; a part that is not set is
// left out) and puts that name into `name` (cut to `size`). RV_OK or RV_FILE_ERROR.
[[nodiscard]] CnfRetValue qcnf_get_config_file_backup(char* name, size_t size);

// 1 when the file at path is a usable configuration file, plain or gzip-compressed; a
// usable file is left there plain. 0 otherwise; a file that is neither is deleted, with
// its expansion. The check holds a line of the file at a time, whatever its size, and
// stops at the first byte that shows the file is none that HVN wrote.
[[nodiscard]] int qcnf_check_config_file_upload(const char* path);

// Activates a usable uploaded file: writes it anew with the running administrator's line
// and a new digest line, stops the file writer and asks the QCNF task to put it in place
// of the configuration file, after which the task stops HVN. 1 when the activation is on
// its way; 0 when the file is refused (missing, not a valid configuration file, or a
// path of 256 characters or more), and then nothing changes.
int qcnf_activate_config_file(const char* path);

// ---- for tests ----
// The upload check with another bound on the size.
[[nodiscard]] int qcnf_int_check_config_file_upload(const char* path, uint64_t max_bytes);
// The rewrite step of the activation alone; true when the file was replaced.
[[nodiscard]] bool qcnf_int_patch_restore_database(const char* path);
