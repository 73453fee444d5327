// The container's entry points and inputs of the login and logout transactions (see
// rh_container.h): whether a login may start, its identity from the central records, and
// the site's later answers handed to the running login.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "qcnf_pp_query.h"
#include "qcnf_pp_set.h"
#include "rh.h"
#include "rh_container.h"
#include "rh_login.h"
#include "rh_request.h"
#include "rh_trace.h"

namespace {

// A NULL pointer and an all-zero PARI both mean "no site". The four bytes are read without a
// length check, so any non-NULL argument must point to at least four.
bool given(const uint8_t* p) { return p && (p[0] | p[1] | p[2] | p[3]) != 0; }
constexpr uint8_t kNoPari[4] = {};

// An empty key is answered without a search, so a transaction that has no number or login id yet
// cannot be hit by an empty text. The key itself must not be NULL, because its first character is
// read; addedUserData() replaces NULL by "" for that reason.
template <class Map>
rhClssTrans* held_by(const Map& map, const char* key) {
  const auto it = key[0] ? map.find(std::string_view(key)) : map.end();
  return it == map.end() ? nullptr : it->second;
}

// The login's user: its number, its permanent flag and, with srcPari, its id at the site
// it comes from.
void take_user(rhTransKeyData& k, const QcnfPpUsr_t& usr, const uint8_t* srcPari) {
  k.globUID = usr.uid;
  snprintf(k.number, sizeof k.number, "%s", usr.number);
  k.permanent = usr.flags & PP_USR_HVN_PERMANENT ? 1 : 0;
  // The record's secondary UID is taken as the id at the old site, so it has to be read before
  // newCvnUid() overwrites it with the id at the target. Without a source PARI the field keeps
  // what the key already held.
  if (given(srcPari)) k.srcLocUID = usr.uid_sec;
}

}  // namespace

bool rh_storePp(QcnfPp_t& pp, uint32_t mode, uint32_t cvnId, const char* what) {
  const CnfRetValue rv = qcnf_set_pp(&pp, 0, 0, mode, rh_queue);
  // RV_NO_CHANGE counts as success because the record already holds the values; a repeated write
  // is therefore not reported to the caller as a refusal.
  if (rv == RV_OK || rv == RV_NO_CHANGE) return true;
  RH_TRACE(SPY_MAJOR, pp.dev.ppn, cvnId, 0, " %s: central write refused (%d)", what,
           static_cast<int>(rv));
  return false;
}

// Builds the login from a prepared key and hands it to start(), which takes over ownership. Both
// user_login() and user_linked() end here and turn the returned pointer into 1 or 0, so a NULL
// from start() reaches their callers as 0.
rhClssTrans* rhClssTransContainer::createLogin(rhTransType type, const rhTransKeyData& key,
                                               const rhRoamingData& roaming, const uint8_t pari[4],
                                               const uint8_t srcPari[4], uint32_t prevPPN,
                                               const rhTimeStamps& ts) {
  // The constructor takes the source PARI as four bytes, so a missing one is replaced by the
  // all-zero PARI, which stands for "no old site".
  auto login = std::make_unique<rhClssTransLogin>(type, key, roaming, pari,
                                                  srcPari ? srcPari : kNoPari, prevPPN, ts);
  // Address kept for the traces alone. They have to come before start(), since the unique_ptr is
  // empty once it has been moved.
  const void* object = login.get();
  if (login->number()[0])
    RH_TRACE(SPY_FUNC, key.globPPN, login->cvnId(), 0,
             " created rhClssTransLogin for number = %s -> object=%p", login->number(), object);
  else if (!login->loginId()[0])
    RH_TRACE(SPY_MINOR, key.globPPN, login->cvnId(), 0,
             " created rhClssTransLogin: number missed -> object=%p", object);
  return start(std::move(login));
}

