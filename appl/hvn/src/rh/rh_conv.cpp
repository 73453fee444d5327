// RH's conversions (see rh_conv.h). The attribute rows are DS's (one table for both
// modules); RH sets the ids and the few values its requests carry differently.
#include "rh_conv.h"

#include <cctype>
#include <cstring>

#include "ds.h"
#include "ds_attr.h"
#include "qcnf_bf.h"
#include "qcnf_cvn.h"
#include "qcnf_pp_coa.h"
#include "rh.h"
#include "rh_trace.h"
#include "rh_trans.h"

// While this is false, rh_util_qacl_createDevice neither fills uak nor marks it present, so the
// two conditions on it there must stay alike.
bool rh_sitesTls = true;

namespace {

using Qacl::is_present;
using Qacl::set_present;
using Dev = QaclPPDevType_t;
using Usr = QaclPPUserType_t;

// {central, site} pairs; the first pair of a value wins, a value without one takes the
// last pair's partner.
struct Pair {
  int32_t central, site;
};
// The order of the rows matters, because the last one is the fallback in both directions: a
// central state not listed goes out as 3, and a site value such as 9 reads as RH_ROAMING_IDLE.
constexpr Pair kRoaming[] = {
    {RH_ROAMING_INIT, 4}, {RH_ROAMING_ACK, 1}, {RH_ROAMING_COMPLETE, 2}, {RH_ROAMING_IDLE, 3}};
// The unbound pair must stay last for the same reason: an unknown relation becomes unbound on
// either side instead of passing for a real link.
constexpr Pair kRelation[] = {{PP_REL_DYNAMIC, 1}, {PP_REL_FIXED, 2}, {PP_REL_UNBOUND, 0}};

// The array is taken by reference so that N is deduced and t[N - 1] is the table's real last row;
// a table needs at least one row.
template <size_t N>
int32_t to_site(const Pair (&t)[N], int32_t central) {
  for (const Pair& p : t)
    if (p.central == central) return p.site;
  return t[N - 1].site;
}
template <size_t N>
int32_t to_central(const Pair (&t)[N], int32_t site) {
  for (const Pair& p : t)
    if (p.site == site) return p.central;
  return t[N - 1].central;
}

// The device attributes a site's data may change centrally; the linked user and the
// profile mark are taken by hand.
bool device_kind(int kind) {
  // This is a list of what is let through: a kind not named here answers false, whereas user_kind
  // below lets through whatever it does not name.
  switch (kind) {
    case 1:   // timeStamp
    case 3:   // ppnSec
    case 4:   // timeStampAdmin
    case 5:   // timeStampRelation
    case 6:   // relType
    case 12:  // modicType
    case 13:  // locationData
    case 19:  // ipei
    case 20:  // ac
    case 21:  // encrypt
    case 22:  // capMessaging
    case 23:  // capMessagingForInternalUse
    case 24:  // capEnhLocating
    case 25:  // hwType
    case 26:  // ppProfileCapability
    case 28:  // subscribeToPARIOnly
    case 29:  // autoCreate
      return true;
    default:
      return false;
  }
}
// The rest is left to device_kind, so a kind added there counts for both filters; only modicType
// and locationData differ.
bool device_kind_no_location(int kind) { return kind != 12 && kind != 13 && device_kind(kind); }
// The user's ids and configuration text are taken by hand. Its link (relation, 98, and
// device, 99) is this store's: a site names its own local PPN there.
bool user_kind(int kind) { return kind != 93 && kind != 98 && kind != 99; }

// Hardware types 1 to 17 go to the site as they are; rh_util_qacl_createDevice sends 0 for others,
// such as 18.
constexpr int kHwTypeMax = 17;

}  // namespace

bool rh_util_pariFromCloudId(const char* cloudId, uint8_t pari[4]) {
  memset(pari, 0, 4);
  // The limit of 13 is one more than the wanted length, which is enough to tell an id of 12
  // characters from a longer one without reading on to its end.
  if (!cloudId || strnlen(cloudId, 13) != 12) return false;
  const char* digits = cloudId + 4;
  // All eight digits are checked before the first byte is stored, so a failure leaves the PARI
  // zero and never half filled. The cast is needed because isxdigit is undefined for negative char
  // values.
  for (int i = 0; i < 8; ++i)
    if (!isxdigit(static_cast<unsigned char>(digits[i]))) return false;
  // Two digits make one byte: an id ending in 0A1B2C3D gives 0x0A, 0x1B, 0x2C, 0x3D.
  for (int i = 0; i < 4; ++i) {
    const char pair[3] = {digits[2 * i], digits[2 * i + 1], '\0'};
    pari[i] = static_cast<uint8_t>(strtoul(pair, nullptr, 16));
  }
  return true;
}

