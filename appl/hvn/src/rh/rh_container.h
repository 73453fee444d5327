// The owner of every live roaming transaction. It indexes each transaction under its
// device's global PPN and, where given, its user's global UID, its IPEI, its user number
// and its login id; keeps the preliminary locks of IPEIs and two flags per site; routes
// the timer signals to their transaction and releases a transaction that asked for it.
// RH task only, under "DSvsRH" (DS and the console read it under the same lock).
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "doss.h"
#include "hvn_settings.h"
#include "qcnf_pp.h"
#include "rh.h"
#include "rh_trans.h"

struct StatCounter_t;
struct QaclCreatePPDevResponse_t;
struct QaclSetPPResponse_t;
struct QaclPPDevType_t;

// How long an IPEI announced for a site-local subscription stays locked.
extern const hvn::settings::DurationSetting kRhLock;

// A preliminary lock of an IPEI that a site announced for a site-local subscription; it
// ends by itself after kRhLock.
class rhClssLockedIpei {
 public:
  rhClssLockedIpei(const char* ipei, int32_t cvnId);
  virtual ~rhClssLockedIpei();
  rhClssLockedIpei(const rhClssLockedIpei&) = delete;
  rhClssLockedIpei& operator=(const rhClssLockedIpei&) = delete;

  void setTimerLockedIpei(int ms);
  void KillTimerLockedIpei();
  // True (and the timer forgotten) when the signal is this lock's current timer.
  bool isCurrentTimer(const void* signal) { return timer_ && dossIsTimerSignal(&timer_, signal); }
  const std::string& ipei() const { return ipei_; }
  int32_t cvnId() const { return cvnId_; }

 private:
  std::string ipei_;
  int32_t cvnId_;
  DossTimerHandle_t timer_ = nullptr;
};

// RH's hourly statistics counters, ids 15 to 26 in this order.
enum class rhStat : uint8_t {
  devRoamingAttempts,
  devRoamingSucceeded,
  devRoamingSourceDisconnected,
  devRoamingNoAnswer,
  userRoamingAttempts,
  userRoamingSucceeded,
  userRoamingSourceDisconnected,
  userRoamingNoAnswer,
  userLoginNotAuthorized,
  devLocateNotAuthorized,
  devAutoCreateNotAuthorized,
  devSubscriptionNotAuthorized,
  count_
};

class rhClssTransContainer {
 public:
  static constexpr int kCvnFlags = 502;  // site flags, indexed by CVN id

  rhClssTransContainer() = default;
  rhClssTransContainer(const rhClssTransContainer&) = delete;
  rhClssTransContainer& operator=(const rhClssTransContainer&) = delete;
  virtual ~rhClssTransContainer();

  // Enters a new transaction under its keys and records CREATE. A key that another live
  // transaction holds refuses it (level-3 line, the new one deleted, NULL returned): two
  // transactions never share a device, user, IPEI, number or login id.
  rhClssTrans* addTrans(std::unique_ptr<rhClssTrans> trans);
  // The LOCKED_DEVICE placeholder a login holds on the device: keyed by PPN and IPEI, and
  // by user and number when both the UID and the record's user are given. NULL when the
  // store has no record of the PPN or a key is held.
  rhClssTrans* createLock(uint32_t globPPN, uint32_t globUID, uint32_t cvnId, uint32_t actualSite,
                          bool permanent);
  // Takes the lock of the PPN out of the indexes and deletes it unless keep is set.
  void deleteLock(uint32_t globPPN, bool keep);

  // The create operations: the transaction is entered (refused as addTrans refuses) and
  // then started. createAttach takes ATTACH, ALREADY_MOVED or DEVICE_TOGGLE;
  // createUnSubscrDetachLogout only DETACH and LOGOUT so far (others: NULL and a level-3
  // line).
  rhClssTrans* createAttach(rhTransType type, const rhTransKeyData& key,
                            const rhRoamingData& roaming, const uint8_t pari[4],
                            const uint8_t srcPari[4]);
  rhClssTrans* createUnSubscrDetachLogout(rhTransType type, const rhTransKeyData& key,
                                          const rhRoamingData& roaming, const uint8_t pari[4]);
  // A subscription of the kind (SUBSCR_TYPE_*, rh_subscr.h).
  rhClssTrans* createSubscr(int32_t kind, const rhTransKeyData& key, const rhRoamingData& roaming,
                            const uint8_t pari[4]);
  // A site's roaming state for the transaction of the PPN (type as the caller read it);
  // ROAMING is recorded when the transaction took it.
  void chgRoamingState(uint32_t cvnId, rhTransType type, uint32_t globPPN,
                       const rhRoamingData& roaming, const rhTimeStamps& ts);
  // The local ids a site gave the device and user of the PPN's transaction (LOCAL_DAT).
  void receivedLocalData(uint32_t globPPN, uint32_t locPPN, uint32_t locUID,
                         const rhTimeStamps& ts);