// Starts a login for a user typed in at the handset and returns 1 when it was started, else 0.
// With a user record the identity comes from that record; without one the typed text is all there
// is, and prev and srcPari are left unused.
int rhClssTransContainer::user_login(const QcnfPp_t& pp, const QcnfPpUsr_t* usr, const char* text,
                                     bool byAddId, const uint8_t pari[4], const QcnfPp_t* prev,
                                     const uint8_t srcPari[4], bool movedLocally,
                                     const rhTimeStamps& ts) {
  const uint32_t ppn = pp.dev.ppn;
  // One transaction per device or user: whatever type already holds either of them, the new login
  // is turned down before anything is built.
  if (getTransType(ppn, pp.dev.uid) != rhTransType::NONE) {
    RH_TRACE(SPY_MINOR, ppn, 0, 0,
             " rhClssTransContainer::user_login: unexpected transaction state");
    return 0;
  }
  rhTransKeyData k{};
  rhRoamingData roaming{};
  memcpy(roaming.cvnId, pp.dev.cvn_id, 4);
  memcpy(roaming.cvnIdAck, pp.dev.cvn_id_ack, 4);
  roaming.state = pp.dev.roaming_state;
  k.globPPN = ppn;
  // The precision limits the copy to 15 characters and also stops the read there, so the source
  // field needs no terminator within that length. An empty IPEI leaves the key's field empty from
  // its initialisation.
  if (pp.dev.ipei[0]) snprintf(k.ipei, sizeof k.ipei, "%.15s", pp.dev.ipei);
  k.loginByAddId = byAddId ? 1 : 0;
  // From here on text can be printed with %s. A user unknown centrally who also has no text gets a
  // login with neither number nor login id.
  if (!text) text = "";
  uint32_t prevPPN = 0;
  const uint8_t* src = nullptr;
  if (usr) {
    RH_TRACE(SPY_NORMAL, ppn, 0, 0, " rhClssTransContainer::user_login: user is in HVN DB");
    k.relType = pp.dev.rel_type;
    k.movedLocally = movedLocally ? 1 : 0;
    take_user(k, *usr, srcPari);
    // The number was already taken from the user record, so the text is kept just when it was a
    // login id. With a plain number login, k.loginId stays empty and the record's number is the
    // search key.
    if (byAddId) snprintf(k.loginId, sizeof k.loginId, "%.63s", text);
    if (prev) prevPPN = prev->dev.ppn;
    // An all-zero PARI leaves src NULL, so createLogin() sees the same "no old site" as when no
    // PARI was passed.
    if (given(srcPari)) src = srcPari;
  } else {
    RH_TRACE(SPY_NORMAL, ppn, 0, 0,
             " rhClssTransContainer::user_login: user is not in HVN DB but possibly external");
    // The text finds the login again when the site reports the user it made of it.
    if (byAddId)
      snprintf(k.loginId, sizeof k.loginId, "%.63s", text);
    else
      snprintf(k.number, sizeof k.number, "%s", text);
  }
  // The type is LOGIN_UNKNOWN even when the user was found above; continueTransaction() settles
  // the final type.
  return createLogin(rhTransType::LOGIN_UNKNOWN, k, roaming, pari, src, prevPPN, ts) != nullptr;
}

// Starts the login for a link that a site reports for a user known centrally. Unlike user_login()
// it begins as LOGIN_KNOWN and carries no login text.
int rhClssTransContainer::user_linked(const QcnfPp_t& pp, const QcnfPpUsr_t& usr,
                                      const uint8_t pari[4], const QcnfPp_t* prev,
                                      const uint8_t srcPari[4], const rhTimeStamps& ts) {
  const rhTransType held = getTransType(pp.dev.ppn, pp.dev.uid);
  // A repeated report while a LOGIN_KNOWN is already running returns 1 and changes nothing. A
  // transaction of another type on the device or user gives 0, and no second one is started.
  if (held != rhTransType::NONE) return held == rhTransType::LOGIN_KNOWN ? 1 : 0;
  rhRoamingData roaming{};
  rhTransKeyData k = rh_entryKey(pp, &usr, &roaming);
  // These settings must follow rh_entryKey(), which fills the whole key: the relation is forced to
  // dynamic whatever the device record says, and take_user() adds the id at the old site.
  k.relType = PP_REL_DYNAMIC;
  take_user(k, usr, srcPari);
  return createLogin(rhTransType::LOGIN_KNOWN, k, roaming, pari, given(srcPari) ? srcPari : nullptr,
                     prev ? prev->dev.ppn : 0, ts) != nullptr;
}

// Starts the logout for a user whose link was removed. usr may be NULL, in which case the key is
// filled from the device record. Returns 0 when a transaction already holds the device or the
// user.
int rhClssTransContainer::user_unlinked(const QcnfPp_t& pp, const QcnfPpUsr_t* usr,
                                        const uint8_t pari[4]) {
  if (getTransType(pp.dev.ppn, pp.dev.uid) != rhTransType::NONE) {
    RH_TRACE(SPY_MINOR, pp.dev.ppn, 0, 0, " rhClssTransContainer::user_unlinked: unexpected ");
    return 0;
  }
  rhRoamingData roaming{};
  const rhTransKeyData k = rh_entryKey(pp, usr, &roaming);
  return createUnSubscrDetachLogout(rhTransType::LOGOUT, k, roaming, pari) != nullptr;
}

