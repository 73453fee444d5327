// The roaming transaction base: its types, states and events with their name tables, the
// roaming data and time stamps that site answers bring, the identity of a transaction, and
// rhClssTrans, which owns a transaction's exit and finish timers and the rules that arm,
// re-arm and stop them. Everything here runs on the RH task under "DSvsRH".
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "doss.h"
#include "hvn_settings.h"
#include "qcnf_pp.h"

enum class rhTransType : int32_t {
  NONE,
  SUBSCR,
  UNSUBSCR,
  ATTACH,
  ALREADY_MOVED,
  DEVICE_TOGGLE,
  DETACH,
  LOGIN_UNKNOWN,
  LOGIN_KNOWN,
  LOGOUT,
  LOCKED_DEVICE,
  count_
};

enum class rhTransState : int32_t {
  WAIT,
  IDLE,
  WAIT_F_LOCAL_ID,
  WAIT_FOR_UAK,
  WAIT_F_UAK_WAIT,
  WAIT_FOR_DATA,
  WAIT_FOR_AUTH,
  WAIT_FOR_IDLE,
  WAIT_FOR_INIT,
  WAIT_FOR_ACK,
  WAIT_FOR_COMPL,
  WAIT_F_UNSUBSCR,
  WAIT_FOR_DEL,
  RELEASED,
  TIMEOUT,
  FINISHED,
  count_
};

// The inputs a transaction takes; the container records the last one for the traces.
enum class rhTransEvent : int32_t {
  CREATE,
  RE_CREATE,
  REACTIVATE,
  CONTINUE,
  DELETE,
  TIMER,
  FINISH,
  FAILED,
  ATTACH,
  LOGIN,
  LOCAL_DAT,
  USR_DAT,
  DETACH,
  UNLINK,
  LINKED,
  ROAMING,
  MOVED,
  SUBSC_CNF,
  UNSUBSCR,
  DELETED_DEV,
  EXCEPTION,
  EVENT_CVN_CONN,
  count_
};

// Names of the tables above ("?" outside them).
const char* rhTransTypeName(rhTransType t);
const char* rhTransStateName(rhTransState s);
const char* rhTransEventName(rhTransEvent e);

// A device's roaming data as the central record keeps them.
enum : int32_t {
  RH_ROAMING_IDLE = 0,
  RH_ROAMING_INIT = 1,  // CNF_PP_DEV_ROAMING_INIT
  RH_ROAMING_ACK = 2,   // CNF_PP_DEV_ROAMING_ACK
  RH_ROAMING_COMPLETE = 3,
};
struct rhRoamingData {
  uint8_t cvnId[4];     // PARI of the site where the device is, 0 when none
  uint8_t cvnIdAck[4];  // PARI of the site that last acknowledged it
  int32_t state;        // RH_ROAMING_*
};

// The eight time stamps of a site answer or event (seconds), 0 when not given.
struct rhTimeStamps {
  enum Word : int {
    usr,
    usrAdmin,
    usrRelation,
    dev,
    devAdmin,
    devRelation,
    devRoaming,
    devSubscription,
    count_
  };
  int32_t w[count_];
};
rhTimeStamps rhTimeStamps_none();
// All 0 but the two admin stamps, each only when its attribute was present.
rhTimeStamps rhTimeStamps_admin(bool usrPresent, int32_t usrAdmin, bool devPresent,
                                int32_t devAdmin);

// The identity of a transaction, filled by the container's entry points.
struct rhTransKeyData {
  uint32_t globPPN;  // the device; device-map key
  uint32_t globUID;  // the user, 0 for none
  int32_t relType;   // 20 dynamic, 22 fixed
  uint8_t permanent;
  uint8_t movedLocally;
  uint8_t reAttach;
  char ipei[16];
  char number[63];
  uint8_t loginByAddId;
  char loginId[65];
  uint32_t srcLocPPN;
  uint32_t srcLocUID;
};

// The site whose cloud id holds the PARI, 0 when no configured site does.
uint32_t rh_util_getCvnIdByPari(const uint8_t pari[4]);

// The timers of a transaction: the exit timer (rh_exit) ends a transaction that waits too
// long; the finish timer (rh_finish_short, _mid, _long) ends a released one.
enum class rhTimer : uint8_t { keep, exit, finish_short, finish_mid, finish_long };
// The duration (ms) of a timer rule, 0 for keep.
int rh_timerMs(rhTimer t);
// The named durations of the timer rules: a transaction waiting this long ends (exit); a
// finished one is deleted after the short, the mid (released without a wait of its own) or
// the long one (a final answer of another site expected).
extern const hvn::settings::DurationSetting kRhExit, kRhFinishShort, kRhFinishMid, kRhFinishLong;

class rhClssCollectFinalResp;
class rhClssPermUserLoop;
enum class rhCollectType : int32_t;

