// The login and logout transactions: a user who logs in on a handset (hot desking), known
// centrally or not, possibly coming from another device or another site (the old site),
// and a user whose link to a handset a site removed. RH task, under "DSvsRH".
#pragma once
#include <cstdint>
#include <span>

#include "qcnf_pp.h"
#include "rh_trans.h"

class rhClssTransLogin : public rhClssTrans {
 public:
  // type is LOGIN_UNKNOWN or LOGIN_KNOWN (continueTransaction settles it); srcPari is the
  // PARI of the site the user comes from (0: none), prevPPN the device it was on (0: none).
  rhClssTransLogin(rhTransType type, const rhTransKeyData& key, const rhRoamingData& roaming,
                   const uint8_t pari[4], const uint8_t srcPari[4], uint32_t prevPPN,
                   const rhTimeStamps& ts);
  // The lock of the previous device (LOCKED_DEVICE): it only holds the device's keys.
  rhClssTransLogin(uint32_t globPPN, uint32_t globUID, const char* ipei, const char* number,
                   uint32_t cvnId, uint32_t actualSite, bool permanent);
  ~rhClssTransLogin() override;

  void continueTransaction() override;
  bool receivedRoamingState(uint32_t cvnId, const rhRoamingData& roaming,
                            const rhTimeStamps& ts) override;
  bool exitTimerReceived(const void* signal) override;
  void siteReconnected() override;

  // The site delivered the data of the user it created for the login text; the user is
  // looked up centrally by number. createdUid is the central user made from those data (0
  // when none was made): only that one is deleted when the login does not complete.
  // Returns the user's UID, 0 when none was found or the login does not wait for data.
  uint32_t addedUserData(const char* number, uint32_t createdUid);
  // The site linked the user to the handset.
  void userIsLinked(const rhTimeStamps& ts);
  // A link the site reported before the login knew the user (code 20 dynamic, 22, 0).
  void preliminaryLinkData(int32_t relCode, uint16_t globUID, uint16_t locUID);
  // The old site deregistered the user: true when the login waited for it.
  bool userMoveConf(uint32_t cvnId, const rhTimeStamps& ts);
  // The user's UID at the target: kept for the link while the user roams, else written
  // into the central user as its secondary UID.
  void newCvnUid(uint32_t uidSec, QcnfPp_t& pp);

  uint32_t prevPPN() const { return prevPPN_; }
  bool userAdded() const { return userAdded_; }
  uint32_t newLocUID() const { return newLocUID_; }
  const rhClssTrans* lock() const { return lock_; }
  const uint8_t* srcPari() const { return srcPari_; }

 private:
  std::span<const StateRow> stateTable() const override;
  void loginTrace(const char* heading) const;
  bool acknowledge(const rhTimeStamps& ts);
  void completed();

  uint8_t srcPari_[4]{};
  uint32_t prevPPN_ = 0;
  uint32_t newLocUID_ = 0;
  bool userAdded_ = false;
  bool started_ = false;  // entered and started: only then is its end reported to DS
  rhTimeStamps ts_{};
  // Owned by the container, which may delete it first (HVN_TERM): never followed here.
  const rhClssTrans* lock_ = nullptr;
  int32_t prelimRel_ = 0;
  uint16_t prelimUID_ = 0;
  uint16_t prelimLocUID_ = 0;
};

class rhClssTransLogout : public rhClssTrans {
 public:
  rhClssTransLogout(const rhTransKeyData& key, const rhRoamingData& roaming, const uint8_t pari[4]);
  ~rhClssTransLogout() override;

  // Waits in IDLE for the unlink data; the exit timer ends it (FINISHED).
  void continueTransaction() override;
  bool receivedUnlinkData(const rhTimeStamps& ts) override;

 private:
  std::span<const StateRow> stateTable() const override;
  bool started_ = false;
};

// The login behind a transaction of a login type, NULL for any other.
rhClssTransLogin* rh_asLogin(rhClssTrans* t);

// The identity and roaming data every entry point fills alike from the device's record and
// its user (NULL: none).
rhTransKeyData rh_entryKey(const QcnfPp_t& pp, const QcnfPpUsr_t* usr, rhRoamingData* roaming);
// RH's write of a PP record (RH as originator); a refusal is logged at level 4. True when
// stored or unchanged.
bool rh_storePp(QcnfPp_t& pp, uint32_t mode, uint32_t cvnId, const char* what);