bool rh_util_getCvnPari(uint32_t cvnId, uint8_t pari[4]) {
  memset(pari, 0, 4);
  QcnfCvnConnect_t cvn{};
  // The range is tested first, so that an identifier such as 0 or 501 never reaches the lookup or
  // its cast to int. The record must also carry the id that was asked for.
  if (cvnId < 1 || cvnId > 500 || qcnf_get_cvn_connect(&cvn, static_cast<int>(cvnId), 1) != 1 ||
      cvn.id != static_cast<int32_t>(cvnId))
    return false;
  return rh_util_pariFromCloudId(cvn.cloudid, pari);
}

// Returns whether *out was written; otherwise the caller's old value stays. Only the low 16 bits
// are kept, so 70000 is stored as 4464.
bool rh_util_setU16IfGiven(int32_t* out, int32_t presence, int32_t value) {
  if (presence == 0 || value == 0) return false;
  *out = static_cast<uint16_t>(value);
  return true;
}

// Works as the unsigned form does, but the 16 bits are read as signed: 40000 is stored as -25536.
bool rh_util_setS16IfGiven(int16_t* out, int32_t presence, int32_t value) {
  if (presence == 0 || value == 0) return false;
  *out = static_cast<int16_t>(value);
  return true;
}

QaclRoamingStateType_t rh_roamingToQacl(int32_t state) {
  return static_cast<QaclRoamingStateType_t>(to_site(kRoaming, state));
}
int32_t rh_roamingFromQacl(QaclRoamingStateType_t state) {
  return to_central(kRoaming, static_cast<int32_t>(state));
}
QaclRelationType_t rh_relToQacl(int32_t relType) {
  return static_cast<QaclRelationType_t>(to_site(kRelation, relType));
}
int32_t rh_relFromQacl(QaclRelationType_t relType) {
  return to_central(kRelation, static_cast<int32_t>(relType));
}

void rh_util_qacl_createDevice(QaclPPDevType_t* pp, const QcnfPpDev_t& dev) {
  // The shared attribute rows are copied first and the fields below then replace some of them;
  // moved further down, this call could undo those values. A central device 812 leaves here with
  // ppn 0 and ppnSec 812.
  dsAttr_devToSite(pp, dev);
  pp->ppn = 0;
  pp->ppnSec = dev.ppn;
  pp->uid = 0;
  // States up to 1 count as unconfirmed and 3 as subscribed; 2 and everything above 3 become No.
  pp->s = dev.subscr_state <= 1   ? QaclPPSubscribedType_t::Unconfirmed
          : dev.subscr_state == 3 ? QaclPPSubscribedType_t::Yes
                                  : QaclPPSubscribedType_t::No;
  pp->hwType = dev.hw_type >= 1 && dev.hw_type <= kHwTypeMax
                   ? static_cast<QaclHwType_t>(dev.hw_type)
                   : static_cast<QaclHwType_t>(0);
  pp->ppDefaultProfileLoaded = (dev.flags & PP_DEV_ZCM_DATA_LOADED_CFG) ? 1 : 0;
  pp->relType = rh_relToQacl(dev.rel_type);
  pp->roaming = rh_roamingToQacl(dev.roaming_state);
  // The key is enciphered with the IPEI text as its key; over plain TCP it stays home.
  if (rh_sitesTls) {
    // At most 16 characters of the IPEI are used, and a shorter one is padded with the zeros of
    // the initialiser.
    uint8_t key[16]{};
    memcpy(key, dev.ipei, strnlen(dev.ipei, sizeof key));
    qcnf_util_encrypt_hex16(key, dev.uak, pp->uak);
  }
  // Each bit in the range is marked whatever its value, so a zero is sent as a given value and not
  // as an absent one. The loop relies on the bits being numbered without gaps between the two
  // names.
  for (int bit = Dev::BIT_ppn; bit <= Dev::BIT_timeStampSubscription; ++bit)
    if (bit != Dev::BIT_uak || rh_sitesTls) set_present(pp->present, bit);
}

