// The blocks of the configuration file in file order, which is also the order in which
// a line is offered to the blocks' parse steps. Each record kind adds its row here.
#include "qcnf_cert.h"
#include "qcnf_cipher.h"
#include "qcnf_cr.h"
#include "qcnf_cvn.h"
#include "qcnf_file.h"
#include "qcnf_health.h"
#include "qcnf_ma.h"
#include "qcnf_pp.h"
#include "qcnf_sf.h"
#include "qcnf_sys.h"

namespace {
const QcnfFileSaveSteps kPpSave = {qcnf_pp_save_prepare, qcnf_pp_save_snapshot,
                                   qcnf_pp_save_finish};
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
    {"PP", qcnf_pp_clear_all, nullptr, qcnf_pp_write_block, qcnf_pp_parse_line, qcnf_pp_after_load,
     1, nullptr,
     "PPD PPU PPUA CF PPCO", nullptr, &kPpSave},
    {"CONF", qcnf_cr_set_defaults, nullptr, qcnf_cr_write_block, qcnf_int_parse_conf_room, nullptr,
     0, nullptr, "CONF"},
    {"AS", nullptr, nullptr, qcnf_as_write_block, qcnf_as_parse_line, nullptr, 0, nullptr, "AS"},
    {"COCO", nullptr, nullptr, qcnf_coco_write_block, qcnf_coco_parse_line, nullptr, 0, nullptr,
     "COCO"},
    {"FILE", qcnf_sf_clear, nullptr, qcnf_sf_write_block, parse_file_line,
     qcnf_int_update_file_settings, 0, nullptr, "FILE",
     qcnf_sf_content_length, &kSfSave},  // always the last block
};
}  // namespace

QcnfFileBlocks qcnf_file_builtin_blocks() { return {kBlocks, sizeof kBlocks / sizeof kBlocks[0]}; }