class rhClssTrans {
 public:
  // One row of a transaction class's state table: the inputs (bits of rhTransEvent) the
  // state takes, what entering it does, and the timer it arms on entry.
  struct StateRow {
    rhTransState state;
    uint32_t inputs;
    void (*entry)(rhClssTrans&);
    rhTimer timer;
  };
  static constexpr uint32_t input(rhTransEvent e) { return 1u << static_cast<int>(e); }

  // The normal constructor: the identity, the device's roaming data and the PARI of the
  // reporting site; the CVN id is the site holding that PARI (0 when none does).
  rhClssTrans(rhTransType type, const rhTransKeyData& key, const rhRoamingData& roaming,
              const uint8_t pari[4]);
  // The lock constructor: a LOCKED_DEVICE placeholder that holds a device at a site while
  // its user logs in elsewhere; its local ids are the device's and user's at that site.
  rhClssTrans(uint32_t globPPN, uint32_t globUID, const char* ipei, const char* number,
              uint32_t cvnId, uint32_t actualSite, bool permanent);
  virtual ~rhClssTrans();
  rhClssTrans(const rhClssTrans&) = delete;
  rhClssTrans& operator=(const rhClssTrans&) = delete;

  virtual void continueTransaction() {}
  virtual bool receivedRoamingState(uint32_t cvnId, const rhRoamingData& roaming,
                                    const rhTimeStamps& ts);
  // True when the signal is the current timer's: the transaction then ends (FINISHED).
  virtual bool exitTimerReceived(const void* signal);
  virtual bool finishTransTimerReceived(const void* signal);
  virtual void siteReconnected() {}
  virtual bool receivedUnlinkData(const rhTimeStamps&) { return false; }
  virtual void receivedLocalData(uint32_t locPPN, uint32_t locUID, const rhTimeStamps& ts);
  // Site cvnId refused a request that was to give it the device: true when the transaction
  // ends on it (it waited for a report that cannot come).
  virtual bool createRefused(uint32_t /*cvnId*/) { return false; }

  void setExitTimer(int ms);
  void killExitTimer();
  // Stops the exit timer first: a finish timer ends the waiting.
  void setFinishTransTimer(int ms);
  void killFinishTransTimer();
  bool exitTimerRuns() const { return exitTimer_ != nullptr; }
  bool finishTimerRuns() const { return finishTimer_ != nullptr; }
  int finishTimerMs() const { return finishTimer_ ? finishMs_ : 0; }

  // The one state change: TIMEOUT and FINISHED ask the container (by signal) to release
  // the transaction; RELEASED arms rh_finish_mid unless a finish timer runs; any other
  // state arms its row's timer. Then the row's entry action runs.
  void setState(rhTransState next);
  // Whether the current state takes the input; a refused one is logged.
  bool takes(rhTransEvent input);
  // Records the event (the container's part); the state it found becomes the one at the
  // last event.
  void printEventStateType(rhTransEvent event);
  void printTrans() const;
  // The text of printTrans (the console's "rh print").
  std::string printText() const;
  // A level-3 line with the identity, also into the event log (site errors).
  void traceIdentity(const char* text) const;

  // Requests to the sites and orders to DS; each reads the central records it needs first
  // and sends nothing when they are missing. Replies come to RH's queue.
  void qaclRequestSubscribeReject(const char* ipei, uint32_t cvnId);
  void qaclRequestLocateReject(const char* ipei, uint32_t cvnId);
  void qaclRequestCreateDevice(uint32_t globPPN, uint32_t cvnId);
  void qaclRequestCreateUserOnCvn(uint32_t globPPN, uint32_t globUID, uint32_t cvnId);
  void qaclRequestSetAllData(uint32_t globPPN, uint32_t cvnId);
  void qaclRequestRemoveDevFromCvn(uint32_t globPPN, uint32_t locPPN, uint32_t cvnId);
  void qaclRequestRemoveUserFromCvn(uint32_t globPPN, uint32_t globUID, uint32_t cvnId);
  void qaclRequestRemoveUserFixedFromCvn(uint32_t globPPN, uint32_t locPPN, uint32_t locUID,
                                         uint32_t cvnId);
  void qaclRequestRemoveDynPpFromCvn(uint32_t globPPN, uint32_t locPPN, uint32_t locUID,
                                     uint32_t cvnId);
  void qaclRequestUnLinkUser(uint32_t globPPN, uint32_t globUID, uint32_t cvnId);
  void qaclRequestPpSipDeregister(uint32_t globPPN, uint32_t globUID, const uint8_t pari[4]);
  // False when the device is missing or the site holds no local PPN of it.
  bool qaclRequestSetRoamingState(uint32_t globPPN, uint32_t locPPN, uint32_t cvnId);
  void qaclRequestSetGlobalUserId(uint32_t globPPN, const QcnfPpUsr_t& usr, uint32_t cvnId);

