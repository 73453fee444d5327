// The messaging requests of the QAXI task: SendMessage, DeleteMessage and CancelMessage.
// A request is read, its handset resolved to a device and the device's site, and handed
// to the message routing task MSGH; its answer then waits for MSGH's result.
#include "vni_messaging.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "kxp.h"
#include "qcnf_cvn.h"
#include "qcnf_pp_query.h"
#include "spy.h"
#include "utf8.h"
#include "vni_attr.h"
#include "vni_message.h"
#include "vni_request.h"
#include "vni_task.h"

namespace Vni {

namespace {

int key() { return vni_state.key; }

// The routing results of the resolution (the codes MSGH answers with as well).
enum Cmi : int32_t { kOk = 0, kNotFound = 2, kForbidden = 6, kFailed = 8 };
const char* cmi_name(int32_t code) {
  switch (code) {
    case kOk:
      return "OK";
    case kNotFound:
      return "NOT_FOUND";
    case kForbidden:
      return "FORBIDDEN";
    default:
      return "FAILED";
  }
}

constexpr uint32_t kPpnMax = 50000;
constexpr size_t kAddrBudget = 192;  // bytes of the six address and name texts together
constexpr const char* kIdInfo = "invalid (must be less than '1048576' since Tellura 7.0)";

// MSGH's queue, looked up once it exists (MSGH builds on this module, not the reverse).
XqId_t msgh() {
  static XqId_t q = nullptr;
  if (!q && XqFindByName("MSGH", &q) != KXP_OK) q = nullptr;
  return q;
}

// A text for a site: as GetAttrText, and refused ("EInval", bad the attribute) when it is
// not UTF-8 or holds a character XML 1.0 forbids, so that it never reaches a site.
bool site_text(Request& r, char* target, size_t size, size_t chars, const char* name, bool required,
               pugi::xml_node elem) {
  if (!GetAttrText(r, target, size, chars, name, required, elem)) return false;
  const Utf8XmlFault f = guihlp_utf8_xml_check(target, strlen(target), nullptr);
  if (f == Utf8XmlFault::None) return true;
  r.Fail(guihlp_utf8_xml_fault_name(f), EInval, name, elem);
  target[0] = '\0';
  return false;
}

// The number after a prefix when it is decimal 1 to 50000 and nothing else, else 0.
uint32_t ppn_number(const char* text) {
  if (!*text || strlen(text) > 5) return 0;
  uint32_t n = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
    n = n * 10 + static_cast<uint32_t>(*p - '0');
  }
  return n >= 1 && n <= kPpnMax ? n : 0;
}

// The global PPN of the device bound to the user with this number; 0 when none.
uint32_t ppn_of_number(const char* number) {
  const uint32_t uid = qcnf_get_uid_by_number(number);
  QcnfPpUsr_t usr{};
  if (uid == 0 || qcnf_get_pp_usr(&usr, uid) != RV_OK) return 0;
  if (usr.rel_type != PP_REL_DYNAMIC && usr.rel_type != PP_REL_FIXED) return 0;
  return usr.ppn > 0 ? static_cast<uint32_t>(usr.ppn) : 0;
}

// The device of a global PPN and its site: CMI result; *cvn and *ppn_sec on success.
struct Receiver {
  int32_t cvn = 0;
  uint32_t ppn_sec = 0;
};
int32_t resolve(uint32_t ppn, bool need_local, Receiver* out) {
  QcnfPpDev_t dev{};
  const CnfRetValue rv = qcnf_get_pp_dev(&dev, ppn);
  if (rv != RV_OK || (need_local && dev.ppn_sec == 0)) {
    SPY_LOG(key(), SPY_INFO, "SendMessage could not address receiver - cnfRet=%d ppn=%u ppnSec=%u",
            static_cast<int>(rv), ppn, dev.ppn_sec);
    return kNotFound;
  }
  QcnfCvnConnect_t c{};
  if (qcnf_get_cvn_connect_by_dect_pari(&c, dev.cvn_id) != RV_OK) return kFailed;
  if (!(c.flags & QCNF_CVN_CONNECTED)) return kForbidden;
  out->cvn = c.id;
  out->ppn_sec = dev.ppn_sec;
  return kOk;
}

// The site-local PPN of a global one, 0 when its device has none.
uint32_t local_of(uint32_t global, CnfRetValue* rv) {
  QcnfPpDev_t dev{};
  *rv = qcnf_get_pp_dev(&dev, global);
  return *rv == RV_OK ? dev.ppn_sec : 0;
}

void log_result(const char* fn, uint32_t ppn, const char* to, int indirect, int32_t result) {
  if (result == kOk)
    SPY_LOG(key(), SPY_FUNC, "%s(ppn=%u, msgTo=%s, indirect=%d)=%s", fn, ppn, to, indirect,
            cmi_name(result));
  else
    SPY_LOG(key(), SPY_MINOR | SPY_FLAG_EVENTLOG, "%s(ppn=%u, msgTo=%s, indirect=%d)=%s", fn, ppn,
            to, indirect, cmi_name(result));
}

// ---- the "msg" element of SendMessage

// Client names of a field and the site's value for each; a name outside the table is
// "invalid".
template <class E>
bool read_name(Request& r, pugi::xml_node msg, const char* name, E& target, bool& present,
               std::initializer_list<const char*> names) {
  char text[33] = "";
  if (!site_text(r, text, sizeof text, 32, name, false, msg)) return r.err_code == kNoError;
  for (const char* n : names) {
    if (strcmp(text, n) != 0) continue;
    present = Qacl::from_string(text, target);  // the site knows every name it is sent
    return true;
  }
  r.Fail("invalid", EInval, name, msg);
  return false;
}

// Client confirmation names: the client's bit and the site's value.
struct ConfirmName {
  const char* name;
  uint32_t client;
  QaclMessageConfirmationType_t site;
};
constexpr ConfirmName kConfirmNames[] = {
    {"ReadYes", 1, QaclMessageConfirmationType_t::ReadYes},
    {"ReadNo", 2, QaclMessageConfirmationType_t::ReadNo},
    {"OrderOk", 4, QaclMessageConfirmationType_t::OrderOk},
    {"OrderNok", 8, QaclMessageConfirmationType_t::OrderNok},
    {"OrderDontKnow", 16, QaclMessageConfirmationType_t::OrderDontKnow},
    {"CompleteDone", 64, QaclMessageConfirmationType_t::CompleteDone},
    {"CompleteNotDone", 128, QaclMessageConfirmationType_t::CompleteNotDone},
    {"CompleteFailed", 256, QaclMessageConfirmationType_t::CompleteFailed},
};

using M = QaclMessageType_t;

// The six address and name texts, in the order that picks the longest.
struct AddrField {
  const char* name;
  size_t offset;
  size_t size;
  int bit;
};
#define ADDR_FIELD(f) \
  { #f, offsetof(M, f), sizeof(M::f), M::BIT_##f }
constexpr AddrField kAddrFields[] = {ADDR_FIELD(fromAddr),     ADDR_FIELD(toAddr),
                                     ADDR_FIELD(fromName),     ADDR_FIELD(toName),
                                     ADDR_FIELD(callbackAddr), ADDR_FIELD(callbackName)};
#undef ADDR_FIELD
constexpr size_t kAddrChars = 64;
constexpr size_t kToAddrChars = 128;

// Booleans that the site takes as they are, and those stored as "2" for true.
struct BoolField {
  const char* name;
  int32_t M::*field;
  int bit;
};
constexpr BoolField kPlainBools[] = {{"noReply", &M::noReply, M::BIT_noReply},
                                     {"autoDelete", &M::autoDelete, M::BIT_autoDelete},
                                     {"autoCallback", &M::autoCallback, M::BIT_autoCallback},
                                     {"popUp", &M::popUp, M::BIT_popUp}};
constexpr BoolField kToneBools[] = {
    {"increasingVolume", &M::increasingVolume, M::BIT_increasingVolume},
    {"vibraCall", &M::vibraCall, M::BIT_vibraCall},
    {"noInbandSignalling", &M::noInbandSignalling, M::BIT_noInbandSignalling}};
constexpr BoolField kDiscCall{"discCallOnRecv", &M::discCallOnRecv, M::BIT_discCallOnRecv};
constexpr BoolField kRinger{"ringerTone", &M::ringerTone, M::BIT_ringerTone};

struct ColourField {
  const char* name;
  int16_t M::*field;
  int bit;
};
constexpr ColourField kColours[] = {{"textColourR", &M::textColourR, M::BIT_textColourR},
                                    {"textColourG", &M::textColourG, M::BIT_textColourG},
                                    {"textColourB", &M::textColourB, M::BIT_textColourB},
                                    {"bgColourR", &M::bgColourR, M::BIT_bgColourR},
                                    {"bgColourG", &M::bgColourG, M::BIT_bgColourG},
                                    {"bgColourB", &M::bgColourB, M::BIT_bgColourB}};

char* text_of(M& m, const AddrField& f) { return reinterpret_cast<char*>(&m) + f.offset; }

void read_bool(Request& r, pugi::xml_node msg, M& m, const BoolField& b, int32_t true_value) {
  uint8_t v = 0;
  (void)GetAttrBool(r, v, b.name, false, msg);
  m.*b.field = v ? true_value : 0;
  Qacl::set_present(m.present, b.bit);
}

// ---- the steps of reading "msg", one field (or group of fields) a row
// Each returns false when the request is answered at once; an attribute's own fault is
// kept in the request and answered after the fields that follow it were read.
using Qacl::set_present;

bool read_send_time(Request& r, pugi::xml_node msg, M& m) {
  uint32_t send_time = 0;
  (void)GetAttrUInt(r, send_time, "sendTime", true, msg);
  m.sendTime = static_cast<int32_t>(send_time);
  set_present(m.present, M::BIT_sendTime);
  return true;
}

bool read_id(Request& r, pugi::xml_node msg, M& m) {
  if (GetAttrUInt(r, m.id, "id", false, msg) && m.id > MSGH_MAX_MSG_ID) {
    r.AddErrorInfo(kIdInfo, "id", r.root);
    r.err_code = EInval;
    r.bad = "id";
    return false;
  }
  set_present(m.present, M::BIT_id);
  return true;
}

bool read_ppn(Request& r, pugi::xml_node msg, M& m) {
  int32_t ppn = 0;
  if (GetAttrInt(r, ppn, "ppn", false, msg) && ppn != 0) {
    m.ppn = static_cast<uint32_t>(ppn);
    set_present(m.present, M::BIT_ppn);
  }
  return true;
}

bool read_addresses(Request& r, pugi::xml_node msg, M& m) {
  for (const AddrField& f : kAddrFields) {
    const bool to = strcmp(f.name, "toAddr") == 0;
    const bool from = strcmp(f.name, "fromAddr") == 0;
    if (site_text(r, text_of(m, f), f.size, to ? kToAddrChars : kAddrChars, f.name, to || from,
                  msg) &&
        *text_of(m, f))
      set_present(m.present, f.bit);
  }
  return true;
}

bool read_plain_bools(Request& r, pugi::xml_node msg, M& m) {
  for (const BoolField& b : kPlainBools) read_bool(r, msg, m, b, 1);
  return true;
}

bool read_melody(Request& r, pugi::xml_node msg, M& m) {
  char melody[33] = "";
  if (site_text(r, melody, sizeof melody, 32, "melody", false, msg) && *melody) {
    if (!Qacl::from_string(melody, m.melody)) {
      r.Fail("invalid", EInval, "melody", msg);
      return false;
    }
  }
  set_present(m.present, M::BIT_melody);
  return true;
}

bool read_tone_selection(Request& r, pugi::xml_node msg, M& m) {
  if (site_text(r, m.explicitToneSelection, sizeof m.explicitToneSelection, 31,
                "explicitToneSelection", false, msg) &&
      *m.explicitToneSelection)
    set_present(m.present, M::BIT_explicitToneSelection);
  return true;
}

bool read_volume(Request& r, pugi::xml_node msg, M& m) {
  uint16_t volume = 0;
  (void)GetAttrUShortRange(r, volume, 0, 100, "signallingVolume", false, msg);
  m.signallingVolume = volume;
  set_present(m.present, M::BIT_signallingVolume);
  return true;
}

bool read_tone_bools(Request& r, pugi::xml_node msg, M& m) {
  for (const BoolField& b : kToneBools) read_bool(r, msg, m, b, 1);
  read_bool(r, msg, m, kDiscCall, 1);
  read_bool(r, msg, m, kRinger, 1);
  return true;
}

bool read_colours(Request& r, pugi::xml_node msg, M& m) {
  for (const ColourField& c : kColours) {
    int16_t v = -1;
    if (!GetAttrI16(r, v, c.name, false, msg) || v == -1) continue;
    if (v < 0 || v > 255) {
      r.Fail("invalid", EInval, c.name, msg);
      continue;
    }
    m.*c.field = v;
    set_present(m.present, c.bit);
  }
  return true;
}

// An address needs a scheme: a ':' after its first character.
bool check_to_scheme(Request& r, pugi::xml_node, M& m) {
  if (!strchr(m.toAddr[0] ? m.toAddr + 1 : m.toAddr, ':')) {
    r.err_code = EFailed;
    r.bad = "toAddr";
    return false;
  }
  return true;
}

// The faults of the fields so far are answered before the budget of the addresses.
bool no_fault_so_far(Request& r, pugi::xml_node, M&) { return r.err_code == kNoError; }

bool check_address_budget(Request& r, pugi::xml_node msg, M& m) {
  size_t total = 0;
  const AddrField* longest = &kAddrFields[0];
  for (const AddrField& f : kAddrFields) {
    const size_t n = strlen(text_of(m, f));
    total += n;
    if (n > strlen(text_of(m, *longest))) longest = &f;
  }
  if (total > kAddrBudget) {
    r.AddErrorInfo("too long", "fromAddr+toAddr+fromName+toName+callbackAddr+callbackName", msg);
    r.err_code = ETooLong;
    r.max_len = static_cast<int32_t>(kAddrBudget);
    r.bad = longest->name;
    return false;
  }
  return true;
}

bool read_priority(Request& r, pugi::xml_node msg, M& m) {
  bool present = false;
  m.priority = QaclMessagePriorityType_t::Normal;
  if (!read_name(r, msg, "priority", m.priority, present,
                 {"Info", "Low", "Normal", "High", "Emergency", "LocatingAlert"}))
    return false;
  set_present(m.present, M::BIT_priority);
  return true;
}

bool read_folder(Request& r, pugi::xml_node msg, M& m) {
  bool present = false;
  m.folder = QaclMessageFolderType_t::Inbox;
  if (!read_name(r, msg, "folder", m.folder, present,
                 {"None", "Inbox", "AddToOutbox", "AddToPreDefined", "Idle", "AddToInbox"}))
    return false;
  set_present(m.present, M::BIT_folder);
  return true;
}

bool read_encoding(Request& r, pugi::xml_node msg, M& m) {
  bool present = false;
  m.encoding = QaclMessageEncodingType_t::Utf8;
  if (!read_name(r, msg, "encoding", m.encoding, present, {"UTF-8"})) return false;
  set_present(m.present, M::BIT_encoding);
  return true;
}

// "text/script" is a client's name the site does not know: the site gets no type.
bool read_content_type(Request& r, pugi::xml_node msg, M& m) {
  char type[33] = "";
  if (!site_text(r, type, sizeof type, 32, "contentType", false, msg) && r.err_code) return false;
  if (!*type || strcmp(type, "text/plain") == 0 || strcmp(type, "text/x-vcard") == 0) {
    if (*type) (void)Qacl::from_string(type, m.contentType);
    set_present(m.present, M::BIT_contentType);
  } else if (strcmp(type, "text/script") != 0) {
    r.Fail("invalid", EInval, "contentType", msg);
    return false;
  }
  return true;
}

bool read_confirms(Request& r, pugi::xml_node msg, M& m) {
  for (pugi::xml_node c = msg.child("confirm"); c; c = c.next_sibling("confirm")) {
    const char* text = c.child_value();
    if (!*text) {
      r.AddErrorInfo("empty", "confirm", msg);
      r.err_code = EInval;
      r.bad = "confirm";
      return false;
    }
    const ConfirmName* found = nullptr;
    for (const ConfirmName& n : kConfirmNames)
      if (strcmp(text, n.name) == 0) found = &n;
    if (!found) {
      r.AddErrorInfo("invalid", "confirm", msg);
      r.err_code = EInval;
      r.bad = "confirm";
      return false;
    }
    m.confirm |= static_cast<uint32_t>(found->site);
  }
  if (m.confirm) set_present(m.present, M::BIT_confirm);
  return true;
}

bool read_content(Request& r, pugi::xml_node msg, M& m) {
  if (!site_text(r, m.content, sizeof m.content, 3999, "content", true, msg)) return false;
  set_present(m.present, M::BIT_content);
  return true;
}

// The fields of "msg" in the order they are read and refused.
using MsgStep = bool (*)(Request& r, pugi::xml_node msg, M& m);
constexpr MsgStep kMsgSteps[] = {
    read_send_time,       read_id,           read_ppn,
    read_addresses,       read_plain_bools,  read_melody,
    read_tone_selection,  read_volume,       read_tone_bools,
    read_colours,         check_to_scheme,   no_fault_so_far,
    check_address_budget, read_priority,     read_folder,
    read_encoding,        read_content_type, read_confirms,
    read_content,
};

// Reads "msg" in the site's form: false when the request is answered at once.
bool read_msg(Request& r, pugi::xml_node msg, M& m) {
  for (MsgStep step : kMsgSteps)
    if (!step(r, msg, m)) return false;
  return r.err_code == kNoError;
}

// Rewrites "ppn:" and a global PPN into "ppn:" and the site-local PPN of that device.
void localise(char* addr, size_t size, uint32_t local) { snprintf(addr, size, "ppn:%u", local); }

// Hands a SendMessage for receiver ppn over to MSGH: the CMI result.
int32_t hand_over_send(Request& r, uint32_t ppn, const M& read, int indirect) {
  Receiver rcv;
  const int32_t result = resolve(ppn, true, &rcv);
  log_result("SendMessage", ppn, read.toAddr, indirect, result);
  if (result != kOk) return result;
  XqId_t q = msgh();
  if (!q) return kFailed;
  auto* s = dossAllocSig<MsghSendMsg_t>(MSGH_SEND_MSG);
  s->request = r.token;
  s->ppn = static_cast<int32_t>(ppn);
  s->cvn_id = rcv.cvn;
  s->indirect = static_cast<uint8_t>(indirect);
  s->msg = read;
  M& m = s->msg;
  if (strncmp(m.toAddr, "tel:", 4) == 0) {
    SPY_LOG(key(), SPY_NORMAL, "SendMessage maps 'toAddr=%s' to 'toAddr=ppn:%u'", m.toAddr, ppn);
    localise(m.toAddr, sizeof m.toAddr, ppn);
  }
  if (strncmp(m.toAddr, "ppn:", 4) == 0) localise(m.toAddr, sizeof m.toAddr, rcv.ppn_sec);
  if (m.ppn != 0) {
    CnfRetValue rv = RV_OK;
    const uint32_t global = m.ppn;
    m.ppn = local_of(global, &rv);
    if (m.ppn == 0) {
      Qacl::clear_present(m.present, M::BIT_ppn);
      SPY_LOG(key(), SPY_MINOR | SPY_FLAG_EVENTLOG,
              "SendMessage found 'ppn=%u' but could not map this global ppn to a local CVN one - "
              "value ignored / cnfRet=%d globalPPN=%u",
              global, static_cast<int>(rv), global);
    }
  }
  if (strncmp(m.fromAddr, "ppn:", 4) == 0) {
    CnfRetValue rv = RV_NOT_FOUND;
    const uint32_t global = ppn_number(m.fromAddr + 4);
    const uint32_t local = global ? local_of(global, &rv) : 0;
    if (local)
      localise(m.fromAddr, sizeof m.fromAddr, local);
    else
      SPY_LOG(key(), SPY_MINOR | SPY_FLAG_EVENTLOG,
              "SendMessage found 'fromAddr=%s' but could not map this global ppn to a local CVN "
              "one - value stays unchanged / cnfRet=%d globalPPN=%u",
              m.fromAddr, static_cast<int>(rv), global);
  }
  dossSendSignal(q, s);
  r.routed = true;
  return kOk;
}

void withdraw(Request& r, uint32_t signo, const char* err_format) {
  uint32_t send_time = 0, id = 0;
  char to[65] = "";
  (void)GetAttrUInt(r, send_time, "sendTime", true);
  if (GetAttrUInt(r, id, "id", true) && id > MSGH_MAX_MSG_ID) {
    r.AddErrorInfo(kIdInfo, "id", r.root);
    r.err_code = EInval;
    r.bad = "id";
    return;
  }
  (void)site_text(r, to, sizeof to, 64, "toAddr", true, r.root);
  if (r.err_code != kNoError) return;
  uint32_t ppn = 0;
  if (strncmp(to, "tel:", 4) == 0) {
    ppn = ppn_of_number(to + 4);
    if (!ppn) {
      r.err_code = ENoEnt;
      return;
    }
  } else if (strncmp(to, "ppn:", 4) == 0 && (ppn = ppn_number(to + 4)) != 0) {
  } else {
    r.err_code = EInval;
    r.bad = "toAddr";
    return;
  }
  Receiver rcv;
  int32_t result = resolve(ppn, false, &rcv);
  XqId_t q = result == kOk ? msgh() : nullptr;
  if (result == kOk && !q) result = kFailed;
  if (result == kOk) {
    if (strncmp(to, "tel:", 4) == 0)
      SPY_LOG(key(), SPY_NORMAL, "SendMessage maps 'toAddr=%s' to 'toAddr=ppn:%u'", to, ppn);
    auto* s = dossAllocSig<MsghDelMsg_t>(signo);
    s->request = r.token;
    s->ppn = static_cast<int32_t>(ppn);
    s->cvn_id = rcv.cvn;
    s->send_time = send_time;
    s->id = id;
    localise(s->to_addr, sizeof s->to_addr, rcv.ppn_sec);
    dossSendSignal(q, s);
    r.routed = true;
    return;
  }
  r.err_code = EvalCmiRetValue(result);
  r.SetErrText(err_format, result);
}

}  // namespace

void RequestSendMessage(Request& r) {
  pugi::xml_node msg = r.root.child("msg");
  if (!msg) {
    r.err_code = EMissing;
    r.bad = "msg";
    return;
  }
  M m{};
  m.textColourR = m.textColourG = m.textColourB = -1;
  m.bgColourR = m.bgColourG = m.bgColourB = -1;
  if (!read_msg(r, msg, m)) return;
  if (m.priority == QaclMessagePriorityType_t::Info) {
    m.folder = QaclMessageFolderType_t::None;
    m.confirm = 0;
    Qacl::clear_present(m.present, M::BIT_confirm);
    m.autoDelete = 0;
    m.popUp = 0;
    SPY_LOG(key(), SPY_NORMAL,
            "RequestSendMessage: For prio=INFO folder, autoDelete, popUp and confirmation "
            "cleared in message");
  }
  uint8_t indirect = 0;
  (void)GetAttrBool(r, indirect, "alwaysIndirect", false);
  if (r.err_code != kNoError) return;
  const bool tel = strncasecmp(m.toAddr, "tel:", 4) == 0;
  const bool ppn_form = strncasecmp(m.toAddr, "ppn:", 4) == 0;
  const uint32_t ppn = tel ? ppn_of_number(m.toAddr + 4) : ppn_form ? ppn_number(m.toAddr + 4) : 0;
  if (!indirect && (tel || ppn_form)) {
    if (!ppn) {
      r.err_code = tel ? ENoEnt : EInval;
      r.bad = tel ? nullptr : "toAddr";
      return;
    }
    r.err_code = EvalCmiRetValue(hand_over_send(r, ppn, m, 0));
    return;
  }
  if (tel && !ppn)
    SPY_LOG(key(), SPY_MINOR | SPY_FLAG_EVENTLOG,
            "SendMessage found 'toAddr=%s' but could not find receiver", m.toAddr);
  else if (ppn_form && !ppn)
    SPY_LOG(key(), SPY_MINOR | SPY_FLAG_EVENTLOG,
            "SendMessage found 'toAddr=%s' but could not find receiver / ppn out of range",
            m.toAddr);
  if (!ppn || hand_over_send(r, ppn, m, 1) != kOk) r.err_code = EFailed;
}

void RequestDeleteMessage(Request& r) { withdraw(r, MSGH_DELETE_MSG, "CMI returned=%d"); }

void RequestCancelMessage(Request& r) { withdraw(r, MSGH_CANCEL_MSG, "CMI returned error=%d"); }

}  // namespace Vni
