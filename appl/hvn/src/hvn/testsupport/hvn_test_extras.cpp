// hvn_test: the delivered program's main, modules and supervisor, with the console words
// that whole-process tests drive ("qcnf test", "qcnf sc a|b", "ds test").
#include "hvn.h"
#include "qcnf_test_cmd.h"
#include "rh_test_cmd.h"

void hvn_add_extras() {
  qcnf_test_console_register();
  rh_test_console_register();
}