  // Central writes with RH's queue as originator. A record that cannot be read is not
  // written (true); a write the store refuses is logged at level 4 and ends the transaction
  // in TIMEOUT (false).
  bool cnfRequestDevStateInit(uint32_t globPPN);
  bool cnfRequestDevResetSubscrState(uint32_t globPPN);
  bool cnfRequestSetCvnLocalId(uint32_t globPPN, uint32_t locPPN, uint32_t locUID,
                               const rhTimeStamps& ts);
  bool cnfRequestDevStateUpdate(uint32_t globPPN, const rhRoamingData& roaming, bool changeStamp,
                                const rhTimeStamps& ts);
  bool cnfRequestPpAddIpeiAddId(uint32_t globPPN, const char* ipei, const char* addId);
  bool cnfRequestUnLinkUser(uint32_t globPPN, uint32_t globUID, const rhTimeStamps& ts);
  bool cnfRequestLinkUser(uint32_t globPPN, uint32_t globUID, uint32_t newLocUID,
                          const rhTimeStamps& ts);
  bool cnfRequestSetRelationTmst(uint32_t globPPN, const rhTimeStamps& ts);
  bool cnfRequestDeleteDevice(uint32_t globPPN);
  bool cnfRequestDeleteUser(uint32_t globPPN, uint32_t globUID);
  bool cnfRequestDeleteSubscr(uint32_t globPPN);

  // The final answers awaited from other sites: the one collector of the transaction is
  // made (arming rh_finish_short) and, when site is not 0, that site's answer awaited (from
  // then on rh_finish_long). Answers from otherSite are never compared. A second call only
  // adds nothing but a level-4 line.
  void collectFinalResponse(rhCollectType type, uint32_t site, uint32_t otherSite);
  // Carries a permanent user's change to every other enabled site (loop types in
  // rh_permloop.h): the collector of the type is made, then the loop, which may release
  // the transaction at once. prevPPN is the user's previous device (types 6 and 7),
  // srcCvn the site the device or user comes from (type 7; no entry there but for 6, 7).
  void startPermUserLoop(int32_t loopType, uint32_t prevPPN = 0, uint32_t srcCvn = 0);
  rhClssCollectFinalResp* collector() const { return collector_.get(); }
  rhClssPermUserLoop* permLoop() const { return permLoop_.get(); }

  rhTransType type() const { return type_; }
  rhTransState state() const { return state_; }
  rhTransEvent lastEvent() const { return lastEvent_; }
  rhTransState stateAtLastEvent() const { return stateAtLastEvent_; }
  uint32_t cvnId() const { return cvnId_; }
  const uint8_t* pari() const { return pari_; }
  uint32_t srcCvn() const { return srcCvn_; }
  bool moved() const { return moved_; }
  uint32_t globPPN() const { return key_.globPPN; }
  uint32_t globUID() const { return key_.globUID; }
  const char* ipei() const { return key_.ipei; }
  const char* number() const { return key_.number; }
  const char* loginId() const { return key_.loginId; }
  const rhRoamingData& roaming() const { return roaming_; }
  uint32_t localPPN() const { return locPPN_; }
  uint32_t localUID() const { return locUID_; }
  const rhTimeStamps& localTimeStamps() const { return locTs_; }

 protected:
  // The class's state table (one per transaction class, in no particular order).
  virtual std::span<const StateRow> stateTable() const = 0;
  const StateRow* row(rhTransState s) const;
  // Whether the signal is the exit timer's current one (the handle is then empty).
  bool isCurrentExitTimer(const void* signal) { return dossIsTimerSignal(&exitTimer_, signal); }
  // Counts the roaming attempt once: the transaction is a move from now on.
  void countMoveOnce();
  // A login settles its type once it knows whether the site must learn the user.
  void setType(rhTransType type) { type_ = type; }

  // Destroyed before the timers are stopped; neither touches them on the way out.
  std::unique_ptr<rhClssPermUserLoop> permLoop_;
  std::unique_ptr<rhClssCollectFinalResp> collector_;
  rhTransKeyData key_{};
  rhRoamingData roaming_{};
  uint32_t srcCvn_ = 0;
  bool moved_ = false;
  bool roamingCounted_ = false;
  bool permanent_ = false;
  bool reconnectHandled_ = false;
  uint32_t lockSite_ = 0;
  uint32_t actualSite_ = 0;  // a lock's site where the device is; only traced

 private:
  void postRelease();
  // The one store call of the writers above.
  bool storePp(QcnfPp_t& pp, int delDev, int delUsr, uint32_t mode, const char* what);

  uint32_t cvnId_ = 0;
  rhTransType type_;
  rhTransState state_ = rhTransState::IDLE;
  uint8_t pari_[4]{};
  rhTransEvent lastEvent_ = rhTransEvent::CREATE;
  rhTransState stateAtLastEvent_ = rhTransState::IDLE;
  DossTimerHandle_t exitTimer_ = nullptr;
  DossTimerHandle_t finishTimer_ = nullptr;
  int finishMs_ = 0;
  bool releasePosted_ = false;
  uint32_t locPPN_ = 0;
  uint32_t locUID_ = 0;
  rhTimeStamps locTs_{};
};