  // Entry points of the site event handlers: 1 when a transaction was created, 0 when the
  // device or its user is held by one already. usr is the device's user or NULL; PARIs are
  // the reporting site's and the site the device comes from (NULL or 0: none).
  int device_newly_attached(const QcnfPp_t& pp, const QcnfPpUsr_t* usr, const uint8_t pari[4],
                            const uint8_t srcPari[4], bool alreadyMoved);
  int device_toggle(const QcnfPp_t& pp, const QcnfPpUsr_t* usr, const uint8_t pari[4],
                    const uint8_t srcPari[4]);
  int device_re_attached(const QcnfPp_t& pp, const QcnfPpUsr_t* usr, const uint8_t pari[4]);
  int device_detached(const QcnfPp_t& pp, const QcnfPpUsr_t* usr, uint32_t cvnId,
                      const uint8_t pari[4]);
  // A handset subscribed (kind SUBSCR_TYPE_*) or unsubscribed at the site of pari.
  int device_subscribed(const QcnfPp_t& pp, const QcnfPpUsr_t* usr, const uint8_t pari[4],
                        int32_t kind);
  int device_unsubscribed(const QcnfPp_t& pp, const QcnfPpUsr_t* usr, const uint8_t pari[4]);
  // The site's subscription reports for the transaction of the PPN: the subscription
  // confirmed (SUBSC_CNF), gone (UNSUBSCR), the device deleted (DELETED_DEV). 1 always.
  int subscriptionConfirmed(uint32_t globPPN);
  int unsubscriptionConfirmed(uint32_t globPPN);
  int deviceDeletedConfirmed(uint32_t globPPN, const rhTimeStamps& ts);
  // 1 when a transaction holds the device or its user and was handed the roaming data.
  int roaming_state_changed(uint32_t cvnId, const QcnfPp_t& pp, const rhRoamingData& roaming,
                            const rhTimeStamps& ts);

  // ---- logins and logouts (rh_login_entry.cpp)
  // type LOGIN_UNKNOWN or LOGIN_KNOWN; prevPPN is the device the user was on (0: none).
  rhClssTrans* createLogin(rhTransType type, const rhTransKeyData& key,
                           const rhRoamingData& roaming, const uint8_t pari[4],
                           const uint8_t srcPari[4], uint32_t prevPPN, const rhTimeStamps& ts);
  // A user logged in at the handset of pp with the text; usr is the user the text names
  // (NULL: none known centrally), prev its earlier device and srcPari that device's site.
  int user_login(const QcnfPp_t& pp, const QcnfPpUsr_t* usr, const char* text, bool byAddId,
                 const uint8_t pari[4], const QcnfPp_t* prev, const uint8_t srcPari[4],
                 bool movedLocally, const rhTimeStamps& ts);
  // The site linked usr to the handset; 1 also when a LOGIN_KNOWN holds it already.
  int user_linked(const QcnfPp_t& pp, const QcnfPpUsr_t& usr, const uint8_t pari[4],
                  const QcnfPp_t* prev, const uint8_t srcPari[4], const rhTimeStamps& ts);
  int user_unlinked(const QcnfPp_t& pp, const QcnfPpUsr_t* usr, const uint8_t pari[4]);
  // The user's SIP registration at the site of its device, unless a transaction holds it;
  // the site's local ids become the central secondary ids.
  void user_register_if_free(uint32_t globUID);
  void registerUserAtCvn(uint32_t globUID);
  // Inputs of a running login (or, for the unlink, any transaction) of the PPN.
  void userIsLinked(uint32_t globPPN, const rhTimeStamps& ts);
  void unlinkDataReceived(uint32_t globPPN, const rhTimeStamps& ts);
  bool userMoveConf(rhClssTrans* t, uint32_t cvnId, const rhTimeStamps& ts);
  void preliminaryLinkData(rhClssTrans* t, int32_t relCode, uint32_t globUID, uint32_t locUID);
  // The site's UID of the user: to a login, else written as the central secondary UID.
  void newCvnUid(uint32_t uidSec, rhTransType type, rhClssTrans* t, QcnfPp_t& pp);
  // A site delivered the data of a user made for a login (by number, or by login id when
  // the site's last login was by additional id); createdUid: the central user just made
  // from them, 0 when none.
  void addedUserData(int32_t cvnId, const char* number, const char* loginId, uint32_t createdUid);

