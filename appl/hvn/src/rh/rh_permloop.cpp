// The permanent-user loop (see rh_permloop.h).
#include "rh_permloop.h"

#include <memory>

#include "ds.h"
#include "qacl_msg_pp.h"
#include "qcnf_cvn.h"
#include "qcnf_pp_query.h"
#include "rh_final.h"
#include "rh_request.h"
#include "rh_trace.h"
#include "rh_trans.h"

namespace {

// Sizes the array in init() and limits the read into it; both must use the same value.
constexpr int kMaxSites = 500;

// What a loop type does at each site.
enum class Step : uint8_t { allData, roaming, link, deleteDev };
// Indexed by loop type: 0 and 1 send all data, 2 and 3 the roaming state, 5 deletes the device,
// and 4, 6 and 7 link the user. A new type needs its step here, since a missing initialiser would
// read as allData, and done_at_once() has to agree with it.
constexpr Step kSteps[RH_PERM_LOOP_TYPES] = {Step::allData, Step::allData, Step::roaming,
                                             Step::roaming, Step::link,    Step::deleteDev,
                                             Step::link,    Step::link};
// Whether an entry's step ends with its request: the loop then keeps no entries.
bool done_at_once(int32_t type) { return type >= 0 && type < 4 ? true : type == 5; }

}  // namespace

// ---- entry

rhClssPermUserLoopEntry::rhClssPermUserLoopEntry(int32_t type, int32_t cvnId, const QcnfPp_t& pp,
                                                 const QaclPPDevType_t* created)
    : pp_(pp), cvnId_(cvnId), globPPN_(pp.dev.ppn), globUID_(pp.usr.uid), type_(type) {
  // The range test has to come before kSteps is indexed. An entry of an undefined type is FAILED
  // and sends nothing.
  if (type < 0 || type >= RH_PERM_LOOP_TYPES) {
    state_ = FAILED;
    RH_TRACE(SPY_MAJOR, globPPN_, cvnId_, 0, " PERM USER LOOP ENTRY created for undefined type");
    return;
  }
  const Step step = kSteps[type];
  // Central ids are translated into the site's own; 0 means the site has none. A deletion needs
  // just the device, so the user is not looked up for it.
  locPPN_ = dsMap_GetCVNlocalPPN(cvnId_, globPPN_);
  if (step != Step::deleteDev) locUID_ = dsMap_GetCVNlocalUID(cvnId_, globUID_);
  // The ids the step needs at the site; without them the entry fails and sends nothing.
  const bool lacking = step == Step::deleteDev ? locPPN_ == 0
                       : step == Step::link    ? locUID_ == 0
                                               : locPPN_ == 0 || locUID_ == 0;
  const bool withDev = step == Step::allData || step == Step::roaming;
  // A link step lacks nothing when only the device is missing: with local user id 12 and local
  // device id 0 it goes on and creates the device, while with user id 0 it stops here.
  if (lacking) {
    state_ = FAILED;
    if (withDev)
      RH_TRACE(SPY_MINOR, globPPN_, cvnId_, 0,
               " PERM USER LOOP ENTRY created: error state = %d, local user id = %d, local dev "
               "id = %d",
               state_, static_cast<int>(locUID_), static_cast<int>(locPPN_));
    else
      RH_TRACE(SPY_MINOR, globPPN_, cvnId_, 0,
               " PERM USER LOOP ENTRY created: error state = %d, local user id = %d", state_,
               static_cast<int>(locUID_));
    return;
  }
  if (step != Step::link)
    RH_TRACE(SPY_NORMAL, globPPN_, cvnId_, 0,
             " PERM USER LOOP ENTRY created: type = %d, state = %d, local user id = %d, local dev "
             "id = %d",
             type_, state_, static_cast<int>(locUID_), static_cast<int>(locPPN_));
  // The request goes out from within the constructor, so an entry that exists and is not FAILED
  // has already asked its site for something.
  switch (step) {
    case Step::allData:
      rh_util_sendSetPpDeviceData(cvnId_, locPPN_, pp_.dev);
      return;
    case Step::roaming:
      (void)rh_util_sendSetPpRoamingState(cvnId_, locPPN_, pp_.dev);
      return;
    case Step::deleteDev:
      deleteDevice();
      return;
    case Step::link:
      RH_TRACE(SPY_NORMAL, globPPN_, cvnId_, 0,
               " PERM USER LOOP ENTRY created: type = %d, state = %d, local user id = %d", type_,
               state_, static_cast<int>(locUID_));
      // The site does not have the device yet, so it is created first. The link request has to
      // wait for the site's answer, which brings the local device id to devCreated().
      if (locPPN_ == 0) {
        // The loop builds the device part once and shares it among its entries; without it the
        // message is made from the device record.
        if (created)
          rh_util_sendCreatePpDev(static_cast<uint32_t>(cvnId_), globPPN_, *created);
        else
          rh_util_sendCreatePpDev(static_cast<uint32_t>(cvnId_), globPPN_, pp_.dev);
        return;
      }
      // The device is already there, so no creation answer will come. After the roaming state is
      // sent, devCreated() is called directly with the known id and error 0, which sends the link
      // request at once.
      RH_TRACE(SPY_MINOR, globPPN_, cvnId_, 0,
               " PERM USER LOOP ENTRY created for existing device: type = %d, state = %d, local "
               "user id = %d",
               type_, state_, static_cast<int>(locUID_));
      (void)rh_util_sendSetPpRoamingState(cvnId_, locPPN_, pp_.dev);
      (void)devCreated(locPPN_, 0);
      return;
  }
}

