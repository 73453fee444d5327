// The site event handlers of logins, links and logouts (see rh_qacl_login.h).
#include "rh_qacl_login.h"

#include <cstring>

#include "qacl.h"
#include "qcnf_pp_query.h"
#include "qcnf_pp_set.h"
#include "rh.h"
#include "rh_container.h"
#include "rh_conv.h"
#include "rh_login.h"
#include "rh_request.h"
#include "rh_trace.h"

namespace {

using U = QaclPPUserType_t;

// The record is cleared first, so nothing of an earlier read survives in it. Id 0 is answered with
// false before the lookup, since with the user id also 0 there would be nothing to search by.
bool read_dev(QcnfPp_t* pp, uint32_t ppn) {
  *pp = QcnfPp_t{};
  return ppn != 0 && qcnf_get_pp(pp, ppn, 0) == RV_OK;
}
bool read_usr(QcnfPp_t* pp, uint32_t uid) {
  *pp = QcnfPp_t{};
  return uid != 0 && qcnf_get_pp(pp, 0, uid) == RV_OK;
}
// The user's linked device, read with it; none for a link to nothing.
bool has_linked_dev(const QcnfPp_t& user) {
  // The sign test comes before the cast, because a negative ppn would turn into a large unsigned
  // number. The device part must also be in use and carry the same number as the user's link, so a
  // half-filled record does not count as linked.
  return user.usr.ppn > 0 && qcnf_pp_in_use(user.dev.flags) &&
         user.dev.ppn == static_cast<uint32_t>(user.usr.ppn);
}

// The device and the user a link or unlink names; the lines name the handler.
bool link_records(const char* name, uint32_t cvnId, uint32_t uid, uint32_t ppn, QcnfPp_t* dev,
                  QcnfPp_t* usr) {
  // The device is read first, so when both records are missing only the device is traced. The
  // caller may use the two records only when the result is true.
  if (!read_dev(dev, ppn)) {
    RH_TRACE(SPY_MAJOR, ppn, cvnId, 0, " %s: actual device not found", name);
    return false;
  }
  if (!read_usr(usr, uid)) {
    RH_TRACE(SPY_MAJOR, ppn, cvnId, 0, " %s:referenced user not found", name);
    return false;
  }
  return true;
}

}  // namespace

void rh_qacl_x_eventPPLoginReceived(uint32_t cvnId, const char* text, bool byAddId,
                                    uint32_t globPPN, const rhTimeStamps& ts) {
  uint8_t pari[4];
  if (!rh_util_getCvnPari(cvnId, pari)) return;
  // Noted for the site before any record is read, so it holds even when the login ends below at an
  // unknown device or a fixed user.
  rhTransContainer.setCvnLoginByAddId(static_cast<int32_t>(cvnId), byAddId ? 1 : 0);
  if (byAddId)
    RH_TRACE(SPY_NORMAL, globPPN, cvnId, 0,
             " rh_qacl_x_eventPPLoginReceived: login by additional id = .%s.", text);
  QcnfPp_t dev;
  if (!read_dev(&dev, globPPN)) {
    RH_TRACE(SPY_MINOR, globPPN, cvnId, 0, " rh_qacl_x_eventPPLoginReceived: dev id=%d not found ",
             static_cast<int>(globPPN));
    return;
  }
  QcnfPp_t user{};
  // An empty text skips both lookups and counts as not found. Otherwise byAddId picks the lookup,
  // and its result is compared with RV_OK.
  const bool found = text[0] && (byAddId ? qcnf_get_pp_by_add_id(&user, text)
                                         : qcnf_get_pp_by_number(&user, text)) == RV_OK;
  if (!found) {
    // An unknown user does not end the login here: the container still gets it, with a null user
    // and the text as typed. An unknown device or a fixed user, by contrast, returns without
    // reaching the container.
    RH_TRACE(SPY_INFO, globPPN, cvnId, 0, " rh_qacl_x_eventPPLoginReceived: user id=%d not found",
             0);
    (void)rhTransContainer.user_login(dev, nullptr, text, byAddId, pari, nullptr, nullptr, false,
                                      ts);
    return;
  }
  const int uid = static_cast<int>(user.usr.uid);
  RH_TRACE(SPY_INFO, globPPN, cvnId, 0, " rh_qacl_x_eventPPLoginReceived: user id=%d found", uid);
  if (user.usr.rel_type == PP_REL_FIXED) {
    RH_TRACE(SPY_MINOR, globPPN, cvnId, 0, " rh_qacl_x_eventPPLoginReceived: user id=%d is fixed ",
             uid);
    return;
  }
  // The site the user comes from: where its device is, or last was when it roams no more.
  const bool linked = has_linked_dev(user);
  // Stays null for a user without a linked device. For an idle device cvn_id may have been zeroed
  // (rh_util_devStateInit does so), so the acknowledged id is taken: with cvn_id 0 0 0 0 and
  // cvn_id_ack 1 2 3 4 the source is 1 2 3 4. The pointer leads into the local record user and is
  // valid only until this handler returns.
  const uint8_t* src = nullptr;
  if (linked)
    src = user.dev.roaming_state == RH_ROAMING_IDLE ? user.dev.cvn_id_ack : user.dev.cvn_id;
  (void)rhTransContainer.user_login(dev, &user.usr, text, byAddId, pari, linked ? &user : nullptr,
                                    src, false, ts);
}

