// The subscription and unsubscription transactions: a handset that subscribed at a site (the
// target), which is given the central device and user and whose local ids and roaming state
// are taken over centrally; and a handset whose subscription ended, removed once the site
// reports it idle. RH task, under "DSvsRH".
#pragma once
#include <cstdint>
#include <span>

#include "rh_trans.h"

// How a handset came to subscribe (the kind a subscription is created with).
enum : int32_t {
  SUBSCR_TYPE_NORMAL = 0,
  SUBSCR_TYPE_CVNLOCAL = 1,  // accepted by the site itself; handled as a wildcard one
  SUBSCR_TYPE_WILDCARD = 2,
  SUBSCR_TYPE_AUTO_CREATE = 3,
  SUBSCR_TYPE_RESUBSCRIPTION = 4,
};
// The kind's name, "?" outside the table.
const char* rhSubscrTypeName(int32_t kind);

class rhClssTransSubscr : public rhClssTrans {
 public:
  rhClssTransSubscr(const rhTransKeyData& key, const rhRoamingData& roaming, const uint8_t pari[4],
                    int32_t kind);
  ~rhClssTransSubscr() override;

  void continueTransaction() override;
  bool receivedRoamingState(uint32_t cvnId, const rhRoamingData& roaming,
                            const rhTimeStamps& ts) override;
  bool exitTimerReceived(const void* signal) override;
  bool receivedUnlinkData(const rhTimeStamps& ts) override;
  // The site confirmed the subscription (its UAK arrived).
  bool subscriptionConfirmed();

  int32_t kind() const { return kind_; }

 private:
  std::span<const StateRow> stateTable() const override;
  void resubscription();
  void reject();
  void cleanupAt(uint32_t site);
  bool hasUser() const { return key_.globUID != 0; }
  bool fixed() const { return key_.relType == PP_REL_FIXED; }
  bool dynamic() const { return key_.relType == PP_REL_DYNAMIC; }

  int32_t kind_;
  bool started_ = false;  // entered by the container and started
};

class rhClssTransUnSubscr : public rhClssTrans {
 public:
  rhClssTransUnSubscr(const rhTransKeyData& key, const rhRoamingData& roaming,
                      const uint8_t pari[4]);
  ~rhClssTransUnSubscr() override;

  // The subscription is deleted centrally; the site is waited for.
  void continueTransaction() override;
  bool receivedRoamingState(uint32_t cvnId, const rhRoamingData& roaming,
                            const rhTimeStamps& ts) override;
  // The site reported the subscription gone (a fixed device).
  void unsubscriptionConfirmed();
  // The site reported the device deleted.
  void deviceDeletedConfirmed(const rhTimeStamps& ts);

 private:
  std::span<const StateRow> stateTable() const override;

  bool started_ = false;
};