void rh_util_qacl_createUser(QaclPPUserType_t* user, const QcnfPpUsr_t& usr) {
  // As for the device, the common rows come first and the ids and relation set below override
  // them.
  dsAttr_usrToSite(user, usr);
  const int uid = static_cast<int>(usr.uid);
  user->uid = 0;
  user->uidSec = usr.uid;
  user->ppn = 0;
  user->relType = rh_relToQacl(usr.rel_type);
  // Always true, never sent: the site keeps its own setting.
  user->authenticateLogout = 1;
  Qacl::clear_present(user->present, Usr::BIT_authenticateLogout);
  RH_TRACE(SPY_INFO, 0, 0, uid,
           " rh_util_qacl_createUser: call_forward:  mode=%d, time=%d, destination=.%s.",
           static_cast<int>(user->forwardState), static_cast<int>(user->forwardTime),
           user->forwardDest);
  RH_TRACE(SPY_INFO, 0, 0, uid, " rh_util_qacl_createUser: call waiting=%d /  hold ringback=%d",
           static_cast<int>(user->callWaitingDisabled), static_cast<int>(user->holdRingBackTime));
  // The flag only says that a text should exist. When there is none, or it can't be read or is
  // empty, the function returns with the other fields filled and ppData not marked by this code.
  if (!(usr.flags & PP_USR_ZCM_DATA_FILE_EXISTS)) return;
  char text[QCNF_PP_COA_SIZE]{};
  if (qcnf_get_coa_file_data(usr.uid, text) != RV_OK) {
    RH_TRACE(SPY_MINOR, 0, 0, uid, " rh_util_qacl_createUser[%s]: coa file indicated, but no data",
             usr.number);
    return;
  }
  if (text[0] == '\0') {
    RH_TRACE(SPY_MINOR, 0, 0, uid,
             " rh_util_qacl_createUser[%s]: coa file indicated, but data length=0", usr.number);
    return;
  }
  // The last byte is forced to zero so that the strlen in the trace below ends inside the field,
  // even when the text fills it.
  memcpy(user->ppData, text, sizeof user->ppData);
  user->ppData[sizeof user->ppData - 1] = '\0';
  set_present(user->present, Usr::BIT_ppData);
  RH_TRACE(SPY_INFO, 0, 0, uid, " rh_util_qacl_createUser[%s]: coa content length=%d", usr.number,
           static_cast<int>(strlen(user->ppData)));
}

void rh_util_qacl_receivedDeviceData(const QaclPPDevType_t& pp, QcnfPpDev_t* dev,
                                     bool withoutLocation, uint32_t cvnId) {
  dsAttr_devToCentral(dev, pp, withoutLocation ? device_kind_no_location : device_kind);
  if (is_present(pp.present, Dev::BIT_ppDefaultProfileLoaded)) {
    // The profile mark follows the site in both directions, but only when the site sent it; an
    // absent attribute leaves the stored flag alone.
    if (pp.ppDefaultProfileLoaded)
      dev->flags |= PP_DEV_ZCM_DATA_LOADED_CFG;
    else
      dev->flags &= ~PP_DEV_ZCM_DATA_LOADED_CFG;
  }
  // There are three outcomes for a present uid: 0 clears the central link, a local id known to DS
  // is stored as its global UID, and an unknown one leaves the link as it was.
  if (!is_present(pp.present, Dev::BIT_uid)) return;
  // The site names its own user: linked centrally only as the user DS pairs it with.
  const uint16_t uid = pp.uid ? dsMap_GetGlobalUID(cvnId, pp.uid) : 0;
  if (pp.uid && uid == 0) {
    RH_TRACE(SPY_MINOR, dev->ppn, cvnId, pp.uid,
             " rh_util_qacl_receivedDeviceData: site user %d has no global id: link kept",
             static_cast<int>(pp.uid));
    return;
  }
  dev->uid = uid;
}

void rh_util_qacl_reveivedUserData(const QaclPPUserType_t& user, QcnfPpUsr_t* usr, char* coa,
                                   bool* coaChanged) {
  const int uid = static_cast<int>(user.uid);
  dsAttr_usrToCentral(usr, user, user_kind);
  usr->flags |= QCNF_PP_IN_USE;
  RH_TRACE(SPY_INFO, 0, 0, uid, " rh_util_qacl_reveivedUserData[%d]: coa?=%d:%d/%d:%d", uid,
           is_present(user.present, Usr::BIT_ppData) ? 1 : 0,
           (usr->flags & PP_USR_ZCM_DATA_FILE_EXISTS) ? 1 : 0,
           is_present(user.present, Usr::BIT_configurationDataLoaded) ? 1 : 0,
           (usr->flags & PP_USR_ZCM_DATA_LOADED_CFG) ? 1 : 0);
  RH_TRACE(SPY_INFO, 0, 0, uid, " rh_util_qacl_reveivedUserData: call_forward_mode=%d",
           static_cast<int>(usr->cf_mode));
  // A caller that passes no coa buffer still gets the record updated; only the text is skipped.
  if (!is_present(user.present, Usr::BIT_ppData) || !coa) return;
  dsUtl_cutText(coa, QCNF_PP_COA_SIZE, user.ppData, QCNF_PP_COA_SIZE - 1);
  // An empty text counts as a change too. The flag is set here but not cleared anywhere in this
  // function, so the caller has to start it as false.
  if (coaChanged) *coaChanged = true;
  if (coa[0])
    RH_TRACE(SPY_FUNC, 0, 0, uid, " rh_util_qacl_reveivedUserData[%s]: coa content length=%d",
             usr->number, static_cast<int>(strlen(coa)));
  else
    RH_TRACE(SPY_FUNC, 0, 0, uid, " rh_util_qacl_reveivedUserData[%s]: coa content empty",
             usr->number);
}
