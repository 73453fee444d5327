// The permanent-user loop: a permanent user, and the device linked to it, exist on every
// enabled site. When a transaction moves, creates or changes one at its own site, the loop
// carries that to each other enabled site (up to 499) with one entry per site, collects
// the answers that need a second step and hands the confirmations to the transaction's
// final-response collector. RH task only.
#pragma once
#include <cstdint>
#include <map>
#include <memory>

#include "qcnf_pp.h"

class rhClssTrans;
class rhClssCollectFinalResp;
struct QaclPPDevType_t;

// Loop types, by the transaction and the step that starts them: 0, 1 all device data and
// 2, 3 the roaming state written at each site; 4 the user linked to the device at each
// site (the device created there first when missing); 5 the device deleted at each site;
// 6 and 7 as 4, after the user's previous device was deleted there.
enum : int32_t { RH_PERM_LOOP_TYPES = 8 };

class rhClssPermUserLoopEntry {
 public:
  enum State : int32_t { STARTED = 0, LINK_REQUESTED = 4, FAILED = 6 };

  // Sends the site the first request of the loop type; pp is the loop's record of the
  // device and its user and created the device part of a creation, both outliving the
  // entry (created NULL: the type creates nothing).
  rhClssPermUserLoopEntry(int32_t type, int32_t cvnId, const QcnfPp_t& pp,
                          const QaclPPDevType_t* created = nullptr);
  virtual ~rhClssPermUserLoopEntry();
  rhClssPermUserLoopEntry(const rhClssPermUserLoopEntry&) = delete;
  rhClssPermUserLoopEntry& operator=(const rhClssPermUserLoopEntry&) = delete;

  // The device exists at the site under locPPN: the link is requested. False on an error.
  bool devCreated(uint32_t locPPN, int32_t errCode);
  bool userLinked(int32_t errCode) const;
  void deleteDevice();
  int32_t state() const { return state_; }
  uint32_t localPPN() const { return locPPN_; }

 private:
  void sendLink();

  const QcnfPp_t& pp_;
  int32_t cvnId_;
  int32_t state_ = STARTED;
  uint32_t globPPN_;
  uint32_t globUID_;
  uint32_t locPPN_ = 0;
  uint32_t locUID_ = 0;
  int32_t type_;
};

class rhClssPermUserLoop {
 public:
  // srcPPN is the user's previous device (types 6, 7; 0 none); destCvn is the transaction's
  // own site, which never gets an entry; srcCvn the site the device or user comes from.
  rhClssPermUserLoop(int32_t type, uint32_t globPPN, uint32_t srcPPN, uint32_t globUID,
                     int32_t destCvn, int32_t srcCvn, rhClssTrans* trans);
  virtual ~rhClssPermUserLoop();
  rhClssPermUserLoop(const rhClssPermUserLoop&) = delete;
  rhClssPermUserLoop& operator=(const rhClssPermUserLoop&) = delete;

  // A site's answer to the device creation and to the link.
  void createDevResponseReceived(int32_t cvnId, int32_t errCode, uint32_t globPPN, uint32_t locPPN);
  void linkUserResponseReceived(int32_t cvnId, int32_t errCode, uint32_t globPPN, uint32_t locPPN,
                                uint32_t globUID, uint32_t locUID);

  bool hasEntry(int32_t cvnId) const {
    return cvnId > 0 && entries_.count(static_cast<uint32_t>(cvnId));
  }
  size_t count() const { return entries_.size(); }
  const rhClssPermUserLoopEntry* entry(int32_t cvnId) const;
  int32_t type() const { return type_; }
  int32_t destCvn() const { return destCvn_; }

 private:
  void init();
  // Handles one enabled site by the loop type.
  void site(int32_t cvnId);
  void add(int32_t cvnId);
  // The entry is done: removed, and the transaction released after the last one.
  void drop(std::map<uint32_t, std::unique_ptr<rhClssPermUserLoopEntry>>::iterator it);
  // The site answered with an error: neither the loop nor the collector waits for it.
  void giveUp(std::map<uint32_t, std::unique_ptr<rhClssPermUserLoopEntry>>::iterator it);

  std::map<uint32_t, std::unique_ptr<rhClssPermUserLoopEntry>> entries_;
  int32_t type_;
  uint32_t globPPN_;
  uint32_t srcPPN_;
  uint32_t globUID_;
  int32_t destCvn_;
  int32_t srcCvn_;
  rhClssTrans* trans_;                   // the owner
  rhClssCollectFinalResp* collector_{};  // the owner's
  QcnfPp_t pp_{};                        // the device and its user, for every entry
  QcnfPpDev_t srcDev_{};                 // the previous device (types 6, 7)
  // The device part a creation sends, made once: its key is enciphered for all sites alike.
  std::unique_ptr<QaclPPDevType_t> created_;
};
