// The store's composition: the blocks of the configuration file in file order (also the
// order in which a line is offered to the blocks' parse steps), the records the journal
// carries, and the number check's view of users and rooms. Each record kind adds its rows
// here; the core knows none of them.
#include <cstring>

#include "qcnf_cert.h"
#include "qcnf_cipher.h"
#include "qcnf_cr.h"
#include "qcnf_cvn.h"
#include "qcnf_file.h"
#include "qcnf_health.h"
#include "qcnf_journal.h"
#include "qcnf_ma.h"
#include "qcnf_pp.h"
#include "qcnf_sf.h"
#include "qcnf_sys.h"
#include "qcnf_util.h"

namespace {

int user_has_number(const char* number) { return qcnf_pp_usr_by_number(number) != nullptr; }

// Users in UID order; the walk ends after the configured users were seen.
int32_t user_number_with_prefix(const char* prefix) {
  size_t n = strlen(prefix);
  int seen = 0;
  for (uint32_t uid = 1; uid <= QCNF_PP_MAX_UID && seen < qcnf_pp_usr_count(); ++uid) {
    const QcnfPpUsr_t* u = qcnf_pp_usr_used(uid);
    if (u == nullptr) continue;
    ++seen;
    if (strncmp(u->number, prefix, n) == 0) return static_cast<int32_t>(uid);
  }
  return -1;
}

// Defaults step of the CONF block: every slot free, and the number check told how to
// find the numbers of PP users and rooms.
void conf_defaults() {
  clear_conf_rooms();
  QcnfNumberOwners owners = qcnf_util_get_number_owners();
  owners.user_has_number = user_has_number;
  owners.user_number_with_prefix = user_number_with_prefix;
  owners.room_with_number = qcnf_cr_room_with_number;
  qcnf_util_set_number_owners(owners);
}

void file_after_load() {
  qcnf_int_update_file_settings();
  qcnf_sf_after_load();
}

const QcnfFileSaveSteps kPpSave = {qcnf_pp_save_prepare, qcnf_pp_save_snapshot,
                                   qcnf_pp_save_finish};
const QcnfFileStageSteps kPpStage = {qcnf_pp_stage_line, qcnf_pp_commit_line};
const QcnfFileSaveSteps kSfSave = {qcnf_sf_save_prepare, qcnf_sf_save_snapshot,
                                   qcnf_sf_save_finish};

// Order: EU; SYS, SARI, WEB; LOPW; LOCELC, LOCEPK; CSLE, CSME, CSHI; FAN; MA; VC;
// PPD; PPU; PPUA; CF; PPCO; CONF; AS; COCO; FILE.
const QcnfFileBlock kBlocks[] = {
    {"head", nullptr, nullptr, nullptr, nullptr, nullptr},  // written by the frame
    {"EU", qcnf_health_set_defaults, nullptr, qcnf_eu_write_block, qcnf_eu_parse_line, nullptr, 0,
     nullptr, "EU"},
    {"SYS", qcnf_sys_set_defaults, nullptr, qcnf_sys_write_block, qcnf_sys_parse_line, nullptr, 0,
     nullptr, "SYS SARI WEB"},
    {"CERT", qcnf_cert_set_defaults, nullptr, write_cert_block, parse_cert_line, nullptr, 0,
     nullptr, "LOPW LOCELC LOCEPK"},
    {"CS", qcnf_int_init_cipher_suites, nullptr, qcnf_cs_write_block, qcnf_cs_parse_line, nullptr,
     0, nullptr, "CSLE CSME CSHI"},
    {"FAN", nullptr, nullptr, qcnf_fac_write_block, qcnf_int_parse_fac, nullptr, 0, nullptr, "FAN"},
    {"MA", clear_hvn_accounts, set_default_hvn_account, write_ma_block, parse_ma_line, nullptr, 0,
     nullptr, "MA"},
    {"VC", qcnf_cvn_set_defaults, nullptr, write_vc_block, parse_vc_line, nullptr, 0,
     update_cvn_connect_health_state, "VC"},
    {"PP", qcnf_pp_load_defaults, nullptr, qcnf_pp_write_block, qcnf_pp_parse_line,
     qcnf_pp_after_load, 1, nullptr, "PPD PPU PPUA CF PPCO", nullptr, &kPpSave, &kPpStage},
    {"CONF", conf_defaults, nullptr, qcnf_cr_write_block, qcnf_int_parse_conf_room, nullptr, 0,
     nullptr, "CONF"},
    {"AS", nullptr, nullptr, qcnf_as_write_block, qcnf_as_parse_line, nullptr, 0, nullptr, "AS"},
    {"COCO", nullptr, nullptr, qcnf_coco_write_block, qcnf_coco_parse_line, nullptr, 0, nullptr,
     "COCO"},
    {"FILE", qcnf_sf_clear, nullptr, qcnf_sf_write_block, parse_file_line, file_after_load, 0,
     nullptr, "FILE", qcnf_sf_content_length, &kSfSave},  // always the last block
};
void erase_user(uint32_t uid) {
  (void)qcnf_pp_usr_erase(uid);
  if (uint8_t* marks = qcnf_pp_line_marks(uid)) *marks = 0;
}

void erase_device(uint32_t ppn) { (void)qcnf_pp_dev_erase(ppn); }

void write_records(QcnfFileWriter& w, const std::vector<uint32_t>& ppns,
                   const std::vector<uint32_t>& uids, const std::vector<uint32_t>& rooms) {
  qcnf_pp_write_records(w, ppns, uids);
  qcnf_cr_write_records(w, rooms);
}

const QcnfJournalRecords kJournalRecords = {
    qcnf_cr_unload,     erase_user,    erase_device,         qcnf_int_parse_conf_room,
    qcnf_pp_parse_line, write_records, recalc_num_pp_linked,
};

}  // namespace

const QcnfJournalRecords& qcnf_journal_records() { return kJournalRecords; }

QcnfFileBlocks qcnf_file_builtin_blocks() { return {kBlocks, sizeof kBlocks / sizeof kBlocks[0]}; }
