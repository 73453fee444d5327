// The transaction container (see rh_container.h).
#include "rh_container.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "qcnf_pp_query.h"
#include "rh.h"
#include "rh_login.h"
#include "rh_trace.h"

// Indexes the live transactions by device, user, IPEI, number and login id, and keeps a separate
// table of IPEIs locked for a limited time. A transaction enters through addTrans or createLock,
// which first check that its keys are free; from then on the container owns it through plain
// pointers. The device map holds each entered transaction, so releases and timer signals find it
// there, while the other maps are further ways to the same object. Removal takes an object out of
// the maps before deleting it, because its keys are read from the object itself.
rhClssTransContainer rhTransContainer;

// Decides whether an expired exit timer is passed on to the transaction. For other types, a device
// lock among them, exitTimerExpired only traces the event.
bool rhClssTransContainer::hasOwnHandling(rhTransType type) {
  switch (type) {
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

namespace {

bool empty(const char* text) { return text == nullptr || text[0] == '\0'; }

template <class Map, class Key>
rhClssTrans* lookup(const Map& map, const Key& key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : it->second;
}

// The pointer is compared because a key may belong to someone else: a lock entered without its
// user still reports that user's id, and removing the lock must leave the login's entry in place.
template <class Map, class Key>
void erase_if_points_to(Map& map, const Key& key, const rhClssTrans* t) {
  const auto it = map.find(key);
  if (it != map.end() && it->second == t) map.erase(it);
}

// Without a transaction the state reads WAIT, so callers tell "nothing found" by the type NONE and
// not by the state. The state pointer may be null.
rhTransType type_state(const rhClssTrans* t, rhTransState* state) {
  if (state) *state = t ? t->state() : rhTransState::WAIT;
  return t ? t->type() : rhTransType::NONE;
}

}  // namespace

// ---- IPEI locks

const hvn::settings::DurationSetting kRhLock{
    "rh_lock", 15000,
    "roaming: an IPEI announced for a site-local subscription stays locked this long"};

// The timer starts with the object, so a lock ends by itself unless unlockIpei removes it first. A
// null IPEI is kept as empty text.
rhClssLockedIpei::rhClssLockedIpei(const char* ipei, int32_t cvnId)
    : ipei_(ipei ? ipei : ""), cvnId_(cvnId) {
  setTimerLockedIpei(static_cast<int>(kRhLock.ms()));
}

rhClssLockedIpei::~rhClssLockedIpei() {
  KillTimerLockedIpei();
  RH_TRACE(SPY_FUNC, 0, cvnId_, 0, " rhClssLockedIpei::rhClssLockedIpei: deleted");
}

// A running timer is stopped first, so a lock has one at most. The signal carries its own copy of
// the IPEI, since the lock may be gone by the time it is handled; lockedIpeiTimerReceived looks
// the lock up again by that text.
void rhClssLockedIpei::setTimerLockedIpei(int ms) {
  if (timer_) dossStopTimer(&timer_);
  auto* s = dossAllocSig<RhLockedIpeiTimer_t>(RH_SIGNO_LOCKED_IPEI_TIMER);
  s->cvnId = cvnId_;
  snprintf(s->ipei, sizeof s->ipei, "%s", ipei_.c_str());
  RH_TRACE(SPY_FUNC, 0, cvnId_, 0, " rhClssLockedIpei::setTimerLockedIpei: %d [ms] for ipei = .%s.",
           ms, s->ipei);
  dossStartMsgTimer(rh_queue, ms, s, &timer_);
}

void rhClssLockedIpei::KillTimerLockedIpei() {
  if (!timer_) return;
  RH_TRACE(SPY_FUNC, 0, cvnId_, 0, " rhClssLockedIpei::KillTimerLockedIpei()");
  dossStopTimer(&timer_);
}

// ---- the container

// Left at process exit: the objects were deleted on HVN_TERM, or the process ends anyway.
rhClssTransContainer::~rhClssTransContainer() = default;

// The login id serves as a key only for a transaction without a number. One that has both is found
// by its number and leaves the login id free for others.
bool rhClssTransContainer::loginKeyed(const rhClssTrans& t) {
  return empty(t.number()) && !empty(t.loginId());
}

// Returns the word for the first key already taken, for the trace, or null when all are free. User
// id 0 and empty texts are not keys, so two transactions without a user do not collide. Without
// withUser, the user id and number are left unchecked.
const char* rhClssTransContainer::heldKey(const rhClssTrans& t, bool withUser) const {
  if (devMap_.count(t.globPPN())) return "dev";
  if (withUser && t.globUID() && usrMap_.count(t.globUID())) return "uid";
  if (!empty(t.ipei()) && ipeiMap_.count(std::string_view(t.ipei()))) return "ipei";
  if (withUser && !empty(t.number()) && numMap_.count(std::string_view(t.number())))
    return "number";
  if (loginKeyed(t) && loginIdMap_.count(std::string_view(t.loginId()))) return "login id";
  return nullptr;
}

// Overwrites whatever the maps hold, so heldKey must have been asked before. Both must treat the
// same fields as keys; a key entered here but not checked there would silently displace another
// transaction.
void rhClssTransContainer::enter(rhClssTrans* t, bool withUser) {
  devMap_[t->globPPN()] = t;
  if (withUser && t->globUID()) usrMap_[t->globUID()] = t;
  if (!empty(t->ipei())) ipeiMap_[t->ipei()] = t;
  if (withUser && !empty(t->number())) numMap_[t->number()] = t;
  if (loginKeyed(*t)) loginIdMap_[t->loginId()] = t;
}

// Tries all five maps without knowing which ones enter() used, since entries of others are left
// alone. It must run before the delete and while the keys still have the values they were entered
// under.
void rhClssTransContainer::unlink(const rhClssTrans* t) {
  erase_if_points_to(devMap_, t->globPPN(), t);
  erase_if_points_to(usrMap_, t->globUID(), t);
  erase_if_points_to(ipeiMap_, std::string_view(t->ipei()), t);
  erase_if_points_to(numMap_, std::string_view(t->number()), t);
  erase_if_points_to(loginIdMap_, std::string_view(t->loginId()), t);
}

// Takes the transaction over only when all its keys are free. On a refusal it is destroyed on
// return, and the caller gets null. The returned pointer is borrowed: it is valid until the
// transaction is released.
rhClssTrans* rhClssTransContainer::addTrans(std::unique_ptr<rhClssTrans> trans) {
  if (const char* key = heldKey(*trans, true)) {
    RH_TRACE(SPY_MINOR, trans->globPPN(), trans->cvnId(), 0,
             " rhClssTransContainer: %s of the new %s transaction is held by another: not "
             "created",
             key, rhTransTypeName(trans->type()));
    return nullptr;
  }
  rhClssTrans* t = trans.release();
  enter(t, true);
  t->printEventStateType(rhTransEvent::CREATE);
  return t;
}

// Returns null when the store has no record of the device or one of the checked keys is held. A
// taken user does not prevent the lock: if a login holds user 7, a lock for device 12 of that user
// is entered under its device and IPEI, while user 7 still leads to the login.
rhClssTrans* rhClssTransContainer::createLock(uint32_t globPPN, uint32_t globUID, uint32_t cvnId,
                                              uint32_t actualSite, bool permanent) {
  QcnfPp_t pp{};
  if (qcnf_get_pp(&pp, globPPN, 0) != RV_OK) return nullptr;
  auto lock = std::make_unique<rhClssTransLogin>(globPPN, globUID, pp.dev.ipei, pp.usr.number,
                                                 cvnId, actualSite, permanent);
  if (const char* key = heldKey(*lock, false)) {
    RH_TRACE(SPY_MINOR, globPPN, cvnId, 0,
             " rhClssTransContainer::createLock: %s is held by another transaction: not locked",
             key);
    return nullptr;
  }
  // The user and its number stay with the login that asks for the lock: the old site's
  // deregistration of the user is to reach the login, not the lock.
  const bool withUser = globUID != 0 && pp.dev.uid != 0 && !usrMap_.count(globUID) &&
                        (empty(lock->number()) || !numMap_.count(std::string_view(lock->number())));
  rhClssTrans* t = lock.release();
  enter(t, withUser);
  return t;
}

// With keep set, the lock only leaves the maps; the object lives on, and the container no longer
// owns or finds it.
void rhClssTransContainer::deleteLock(uint32_t globPPN, bool keep) {
  rhClssTrans* t = lookup(devMap_, globPPN);
  // Only a lock: the device may have gone to another transaction since.
  if (!t || t->type() != rhTransType::LOCKED_DEVICE) return;
  RH_TRACE(SPY_FUNC, globPPN, t->cvnId(), 0, " >rhClssTransContainer::deleteLock");
  RH_TRACE(SPY_FUNC, globPPN, t->cvnId(), 0,
           " >rhClssTransContainer::deleteLock: remove from tables");
  unlink(t);
  if (keep) return;
  RH_TRACE(SPY_FUNC, globPPN, t->cvnId(), 0,
           " >rhClssTransContainer::deleteLock: delete lock object");
  delete t;
}

// The device goes first, and the user is tried only when the device gives nothing; 0 means not
// given. The result may therefore belong to another device: for device 12 and user 7, with no
// transaction on 12, it is the one user 7 has anywhere.
rhTransType rhClssTransContainer::findTrans(uint32_t globPPN, uint32_t globUID,
                                            rhClssTrans** out) const {
  rhClssTrans* t = globPPN ? lookup(devMap_, globPPN) : nullptr;
  if (!t && globUID) t = lookup(usrMap_, globUID);
  if (out) *out = t;
  return t ? t->type() : rhTransType::NONE;
}

rhTransType rhClssTransContainer::getTransTypeState(uint32_t globPPN, uint32_t globUID,
                                                    rhTransState* state) const {
  rhClssTrans* t = nullptr;
  (void)findTrans(globPPN, globUID, &t);
  return type_state(t, state);
}

rhTransType rhClssTransContainer::findTransByIpei(const char* ipei, rhTransState* state) const {
  return type_state(empty(ipei) ? nullptr : lookup(ipeiMap_, std::string_view(ipei)), state);
}

rhTransType rhClssTransContainer::findTransByNumber(const char* number, rhTransState* state,
                                                    rhClssTrans** out) const {
  rhClssTrans* t = empty(number) ? nullptr : lookup(numMap_, std::string_view(number));
  if (out) *out = t;
  return type_state(t, state);
}

// The login id counts only if the caller enables it and the site's flag is exactly 1; otherwise
// the answer is NONE even when a transaction has that id.
rhTransType rhClssTransContainer::findTransByLoginId(int32_t cvnId, bool enable,
                                                     const char* loginId,
                                                     rhTransState* state) const {
  const bool byAddId = enable && cvnLoginByAddId(cvnId) == 1 && !empty(loginId);
  return type_state(byAddId ? lookup(loginIdMap_, std::string_view(loginId)) : nullptr, state);
}

rhTransType rhClssTransContainer::getTransTypeByNumber(const char* number) const {
  return findTransByNumber(number, nullptr);
}

// An announced IPEI wins over a transaction. LOCKED_DEVICE can thus mean an entry in the lock
// table, with no transaction behind it, as well as a lock transaction.
rhTransType rhClssTransContainer::getTransTypeByIpei(const char* ipei) const {
  if (findLockedIpei(ipei)) return rhTransType::LOCKED_DEVICE;
  return findTransByIpei(ipei, nullptr);
}

// The signal names the device, not the object, so a timer that outlives its transaction finds
// nothing and is dropped.
void rhClssTransContainer::exitTimerExpired(const RhExitTimer_t& s) {
  rhClssTrans* t = nullptr;
  if (findTrans(static_cast<uint32_t>(s.globPPN), 0, &t) == rhTransType::NONE) return;
  // The type comes from the signal, not from the transaction found.
  if (rhClssTransContainer::hasOwnHandling(static_cast<rhTransType>(s.type)))
    (void)t->exitTimerReceived(&s);
  // The transaction is used again after its handler, so exitTimerReceived must not release it.
  t->printEventStateType(rhTransEvent::TIMER);
}

void rhClssTransContainer::finishTimerExpired(const RhReleaseTransTimer_t& s) {
  rhClssTrans* t = nullptr;
  if (findTrans(static_cast<uint32_t>(s.globPPN), 0, &t) == rhTransType::NONE) return;
  (void)t->finishTransTimerReceived(&s);
  t->printEventStateType(rhTransEvent::FINISH);
}

// Releases whatever holds the device, a lock included. Unlinking comes before the delete because a
// login's destructor comes back to the container to delete its lock, and must not meet the dying
// login in the maps.
void rhClssTransContainer::releaseTrans(uint32_t globPPN) {
  printTransactions();
  rhClssTrans* t = lookup(devMap_, globPPN);
  if (!t) return;
  unlink(t);
  t->printEventStateType(rhTransEvent::DELETE);
  delete t;
}

rhTransType rhClssTransContainer::releaseTransByGppn(uint32_t globPPN) {
  const rhClssTrans* t = lookup(devMap_, globPPN);
  if (!t || t->type() == rhTransType::LOCKED_DEVICE) return rhTransType::NONE;
  // Read before the release, which deletes the object.
  const rhTransType type = t->type();
  releaseTrans(t->globPPN());
  return type;
}

// Releases only a login or logout. If the user is held by an attach, for example, that stays and
// the answer is NONE.
rhTransType rhClssTransContainer::releaseTransByUid(uint32_t globUID) {
  const rhClssTrans* t = lookup(usrMap_, globUID);
  if (!t) return rhTransType::NONE;
  const rhTransType type = t->type();
  if (type != rhTransType::LOGIN_UNKNOWN && type != rhTransType::LOGIN_KNOWN &&
      type != rhTransType::LOGOUT)
    return rhTransType::NONE;
  releaseTrans(t->globPPN());
  return type;
}

void rhClssTransContainer::releaseAll() {
  // By key, not by pointer: a login's destructor deletes its lock, which is then gone.
  std::vector<uint32_t> ppns;
  ppns.reserve(devMap_.size());
  for (const auto& [ppn, t] : devMap_) ppns.push_back(ppn);
  for (const uint32_t ppn : ppns) {
    // Looked up afresh for each key: if device 12 is a login and 15 its lock, deleting 12 also
    // removes 15, and the later lookup of 15 gives null and is skipped.
    rhClssTrans* t = lookup(devMap_, ppn);
    if (!t) continue;
    unlink(t);
    delete t;
  }
  devMap_.clear();
  usrMap_.clear();
  ipeiMap_.clear();
  numMap_.clear();
  loginIdMap_.clear();
}

void rhClssTransContainer::traceTransaction(uint32_t globPPN, const char* text) const {
  rhClssTrans* t = nullptr;
  if (findTrans(globPPN, 0, &t) != rhTransType::NONE) t->traceIdentity(text);
}

// Locks are passed over. The failure is traced only when the transaction reports that the refusal
// concerned it.
void rhClssTransContainer::createRefused(uint32_t globPPN, uint32_t cvnId) {
  rhClssTrans* t = nullptr;
  if (findTrans(globPPN, 0, &t) == rhTransType::NONE || t->type() == rhTransType::LOCKED_DEVICE)
    return;
  if (t->createRefused(cvnId)) t->printEventStateType(rhTransEvent::FAILED);
}

std::string rhClssTransContainer::printHead() const {
  char head[200];
  snprintf(head, sizeof head,
           " rhClssTransContainer::printTransactions(): dev %d / uid %d / ipei %d / number %d / "
           "login id %d ________________:",
           static_cast<int>(devMap_.size()), static_cast<int>(usrMap_.size()),
           static_cast<int>(ipeiMap_.size()), static_cast<int>(numMap_.size()),
           static_cast<int>(loginIdMap_.size()));
  return head;
}

// Walks the device map alone, which lists each transaction once however many keys it has.
std::vector<std::string> rhClssTransContainer::printLines() const {
  std::vector<std::string> lines{printHead()};
  for (const auto& [ppn, t] : devMap_) lines.push_back(t->printText());
  return lines;
}

void rhClssTransContainer::printTransactions() const {
  // Called on every release: the walk is done only when its lines can be written.
  if (!spy_enabled(rhLogKey, SPY_FUNC)) return;
  // Not while the trace is narrowed to two handsets.
  if (rhTraceDev1.load() == 0 || rhTraceDev2.load() == 0)
    RH_TRACE(SPY_FUNC, 0, 0, 0, "%s\n", printHead().c_str());
  for (const auto& [ppn, t] : devMap_) t->printTrans();
}

// Returns null for an empty IPEI and for one already locked; the existing lock is not prolonged,
// its first timer runs on. The container owns the new lock.
rhClssLockedIpei* rhClssTransContainer::lockIpei(const char* ipei, int32_t cvnId) {
  if (empty(ipei) || lockMap_.count(std::string_view(ipei))) return nullptr;
  auto* lock = new rhClssLockedIpei(ipei, cvnId);
  lockMap_[lock->ipei()] = lock;
  return lock;
}

// Returns 0 whether or not there was a lock, so the result does not tell them apart.
int rhClssTransContainer::unlockIpei(const char* ipei) {
  const auto it = empty(ipei) ? lockMap_.end() : lockMap_.find(std::string_view(ipei));
  if (it == lockMap_.end()) return 0;
  rhClssLockedIpei* lock = it->second;
  lockMap_.erase(it);
  delete lock;
  return 0;
}

rhClssLockedIpei* rhClssTransContainer::findLockedIpei(const char* ipei) const {
  const auto it = empty(ipei) ? lockMap_.end() : lockMap_.find(std::string_view(ipei));
  return it == lockMap_.end() ? nullptr : it->second;
}

void rhClssTransContainer::lockedIpeiTimerReceived(const RhLockedIpeiTimer_t& s) {
  // One byte longer than the field and zeroed, so the copy ends in NUL even when the field is
  // full.
  char ipei[sizeof s.ipei + 1]{};
  memcpy(ipei, s.ipei, sizeof s.ipei);  // a site's text need not end in NUL
  rhClssLockedIpei* lock = findLockedIpei(ipei);
  // A signal may already be queued when its lock is removed and the same IPEI locked again. The
  // timer check keeps that old signal from ending the new lock early.
  if (!lock || !lock->isCurrentTimer(&s)) return;
  // Erased first, as the key is read from the lock.
  lockMap_.erase(lock->ipei());
  delete lock;
}

void rhClssTransContainer::setCvnConnected(int32_t cvnId, uint8_t connected) {
  if (cvnId >= 0 && cvnId < kCvnFlags) cvnConnected_[cvnId] = connected;
}

uint8_t rhClssTransContainer::cvnConnected(int32_t cvnId) const {
  return cvnId >= 0 && cvnId < kCvnFlags ? cvnConnected_[cvnId] : 0;
}

// Ids outside 0 to 500 are ignored here and read back as 0, which findTransByLoginId takes as
// login id search being off.
void rhClssTransContainer::setCvnLoginByAddId(int32_t cvnId, uint8_t value) {
  if (cvnId >= 0 && cvnId <= 500) cvnLoginByAddId_[cvnId] = value;
}

uint8_t rhClssTransContainer::cvnLoginByAddId(int32_t cvnId) const {
  return cvnId >= 0 && cvnId <= 500 ? cvnLoginByAddId_[cvnId] : 0;
}

// Checks that each entry still matches its transaction: a user entry 7 fails if its transaction
// now reports user 9, or is no longer the one in the device map. A key missing from the side maps
// is no failure, since a lock may be entered without its user.
bool rhClssTransContainer::consistent() const {
  auto live = [&](const rhClssTrans* t) { return lookup(devMap_, t->globPPN()) == t; };
  for (const auto& [ppn, t] : devMap_)
    if (t->globPPN() != ppn) return false;
  for (const auto& [uid, t] : usrMap_)
    if (!live(t) || t->globUID() != uid) return false;
  const struct {
    const TextMap* map;
    const char* (rhClssTrans::*key)() const;
  } kTexts[] = {{&ipeiMap_, &rhClssTrans::ipei},
                {&numMap_, &rhClssTrans::number},
                {&loginIdMap_, &rhClssTrans::loginId}};
  for (const auto& m : kTexts)
    for (const auto& [key, t] : *m.map)
      if (!live(t) || key != (t->*m.key)()) return false;
  return true;
}
