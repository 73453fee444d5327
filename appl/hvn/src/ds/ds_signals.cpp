// The DS signal name table, which the traces and the signal filter read.
#include <cstring>

#include "ds.h"

// The operand of # is not macro-expanded, so the text column holds the name as typed here, while
// the second column holds its value. One argument fills both, so they cannot drift apart.
#define DS_ROW(name) \
  { #name, name }
// The order matters to dsSignalName, which returns the first row with a matching value. Single
// signals stand above the FIRST and LAST markers, so where a marker shares its value with a
// signal, the signal's name wins.
const DsSignalName_t dsSignalNames[] = {
    DS_ROW(DS_TIMER_NEXT_SYNC),
    DS_ROW(DS_CVN_CONN_DELETE),
    DS_ROW(DS_CVN_CONN_ACTIVE),
    DS_ROW(DS_CVN_CONN_READONLY),
    DS_ROW(DS_CVN_CONN_INACTIVE),
    DS_ROW(DS_DEV_DELETE),
    DS_ROW(DS_DEV_CREATE),
    DS_ROW(DS_DEV_MODIFY),
    DS_ROW(DS_USR_DELETE),
    DS_ROW(DS_USR_CREATE),
    DS_ROW(DS_USR_MODIFY),
    DS_ROW(DS_PP_DELETE),
    DS_ROW(DS_PP_CREATE),
    DS_ROW(DS_PP_MODIFY),
    DS_ROW(DS_USR_ZCM),
    DS_ROW(DS_CR_DELETE),
    DS_ROW(DS_CR_CREATE),
    DS_ROW(DS_CR_MODIFY),
    DS_ROW(DS_FIRST_SIGNAL),
    DS_ROW(DS_TIMER_FIRST),
    DS_ROW(DS_TIMER_LAST),
    DS_ROW(DS_NTF_QCNF_FIRST),
    DS_ROW(DS_NTF_CVN_CONN_FIRST),
    DS_ROW(DS_NTF_CVN_CONN_LAST),
    DS_ROW(DS_NTF_DEV_FIRST),
    DS_ROW(DS_NTF_DEV_LAST),
    DS_ROW(DS_NTF_USR_FIRST),
    DS_ROW(DS_NTF_USR_LAST),
    DS_ROW(DS_NTF_PP_FIRST),
    DS_ROW(DS_NTF_PP_LAST),
    DS_ROW(DS_NTF_USR_ZCM_LAST),
    DS_ROW(DS_NTF_CR_FIRST),
    DS_ROW(DS_NTF_CR_LAST),
    DS_ROW(DS_NTF_QCNF_LAST),
    DS_ROW(DS_RH_DELETE_DEV_REQUEST),
    DS_ROW(DS_RH_DELETE_USR_REQUEST),
    DS_ROW(DS_RH_DELETE_USR_FIXED_REQUEST),
    DS_ROW(DS_RH_READ_DEV_REQUEST),
    DS_ROW(RH_DS_SIGNO_TRANSACTION_END_TO_DS),
    DS_ROW(DS_LAST_SIGNAL),
    {nullptr, 0xFFFFFFFFu},
};
#undef DS_ROW
// A row added or removed without changing the 40 stops the build; the 1 is the terminator.
static_assert(sizeof dsSignalNames / sizeof dsSignalNames[0] == 40 + 1);

// The null name ends the scan before the terminator's value is compared, so 0xFFFFFFFF also gives
// nullptr.
const char* dsSignalName(uint32_t signo) {
  for (const DsSignalName_t* e = dsSignalNames; e->name; ++e)
    if (e->value == signo) return e->name;
  return nullptr;
}

// The match is exact, including case. *signo is written only on success, so a caller keeps its old
// value when the name is unknown.
bool dsSignalValue(const char* name, uint32_t* signo) {
  for (const DsSignalName_t* e = dsSignalNames; e->name; ++e) {
    if (strcmp(e->name, name) != 0) continue;
    *signo = e->value;
    return true;
  }
  return false;
}
