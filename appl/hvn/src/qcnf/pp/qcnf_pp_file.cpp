// The PP blocks of the configuration file.
#include "qcnf_file.h"
#include "qcnf_pp.h"

void qcnf_pp_write_block(QcnfFileWriter&) {
  // The side-table texts of records changed since the last write, enciphered in one
  // pass over helper threads instead of on every change.
  (void)qcnf_pp_encipher_pending();
}
