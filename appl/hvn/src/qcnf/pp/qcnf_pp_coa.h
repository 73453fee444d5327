// Per-user COA data: a PP user's own handset configuration text (COA form, at most 4096
// characters) kept as the user's stored file (id 0x10002 + UID, "USR-PP-Config-<UID>.coa")
// and marked by the user flag PP_USR_ZCM_DATA_FILE_EXISTS. The variants of the PP getters
// and of the combined set below carry the text along with the record, for data sync and
// the roaming handler. Each holds the store's data mutex across its steps, so the record
// and the text are one consistent unit and an undo cannot revert another thread's change.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qcnf_core.h"
#include "qcnf_pp.h"

constexpr size_t QCNF_PP_COA_SIZE = 4097;            // at most 4096 characters and a terminator
constexpr uint32_t QCNF_PP_COA_FILE_BASE = 0x10002;  // + UID

// A combined PP record followed by the user's COA text ("" = the user has no COA data).
struct QcnfPpCoa_t : QcnfPp_t {
  char coa_data[QCNF_PP_COA_SIZE];
};
// A PP user followed by its COA text.
struct QcnfPpCoaUsr_t : QcnfPpUsr_t {
  char coa_data[QCNF_PP_COA_SIZE];
};

// The user's COA file into text (4097 bytes): RV_OK and at most 4096 bytes, terminated;
// RV_NOT_FOUND and "" when there is no file.
[[nodiscard]] CnfRetValue get_coa_file_data(uint32_t uid, char* text);
[[nodiscard]] CnfRetValue qcnf_get_coa_file_data(uint32_t uid, char* text);

// As the base getters; the text is the user's COA file when the record holds a user with
// the flag set (a flagged user whose file is missing gives RV_NOT_FOUND and ""), else "".
[[nodiscard]] CnfRetValue qcnf_get_pp_coa(QcnfPpCoa_t* pp, uint32_t ppn, uint32_t uid);
[[nodiscard]] CnfRetValue qcnf_get_pp_usr_coa(QcnfPpCoaUsr_t* usr, uint32_t uid);
[[nodiscard]] CnfRetValue qcnf_get_pp_by_ipei_coa(QcnfPpCoa_t* pp, const char* ipei);
[[nodiscard]] CnfRetValue qcnf_get_pp_by_number_coa(QcnfPpCoa_t* pp, const char* number);
// As the base range getters: the number of records; a text that cannot be read is logged
// and left empty.
int qcnf_get_pp_range_coa(QcnfPpCoa_t* pp, uint32_t start_ppn, uint32_t start_uid, int count);
int qcnf_get_pp_usr_range_coa(QcnfPpCoaUsr_t* usr, uint32_t start_uid, int count);

// qcnf_set_pp (same flags, mode word and originator), then the user's COA file: stored
// when the text is not empty and the user is not deleted (the flag is set), deleted when
// the flag goes away. RV_OK when the record or the text was stored, RV_NO_CHANGE when
// neither changed, the set's error, or the file step's error after the PP change was
// undone. On success the stored record (ids, time stamps) is copied into the request;
// its text is left as it is.
[[nodiscard]] CnfRetValue qcnf_set_pp_coa(QcnfPpCoa_t* pp, int del_dev, int del_usr,
                                          uint32_t ts_mode, XqId_t originator);

// The stored-file operation of the file step (tests put one that fails); NULL restores
// qcnf_set_file_content.
struct QcnfFileContent_t;
void qcnf_pp_coa_set_file_step(CnfRetValue (*step)(QcnfFileContent_t*, int, XqId_t));
