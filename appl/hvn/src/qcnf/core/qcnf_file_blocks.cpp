// The blocks of the configuration file in file order, which is also the order in which
// a line is offered to the blocks' parse steps. Each record kind adds its row here.
#include "qcnf_cr.h"
#include "qcnf_file.h"
#include "qcnf_ma.h"
#include "qcnf_sf.h"

namespace {
// Order: EU; SYS, SARI, WEB; LOPW; LOCELC, LOCEPK; CSLE, CSME, CSHI; FAN; MA; VC;
// PPD; PPU; PPUA; CF; PPCO; CONF; AS; COCO; FILE.
const QcnfFileBlock kBlocks[] = {
    {"head", nullptr, nullptr, nullptr, nullptr, nullptr},  // written by the frame
    {"MA", clear_hvn_accounts, set_default_hvn_account, write_ma_block, parse_ma_line, nullptr,
     0},
    {"CONF", qcnf_cr_set_defaults, nullptr, qcnf_cr_write_block, qcnf_int_parse_conf_room,
     nullptr, 0},
    {"FILE", qcnf_sf_clear, nullptr, qcnf_sf_write_block, parse_file_line,
     qcnf_int_update_file_settings, 0},  // always the last block
};
}  // namespace

QcnfFileBlocks qcnf_file_builtin_blocks() {
  return {kBlocks, sizeof kBlocks / sizeof kBlocks[0]};
}