rhClssPermUserLoopEntry::~rhClssPermUserLoopEntry() {
  RH_TRACE(SPY_FUNC, globPPN_, cvnId_, 0, " PERM USER LOOP ENTRY deleted: state = %d", state_);
}

// Second step of a link entry: takes the local device id and requests the link. A local id of 0
// counts as a failure even with error code 0, and an entry that was FAILED before stays so. False
// means that no link was requested.
bool rhClssPermUserLoopEntry::devCreated(uint32_t locPPN, int32_t errCode) {
  if (locPPN == 0 || errCode != 0) state_ = FAILED;
  if (state_ == FAILED) {
    RH_TRACE(SPY_MINOR, globPPN_, cvnId_, 0, " USER LOOP ENTRY dev response error: errcode = %d",
             errCode);
    return false;
  }
  RH_TRACE(SPY_NORMAL, globPPN_, cvnId_, 0, " PERM USER LOOP ENTRY: DEV CREATE identified");
  // Must be set before sendLink(), which puts it into the link data.
  locPPN_ = locPPN;
  state_ = LINK_REQUESTED;
  sendLink();
  return true;
}

// Sends the pairing in both central and local ids, with the relation and roaming timestamps of the
// record the entry was given. Both local ids are non-zero here: the constructor checked the
// user's, devCreated() the device's.
void rhClssPermUserLoopEntry::sendLink() {
  const rhLinkData link{globPPN_,          locPPN_, globUID_, locUID_, pp_.dev.ts_relation,
                        pp_.usr.ts_roaming};
  rh_util_sendSetPpLink(static_cast<uint32_t>(cvnId_), globPPN_, link);
}

// Only judges the answer and leaves the state alone; linkUserResponseReceived() removes the entry
// either way.
bool rhClssPermUserLoopEntry::userLinked(int32_t errCode) const {
  if (errCode == 0) {
    RH_TRACE(SPY_NORMAL, globPPN_, cvnId_, 0, " PERM USER LOOP ENTRY: USER LINKE identified");
    return true;
  }
  RH_TRACE(SPY_MINOR, globPPN_, cvnId_, 0,
           " USER LOOP ENTRY link user response error: errcode = %d", errCode);
  return false;
}

// Reached from the constructor after the local device id was found to be non-zero.
void rhClssPermUserLoopEntry::deleteDevice() {
  rh_util_dsDeleteDevRequest(static_cast<uint32_t>(cvnId_), locPPN_, globPPN_, pp_.dev);
}

// ---- loop

rhClssPermUserLoop::rhClssPermUserLoop(int32_t type, uint32_t globPPN, uint32_t srcPPN,
                                       uint32_t globUID, int32_t destCvn, int32_t srcCvn,
                                       rhClssTrans* trans)
    : type_(type),
      globPPN_(globPPN),
      srcPPN_(srcPPN),
      globUID_(globUID),
      destCvn_(destCvn),
      srcCvn_(srcCvn),
      trans_(trans) {
  RH_TRACE(SPY_FUNC, globPPN_, destCvn_, 0,
           " PERM USER LOOP [type=%d]created: dev=%d user=%d destCvn=%d sourvceCvn=%d", type_,
           static_cast<int>(globPPN_), static_cast<int>(globUID_), destCvn_, srcCvn_);
  // All sites are visited before the constructor returns. For types 0 to 3 and 5 the transaction
  // may then already be RELEASED, so trans must be valid and ready for setState() when the loop is
  // created.
  init();
}

