// Holds a KXP mutex of the statistics module for one scope. The mutexes are taken
// without time limit, so a failure means a broken lock and is fatal.
#pragma once
#include "doss.h"
#include "kxp.h"

class StatLock {
 public:
  explicit StatLock(XmId_t m) : m_(m) {
    if (XM_WAIT(m_, XT_FOREVER) != KXP_OK) dossFatalError("statistics mutex not taken");
  }
  ~StatLock() { XM_POST(m_); }
  StatLock(const StatLock&) = delete;
  StatLock& operator=(const StatLock&) = delete;

 private:
  XmId_t m_;
};