void rh_qacl_x_eventPPLinkReceived(uint32_t cvnId, uint32_t globUID, uint32_t globPPN,
                                   const rhTimeStamps& ts) {
  constexpr const char* kName = "rh_qacl_x_eventPPLinkReceived";
  uint8_t pari[4];
  if (!rh_util_getCvnPari(cvnId, pari)) return;
  QcnfPp_t dev, user;
  if (!link_records(kName, cvnId, globUID, globPPN, &dev, &user)) return;
  // A user still linked to a device is moved: the container gets the old device's record and its
  // cvn_id as the source. Without such a device both arguments are null and the link is a plain
  // one.
  if (has_linked_dev(user)) {
    RH_TRACE(SPY_INFO, globPPN, cvnId, 0, " %s: user is moving", kName);
    if (!rhTransContainer.user_linked(dev, user.usr, pari, &user, user.dev.cvn_id, ts))
      RH_TRACE(SPY_MINOR, globPPN, cvnId, 0, " %s:link failed (2)", kName);
    return;
  }
  if (!rhTransContainer.user_linked(dev, user.usr, pari, nullptr, nullptr, ts))
    RH_TRACE(SPY_MINOR, globPPN, cvnId, 0, " %s:link failed (1)", kName);
}

void rh_qacl_x_eventPPUnlinkReceived(uint32_t cvnId, uint32_t globUID, uint32_t globPPN,
                                     const rhTimeStamps&) {
  uint8_t pari[4];
  if (!rh_util_getCvnPari(cvnId, pari)) return;
  QcnfPp_t dev, user;
  // A missing device or user ends the handler without a trace, and the container is not asked to
  // unlink anything.
  if (!read_dev(&dev, globPPN) || !read_usr(&user, globUID)) return;
  if (!rhTransContainer.user_unlinked(dev, &user.usr, pari))
    RH_TRACE(SPY_INFO, globPPN, cvnId, 0, " rh_qacl_x_eventPPUnlinkReceived (3a)");
}

void rh_qacl_x_receivedLinkData(uint32_t cvnId, uint32_t globUID, uint32_t globPPN,
                                const rhTimeStamps& ts) {
  QcnfPp_t dev, user;
  // The records serve only as a check that both ids exist centrally. The container is then told by
  // device number alone and gets neither record.
  if (!link_records("rh_qacl_x_eventPPLinkReceived", cvnId, globUID, globPPN, &dev, &user)) return;
  RH_TRACE(SPY_NORMAL, globPPN, cvnId, 0, " >> PP LINK >> rel=%d :: dev=%d :: usr=%d",
           PP_REL_DYNAMIC, static_cast<int>(globPPN), static_cast<int>(globUID));
  rhTransContainer.userIsLinked(globPPN, ts);
}

void rh_qacl_x_receivedUnlinkData(rhTransType, uint32_t cvnId, uint32_t globUID, uint32_t globPPN,
                                  const rhTimeStamps& ts) {
  QcnfPp_t dev, user;
  // Device and user are checked one after the other so that the trace says which is missing. As
  // with a link, the container learns only the device number, and only once both records are known
  // to exist.
  if (!read_dev(&dev, globPPN)) {
    RH_TRACE(SPY_MAJOR, globPPN, cvnId, 0,
             " rh_qacl_x_receivedUnlinkData:referenced device not found");
    return;
  }
  if (!read_usr(&user, globUID)) {
    RH_TRACE(SPY_MAJOR, globPPN, cvnId, 0,
             " rh_qacl_x_receivedUnlinkData:referenced user not found");
    return;
  }
  RH_TRACE(SPY_NORMAL, globPPN, cvnId, 0, " >> PP UNLINK >> rel=%d :: dev=%d :: usr=%d",
           PP_REL_UNBOUND, static_cast<int>(globPPN), static_cast<int>(globUID));
  rhTransContainer.unlinkDataReceived(globPPN, ts);
}

// A local move is run as a login with the user's stored number as text. The old handset's record
// is passed as the source device, the source site stays null, and the last flag is true where the
// ordinary login handler passes false.
void rh_qacl_x_eventPPUserMovedLocallyReceived(uint32_t cvnId, uint32_t globUID, uint32_t globPPN,
                                               uint32_t oldPPN, const rhTimeStamps& ts) {
  constexpr const char* kName = "rh_qacl_x_eventPPUserMovedLocallyReceived";
  uint8_t pari[4];
  if (!rh_util_getCvnPari(cvnId, pari)) return;
  QcnfPp_t dev, user, old;
  if (!read_dev(&dev, globPPN)) {
    RH_TRACE(SPY_MAJOR, globPPN, cvnId, 0,
             " rh_qacl_x_receivedUnlinkData:referenced device not found");
    return;
  }
  // The old device has to be readable too, as its record is handed on as the source. The link test
  // that follows is evaluated before the login: with oldPPN 7 and a user linked to device 9,
  // user_login is not called and only the trace is written.
  if (!read_usr(&user, globUID) || !read_dev(&old, oldPPN)) {
    RH_TRACE(SPY_MAJOR, globPPN, cvnId, 0, " %s: data corrupted ?", kName);
    return;
  }
  // Only a user that was on the old handset moved from it.
  if (user.usr.ppn != static_cast<int32_t>(oldPPN) ||
      !rhTransContainer.user_login(dev, &user.usr, user.usr.number, false, pari, &old, nullptr,
                                   true, ts))
    RH_TRACE(SPY_MAJOR, globPPN, cvnId, 0, " %s: login not proceeded", kName);
}

