// The collection of final responses (see rh_final.h).
#include "rh_final.h"

#include "qacl.h"
#include "qacl_msg_pp.h"
#include "rh_trace.h"
#include "rh_trans.h"

namespace {

using D = QaclPPDevType_t;
using U = QaclPPUserType_t;
using Qacl::is_present;

// The answers carry the global ids as the sites hold them: ppnSec and uidSec.
bool names_dev(const D& d, uint32_t ppn) {
  // The presence bit is tested first, so an absent ppnSec cannot match by its leftover value.
  return is_present(d.present, D::BIT_ppnSec) && d.ppnSec == ppn;
}
// A flag counts when it is both present and nonzero: a deletedUser sent as 0 confirms nothing.
bool set_flag(const uint8_t* present, int bit, int32_t value) {
  return is_present(present, bit) && value != 0;
}

// Confirms USR_DEL: a PP configuration event whose user part carries this uid and whose
// deletedUser flag is set. An event about the same user without that flag is an ordinary change
// and leaves the entry waiting.
bool usr_deleted(const void* answer, uint32_t uid) {
  if (dossSignalNo(answer) != QACL_PPCNF_EVT) return false;
  const auto& e = *static_cast<const QaclPPCnfEvent_t*>(answer);
  using E = QaclPPCnfEvent_t;
  return is_present(e.present, E::BIT_user) && is_present(e.user.present, U::BIT_uidSec) &&
         e.user.uidSec == uid && set_flag(e.present, E::BIT_deletedUser, e.deletedUser);
}

// Confirms PP_DEL, which two signals can do: the device event with its deleted flag, or the PP
// configuration event with deletedDev. The signal number has to be checked before the cast, since
// it decides which structure the memory holds.
bool dev_deleted(const void* answer, uint32_t ppn) {
  if (dossSignalNo(answer) == QACL_PPDEVCNF_EVT) {
    const auto& e = *static_cast<const QaclPPDevCnfEvent_t*>(answer);
    using E = QaclPPDevCnfEvent_t;
    return is_present(e.present, E::BIT_pp) && names_dev(e.pp, ppn) &&
           set_flag(e.present, E::BIT_deleted, e.deleted);
  }
  if (dossSignalNo(answer) != QACL_PPCNF_EVT) return false;
  const auto& e = *static_cast<const QaclPPCnfEvent_t*>(answer);
  using E = QaclPPCnfEvent_t;
  return is_present(e.present, E::BIT_pp) && names_dev(e.pp, ppn) &&
         set_flag(e.present, E::BIT_deletedDev, e.deletedDev);
}

// Confirms PP_LINK by the device alone: the relation type must be present and Dynamic, and no user
// id is compared.
bool dev_linked(const void* answer, uint32_t ppn) {
  if (dossSignalNo(answer) != QACL_PPCNF_EVT) return false;
  const auto& e = *static_cast<const QaclPPCnfEvent_t*>(answer);
  RH_TRACE(SPY_INFO, ppn, e.common.cvn_id, 0, " PP_LINK");
  return is_present(e.present, QaclPPCnfEvent_t::BIT_pp) && names_dev(e.pp, ppn) &&
         is_present(e.pp.present, D::BIT_relType) && e.pp.relType == QaclRelationType_t::Dynamic;
}

// Confirms PP_SET. The set response must name the device and also carry location data or one of
// two time stamps; a response that names the device and nothing more is not taken.
bool dev_written(const void* answer, uint32_t ppn) {
  if (dossSignalNo(answer) != QACL_SETPP_RES) return false;
  const auto& r = *static_cast<const QaclSetPPResponse_t*>(answer);
  if (!is_present(r.present, QaclSetPPResponse_t::BIT_pp) || !names_dev(r.pp, ppn)) return false;
  return is_present(r.pp.present, D::BIT_locationData) ||
         is_present(r.pp.present, D::BIT_timeStampRoaming) ||
         is_present(r.pp.present, D::BIT_timeStampSubscription);
}

}  // namespace

// ---- entry

rhClssCollectFinalRespEntry::rhClssCollectFinalRespEntry(rhCollectType type, int32_t cvnId,
                                                         uint32_t globPPN, uint32_t globUID)
    : cvnId_(cvnId), globPPN_(globPPN), globUID_(globUID), type_(type) {
  RH_TRACE(SPY_NORMAL, globPPN_, cvnId_, 0, " COLLECT ENTRY RESP created: type=%d",
           static_cast<int>(type_));
}

rhClssCollectFinalRespEntry::~rhClssCollectFinalRespEntry() {
  RH_TRACE(SPY_FUNC, globPPN_, cvnId_, 0, " COLLECT ENTRY RESP deleted: type=%d",
           static_cast<int>(type_));
}

