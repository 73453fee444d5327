// The usual way a module gets its queue and its task: by name, with a log line under the
// module's own key when it cannot have them.
#include <string.h>

#include "kxp.h"
#include "libvane.h"
#include "spy.h"

int XqCreateNamed(const char* name, uint32_t depth, XqId_t* queue, int key) {
  XqAttr_t qa{};
  strlcpy(qa.name, name, sizeof qa.name);
  qa.depth = depth;
  int rc = XqCreate(&qa, queue);
  if (rc != KXP_OK) SPY_LOG(key, SPY_MAJOR, "queue %s not created", name);
  return rc;
}

int XtCreateNamed(const char* name, uint8_t priority, XtEntry_t entry, void* arg, XtId_t* id,
                  int key) {
  XtAttr_t ta{};
  strlcpy(ta.name, name, sizeof ta.name);
  ta.priority = priority;
  ta.stack_size = 8192;  // accepted, not applied
  int rc = XtCreate(&ta, entry, arg, id);
  if (rc != KXP_OK) SPY_LOG(key, SPY_MAJOR, "task %s not created", name);
  return rc;
}
