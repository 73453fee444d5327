// The delivered program adds nothing to its modules (see hvn_add_extras).
#include "hvn.h"

void hvn_add_extras() {}
