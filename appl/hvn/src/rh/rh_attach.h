// The attach and detach transactions: a handset that shows up at a site (the target),
// possibly coming from another (the old site), and one that detached. RH task, under
// "DSvsRH".
#pragma once
#include <cstdint>
#include <span>

#include "rh_trans.h"

class rhClssTransAttach : public rhClssTrans {
 public:
  // type is ATTACH, ALREADY_MOVED or DEVICE_TOGGLE; the transaction is always an ATTACH,
  // a toggle only shows in its flag. srcPari is 0 when the event named no site.
  rhClssTransAttach(rhTransType type, const rhTransKeyData& key, const rhRoamingData& roaming,
                    const uint8_t pari[4], const uint8_t srcPari[4]);
  ~rhClssTransAttach() override;

  void continueTransaction() override;
  bool receivedRoamingState(uint32_t cvnId, const rhRoamingData& roaming,
                            const rhTimeStamps& ts) override;
  bool exitTimerReceived(const void* signal) override;
  void siteReconnected() override;
  void receivedLocalData(uint32_t locPPN, uint32_t locUID, const rhTimeStamps& ts) override;
  bool createRefused(uint32_t cvnId) override;
  // Undoes a move the old site declined: the target drops what it was given.
  void rollbackRoaming(const rhTimeStamps& ts);

  bool toggled() const { return toggled_; }
  const uint8_t* srcPari() const { return srcPari_; }

 private:
  std::span<const StateRow> stateTable() const override;
  void attachTrace(int level, const char* heading) const;
  void afterStart(bool reAttachCheck);
  void localCheck();
  void sendToTarget();
  bool acknowledge();
  void completed();
  // The move did not start at the target: what it was given goes, and the device is free.
  void failedAtTarget(const char* text);
  bool hasUser() const { return key_.globUID != 0; }
  bool fixed() const;

  uint8_t srcPari_[4]{};
  bool toggled_ = false;
};

class rhClssTransDetach : public rhClssTrans {
 public:
  rhClssTransDetach(const rhTransKeyData& key, const rhRoamingData& roaming, const uint8_t pari[4]);
  ~rhClssTransDetach() override;

  // Waits for the idle state (the exit timer runs).
  void continueTransaction() override;
  bool receivedRoamingState(uint32_t cvnId, const rhRoamingData& roaming,
                            const rhTimeStamps& ts) override;

 private:
  std::span<const StateRow> stateTable() const override;
};
