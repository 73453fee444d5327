// The blocks of the configuration file in file order, which is also the order in which
// a line is offered to the blocks' parse steps. Each record kind adds its row here.
#include "qcnf_file.h"

namespace {
// Order: EU; SYS, SARI, WEB; LOPW; LOCELC, LOCEPK; CSLE, CSME, CSHI; FAN; MA; VC;
// PPD; PPU; PPUA; CF; PPCO; CONF; AS; COCO; FILE.
const QcnfFileBlock kBlocks[] = {
    {"head", nullptr, nullptr, nullptr, nullptr, nullptr},  // written by the frame
};
}  // namespace

QcnfFileBlocks qcnf_file_builtin_blocks() {
  return {kBlocks, sizeof kBlocks / sizeof kBlocks[0]};
}