// Leaves the entry unchanged; checkResp erases it after a true result. USR_DEL compares the user
// id, the other three kinds the device id.
bool rhClssCollectFinalRespEntry::identify(const void* answer) const {
  RH_TRACE(SPY_INFO, globPPN_, cvnId_, 0, " rhClssCollectFinalRespEntry::identify: type = %d",
           static_cast<int>(type_));
  switch (type_) {
    case rhCollectType::USR_DEL:
      if (!usr_deleted(answer, globUID_)) return false;
      RH_TRACE(SPY_NORMAL, globPPN_, cvnId_, 0, " USR_DEL identified for id = %d",
               static_cast<int>(globUID_));
      return true;
    case rhCollectType::PP_DEL:
      if (!dev_deleted(answer, globPPN_)) return false;
      RH_TRACE(SPY_NORMAL, globPPN_, cvnId_, 0, " PP_DEL identified ");
      return true;
    case rhCollectType::PP_LINK:
      if (!dev_linked(answer, globPPN_)) return false;
      RH_TRACE(SPY_NORMAL, globPPN_, cvnId_, 0, " PP_LINK identified ");
      return true;
    case rhCollectType::PP_SET:
      if (!dev_written(answer, globPPN_)) return false;
      RH_TRACE(SPY_NORMAL, globPPN_, cvnId_, 0, " PP_SET identified ");
      return true;
  }
  // Reached only by a type_ outside the four enumerators, which confirms nothing.
  return false;
}

// ---- collector

rhClssCollectFinalResp::rhClssCollectFinalResp(rhCollectType type, uint32_t globPPN,
                                               uint32_t globUID, rhClssTrans* trans,
                                               int32_t omittedCvn)
    : type_(type), globPPN_(globPPN), globUID_(globUID), omittedCvn_(omittedCvn), trans_(trans) {
  // trans must not be null: it is used here and again whenever the set of entries starts or runs
  // empty.
  trans_->setFinishTransTimer(rh_timerMs(rhTimer::finish_short));
  RH_TRACE(SPY_FUNC, globPPN_, trans_->cvnId(), 0,
           " COLLECT FINAL RESPONSE [type=%d]created: dev=%d user=%d ", static_cast<int>(type_),
           static_cast<int>(globPPN_), static_cast<int>(globUID_));
}

rhClssCollectFinalResp::~rhClssCollectFinalResp() {
  RH_TRACE(SPY_NORMAL, globPPN_, 0, 0, " COLLECT FINAL RESPONSE [type=%d]deleted: dev=%d user=%d ",
           static_cast<int>(type_), static_cast<int>(globPPN_), static_cast<int>(globUID_));
}

void rhClssCollectFinalResp::addEntr(uint32_t cvnId) {
  // A second request to the same site keeps the first entry and leaves the timer as it is.
  if (entries_.count(cvnId)) {
    RH_TRACE(SPY_MAJOR, globPPN_, cvnId, 0,
             " rhClssCollectFinalResp::addEntr: CVN %d entry is already created",
             static_cast<int>(cvnId));
    return;
  }
  auto entry = std::make_unique<rhClssCollectFinalRespEntry>(type_, static_cast<int32_t>(cvnId),
                                                             globPPN_, globUID_);
  // Later sites share the time the first one started: the wait is not extended.
  if (entries_.empty()) trans_->setFinishTransTimer(rh_timerMs(rhTimer::finish_long));
  // Inserted after the emptiness test above; in the reverse order the map would never look empty
  // there and the long timer would not be armed.
  entries_.emplace(cvnId, std::move(entry));
}

// With entries for sites 3 and 5, a confirming answer from 3 erases its entry and returns true
// with the long timer still running; the one from 5 then empties the map and arms the short timer.
bool rhClssCollectFinalResp::checkResp(int32_t cvnId, const void* answer) {
  RH_TRACE(SPY_INFO, globPPN_, cvnId, 0,
           " rrhClssCollectFinalResp::checkResp: cvnId=%d ommittedCvnId=%d",
           static_cast<int>(cvnId), static_cast<int>(omittedCvn_));
  // Zero and negative ids are turned away before the cast to the unsigned key, where -1 would
  // become 4294967295.
  if (cvnId == omittedCvn_ || cvnId <= 0) return false;
  const auto it = entries_.find(static_cast<uint32_t>(cvnId));
  if (it == entries_.end()) return false;
  // An answer that does not confirm leaves the entry in place, so a later one from the same site
  // can still do so.
  if (!it->second->identify(answer)) return false;
  entries_.erase(it);
  if (entries_.empty()) trans_->setFinishTransTimer(rh_timerMs(rhTimer::finish_short));
  return true;
}

void rhClssCollectFinalResp::dropEntr(uint32_t cvnId) {
  // The erase count is tested first: dropping a site that was not awaited must not re-arm the
  // timer of a collector that is already empty.
  if (entries_.erase(cvnId) != 0 && entries_.empty())
    trans_->setFinishTransTimer(rh_timerMs(rhTimer::finish_short));
}