// The search is by user with device 0. While a transaction holds the user, no registration is sent
// from here.
void rhClssTransContainer::user_register_if_free(uint32_t globUID) {
  if (getTransType(0, globUID) == rhTransType::NONE) registerUserAtCvn(globUID);
}

// Registers the user at the site where its device is now, then stores the records centrally. Each
// missing piece (user, device, site) ends it silently, with nothing sent or written.
void rhClssTransContainer::registerUserAtCvn(uint32_t globUID) {
  QcnfPp_t pp{};
  // The order of the tests matters: the device number is valid only after the user was read, and
  // it is checked for being positive before the cast, which would turn -1 into 4294967295.
  if (globUID == 0 || qcnf_get_pp_usr(&pp.usr, globUID) != RV_OK || pp.usr.ppn <= 0 ||
      qcnf_get_pp_dev(&pp.dev, static_cast<uint32_t>(pp.usr.ppn)) != RV_OK)
    return;
  // A device at no site yet: an all-zero PARI must not match a site still without one.
  const uint8_t* p = pp.dev.cvn_id;
  const uint32_t cvn = (p[0] | p[1] | p[2] | p[3]) == 0 ? 0 : rh_util_getCvnIdByPari(p);
  if (cvn == 0) return;
  // The secondary ids are saved before the call so that the traces below can show them beside the
  // values the records hold afterwards.
  const uint16_t uidSec = pp.usr.uid_sec;
  const uint32_t ppnSec = pp.dev.ppn_sec;
  // When the registration could not be sent, the central record is left as it was.
  if (!rh_util_sendPpSipRegister(cvn, pp.dev.ppn, pp.dev, pp.usr)) return;
  RH_TRACE(SPY_NORMAL, pp.dev.ppn, cvn, 0, "  USER  [%5d][0x%5X]: local id is set to [%5d][0x%5X]",
           static_cast<int>(globUID), static_cast<unsigned>(uidSec),
           static_cast<int>(pp.usr.uid_sec), static_cast<unsigned>(pp.usr.uid_sec));
  RH_TRACE(SPY_NORMAL, pp.dev.ppn, cvn, 0, " DEVICE[%5d][0x%5X]: local id is set to [%5d][0x%5X]",
           static_cast<int>(pp.dev.ppn), static_cast<unsigned>(ppnSec),
           static_cast<int>(pp.dev.ppn_sec), static_cast<unsigned>(pp.dev.ppn_sec));
  (void)rh_storePp(pp, RH_TS_KEEP_ALL, cvn, "registerUserAtCvn");
}

void rhClssTransContainer::userIsLinked(uint32_t globPPN, const rhTimeStamps& ts) {
  rhClssTrans* t = nullptr;
  (void)findTrans(globPPN, 0, &t);
  // Only a login has the operation: any other holder of the device records nothing.
  rhClssTransLogin* login = rh_asLogin(t);
  if (!login) return;
  login->userIsLinked(ts);
  login->printEventStateType(rhTransEvent::LINKED);
}

// Goes to whatever transaction holds the device, not just a logout, as receivedUnlinkData() is
// virtual. Its result is ignored, so the event is traced even if the transaction had no use for
// it.
void rhClssTransContainer::unlinkDataReceived(uint32_t globPPN, const rhTimeStamps& ts) {
  rhClssTrans* t = nullptr;
  if (findTrans(globPPN, 0, &t) == rhTransType::NONE) return;
  (void)t->receivedUnlinkData(ts);
  t->printEventStateType(rhTransEvent::UNLINK);
}

// False tells the caller that nobody waited for this deregistration: t is no login, or the login
// did not accept it. The event is traced only when it was accepted.
bool rhClssTransContainer::userMoveConf(rhClssTrans* t, uint32_t cvnId, const rhTimeStamps& ts) {
  rhClssTransLogin* login = rh_asLogin(t);
  if (!login || !login->userMoveConf(cvnId, ts)) return false;
  login->printEventStateType(rhTransEvent::MOVED);
  return true;
}

