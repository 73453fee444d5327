// The owner of every live roaming transaction, indexed by its device's global PPN: it
// routes the timer signals to their transaction, releases a transaction that asked for it
// and empties itself on HVN_TERM. RH task only, under "DSvsRH" (DS reads it under the
// same lock).
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "rh_trans.h"

class rhClssTransContainer {
 public:
  rhClssTransContainer() = default;
  rhClssTransContainer(const rhClssTransContainer&) = delete;
  rhClssTransContainer& operator=(const rhClssTransContainer&) = delete;
  virtual ~rhClssTransContainer();

  // Enters a new transaction under its global PPN (a transaction there before is deleted)
  // and records CREATE.
  rhClssTrans* addTrans(std::unique_ptr<rhClssTrans> trans);
  // The type of the transaction held under the PPN (NONE when none); *out (may be NULL)
  // is that transaction or NULL.
  rhTransType findTrans(uint32_t globPPN, rhClssTrans** out = nullptr) const;
  size_t count() const { return devMap_.size(); }

  // RH_SIGNO_EXIT_TIMER: handed to the transaction unless its type has no exit handling,
  // then TIMER recorded.
  void exitTimerExpired(const void* signal);
  // RH_SIGNO_RELEASE_TRANS_TIMER: handed to the transaction, then FINISH recorded.
  void finishTimerExpired(const void* signal);
  // RH_SIGNO_RELEASE_TRANSACTION: the transaction leaves the map, DELETE is recorded and
  // it is deleted.
  void releaseTrans(uint32_t globPPN);
  // HVN_TERM: every transaction deleted, in PPN order.
  void releaseAll();
  // A site's error text, written with the identity of the transaction the key names.
  void traceTransaction(uint32_t globPPN, const char* text) const;
  void printTransactions() const;

 private:
  std::map<uint32_t, rhClssTrans*> devMap_;  // owns the transactions
};

// The one container of the process.
extern rhClssTransContainer rhTransContainer;