rhClssPermUserLoop::~rhClssPermUserLoop() {
  // Cleared explicitly so that the entries' own deletion traces come before the loop's.
  entries_.clear();
  RH_TRACE(SPY_NORMAL, globPPN_, destCvn_, 0,
           " PERM USER LOOP [type=%d]deleted: dev=%d user=%d destCvn=%d sourvceCvn=%d", type_,
           static_cast<int>(globPPN_), static_cast<int>(globUID_), destCvn_, srcCvn_);
}

// NULL when the site has no entry. The loop keeps ownership, so the pointer is good only until the
// entry is dropped or the loop ends.
const rhClssPermUserLoopEntry* rhClssPermUserLoop::entry(int32_t cvnId) const {
  const auto it = entries_.find(static_cast<uint32_t>(cvnId));
  return it == entries_.end() ? nullptr : it->second.get();
}

// Gathers the data the steps share, then visits the enabled sites. Every read comes before the
// first request, so a failed read leaves no site half served.
void rhClssPermUserLoop::init() {
  collector_ = trans_->collector();
  // The site list is read in one go: the store's lock is taken once, not per site.
  const std::unique_ptr<QcnfCvnConnect_t[]> sites(new QcnfCvnConnect_t[kMaxSites]);
  const int n = qcnf_get_cvn_connect(sites.get(), 1, kMaxSites);
  if (n <= 0) {
    RH_TRACE(SPY_MINOR, globPPN_, destCvn_, 0, " rhClssPermUserLoop::init: no active CVN's found");
    return;
  }
  if (qcnf_get_pp(&pp_, globPPN_, 0) != RV_OK) {
    RH_TRACE(SPY_MINOR, globPPN_, destCvn_, 0,
             " rhClssPermUserLoop::init: dev data not available in QCNF DB");
    return;
  }
  // The source device's record is needed by types 6 and 7, which delete that device at the sites.
  // It is read whenever a source device was given.
  if (srcPPN_ != 0 && qcnf_get_pp_dev(&srcDev_, srcPPN_) != RV_OK) {
    RH_TRACE(SPY_MINOR, globPPN_, destCvn_, 0,
             " rhClssPermUserLoop::init: source dev data not available in QCNF DB");
    return;
  }
  // The type is checked again because it indexes kSteps. Besides saving the work per site, a
  // non-NULL created_ is how add() recognises a link loop.
  if (type_ >= 0 && type_ < RH_PERM_LOOP_TYPES && kSteps[type_] == Step::link) {
    created_ = std::make_unique<QaclPPDevType_t>();
    rh_util_createPpDevPart(created_.get(), pp_.dev);
  }
  for (int i = 0; i < n; ++i) {
    const QcnfCvnConnect_t& c = sites[i];
    RH_TRACE(SPY_INFO, globPPN_, c.id, 0, " rhClssPermUserLoop::init: cvn[%d] health=%d flags=%d",
             c.id, c.health, static_cast<int>(c.flags));
    // A disabled site gets no request and no entry, so nothing waits for it. The health value is
    // just traced: an enabled site in poor health is still addressed.
    if (!(c.flags & QCNF_CVN_ENABLED)) {
      RH_TRACE(SPY_NORMAL, globPPN_, c.id, 0,
               " rhClssPermUserLoop::init: cvn[%d] not available: health=%d flags=%d", c.id,
               c.health, static_cast<int>(c.flags));
      continue;
    }
    RH_TRACE(SPY_FUNC, globPPN_, c.id, 0, " rhClssPermUserLoop::init: actual_buf->id=%d", c.id);
    site(c.id);
  }
  // Types 4, 6 and 7 keep their entries and go on in the response handlers, where the last entry
  // to leave releases the transaction. The other defined types expect no answer, so they are
  // released here.
  if (!done_at_once(type_)) return;
  entries_.clear();
  trans_->setState(rhTransState::RELEASED);
}

void rhClssPermUserLoop::add(int32_t cvnId) {
  // Creating the entry already sends the site's request, and its state afterwards tells whether
  // there was anything to send.
  auto e = std::make_unique<rhClssPermUserLoopEntry>(type_, cvnId, pp_, created_.get());
  // A link entry that sent nothing has no answer to wait for; every other site is awaited
  // from the start, so a slow site still finds the transaction (within the long period).
  const bool silent = created_ && e->state() == rhClssPermUserLoopEntry::FAILED;
  if (collector_ && !silent) collector_->addEntr(static_cast<uint32_t>(cvnId));
  entries_[static_cast<uint32_t>(cvnId)] = std::move(e);
}