// Both ids are cut to 16 bits on the way to the login, so a value of 65537 would arrive as 1.
// Transactions that are no login ignore the data.
void rhClssTransContainer::preliminaryLinkData(rhClssTrans* t, int32_t relCode, uint32_t globUID,
                                               uint32_t locUID) {
  if (rhClssTransLogin* login = rh_asLogin(t))
    login->preliminaryLinkData(relCode, static_cast<uint16_t>(globUID),
                               static_cast<uint16_t>(locUID));
}

void rhClssTransContainer::newCvnUid(uint32_t uidSec, rhTransType type, rhClssTrans* t,
                                     QcnfPp_t& pp) {
  // t is followed just for the two login types, so for any other type its value does not matter. A
  // login decides itself whether to keep the UID or write it; otherwise the central record is
  // updated below.
  if (rhClssTransLogin* login =
          type == rhTransType::LOGIN_UNKNOWN || type == rhTransType::LOGIN_KNOWN ? rh_asLogin(t)
                                                                                 : nullptr)
    return login->newCvnUid(uidSec, pp);
  pp.usr.uid_sec = static_cast<uint16_t>(uidSec);
  RH_TRACE(SPY_NORMAL, pp.dev.ppn, 0, 0,
           " << QCNF <<: hClssTransContainer::newCvnUid [%d]: uid sec = %d",
           static_cast<int>(RH_TS_KEEP_ALL), static_cast<int>(uidSec));
  (void)rh_storePp(pp, RH_TS_KEEP_ALL, 0, "newCvnUid");
}

// Joins the user a site has just created to the login that waits for it, and makes that login
// findable by number and by UID as well. createdUid is passed through to the login, which needs it
// to know which user to delete if it fails.
void rhClssTransContainer::addedUserData(int32_t cvnId, const char* number, const char* loginId,
                                         uint32_t createdUid) {
  if (!number) number = "";
  if (!loginId) loginId = "";
  // The site's setting picks the search key: 1 means login id, and any other answer means the
  // number.
  const bool byAddId = cvnLoginByAddId(cvnId) == 1;
  RH_TRACE(SPY_INFO, 0, cvnId, 0,
           " rhClssTransContainer::addedUserData (%d): number object added to map for .%s. <=> "
           "addId .%s.",
           byAddId ? 2 : 1, number, loginId);
  rhClssTrans* t = byAddId ? held_by(loginIdMap_, loginId) : held_by(numMap_, number);
  if (!t) return;
  // Found by its login id: from now on its number finds it too.
  if (byAddId) {
    RH_TRACE(SPY_INFO, t->globPPN(), cvnId, 0, " rhClssTransContainer::addedUserData (3): ");
    // An entry already under this number keeps its holder, so another transaction is not pushed
    // out of the map.
    if (number[0] && !numMap_.count(std::string_view(number))) {
      RH_TRACE(SPY_FUNC, t->globPPN(), cvnId, 0,
               " rhClssTransContainer::addedUserData: number object added to map for .%s. <=> "
               "addId .%s.",
               number, loginId);
      numMap_[number] = t;
    }
  }
  rhClssTransLogin* login = rh_asLogin(t);
  // The maps hold transactions of other types too, which have no addedUserData() to call.
  if (!login) {
    RH_TRACE(SPY_MAJOR, t->globPPN(), cvnId, 0,
             " rhClssTransContainer::addedUserData: invalid object for .%s. <=> addId .%s.", number,
             loginId);
    return;
  }
  const uint32_t uid = login->addedUserData(number, createdUid);
  if (uid == 0) {
    RH_TRACE(SPY_MINOR, t->globPPN(), cvnId, 0,
             " rhClssTransContainer::addedUserData: user number=%s does not exist on HVN", number);
    return;
  }
  // The first holder of a UID stays in the map; it may be this very login. In both cases the event
  // is traced below, because the login itself has already taken the data.
  if (usrMap_.count(uid)) {
    RH_TRACE(SPY_MINOR, t->globPPN(), cvnId, 0,
             " rhClssTransContainer::addedUserData: uid=%d exists already", static_cast<int>(uid));
  } else {
    usrMap_[uid] = t;
    RH_TRACE(SPY_NORMAL, t->globPPN(), cvnId, 0, " rhClssTransContainer::addedUserData: uid=%d",
             static_cast<int>(uid));
  }
  t->printEventStateType(rhTransEvent::USR_DAT);
}