  // Site answers for a transaction's final-response collector and permanent-user loop
  // (rh_routing.cpp); each is true when it took the answer. The collector of the PPN's
  // transaction, else (both user-delete flags set) of the UID's.
  bool collectFinalRespAny(const void* answer, bool present, uint32_t globPPN, bool usrDel1,
                           bool usrDel2, uint32_t globUID);
  bool collectFinalRespUser(const void* answer, bool present, uint32_t globUID);
  // A creation answer of a loop's site; a link answer of a site the loop awaits, or an error
  // of any loop site.
  bool permLoopCreateDevResponse(const QaclCreatePPDevResponse_t& answer);
  bool permLoopLinkUserResponse(const QaclSetPPResponse_t& answer);
  // The device the site reports is in a permanent-user loop that the site is part of.
  bool isPermLoopAnswer(int32_t cvnId, const QaclPPDevType_t& pp) const;

  // A non-zero PPN in the device map wins, else a non-zero UID in the user map; *out (may
  // be NULL) is that transaction or NULL.
  rhTransType findTrans(uint32_t globPPN, uint32_t globUID, rhClssTrans** out = nullptr) const;
  rhTransType getTransType(uint32_t globPPN, uint32_t globUID) const {
    return findTrans(globPPN, globUID);
  }
  // *state is the transaction's state, WAIT when none.
  rhTransType getTransTypeState(uint32_t globPPN, uint32_t globUID, rhTransState* state) const;
  rhTransType findTransByIpei(const char* ipei, rhTransState* state) const;
  rhTransType findTransByNumber(const char* number, rhTransState* state,
                                rhClssTrans** out = nullptr) const;
  // Only for a site 0..500 whose last login was by additional id, and when enabled.
  rhTransType findTransByLoginId(int32_t cvnId, bool enable, const char* loginId,
                                 rhTransState* state) const;
  rhTransType getTransTypeByNumber(const char* number) const;
  // LOCKED_DEVICE for a locked IPEI, else the transaction's type.
  rhTransType getTransTypeByIpei(const char* ipei) const;
  // Types whose transactions handle exit timers and roaming states themselves; the others
  // only record them.
  static bool hasOwnHandling(rhTransType type);
  static uint32_t getTransUid(const rhClssTrans* t) { return t ? t->globUID() : 0; }
  size_t count() const { return devMap_.size(); }

  // RH_SIGNO_EXIT_TIMER: handed to the transaction unless its type has no exit handling,
  // then TIMER recorded.
  void exitTimerExpired(const RhExitTimer_t& signal);
  // RH_SIGNO_RELEASE_TRANS_TIMER: handed to the transaction, then FINISH recorded.
  void finishTimerExpired(const RhReleaseTransTimer_t& signal);
  // RH_SIGNO_RELEASE_TRANSACTION: the transaction leaves every index that points to it,
  // DELETE is recorded and it is deleted. Never called inside the transaction's own work.
  void releaseTrans(uint32_t globPPN);
  // Through an index; the released type, else NONE. A lock is never released this way;
  // through the user only a login or logout.
  rhTransType releaseTransByGppn(uint32_t globPPN);
  rhTransType releaseTransByUid(uint32_t globUID);
  // HVN_TERM: every transaction deleted, in PPN order. Locks of IPEIs stay.
  void releaseAll();
  // A site's error text, written with the identity of the transaction the key names.
  void traceTransaction(uint32_t globPPN, const char* text) const;
  // Site cvnId refused a request of the device's transaction that gives it the device.
  void createRefused(uint32_t globPPN, uint32_t cvnId);
  void printTransactions() const;
  // The lines of printTransactions: the sizes of the indexes, then each transaction.
  std::vector<std::string> printLines() const;
  std::string printHead() const;

