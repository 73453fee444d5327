// The container's routing of site answers to a transaction's final-response collector and
// permanent-user loop (see rh_container.h). RH task, under "DSvsRH".
#include <cstddef>

#include "qacl.h"
#include "qacl_msg_pp.h"
#include "qacl_signal.h"
#include "rh_container.h"
#include "rh_final.h"
#include "rh_permloop.h"
#include "rh_trace.h"

namespace {

using D = QaclPPDevType_t;
using Qacl::is_present;

// The answering site: answers and events both begin with the signal number and the site.
int32_t site_of(const void* answer) {
  static_assert(offsetof(QaclResponseCommon_t, cvn_id) == offsetof(QaclEventCommon_t, cvn_id));
  return static_cast<const QaclEventCommon_t*>(answer)->cvn_id;
}

int32_t err_code(const QaclResponseCommon_t& head) {
  return Qacl::response_failed(head) ? static_cast<int32_t>(head.errCode) : 0;
}

}  // namespace

bool rhClssTransContainer::collectFinalRespAny(const void* answer, bool present, uint32_t globPPN,
                                               bool usrDel1, bool usrDel2, uint32_t globUID) {
  const int32_t cvn = site_of(answer);
  RH_TRACE(SPY_INFO, globPPN, cvn, 0,
           " rhClssTransContainer::collectFinalRespAny: data?=%d, ppn=%d, del usr=%d/%d, uid=%d",
           present ? 1 : 0, static_cast<int>(globPPN), usrDel1 ? 1 : 0, usrDel2 ? 1 : 0,
           static_cast<int>(globUID));
  if (!present) return false;
  rhClssTrans* t = nullptr;
  if (globPPN != 0 && findTrans(globPPN, 0, &t) != rhTransType::NONE && t->collector()) {
    RH_TRACE(SPY_INFO, globPPN, cvn, 0,
             " rhClssTransContainer::collectFinalRespAny: dev of transaction found");
    return t->collector()->checkResp(cvn, answer);
  }
  if (!usrDel1 || !usrDel2 || globUID == 0) return false;
  t = nullptr;
  if (findTrans(0, globUID, &t) == rhTransType::NONE || !t->collector()) return false;
  RH_TRACE(SPY_INFO, t->globPPN(), cvn, 0,
           " rhClssTransContainer::collectFinalRespAny: usr del of transaction found");
  return t->collector()->checkResp(cvn, answer);
}

bool rhClssTransContainer::collectFinalRespUser(const void* answer, bool present,
                                                uint32_t globUID) {
  rhClssTrans* t = nullptr;
  if (!present || globUID == 0 || findTrans(0, globUID, &t) == rhTransType::NONE || !t->collector())
    return false;
  return t->collector()->checkResp(site_of(answer), answer);
}

// The loop of the transaction that holds the device the site names by its global PPN, when
// the site is not the loop's own destination.
static rhClssPermUserLoop* loop_of(const rhClssTransContainer& c, int32_t cvnId, const D& pp) {
  if (!is_present(pp.present, D::BIT_ppnSec) || pp.ppnSec == 0) return nullptr;
  rhClssTrans* t = nullptr;
  if (c.findTrans(pp.ppnSec, 0, &t) == rhTransType::NONE) return nullptr;
  rhClssPermUserLoop* loop = t->permLoop();
  return loop && loop->destCvn() != cvnId ? loop : nullptr;
}

bool rhClssTransContainer::permLoopCreateDevResponse(const QaclCreatePPDevResponse_t& answer) {
  using R = QaclCreatePPDevResponse_t;
  const int32_t cvn = answer.common.cvn_id;
  if (!is_present(answer.present, R::BIT_pp)) return false;
  rhClssPermUserLoop* loop = loop_of(*this, cvn, answer.pp);
  if (!loop) return false;
  const uint32_t loc = is_present(answer.pp.present, D::BIT_ppn) ? answer.pp.ppn : 0;
  loop->createDevResponseReceived(cvn, err_code(answer.common), answer.pp.ppnSec, loc);
  return true;
}

bool rhClssTransContainer::permLoopLinkUserResponse(const QaclSetPPResponse_t& answer) {
  using R = QaclSetPPResponse_t;
  const int32_t cvn = answer.common.cvn_id;
  if (!is_present(answer.present, R::BIT_user) || !is_present(answer.present, R::BIT_pp))
    return false;
  rhClssPermUserLoop* loop = loop_of(*this, cvn, answer.pp);
  if (!loop) return false;
  const int32_t err = err_code(answer.common);
  // A successful answer the loop does not await (the confirmation of an update) is left to
  // the collector, which waits for it.
  if (err == 0 && !loop->hasEntry(cvn)) return false;
  const QaclPPUserType_t& u = answer.user;
  using U = QaclPPUserType_t;
  loop->linkUserResponseReceived(cvn, err, answer.pp.ppnSec,
                                 is_present(answer.pp.present, D::BIT_ppn) ? answer.pp.ppn : 0,
                                 is_present(u.present, U::BIT_uidSec) ? u.uidSec : 0,
                                 is_present(u.present, U::BIT_uid) ? u.uid : 0);
  return true;
}

bool rhClssTransContainer::isPermLoopAnswer(int32_t cvnId, const QaclPPDevType_t& pp) const {
  return loop_of(*this, cvnId, pp) != nullptr;
}