void rh_qacl_x_eventPPSipDeregisteredReceived(uint32_t cvnId, uint32_t globUID, uint32_t,
                                              const rhTimeStamps& ts) {
  rhClssTrans* t = nullptr;
  // The transaction is looked up by user alone, with device 0; a globUID of 0 skips the search and
  // counts as NONE. A login transaction gets the answer as its move confirmation. A transaction of
  // another type is left alone, and only the site's connected mark below is set.
  const rhTransType type = globUID ? rhTransContainer.findTrans(0, globUID, &t) : rhTransType::NONE;
  if (type == rhTransType::LOGIN_UNKNOWN || type == rhTransType::LOGIN_KNOWN)
    (void)rhTransContainer.userMoveConf(t, cvnId, ts);
  else if (type == rhTransType::NONE)
    rhTransContainer.user_register_if_free(globUID);
  // The site answered: it is alive.
  rhTransContainer.setCvnConnected(static_cast<int32_t>(cvnId), 1);
}

void rh_qacl_x_responseToCreatePpUser(uint32_t cvnId, uint32_t globUID, uint32_t locUID,
                                      const rhTimeStamps& ts, const char* name) {
  rhClssTrans* t = nullptr;
  const rhTransType type = rhTransContainer.findTrans(0, globUID, &t);
  // This return has to stay ahead of the first use of t, which is null until findTrans sets it.
  if (type == rhTransType::NONE) return;
  QcnfPp_t pp;
  if (!read_usr(&pp, globUID)) {
    RH_TRACE(SPY_MAJOR, t->globPPN(), cvnId, 0, " %s: user (id=%d): data not available", name,
             static_cast<int>(globUID));
    return;
  }
  // A stamp of 0 means none was sent, so the stored one is kept. The change is made in the local
  // copy handed to the transaction; nothing is written to the store here.
  if (ts.w[rhTimeStamps::usrAdmin]) pp.usr.ts_admin = ts.w[rhTimeStamps::usrAdmin];
  rhTransContainer.newCvnUid(locUID, type, t, pp);
}

uint32_t rh_qacl_x_receivedUserData(uint32_t cvnId, const QaclPPUserType_t& user,
                                    const rhTimeStamps& ts) {
  // An absent id and an id sent as 0 are treated alike. A global id of 0 leads to a new user; any
  // other must already exist, or the handler returns 0 without writing.
  const uint32_t glob = Qacl::is_present(user.present, U::BIT_uidSec) ? user.uidSec : 0;
  const uint32_t loc = Qacl::is_present(user.present, U::BIT_uid) ? user.uid : 0;
  QcnfPp_t pp{};
  if (glob != 0 && !read_usr(&pp, glob)) return 0;
  // The site's attributes are laid over the record just read, or over an empty one for a new user.
  // The id fields are set after this call, so whatever it puts there does not last.
  rh_util_qacl_reveivedUserData(user, &pp.usr, nullptr, nullptr);
  // The ids are this store's: the site's own UID is the secondary one; a new user is
  // linked to nothing until the login links it.
  pp.usr.uid = static_cast<uint16_t>(glob);
  // The roles swap here: a message with uid 12 and uidSec 345 is stored as uid 345 with uid_sec
  // 12.
  pp.usr.uid_sec = static_cast<uint16_t>(loc);
  if (glob == 0) {
    pp.usr.ppn = 0;
    pp.usr.rel_type = PP_REL_UNBOUND;
    pp.dev = QcnfPpDev_t{};
  }
  if (ts.w[rhTimeStamps::usrAdmin]) pp.usr.ts_admin = ts.w[rhTimeStamps::usrAdmin];
  RH_TRACE(SPY_NORMAL, 0, cvnId, 0,
           " << QCNF <<: rh_qacl_x_receivedUserData: >> user chnge >> : number = %s : uid=%d / "
           "uidSec=%d",
           pp.usr.number, static_cast<int>(glob), static_cast<int>(loc));
  if (!rh_storePp(pp, RH_TS_TAKE_RECORD, cvnId, "rh_qacl_x_receivedUserData")) return 0;
  // The 0 is ambiguous for the caller: it is returned for a successful update of a known user as
  // well as for an unknown global id or a refused write.
  return glob == 0 ? pp.usr.uid : 0;  // the id the store gave the new user
}
