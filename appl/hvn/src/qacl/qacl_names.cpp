/*
 * Looks names up in the header's tables, returning false and leaving the output argument untouched
 * when a name is NULL or unlisted.
 */
#include "qacl_names.h"

namespace Qacl {

bool string_to_signo(const char* name, uint32_t& signo) {
  int v = value_from_string(name, kQaclMessageCodes);
  if (v < 0) return false;
  signo = static_cast<uint32_t>(v);
  return true;
}

bool from_string(const char* name, QaclEventType_t& t) {
  int v = value_from_string(name, kQaclEventTypeNames);
  if (v < 0) return false;
  t = static_cast<QaclEventType_t>(v);
  return true;
}

}  // namespace Qacl
