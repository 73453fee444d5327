// The transaction container (see rh_container.h).
#include "rh_container.h"

#include "rh.h"
#include "rh_trace.h"

rhClssTransContainer rhTransContainer;

namespace {

// Types whose transactions handle their exit timer; the others only record it.
bool handles_exit_timer(int32_t type) {
  switch (static_cast<rhTransType>(type)) {
    case rhTransType::SUBSCR:
    case rhTransType::UNSUBSCR:
    case rhTransType::ATTACH:
    case rhTransType::DETACH:
    case rhTransType::LOGIN_UNKNOWN:
    case rhTransType::LOGIN_KNOWN:
    case rhTransType::LOGOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Left at process exit: the objects were deleted on HVN_TERM, or the process ends anyway.
rhClssTransContainer::~rhClssTransContainer() = default;

rhClssTrans* rhClssTransContainer::addTrans(std::unique_ptr<rhClssTrans> trans) {
  rhClssTrans*& slot = devMap_[trans->globPPN()];
  delete slot;
  slot = trans.release();
  slot->printEventStateType(rhTransEvent::CREATE);
  return slot;
}

rhTransType rhClssTransContainer::findTrans(uint32_t globPPN, rhClssTrans** out) const {
  const auto it = globPPN ? devMap_.find(globPPN) : devMap_.end();
  rhClssTrans* t = it == devMap_.end() ? nullptr : it->second;
  if (out) *out = t;
  return t ? t->type() : rhTransType::NONE;
}

void rhClssTransContainer::exitTimerExpired(const void* signal) {
  const auto* s = static_cast<const RhExitTimer_t*>(signal);
  rhClssTrans* t = nullptr;
  if (findTrans(static_cast<uint32_t>(s->globPPN), &t) == rhTransType::NONE) return;
  if (handles_exit_timer(s->type)) (void)t->exitTimerReceived(signal);
  t->printEventStateType(rhTransEvent::TIMER);
}

void rhClssTransContainer::finishTimerExpired(const void* signal) {
  const auto* s = static_cast<const RhReleaseTransTimer_t*>(signal);
  rhClssTrans* t = nullptr;
  if (findTrans(static_cast<uint32_t>(s->globPPN), &t) == rhTransType::NONE) return;
  (void)t->finishTransTimerReceived(signal);
  t->printEventStateType(rhTransEvent::FINISH);
}

void rhClssTransContainer::releaseTrans(uint32_t globPPN) {
  printTransactions();
  const auto it = devMap_.find(globPPN);
  if (it == devMap_.end()) return;
  rhClssTrans* t = it->second;
  devMap_.erase(it);
  t->printEventStateType(rhTransEvent::DELETE);
  delete t;
}

void rhClssTransContainer::releaseAll() {
  for (auto& [ppn, t] : devMap_) delete t;
  devMap_.clear();
}

void rhClssTransContainer::traceTransaction(uint32_t globPPN, const char* text) const {
  rhClssTrans* t = nullptr;
  if (findTrans(globPPN, &t) != rhTransType::NONE) t->traceIdentity(text);
}

void rhClssTransContainer::printTransactions() const {
  // Not while the trace is narrowed to two handsets.
  if (rhTraceDev1.load() == 0 || rhTraceDev2.load() == 0)
    RH_TRACE(SPY_FUNC, 0, 0, 0,
             " rhClssTransContainer::printTransactions(): dev %d / uid %d / ipei %d / number %d "
             "/ login id %d ________________:\n",
             static_cast<int>(devMap_.size()), 0, 0, 0, 0);
  for (const auto& [ppn, t] : devMap_) t->printTrans();
}