  // IPEI locks: NULL when the IPEI is locked already.
  rhClssLockedIpei* lockIpei(const char* ipei, int32_t cvnId);
  int unlockIpei(const char* ipei);
  rhClssLockedIpei* findLockedIpei(const char* ipei) const;
  // RH_SIGNO_LOCKED_IPEI_TIMER: the lock ends when the signal is its current timer.
  void lockedIpeiTimerReceived(const RhLockedIpeiTimer_t& signal);
  size_t lockCount() const { return lockMap_.size(); }

  // Site flags; identifiers outside the tables are ignored (and read as 0).
  void setCvnConnected(int32_t cvnId, uint8_t connected);
  uint8_t cvnConnected(int32_t cvnId) const;
  void setCvnLoginByAddId(int32_t cvnId, uint8_t value);
  uint8_t cvnLoginByAddId(int32_t cvnId) const;

  // Registers the twelve counters (RH's activation); a failed one stays uncounted.
  void registerStatistics();
  // One more of the counter (RH task); the statistics service's result.
  int32_t count(rhStat which);
  int32_t statDevRoamingAttempts() { return count(rhStat::devRoamingAttempts); }
  int32_t statDevRoamingSucceeded() { return count(rhStat::devRoamingSucceeded); }
  int32_t statDevRoamingSourceDisconnected() { return count(rhStat::devRoamingSourceDisconnected); }
  int32_t statDevRoamingNoAnswer() { return count(rhStat::devRoamingNoAnswer); }
  int32_t statUserRoamingAttempts() { return count(rhStat::userRoamingAttempts); }
  int32_t statUserRoamingSucceeded() { return count(rhStat::userRoamingSucceeded); }
  int32_t statUserRoamingSourceDisconnected() {
    return count(rhStat::userRoamingSourceDisconnected);
  }
  int32_t statUserRoamingNoAnswer() { return count(rhStat::userRoamingNoAnswer); }
  int32_t statUserLoginNotAuthorized() { return count(rhStat::userLoginNotAuthorized); }
  int32_t statDevLocateNotAuthorized() { return count(rhStat::devLocateNotAuthorized); }
  int32_t statDevAutoCreateNotAuthorized() { return count(rhStat::devAutoCreateNotAuthorized); }
  int32_t statDevSubscriptionNotAuthorized() { return count(rhStat::devSubscriptionNotAuthorized); }

  // Whether every index entry points to a transaction of the device map that holds that
  // key (checked by the tests).
  bool consistent() const;

 private:
  // Looked up by the texts themselves, without a std::string made for each lookup.
  using TextMap = std::map<std::string, rhClssTrans*, std::less<>>;
  // The key that another transaction holds, NULL when none.
  const char* heldKey(const rhClssTrans& t, bool withUser) const;
  void enter(rhClssTrans* t, bool withUser);
  // Erases the transaction's keys from every index where they point to it.
  void unlink(const rhClssTrans* t);
  static bool loginKeyed(const rhClssTrans& t);
  rhClssTrans* start(std::unique_ptr<rhClssTrans> trans);
  // The source ids of an attach or toggle from the site of srcPari: DS's map, else the
  // central secondary ids when the record names that site.
  void sourceIds(rhTransKeyData& key, const QcnfPp_t& pp, const QcnfPpUsr_t* usr,
                 const uint8_t srcPari[4], const char* name) const;

  std::map<uint32_t, rhClssTrans*> devMap_;  // owns the transactions
  std::map<uint32_t, rhClssTrans*> usrMap_;
  TextMap ipeiMap_;
  TextMap numMap_;
  TextMap loginIdMap_;
  std::map<std::string, rhClssLockedIpei*, std::less<>> lockMap_;  // owns the locks
  uint8_t cvnConnected_[kCvnFlags]{};
  uint8_t cvnLoginByAddId_[kCvnFlags]{};
  StatCounter_t* stats_[static_cast<size_t>(rhStat::count_)]{};  // NULL until registered
};

// The one container of the process.
extern rhClssTransContainer rhTransContainer;
