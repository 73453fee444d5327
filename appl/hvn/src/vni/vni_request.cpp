// The request registry and the life of one request: created from its document, processed
// in a fixed order, answered at once or parked until the message routing task's result.
#include "vni_request.h"

#include <stdarg.h>
#include <string.h>

#include <atomic>
#include <unordered_map>

#include "libvane.h"
#include "qcnf_core.h"
#include "qcnf_journal.h"
#include "spy.h"
#include "utf8.h"
#include "vni_adc.h"
#include "vni_attr.h"
#include "vni_connection.h"
#include "vni_console.h"
#include "vni_device.h"
#include "vni_event.h"
#include "vni_file.h"
#include "vni_login.h"
#include "vni_logstat.h"
#include "vni_messaging.h"
#include "vni_network.h"
#include "vni_profile.h"
#include "vni_records.h"
#include "vni_settings.h"
#include "vni_signal.h"
#include "vni_task.h"
#include "vni_user.h"

namespace Vni {

namespace {

// Turns a client's XML document into an answer. CreateRequest picks the registry row by root name
// and link state, Process works through "seq", "plainText", permission and handler, and
// vniRunRequest sends the answer. When a handler leaves its request marked as routed, the request
// is parked under its token instead, until vniHandleRoutedResult takes it out and FinishRouted
// completes it. Failures travel in err_code and the fields beside it, which AddErrorAttributes
// writes into the answer at the end. The map of parked requests has no lock of its own.
int key() { return vni_state.key; }

constexpr size_t kSeqMax = 20;   // characters of "seq" kept and echoed
constexpr int kNameInLog = 64;   // bytes of a client's request name in a log line

// Starts at 1 because vniHandleRoutedResult takes a token of 0 as "no request".
std::atomic<uint64_t> g_next_token{1};

// The answers of requests that wait for the message routing task, by token.
std::unordered_map<uint64_t, std::unique_ptr<Request>>& routed() {
  // Built at the first call, so it does not depend on the order in which static objects are
  // initialised.
  static std::unordered_map<uint64_t, std::unique_ptr<Request>> m;
  return m;
}

using P = Permission;
// CreateRequest compares this with link state 1, so the two values belong together.
constexpr uint8_t kAuth = 1;

// The registry, in its order. A row without a handler is a request of a later version of
// this server: it is registered, checked and answered EFailed.
const RequestListEntry kRegistry[] = {
    {"ApplicationDataChannel", kAuth, false, P::write, RequestApplicationDataChannel},
    {"CancelMessage", kAuth, false, P::read, RequestCancelMessage},
    {"ClientInfo", kAuth, false, P::read, ClientInfo},
    {"RequestConsoleCmd", kAuth, false, P::write, RequestConsoleCmd},
    {"CreateAccount", kAuth, true, P::write, RequestCreateAccount},
    {"CreateApplicationDataChannel", kAuth, false, P::write, RequestCreateApplicationDataChannel},
    {"CreateConferenceRoom", kAuth, false, P::write, RequestCreateConferenceRoom},
    {"CreateFixedPP", kAuth, true, P::write, RequestCreateFixedPP},
    {"CreateCVN", kAuth, false, P::write, RequestCreateCVN},
    {"CreatePPDev", kAuth, false, P::write, RequestCreatePPDev},
    {"CreatePPUser", kAuth, false, P::write, RequestCreatePPUser},
    {"DeleteAccount", kAuth, true, P::write, RequestDeleteAccount},
    {"DeleteApplicationDataChannel", kAuth, false, P::write, RequestDeleteApplicationDataChannel},
    {"DeleteConferenceRoom", kAuth, false, P::write, RequestDeleteConferenceRoom},
    {"DeleteEventLogBuffer", kAuth, false, P::write, RequestDeleteEventLogBuffer},
    {"DeleteMessage", kAuth, false, P::read, RequestDeleteMessage},
    {"DeleteCVN", kAuth, false, P::write, RequestDeleteCVN},
    {"DeletePPDev", kAuth, false, P::write, RequestDeletePPDev},
    {"DeletePPUser", kAuth, false, P::write, RequestDeletePPUser},
    {"GetAccount", kAuth, false, P::read, RequestGetAccount},
    {"GetAccountSummary", kAuth, false, P::read, RequestGetAccountSummary},
    {"GetAdditionalSettings", kAuth, false, P::read, RequestGetAdditionalSettings},
    {"GetCipherSuites", kAuth, false, P::read, RequestGetCipherSuites},
    {"GetConferenceRoom", kAuth, false, P::read, RequestGetConferenceRoom},
    {"GetDECTSubscriptionMode", kAuth, false, P::read, RequestGetDECTSubscriptionMode},
    {"GetDevAutoCreate", kAuth, false, P::read, RequestGetDevAutoCreate},
    {"GetEULAConfirm", kAuth, false, P::read, RequestGetEULAConfirm},
    {"GetEventLogBuffer", kAuth, false, P::read, RequestGetEventLogBuffer},
    {"GetFACPrefix", kAuth, false, P::read, RequestGetFACPrefix},
    {"GetFile", kAuth, false, P::read, RequestGetFile},
    {"GetGDPRCompliance", kAuth, false, P::read, RequestGetGDPRCompliance},
    {"GetCVN", kAuth, false, P::read, RequestGetCVN},
    {"GetPPDevByIPEI", kAuth, false, P::read, RequestGetPPDevByIPEI},
    {"GetPPDev", kAuth, false, P::read, RequestGetPPDev},
    {"GetPpProfile", kAuth, false, P::read, RequestGetPpProfile},
    {"GetPPUserByNumber", kAuth, false, P::read, RequestGetPPUserByNumber},
    {"GetPPUser", kAuth, false, P::read, RequestGetPPUser},
    {"GetPublicKey", kAuth, false, P::read, RequestGetPublicKey},
    {"GetSARI", kAuth, false, P::read, RequestGetSARI},
    {"GetSupportedCiphers", kAuth, false, P::read, RequestGetSupportedCiphers},
    {"GetSysStatisticConfig", kAuth, false, P::read, RequestGetSysStatisticConfig},
    {"GetSysStatisticMinMax", kAuth, false, P::read, RequestGetSysStatisticMinMax},
    {"GetSysStatisticMinMaxRecord", kAuth, false, P::read, RequestGetSysStatisticMinMaxRecord},
    {"GetSysStatisticMinMaxSummary", kAuth, false, P::read, RequestGetSysStatisticMinMaxSummary},
    {"GetSysStatisticOccurrence", kAuth, false, P::read, RequestGetSysStatisticOccurrence},
    {"GetSystemSecurity", kAuth, false, P::read, RequestGetSystemSecurity},
    {"GetVersions", kAuth, false, P::read, RequestGetVersions},
    {"Limits", kAuth, false, P::read, RequestLimits},
    {"Open", 0, false, P::none, RequestOpen},
    {"Ping", kAuth, false, P::none, RequestPing},
    {"PutFile", kAuth, false, P::write, RequestPutFile},
    {"ResetSysStatistic", kAuth, false, P::write, RequestResetSysStatistic},
    {"SendMessage", kAuth, false, P::read, RequestSendMessage},
    {"SetAccount", kAuth, false, P::write, RequestSetAccount},
    {"SetAdditionalSettings", kAuth, false, P::write, RequestSetAdditionalSettings},
    {"SetCipherSuites", kAuth, false, P::write, RequestSetCipherSuites},
    {"SetConferenceRoom", kAuth, false, P::write, RequestSetConferenceRoom},
    {"SetDECTSubscriptionMode", kAuth, false, P::write, RequestSetDECTSubscriptionMode},
    {"SetDevAutoCreate", kAuth, false, P::write, RequestSetDevAutoCreate},
    {"SetEULAConfirm", kAuth, false, P::write, RequestSetEULAConfirm},
    {"SetFACPrefix", kAuth, false, P::write, RequestSetFACPrefix},
    {"SetGDPRCompliance", kAuth, false, P::write, RequestSetGDPRCompliance},
    {"SetCVN", kAuth, false, P::write, RequestSetCVN},
    {"SetPPDev", kAuth, false, P::write, RequestSetPPDev},
    {"SetPpProfile", kAuth, false, P::write, RequestSetPpProfile},
    {"SetPPUser", kAuth, false, P::write, RequestSetPPUser},
    {"SetPPUserDevRelation", kAuth, true, P::write, RequestSetPPUserDevRelation},
    {"SetSARI", kAuth, false, P::write, RequestSetSARI},
    {"SetSystemSecurity", kAuth, false, P::write, RequestSetSystemSecurity},
    // Stopping the whole system changes the system: it needs the change permission.
    {"StopTellura", kAuth, false, P::write, RequestStopTellura},
    {"SubscribeApplicationDataChannel", kAuth, false, P::write, RequestSubscribeApplicationDataChannel},
    {"Subscribe", kAuth, false, P::per_item, RequestSubscribe},
};

// Indexed by error code minus 1, so the order is fixed: code 1 is "EInval", code 21
// "EInvalidChars". The three null entries hold the places of codes 22 to 24; without them
// "EDectRegDomainInvalid" would no longer answer to 25.
constexpr const char* kErrorNames[] = {
    "EInval",     "ETooLong",      "ENoEnt",        "EMissing",     "ENoMem",
    "EExist",     "EPerm",         "EAuth",         "EAreaFull",    "EFailed",
    "EForbidden", "EInProgress",   "EPwEmpty",      "EPwUnchanged", "EPwTooSimilar",
    "EPwTooShort", "EPwSimilarToName", "EPwSimilarToHost", "EPwTooManySimilarChars",
    "EPwTooWeak", "EInvalidChars", nullptr,         nullptr,        nullptr,
    "EDectRegDomainInvalid", "EWlanRegDomainInvalid"};

// Whether the permission word allows what the row needs.
bool permitted(const RequestListEntry& e, uint32_t permissions) {
  // Rows with none or per_item pass here whatever the permission word holds; for per_item this
  // function looks at no item.
  switch (e.permission) {
    case P::read:
      return (permissions & kPermRead) != 0;
    case P::write:
      return (permissions & kPermWrite) != 0;
    case P::none:
    case P::per_item:
      break;
  }
  return true;
}

// Whether a name may stand as an element name of an answer: UTF-8 of the name characters of
// XML 1.0. The parser takes any byte above 0x7F in a name.
bool xml_name(const char* name) {
  // The gaps between the ranges are intended by XML: U+00D7 and U+00F7, the multiplication and
  // division signs, lie among letters but are no name characters.
  const auto start = [](uint32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' ||
           (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
           (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || c == 0x200C ||
           c == 0x200D || (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) ||
           (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
           (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
  };
  // Digits, "-" and "." may follow but not begin a name: "Ping2" passes, "2Ping" does not.
  const auto other = [&](uint32_t c) {
    return start(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || c == 0x203F || c == 0x2040;
  };
  bool first = true;
  for (const char* p = name; *p;) {
    uint32_t c = 0;
    // The decoder moves p on by one character. A result of 0 or less ends the check, so broken
    // UTF-8 makes the whole name invalid.
    if (guihlp_utf8_decode(&p, &c) <= 0 || !(first ? start(c) : other(c))) return false;
    first = false;
  }
  // first is still set only when the loop never ran, so an empty name is refused.
  return !first;
}

// A client's request name as a log line shows it: valid UTF-8, cut.
std::string shown_name(const char* name) {
  // The limit counts bytes and may cut through a character, so the repair works on the part
  // already cut.
  std::string out;
  (void)guihlp_utf8_repair(name, strnlen(name, kNameInLog), &out);
  return out;
}

// A line a client causes, limited per client.
#define REQUEST_LOG(c, level, ...)                                                  \
  do {                                                                              \
    if (spy_enabled(key(), (level)) &&                                              \
        vniClientLines().admit(key(), (level), (c).sock(), kLineBadRequest))        \
      spy_log(key(), (level), __VA_ARGS__);                                         \
  } while (0)

// Writes the answer of a processed request: to its client, or to its answer queue.
void answer(ClientConnection& c, Request& r) {
  // The last argument tells the connection whether the answer reports an error.
  c.SendResponse(r.sender, *r.answer_doc, r.err_code != kNoError);
}

// The connection a parked request came on, nullptr when it has gone.
ClientConnection* connection_of(uint64_t id) {
  // Parked requests are matched by connection id, not by their stored pointer, which may no longer
  // be valid when the result arrives. The internal connection is held apart from the network ones
  // and is looked at first.
  if (vni_state.internal && vni_state.internal->id == id) return vni_state.internal;
  return vni_state.net ? vni_state.net->Find(id) : nullptr;
}

}  // namespace

const char* vniErrorName(int32_t code) {
  if (code < 1 || code > static_cast<int32_t>(std::size(kErrorNames))) return "???";
  const char* n = kErrorNames[code - 1];
  return n ? n : "???";
}

std::span<const RequestListEntry> vniRequestRegistry() { return kRegistry; }

// Matches the exact name, case included, and looks at neither link state nor system type.
// CreateRequest applies those two conditions in its own loop.
const RequestListEntry* vniFindRequest(const char* name) {
  for (const RequestListEntry& e : kRegistry)
    if (strcmp(e.name, name) == 0) return &e;
  return nullptr;
}

void vniPrintRequestRegistry() {
  for (const RequestListEntry& e : kRegistry)
    SPY_LOG(key(), SPY_FUNC, "Registered request: %s", e.name);
}

// ---------------------------------------------------------------- Request

Request::Request(ClientConnection* c, std::unique_ptr<pugi::xml_document> doc,
                 const RequestListEntry* e)
    : connection(c),
      connection_id(c ? c->id : 0),
      token(g_next_token.fetch_add(1)),
      entry(e),
      request_doc(std::move(doc)) {
  // root only refers into request_doc, which is why the request owns the document for as long as
  // it lives, parked time included.
  if (request_doc) root = request_doc->first_child();
}

Request::~Request() = default;

void Request::CreateResponse() {
  answer_doc = std::make_unique<pugi::xml_document>();
  // A name that is no XML name is not echoed: the answer is then just "Resp".
  const char* name = entry || xml_name(root.name()) ? root.name() : "";
  // "Ping" is answered by "PingResp". A name with a registry row needs no check, as it equals the
  // row's name.
  answer = answer_doc->append_child((std::string(name) + "Resp").c_str());
}

void Request::CheckSeq() {
  const pugi::xml_attribute a = root.attribute("seq");
  if (!a) return;
  // Set before the checks, so that a malformed "seq" is still echoed beside its error.
  has_seq = true;
  // kSeqMax counts characters, so the buffer allows 6 bytes for each of the 20 plus the
  // terminator: 121 bytes.
  char kept[kSeqMax * 6 + 1];
  guihlp_utf8_strncpy(kept, a.value(), kSeqMax);
  seq = kept;
  const char* p = a.value();
  // An attribute that is present but empty is an error, while an absent one is accepted above.
  if (!*p) {
    AddErrorInfo("seq missing", nullptr, root);
    err_code = EInval;
    bad = "seq";
    return;
  }
  // One leading sign is allowed, so "-12" passes while "1a" and "+-1" fail. The test covers the
  // whole value, not just the 20 characters that are kept.
  if (*p == '+' || *p == '-') ++p;
  if (strspn(p, "0123456789") != strlen(p)) {
    AddErrorInfo("seq wrong", nullptr, root);
    err_code = EInval;
    bad = "seq";
  }
}

void Request::Process(bool socket, XqId_t answer_queue) {
  from_socket = socket;
  sender = answer_queue;
  // Comes first because each later outcome, errors included, is written into the answer element
  // made here.
  CreateResponse();
  CheckSeq();
  uint8_t plain = 0;
  if (GetAttrBool(*this, plain, "plainText", false)) plain_text = plain != 0;
  // An error from "seq" or "plainText" skips both the permission check and the handler; the answer
  // then only reports that error.
  if (err_code == kNoError) {
    // A request without a connection counts as having no permissions: read and write rows are
    // refused, the others run.
    if (entry && !permitted(*entry, connection ? connection->permissions : 0)) {
      err_code = EPerm;
    } else if (!entry) {
      // The generic answerer: a name this server does not take here.
      err_code = EInval;
      // Only a valid name is returned in "bad"; otherwise a fixed text stands in for it.
      if (xml_name(Name()))
        bad = Name();
      else
        SetErrText("Invalid request name");
    } else if (entry->handler) {
      // The commit after the handler also runs when the handler failed, and it comes before
      // vniRunRequest sends or parks anything.
      entry->handler(*this);
      // What the client is told was stored outlives a crash from here on.
      (void)qcnf_journal_commit();
    } else {
      err_code = EFailed;
      SetErrText("Request %s not supported", entry->name);
    }
  }
  // A routed request has no result yet. FinishRouted adds the attributes later; doing it here as
  // well would append "seq" twice.
  if (!routed) AddErrorAttributes();
}

void Request::AddErrorAttributes() {
  // Stands before the early return, so that successful answers carry "seq" too.
  if (has_seq) answer.append_attribute("seq") = seq.c_str();
  if (err_code == kNoError) return;
  answer.append_attribute("errCode") = vniErrorName(err_code);
  if (!info.empty()) answer.append_attribute("info") = info.c_str();
  if (bad) answer.append_attribute("bad") = bad;
  // The limit is given only for a value that was too long, and only when the failing check
  // supplied a positive one.
  if (err_code == ETooLong && max_len > 0) answer.append_attribute("maxLen") = max_len;
  if (err_text[0]) answer.append_attribute("errText") = err_text;
}

void Request::AddErrorInfo(const char* message, const char* name, pugi::xml_node elem) {
  std::string entry_text = message;
  entry_text += name ? std::string(" (") + name + " in " + elem.name() + ")"
                     : std::string(" (") + elem.name() + ")";
  // The newest message goes in front. "missing (id in cvn)" followed by a plain "wrong" for the
  // same element gives "wrong (cvn) - missing (id in cvn)".
  info = info.empty() ? entry_text : entry_text + " - " + info;
}

void Request::Fail(const char* message, int32_t code, const char* name, pugi::xml_node elem,
                   int32_t limit) {
  AddErrorInfo(message, name, elem);
  // A later failure replaces code, name and limit, while the info text keeps growing.
  err_code = code;
  // Keeps the pointer, not a copy: the name must stay valid until the answer is written, as a
  // literal does or a name inside the request's own document.
  bad = name;
  max_len = limit;
}

void Request::SetErrText(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // A text longer than err_text is cut, not refused.
  vsnprintf(err_text, sizeof err_text, fmt, ap);
  va_end(ap);
}

// ---------------------------------------------------------------- creating and running

std::unique_ptr<Request> CreateRequest(ClientConnection& c,
                                       std::unique_ptr<pugi::xml_document> doc) {
  // This and the next three checks refuse a document without an answer: the caller gets null, and
  // vniRunRequest returns false.
  if (!doc) {
    REQUEST_LOG(c, SPY_MINOR, "No XML document");
    return nullptr;
  }
  const pugi::xml_node root = doc->first_child();
  if (!root) {
    REQUEST_LOG(c, SPY_MINOR, "No root element found");
    return nullptr;
  }
  if (root.type() != pugi::node_element) {
    REQUEST_LOG(c, SPY_MINOR, "Wrong element type in create request");
    return nullptr;
  }
  const char* name = root.name();
  if (!*name) {
    REQUEST_LOG(c, SPY_MINOR, "No value in create request");
    return nullptr;
  }
  // Read once, so that the search and the log lines below work with the same state even if it
  // changes meanwhile.
  const int32_t state = c.link_state.load();
  for (const RequestListEntry& e : kRegistry) {
    // In state 1 only rows with kAuth can match, in other states only the row without it. "Ping"
    // in state 0 therefore finds no row, and neither does "Open" in state 1.
    if ((state == 1) != (e.auth == 1) || strcmp(e.name, name) != 0) continue;
    // On a system where the type check gives 0 the row is passed over, and the name ends up like
    // an unregistered one.
    if (e.variant1 && libvane_check_system_type(1) == 0) continue;
    return std::make_unique<Request>(&c, std::move(doc), &e);
  }
  // Before authentication a name that found no row gets a log line but no answer.
  if (state == 0) {
    REQUEST_LOG(c, SPY_MINOR, "Create request \"%s\" not allowed without authentication",
                shown_name(name).c_str());
    return nullptr;
  }
  REQUEST_LOG(c, SPY_MINOR, "Unknown request type %s or link in wrong state %d",
              shown_name(name).c_str(), state);
  // "Open" comes this far only in state 1, since its row matches in the others. A repeated one
  // gets no answer.
  if (strcmp(name, "Open") == 0) return nullptr;
  // The null entry makes Process answer EInval, so a client in state 1 learns that its request
  // name was not accepted.
  return std::make_unique<Request>(&c, std::move(doc), nullptr);
}

bool vniRunRequest(ClientConnection& c, std::unique_ptr<pugi::xml_document> doc,
                   XqId_t answer_queue) {
  std::unique_ptr<Request> r = CreateRequest(c, std::move(doc));
  // Counter 3 goes up for each document that arrives, counter 4 only for those that became no
  // request.
  vniCountStatistic(3);
  if (!r) {
    vniCountStatistic(4);
    return false;
  }
  // No answer queue means that the request came over the socket.
  r->Process(answer_queue == nullptr, answer_queue);
  // Parking hands over ownership, so r must not be used afterwards. It has to happen before the
  // result is handled, because a result whose token is not in the map is dropped.
  if (r->routed) {
    vniParkRouted(std::move(r));
    return true;
  }
  answer(c, *r);
  return true;
}

// ---------------------------------------------------------------- results

void EvalCnfRetValue(Request& r, uint32_t rv) {
  SPY_LOG(key(), SPY_INFO, "%s: rv=%d ", "EvalCnfRetValue", static_cast<int>(rv));
  const int err = cnf_ret_value_client_error(rv);
  // rv is unsigned, so a negative code arrives as a very large number and ends here as well.
  if (rv > RV_LAST) {
    r.err_code = EInval;
    r.SetErrText("Invalid CNF return code (%d)", static_cast<int>(rv));
    SPY_LOG(key(), SPY_MINOR, "%s", r.err_text);
  } else if (err < 0) {
    // A code the store never answers: no call may pass for a success with it.
    r.err_code = EFailed;
    r.SetErrText("Invalid CNF return code (%d)", static_cast<int>(rv));
    SPY_LOG(key(), SPY_MINOR, "%s: no client error for CNF return code %d", "EvalCnfRetValue",
            static_cast<int>(rv));
  } else {
    r.err_code = err;
    // The attribute text may be empty but is read without a null check. An empty one normally
    // leaves "bad" out of the answer.
    const char* attr = cnf_ret_value_attribute(rv);
    // Most codes without an attribute name none; this one names an empty one.
    r.bad = *attr || rv == RV_SYS_WEB_NOTIFY_INVALID ? attr : nullptr;
    // The table knows one attribute per code, but these requests call the value something else. A
    // number that is in use is reported as "prefix" for SetFACPrefix; empty file content becomes
    // ":jma" for PutFile and "ppData" for other requests.
    if ((rv == RV_NUMBER_INVALID || rv == RV_NUMBER_IN_USE) && strcmp(r.Name(), "SetFACPrefix") == 0)
      r.bad = "prefix";
    else if (rv == RV_FILE_CONTENT_EMPTY)
      r.bad = strcmp(r.Name(), "PutFile") == 0 ? ":jma" : "ppData";
  }
  SPY_LOG(key(), SPY_INFO, "%s: rsp=%d errStr='%s'", "EvalCnfRetValue", r.err_code,
          r.bad ? r.bad : "");
}

int32_t EvalCmiRetValue(int32_t code) {
  // The code is the index, so the order of the rows matters: 0 is success, 1 and 2 give ENoEnt, 3
  // gives EPerm, 5 gives ENoMem. Anything outside 0 to 9 is answered with EFailed.
  static const struct {
    const char* name;
    int32_t err;
  } kCodes[] = {{"OK", kNoError},       {"SUBSCRIPTION", ENoEnt}, {"NOT_FOUND", ENoEnt},
                {"PERMISSION", EPerm},  {"WILDCARD", EFailed},    {"NO_MEMORY", ENoMem},
                {"FORBIDDEN", EFailed}, {"IN_PROGR", EFailed},    {"FAILED", EFailed},
                {"UNDEFINED", EFailed}};
  const bool known = code >= 0 && code < static_cast<int32_t>(std::size(kCodes));
  if (spy_get_level(key()) == SPY_NORMAL)
    spy_log(key(), SPY_NORMAL, "CMI returns: %s (%d)", known ? kCodes[code].name : "???", code);
  return known ? kCodes[code].err : EFailed;
}

// Takes over the request and frees it on each way out. False means only that the request was not
// routed; an answer dropped because the client has gone still counts as finished.
bool FinishRouted(std::unique_ptr<Request> r, int32_t result) {
  if (!r->routed) {
    SPY_LOG(key(), SPY_MAJOR, "Request should be finished but request isn't routed!");
    return false;
  }
  r->err_code = EvalCmiRetValue(result);
  // The raw result goes into the text because several codes share one error: 4 and 8 both become
  // EFailed.
  if (r->err_code != kNoError) r->SetErrText("CMI returned '%d'", result);
  // Process left these attributes out for a routed request; they must be in place before the
  // answer is sent.
  r->AddErrorAttributes();
  ClientConnection* c = connection_of(r->connection_id);
  if (!c || c->closed()) {
    // The client went while its request waited: the answer has nobody to go to.
    SPY_LOG(key(), SPY_NORMAL, "%s answer dropped: its connection has closed", r->Name());
    return true;
  }
  answer(*c, *r);
  return true;
}

void vniParkRouted(std::unique_ptr<Request> r) {
  // Read while r still owns the request. The result signal brings the same number back in its
  // request field.
  const uint64_t t = r->token;
  routed().emplace(t, std::move(r));
}

size_t vniRoutedCount() { return routed().size(); }

}  // namespace Vni

void vniHandleRoutedResult(const VniRoutedResultSig_t* s) {
  // The name serves only the log lines; the three kinds of result are handled alike.
  const char* name = s->signo == VNI_SEND_MESSAGE_RESP     ? "SEND_MESSAGE_RESP"
                     : s->signo == VNI_CANCEL_MESSAGE_RESP ? "CANCEL_MESSAGE_RESP"
                     : s->signo == VNI_DELETED_MESSAGE_RESP ? "DELETE_MESSAGE_RESP"
                                                            : "Unknown";
  if (s->request == 0) {
    SPY_LOG(vni_state.key, SPY_MAJOR, "%s signal received but no reference to a request!", name);
    return;
  }
  auto& parked = Vni::routed();
  auto it = parked.find(s->request);
  // A result that comes twice for one token ends here the second time, since the first one removed
  // the entry.
  if (it == parked.end()) {
    SPY_LOG(vni_state.key, SPY_MAJOR, "Request should be finished but request isn't routed!");
    return;
  }
  // The request is moved out before the erase, which would otherwise destroy it, and the map no
  // longer holds it while it is being finished.
  std::unique_ptr<Vni::Request> r = std::move(it->second);
  parked.erase(it);
  (void)Vni::FinishRouted(std::move(r), s->result);
}