// Decides by loop type which sites take part. Types 6 and 7 also remove the source device, if
// there is one, before the new device is set up at the same site.
void rhClssPermUserLoop::site(int32_t cvnId) {
  switch (type_) {
    case 6:
      if (cvnId == destCvn_) return;
      // No local id is looked up for the source device here; 0 is passed in its place along with
      // the central number and record.
      if (srcPPN_ != 0)
        rh_util_dsDeleteDevRequest(static_cast<uint32_t>(cvnId), 0, srcPPN_, srcDev_);
      return add(cvnId);
    // The two exceptions are independent. With source site 3 and destination site 5, site 3 gets
    // an entry but no deletion, site 5 a deletion but no entry, and site 8 both.
    case 7:
      if (cvnId != srcCvn_ && srcPPN_ != 0)
        rh_util_dsDeleteDevRequest(static_cast<uint32_t>(cvnId), 0, srcPPN_, srcDev_);
      if (cvnId != destCvn_) add(cvnId);
      return;
    default:
      // Source and destination are both left out; the loop serves the remaining sites.
      if (cvnId == destCvn_ || cvnId == srcCvn_) return;
      return add(cvnId);
  }
}

void rhClssPermUserLoop::drop(
    std::map<uint32_t, std::unique_ptr<rhClssPermUserLoopEntry>>::iterator it) {
  // The iterator is invalid from here on, so callers must read what they need from it first and
  // return afterwards.
  entries_.erase(it);
  if (entries_.empty()) trans_->setState(rhTransState::RELEASED);
}

void rhClssPermUserLoop::createDevResponseReceived(int32_t cvnId, int32_t errCode, uint32_t globPPN,
                                                   uint32_t locPPN) {
  // The sign is tested before the cast, which would turn a negative id into a large key. Ids of 0
  // and below are treated as unknown sites.
  const auto it = cvnId > 0 ? entries_.find(static_cast<uint32_t>(cvnId)) : entries_.end();
  // Also the path for an answer from a site whose entry has already been dropped: it is logged and
  // changes nothing.
  if (it == entries_.end()) {
    RH_TRACE(SPY_MINOR, globPPN, cvnId, 0,
             " rhClssPermUserLoop::createDevResponseReceived: CVN not found in list = %d", cvnId);
    return;
  }
  if (errCode != 0)
    RH_TRACE(SPY_MINOR, globPPN, cvnId, 0,
             " rhClssPermUserLoop::createDevResponseReceived: with errorcode=%d", errCode);
  else
    RH_TRACE(SPY_INFO, globPPN, cvnId, 0, " rhClssPermUserLoop::createDevResponseReceived");
  // Without a device there is nothing to link: the site has given its last answer.
  if (errCode != 0 || !it->second->devCreated(locPPN, 0)) giveUp(it);
}

// Ends a site that will not report a link: it is neither awaited by the collector nor kept in the
// loop.
void rhClssPermUserLoop::giveUp(
    std::map<uint32_t, std::unique_ptr<rhClssPermUserLoopEntry>>::iterator it) {
  // Has to come before drop(), which erases the entry that holds the site id and may release the
  // transaction.
  if (collector_) collector_->dropEntr(it->first);
  drop(it);
}

void rhClssPermUserLoop::linkUserResponseReceived(int32_t cvnId, int32_t errCode, uint32_t globPPN,
                                                  uint32_t locPPN, uint32_t globUID,
                                                  uint32_t locUID) {
  (void)locPPN, (void)globUID, (void)locUID;
  const auto it = cvnId > 0 ? entries_.find(static_cast<uint32_t>(cvnId)) : entries_.end();
  if (it == entries_.end()) {
    RH_TRACE(SPY_MINOR, globPPN, cvnId, 0,
             " rhClssPermUserLoop::linkUserResponseReceived: CVN not found in list = %d", cvnId);
    return;
  }
  RH_TRACE(SPY_INFO, globPPN, cvnId, 0, " rhClssPermUserLoop::linkUserResponseReceived");
  // A linked site stays awaited until its own report of the device shows the link.
  if (it->second->userLinked(errCode)) return drop(it);
  // A refused link will never show up in a report of the device, so the collector must stop
  // waiting for this site too.
  giveUp(it);
}
