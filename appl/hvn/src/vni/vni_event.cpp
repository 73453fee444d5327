// Subscriptions, "Subscribe", change tags and the event walks of the QAXI task.
#include "vni_event.h"

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "qcnf_cipher.h"
#include "qcnf_core.h"
#include "qcnf_cr.h"
#include "qcnf_cvn.h"
#include "qcnf_ma.h"
#include "qcnf_pp.h"
#include "qcnf_pp_query.h"
#include "qcnf_pp_set.h"
#include "qcnf_sf.h"
#include "qcnf_sys.h"
#include "vni_attr.h"
#include "vni_connection.h"
#include "vni_element.h"
#include "vni_login.h"
#include "vni_network.h"
#include "vni_records.h"
#include "vni_request.h"
#include "vni_task.h"

namespace Vni {

using namespace std::string_literals;

namespace {

int key() { return vni_state.key; }

// read_item tests the limit after adding an item, so the 20th item passes and the 21st fails the
// request with ETooLong.
constexpr size_t kMaxItems = 20;  // items of one "Subscribe"

// ---------------------------------------------------------------- event types

using W = SubWhere;
// Columns: name in "Subscribe", number, permission, subscription word and bit in it. The handlers
// below pass these numbers as literals (has(c, 10) is "SystemCnf"), so renumbering a row silently
// moves events to other subscribers. The rows are not sorted by number, which is why lookups scan
// the table.
const std::vector<EventTypeRow> kTypes = {
    {"AccountCnf", 1, kPermRead, W::global1, kG1AccountCnf},
    {"PPUserCnf", 3, kPermRead, W::uid, kUidUserCnf},
    {"PPDevCnf", 2, kPermRead, W::ppn, kPpnDevCnf},
    {"MessageSend", 7, kPermRead, W::ppn, kPpnMessageSend},
    {"MessageProgress", 5, kPermRead, W::ppn, kPpnMessageProgress},
    {"MessageConfirmation", 4, kPermRead, W::ppn, kPpnMessageConfirmation},
    {"MessageQueueEmpty", 6, kPermRead, W::ppn, kPpnMessageQueueEmpty},
    {"EventLog", 8, kPermRead, W::global1, kG1EventLog},
    {"ApplicationDataChannel", 9, kPermRead, W::global2, kG2ApplicationDataChannel},
    {"SystemCnf", 10, kPermRead, W::global1, kG1SystemCnf},
    {"ConferenceCnf", 11, kPermRead, W::global1, kG1ConferenceCnf},
    {"FACCnf", 12, kPermRead, W::global1, kG1FACCnf},
    {"PPZCM", 13, kPermRead, W::global2, kG2PPZCM},
    {"Roaming", 14, kPermRead, W::global2, kG2Roaming},
    {"HVNCVNCnf", 15, kPermRead, W::global2, kG2HVNCVNCnf},
};

const EventTypeRow* type_of(int32_t number) {
  for (const EventTypeRow& t : kTypes)
    if (t.number == number) return &t;
  return nullptr;
}

// ---------------------------------------------------------------- change tags

VniChangeTag* g_tags = nullptr;  // newest first; QAXI task only

// Compares addresses only and never reads through the handle, so a handle that belongs to no tag,
// or to one already freed, can be tested here.
bool is_tag(const void* handle) {
  for (const VniChangeTag* t = g_tags; t; t = t->next)
    if (t == handle) return true;
  return false;
}

// ---------------------------------------------------------------- event documents

// The events of one walk. A document differs between receivers only in what a CVP or ZMO
// client and a login with the change permission may see, so each event is written and
// serialised once per such kind of receiver; each receiver counts as one event sent.
class WalkEvents {
 public:
  // fill runs only for the first receiver of each kind; later ones get the stored event. What fill
  // writes may therefore depend on the receiver only through the three flags below, and one root
  // name must stand for one content within a walk.
  template <class Fill>
  void Send(ClientConnection& c, const char* root, Fill fill) {
    vniCountStatistic(5);
    // A CVP client whose login may write gives 1 | 4 = 5 and shares its document only with others
    // of kind 5. An element writer that looks at a further property of the receiver needs a
    // further bit here, or one receiver would get what was written for another.
    const int kind =
        (c.cvp_client ? 1 : 0) | (c.zmo_client ? 2 : 0) | ((c.permissions & kPermWrite) ? 4 : 0);
    for (const Made& m : made_)
      if (m.kind == kind && strcmp(m.root, root) == 0) return c.SendEvent(m.event);
    pugi::xml_document doc;
    fill(doc.append_child(root));
    made_.push_back({root, kind, ClientConnection::MakeEvent(doc)});
    c.SendEvent(made_.back().event);
  }

 private:
  struct Made {
    // Only the pointer is kept, so the name must outlive the walk; string literals do.
    const char* root;
    int kind;
    ClientConnection::Event event;
  };
  std::vector<Made> made_;
};

// The connections that receive events, from the newest to the oldest.
std::vector<ClientConnection*> receivers() {
  // The list is built anew for each walk. Each entry has a subscription table, which
  // vniBroadcastEvent relies on when it dereferences the table without a test.
  std::vector<ClientConnection*> list;
  vni_state.net->ForEach([&](ClientConnection* c) {
    if (c->subscriptions && c->link_state.load() == 1 && !c->closed()) list.push_back(c);
  });
  std::sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->id > b->id; });
  return list;
}

// ---------------------------------------------------------------- configuration events

// What one notification carries, and the values read from the store at most once for all
// its receivers.
struct Change {
  // A reference to the caller's signal, so a Change must not outlive the vniDistributeChange call
  // that builds it.
  const VniChangeSig_t& sig;
  uint32_t signo;
  const void* data;
  size_t length;
  template <class T>
  const T* As() const {
    // A payload shorter than the record gives nullptr, and the handlers then send nothing. A
    // longer one is accepted.
    return length >= sizeof(T) ? static_cast<const T*>(data) : nullptr;
  }
  uint32_t m(int i) const { return sig.mod[i]; }
  // A profile's stored file or a user's record, read at the first receiver.
  std::optional<std::pair<QcnfFileContent_t, std::vector<uint8_t>>> profile;
  // Three states: no value means not read yet, a null pointer means the read failed, otherwise the
  // record. Keeping the failure stops a new read for each further receiver.
  std::optional<std::unique_ptr<QcnfPpUsr_t>> file_user;
  WalkEvents out;
};

// For the system-wide types, whose words hold no id. Types kept per ppn or uid go through
// vniSubscribedTo with the id.
bool has(const ClientConnection& c, int32_t type) { return vniSubscribedTo(c, type); }

// The mask bits are tested one by one, so one notification can give a receiver several events.
// Each has its own root name, which keeps them apart in WalkEvents.
void sys_events(ClientConnection& c, Change& ch) {
  const auto* sys = ch.As<QcnfSysParams_t>();
  if (!sys) return;
  if (has(c, 10)) {
    if (ch.m(0) & QCNF_MOD_SYS_PP_DEV_AUTO_CREATE)
      ch.out.Send(c, "EventDevAutoCreateCnf", [&](pugi::xml_node r) {
        r.append_attribute("enable") = sys->pp_dev_auto_create != 0;
      });
    if (ch.m(0) & QCNF_MOD_SYS_SUBSCRIPTION)
      ch.out.Send(c, "EventDECTSubscriptionMode",
                  [&](pugi::xml_node r) { AddSubscriptionMode(r, sys->subscription_mode); });
    if (ch.m(0) & QCNF_MOD_SYS_SECURITY_LEVEL)
      ch.out.Send(c, "EventSystemSecurityCnf",
                  [&](pugi::xml_node r) { AddSecurityLevel(r, sys->security_level); });
  }
  if (has(c, 14) && (ch.m(0) & QCNF_MOD_SYS_SARI))
    ch.out.Send(c, "EventSARICnf", [](pugi::xml_node r) {
      // Starts as an empty string because the result of the call is ignored and the event goes out
      // either way.
      char hex[11] = "";
      (void)qcnf_get_sari(nullptr, hex);
      r.append_attribute("sari") = hex;
    });
}

void eula_events(ClientConnection& c, Change& ch) {
  if (has(c, 10) && (ch.m(0) & 0x1)) ch.out.Send(c, "EventEULAConfirmCnf", AddEULAConfirm);
}

void fac_events(ClientConnection& c, Change& ch) {
  if (!has(c, 12) || ch.length == 0) return;
  // The payload need not end in a NUL, so strnlen keeps the copy inside its length. An empty
  // payload was turned away above, but one that starts with a NUL still sends prefix="".
  const std::string prefix(static_cast<const char*>(ch.data),
                           strnlen(static_cast<const char*>(ch.data), ch.length));
  ch.out.Send(c, "EventFACPrefixCnf",
              [&](pugi::xml_node r) { r.append_attribute("prefix") = prefix.c_str(); });
}

// The writer gets the receiver because "password" depends on its rights. That is covered by the
// write permission bit in WalkEvents::Send, so the shared document never carries it to a login
// without that permission.
void account_events(ClientConnection& c, Change& ch) {
  const auto* acc = ch.As<QcnfHvnAccount_t>();
  if (acc && has(c, 1))
    ch.out.Send(c, "EventAccountCnf",
                [&](pugi::xml_node r) { AddAccountElement(&c, r, ch.m(0), *acc); });
}

void cvn_events(ClientConnection& c, Change& ch) {
  const auto* cvn = ch.As<QcnfCvnConnect_t>();
  if (cvn && has(c, 15))
    ch.out.Send(c, "EventCVNCnf", [&](pugi::xml_node r) { AddCVNElement(r, ch.m(0), *cvn); });
}

void pp_events(ClientConnection& c, Change& ch) {
  const auto* pp = ch.As<QcnfPp_t>();
  if (!pp) return;
  // The signal number tells which part of QcnfPp_t the change is about: dev is matched by its ppn,
  // usr by its uid. Any other signal number sends nothing.
  if (ch.signo == VNI_NH_MODIFY_IND_DEV) {
    if (vniSubscribedTo(c, 2, pp->dev.ppn))
      ch.out.Send(c, "EventPPDevCnf",
                  [&](pugi::xml_node r) { AddPPDevElement(&c, r, ch.m(0), ch.m(1), pp->dev); });
  } else if (ch.signo == VNI_NH_MODIFY_IND_USR) {
    if (vniSubscribedTo(c, 3, pp->usr.uid))
      ch.out.Send(c, "EventPPUserCnf", [&](pugi::xml_node r) {
        // The data-file word is 0 here; changes of a user's data file come as file notifications
        // and are written by file_events.
        AddPPUserElement(&c, r, ch.m(0), ch.m(1), ch.m(2), 0, pp->usr);
      });
  }
}

// Uses the subscription and root name of a user change, but the element is built from the CVN id
// and uid alone, without reading the user's record.
void moved_events(ClientConnection& c, Change& ch) {
  const auto* mv = ch.As<QcnfPpMoved_t>();
  if (mv && vniSubscribedTo(c, 3, mv->uid))
    ch.out.Send(c, "EventPPUserCnf",
                [&](pugi::xml_node r) { AddMovedUserElement(r, mv->cvn_id, mv->uid); });
}

void room_events(ClientConnection& c, Change& ch) {
  const auto* room = ch.As<QcnfConfRoom_t>();
  if (room && has(c, 11))
    ch.out.Send(c, "EventConferenceRoomCnf",
                [&](pugi::xml_node r) { AddConferenceRoomElement(r, ch.m(0), *room); });
}

// The payload is a file id. Ids up to CNF_FILE_PROFILE_LAST are profiles, and ids above
// CNF_FILE_USR_COA_BASE are the data files of single users. Other ids send nothing.
void file_events(ClientConnection& c, Change& ch) {
  const auto* id = ch.As<uint32_t>();
  if (!id) return;
  if (*id <= CNF_FILE_PROFILE_LAST && has(c, 13)) {
    if (!ch.profile) {
      // An absent file counts as empty content; the buffer is as long as the file.
      auto& [file, bytes] = ch.profile.emplace();
      // file and bytes are references into ch.profile. file.content points into bytes, so the two
      // are kept together for as long as receivers are served, and bytes gets its final size
      // before the pointer is taken.
      file = {};
      file.id = *id;
      int32_t length = 0;
      if (qcnf_get_file_length(*id, &length) == RV_OK && length > 0) {
        bytes.resize(static_cast<size_t>(length));
        file.content = bytes.data();
        file.length = length;
        // A failed read may not leave half-filled content behind, so it is reported like an absent
        // file, with length 0.
        if (qcnf_get_file_content(&file) != RV_OK) file.content = nullptr, file.length = 0;
      }
    }
    ch.out.Send(c, "EventPpProfileCnf",
                [&](pugi::xml_node r) { AddPpProfileElement(r, ch.m(0), ch.profile->first); });
  }
  // Widened to 64 bits so that an id below the base gives a negative number instead of wrapping
  // round. Base + 7 gives uid 7; the base itself would be uid 0 and is excluded by the test below.
  const int64_t uid = static_cast<int64_t>(*id) - CNF_FILE_USR_COA_BASE;
  if (*id > CNF_FILE_USR_COA_BASE && uid <= QCNF_PP_MAX_UID && vniSubscribedTo(c, 3, uid)) {
    if (!ch.file_user) {
      auto usr = std::make_unique<QcnfPpUsr_t>();
      // Resetting the pointer records the failure; ch.file_user still gets a value below, so the
      // store is not asked again.
      if (qcnf_get_pp_usr(usr.get(), static_cast<uint32_t>(uid)) != RV_OK) usr.reset();
      ch.file_user = std::move(usr);
    }
    if (*ch.file_user)
      ch.out.Send(c, "EventPPUserCnf", [&](pugi::xml_node r) {
        // With the three record masks 0, the fourth word alone selects rows, besides those whose
        // mask is all zero and which are always written. A file change thus does not repeat the
        // whole user.
        AddPPUserElement(&c, r, 0, 0, 0, ch.m(0), **ch.file_user);
      });
  }
}

void add_set_events(ClientConnection& c, Change& ch) {
  const auto* as = ch.As<QcnfAddSet_t>();
  if (as && has(c, 10))
    ch.out.Send(c, "EventAdditionalSettingsCnf", [&](pugi::xml_node r) {
      // The test is inside the fill, so a change with none of these bits, such as mask 0x2, still
      // sends the event with a bare root.
      if (ch.m(0) & (0x1 | 0x4 | 0x8)) AddAdditionalSettings(r, *as);
    });
}

void cipher_events(ClientConnection& c, Change& ch) {
  if (!has(c, 10)) return;
  // One event describes one level, and the lowest bit wins: 0x1 gives level 0, 0x2 gives 1, 0x3
  // gives 0, and anything without these two bits gives 2.
  const int level = (ch.m(0) & 0x1) ? 0 : (ch.m(0) & 0x2) ? 1 : 2;
  ch.out.Send(c, "EventCipherSuitesCnf", [&](pugi::xml_node r) {
    // cs only points at this buffer, so buf has to live until the attributes are written. Because
    // the read sits in the fill, it happens once per kind of receiver, not per receiver. On
    // failure the text is cut to empty and the event still goes out.
    std::string buf(QCNF_CIPHER_STRING_MAX, '\0');
    QcnfCipherSuites_t cs{};
    cs.cipher_string = buf.data();
    if (qcnf_get_cipher_suites_list(level, &cs, buf.size()) != RV_OK) buf[0] = '\0';
    AddCipherSuiteAttributes(r, level, cs);
  });
}

// The events of each notification group, tried in this order for each receiver.
const struct {
  // Compared with the group of the notification; a group without a row here sends no event.
  int32_t group;
  void (*events)(ClientConnection& c, Change& ch);
} kGroups[] = {
    {QCNF_EULA_PARAMS, eula_events},
    {QCNF_SYS_PARAMS, sys_events},
    {QCNF_FAC_PARAMS, fac_events},
    {QCNF_HVN_ACCOUNT_PARAMS, account_events},
    {QCNF_CVN_CONNECT_PARAMS, cvn_events},
    {QCNF_PP_PARAMS, pp_events},
    {QCNF_PP_MOVED_PARAMS, moved_events},
    {QCNF_CONF_ROOM_PARAMS, room_events},
    {QCNF_FILE_PARAMS, file_events},
    {QCNF_ADD_SET_PARAMS, add_set_events},
    {QCNF_CIPHER_SUITES_PARAMS, cipher_events},
};

}  // namespace

// ---------------------------------------------------------------- the table

const std::vector<EventTypeRow>& vniEventTypes() { return kTypes; }

// The name must match exactly, including case; nullptr for an unknown one, which read_item turns
// into "Invalid event type".
const EventTypeRow* vniFindEventType(const char* name) {
  for (const EventTypeRow& t : kTypes)
    if (strcmp(t.name, name) == 0) return &t;
  return nullptr;
}

// Id -1 stands for every id from 1 to kMaxId; word 0 is not used. An id that in_range refuses
// changes nothing. Calls take effect in order: on for -1 and then off for 7 leaves every id but 7.
void SubscriptionTable::set(uint32_t (&words)[kMaxId + 1], int32_t id, uint32_t bits, bool on) {
  const auto apply = [&](uint32_t& w) { w = on ? (w | bits) : (w & ~bits); };
  if (id == -1)
    for (int32_t i = 1; i <= kMaxId; ++i) apply(words[i]);
  else if (in_range(id))
    apply(words[id]);
}

// Starts at word 1, as word 0 belongs to no id. A word counts once however many of the bits it
// has.
size_t SubscriptionTable::count(const uint32_t (&words)[kMaxId + 1], uint32_t bits) {
  return static_cast<size_t>(
      std::count_if(words + 1, words + kMaxId + 1, [bits](uint32_t w) { return w & bits; }));
}

// The bits of both words act as one group: on does nothing when one of them is already set, and
// off clears them all. For the single type that apply passes, this is a plain set or clear.
void SubscriptionTable::SetGlobal(uint32_t bits1, uint32_t bits2, bool on) {
  const bool any = (global1_ & bits1) || (global2_ & bits2);
  if (on && !any) global1_ |= bits1, global2_ |= bits2;
  if (!on && any) global1_ &= ~bits1, global2_ &= ~bits2;
}

// Names are matched without regard to case, so "Alarm" and "ALARM" are one entry and the first
// spelling stays. name_count_ moves only when the list does; a repeated on, an off for an unknown
// name or an on at the limit changes nothing.
void SubscriptionTable::Scheme(const std::string& name, bool on) {
  if (name.empty()) return;
  const auto it = std::find_if(schemes_.begin(), schemes_.end(), [&](const std::string& s) {
    return strcasecmp(s.c_str(), name.c_str()) == 0;
  });
  if (on && it == schemes_.end() && name_count_ < kMaxNames) {
    schemes_.push_back(name);
    ++name_count_;
  } else if (!on && it != schemes_.end()) {
    schemes_.erase(it);
    --name_count_;
  }
}

bool vniSubscribed(const ClientConnection& c, const EventTypeRow& t, int64_t id) {
  const SubscriptionTable* s = c.subscriptions.get();
  // The permission is that of the login now: an account that lost it receives nothing.
  if (!s || c.link_state.load() != 1 || !(c.permissions & t.permission)) return false;
  // Global types ignore id; the others test the type's bit in the word of that one id.
  switch (t.where) {
    case W::global1:
      return s->Global1() & t.bit;
    case W::global2:
      return s->Global2() & t.bit;
    case W::ppn:
      return s->Ppn(id) & t.bit;
    case W::uid:
      return s->Uid(id) & t.bit;
  }
  return false;
}

// An unknown number counts as not subscribed.
bool vniSubscribedTo(const ClientConnection& c, int32_t number, int64_t id) {
  const EventTypeRow* t = type_of(number);
  return t && vniSubscribed(c, *t, id);
}

// ---------------------------------------------------------------- "Subscribe"

namespace {

struct Item {
  const EventTypeRow* type;
  bool on;
  // -2 means the attribute was absent. It differs from -1, which SubscriptionTable::set takes as
  // every id.
  int32_t ppn = -2;
  int32_t uid = -2;
  int32_t cvn = -2;
  std::string trigger;
  std::string scheme;
};

// Reads one item; false (the request's error set) when it ends the request.
bool read_item(Request& r, pugi::xml_node e, std::vector<Item>& items) {
  // Room for "Off" and its NUL. The longest name in kTypes has 22 characters and fits in type.
  char cmd[4], type[32];
  if (!GetAttrText(r, cmd, sizeof cmd, sizeof cmd - 1, "cmd", true, e) ||
      !GetAttrText(r, type, sizeof type, sizeof type - 1, "eventType", true, e))
    return false;
  if (strcmp(cmd, "On") != 0 && strcmp(cmd, "Off") != 0) {
    r.Fail("invalid", EInval, "cmd", e);
    return false;
  }
  Item item{vniFindEventType(type), strcmp(cmd, "On") == 0};
  if (!item.type) {
    r.Fail("Invalid event type", EInval, "eventType", e);
    return false;
  }
  // Refused already when subscribing, so that the client learns of it. vniSubscribed tests the
  // permission again for each event, as it can change later.
  if (!(r.connection->permissions & item.type->permission)) {
    r.answer.append_attribute("eventType") = type;
    r.AddErrorInfo("No permission for event type", "eventType", e);
    r.err_code = EPerm;
    return false;
  }
  (void)GetAttrIntRange(r, item.ppn, 1, SubscriptionTable::kMaxId, "ppn", false, e);
  (void)GetAttrIntRange(r, item.uid, 1, SubscriptionTable::kMaxId, "uid", false, e);
  (void)GetAttrInt(r, item.cvn, "cvn", false, e);
  (void)GetAttrStringChars(r, item.trigger, SubscriptionTable::kSchemeChars, "trigger", false, e);
  (void)GetAttrStringChars(r, item.scheme, SubscriptionTable::kSchemeChars, "scheme", false, e);
  // The results of the optional readers above are dropped because a failure also shows in
  // err_code; this one test catches them all.
  if (r.err_code != kNoError) return false;
  const SubscriptionTable* table = r.connection->subscriptions.get();
  // Counts the names stored before this request, as its own items are applied only after all have
  // been read. SubscriptionTable::Scheme tests the limit again when it stores a name.
  if (item.on && (!item.trigger.empty() || !item.scheme.empty()) && table &&
      table->NameCount() > SubscriptionTable::kMaxNames - 1) {
    r.err_code = ENoMem;
    r.bad = "trigger";
    return false;
  }
  items.push_back(std::move(item));
  if (items.size() > kMaxItems) {
    r.Fail("too many entries", ETooLong, "e", e, static_cast<int32_t>(kMaxItems));
    return false;
  }
  return true;
}

void apply(ClientConnection& c, const Item& item) {
  // The table is made by the first item applied, even an "Off". Until then receivers() leaves the
  // connection out.
  if (!c.subscriptions) c.subscriptions = std::make_unique<SubscriptionTable>();
  SubscriptionTable& s = *c.subscriptions;
  const EventTypeRow& t = *item.type;
  const char* un = item.on ? "" : "un";
  switch (t.where) {
    case W::global1:
    case W::global2:
      SPY_LOG(key(), SPY_FUNC, "Client %d %ssubscribed %s", c.sock(), un, t.name);
      // Exactly one of the two words gets the type's bit; the other gets 0 and stays as it is.
      s.SetGlobal(t.where == W::global1 ? t.bit : 0, t.where == W::global2 ? t.bit : 0, item.on);
      return;
    case W::uid:
      SPY_LOG(key(), SPY_FUNC, "Client %d %ssubscribed %s for %d", c.sock(), un, t.name, item.uid);
      s.SetUid(item.uid, t.bit, item.on);
      return;
    case W::ppn:
      if (t.bit == kPpnMessageSend)
        SPY_LOG(key(), SPY_FUNC, "Client %d %ssubscribed %s for %d or \"%s\"", c.sock(), un, t.name,
                item.ppn, item.scheme.c_str());
      else
        SPY_LOG(key(), SPY_FUNC, "Client %d %ssubscribed %s for %d", c.sock(), un, t.name,
                item.ppn);
      s.SetPpn(item.ppn, t.bit, item.on);
      // A message subscription can name a handset, a scheme or both. Scheme ignores an empty name,
      // so an item with only a ppn changes no scheme.
      if (t.bit == kPpnMessageSend) s.Scheme(item.scheme, item.on);
      return;
  }
}

}  // namespace

// Reads all items before applying the first, so a bad item fails the request with the
// subscriptions unchanged. Items are applied in document order; where two concern the same type
// and id, the last one holds.
void RequestSubscribe(Request& r) {
  std::vector<Item> items;
  for (pugi::xml_node e = r.root.child("e"); e; e = e.next_sibling("e"))
    if (!read_item(r, e, items)) return;
  for (const Item& item : items) apply(*r.connection, item);
}

// ---------------------------------------------------------------- change tags

VniChangeTag* vniCreateChangeTag() {
  // The list owns the tag. Its address is the handle that comes back as the originator of a
  // notification, so it must be freed through vniDestroyChangeTag, which also unlinks it.
  auto* t = new VniChangeTag;
  t->next = g_tags;
  t->self = t;
  g_tags = t;
  return t;
}

void vniDestroyChangeTag(VniChangeTag* tag) {
  // Walks the links rather than the tags, so the first tag needs no special case. A pointer that
  // is not in the list is never dereferenced and nothing happens.
  for (VniChangeTag** p = &g_tags; *p; p = &(*p)->next) {
    if (*p != tag) continue;
    *p = tag->next;
    delete tag;
    return;
  }
}

bool vniIsChangeTag(const void* handle) { return is_tag(handle); }

size_t vniChangeTagCount() {
  size_t n = 0;
  for (const VniChangeTag* t = g_tags; t; t = t->next) ++n;
  return n;
}

// ---------------------------------------------------------------- the walks

void vniDistributeChange(const VniChangeSig_t& sig, uint32_t signo, size_t length) {
  SPY_LOG(key(), SPY_FUNC, "CNF change ind: entity=%d/0x%04x mod1=0x%04x mod2=0x%04x", sig.group,
          static_cast<unsigned>(sig.group), sig.mod[0], sig.mod[1]);
  // The originator may be something other than a tag, so it is cast only once its address is found
  // in the list.
  VniChangeTag* tag =
      is_tag(sig.originator) ? reinterpret_cast<VniChangeTag*>(sig.originator) : nullptr;
  // Each notification uses up one of those the tag waits for. With a count of 2, the first leaves
  // 1 and the tag stays; the second leaves 0 and the tag is destroyed at the end.
  if (tag) --tag->count;
  Change ch{sig, signo, vni_change_data(&sig), length, {}, {}, {}};
  // An account change holds for its open connections at once, whoever subscribed to accounts.
  if (const auto* acc = ch.As<QcnfHvnAccount_t>(); acc && sig.group == QCNF_HVN_ACCOUNT_PARAMS)
    vniAccountChanged(*acc, sig.mod[0], tag ? tag->sock : -1);
  // Comes after vniAccountChanged, so a connection it has closed is no longer in receivers(), and
  // rights it has changed already apply to these events.
  for (const auto& g : kGroups) {
    if (g.group != sig.group) continue;
    for (ClientConnection* c : receivers()) g.events(*c, ch);
  }
  // Last, because the tag's socket is still needed for vniAccountChanged above.
  if (tag && tag->count < 1) vniDestroyChangeTag(tag);
}

void vniDistributeEventLog(const spy_eventlog_entry_t& entry) {
  // An entry with id 0, count 0 and no text is the sign that the log was emptied. Any other entry
  // without text is dropped by the next line.
  const bool cleared = entry.id == 0 && entry.count == 0 && entry.text[0] == '\0';
  if (!cleared && entry.text[0] == '\0') return;
  WalkEvents out;
  for (ClientConnection* c : receivers()) {
    if (!vniSubscribedTo(*c, 8)) continue;
    if (cleared)
      out.Send(*c, "EventEventLogBufferDelete",
               [](pugi::xml_node r) { r.append_attribute("deleted") = "true"; });
    else
      out.Send(*c, "EventEventLogEntry", [&](pugi::xml_node r) { AddEventLogEntry(r, entry); });
  }
}

namespace {
// Shared walk of the three message events: the signal's ppn picks the receivers, and fill gets
// only the signal, so its content is the same for each of them.
template <class Sig>
void message_event(const Sig& s, int32_t type, const char* root,
                   void (*fill)(pugi::xml_node, const Sig&)) {
  WalkEvents out;
  for (ClientConnection* c : receivers())
    if (vniSubscribedTo(*c, type, s.ppn)) out.Send(*c, root, [&](pugi::xml_node r) { fill(r, s); });
}
}  // namespace

void vniDistributeMessageEvent(const VniMsgQueueEmptySig_t& s) {
  message_event(s, 6, "EventMessageQueueEmpty", AddMessageQueueEmpty);
}
void vniDistributeMessageEvent(const VniMsgProgressSig_t& s) {
  message_event(s, 5, "EventMessageProgress", AddMessageProgress);
}
void vniDistributeMessageEvent(const VniMsgConfirmSig_t& s) {
  message_event(s, 4, "EventMessageConfirmation", AddMessageConfirmation);
}

// The sender is left out by address, so from must be the connection object itself, not a copy.
void vniSendClientInfo(const ClientConnection& from, const char* info) {
  WalkEvents out;
  for (ClientConnection* c : receivers())
    if (c != &from && vniSubscribedTo(*c, 10))
      out.Send(*c, "EventClientInfo", [&](pugi::xml_node r) { r.append_attribute("info") = info; });
}

// Tests the subscription words directly instead of going through kTypes: one matching bit in
// either word is enough, and the read permission is required in any case. fill never sees the
// receiver, only arg.
void vniBroadcastEvent(const char* name, void (*fill)(pugi::xml_node root, const void* arg),
                       const void* arg, uint32_t bits1, uint32_t bits2) {
  WalkEvents out;
  for (ClientConnection* c : receivers()) {
    const SubscriptionTable& s = *c->subscriptions;
    if (!(c->permissions & kPermRead) || !((s.Global1() & bits1) || (s.Global2() & bits2)))
      continue;
    out.Send(*c, name, [&](pugi::xml_node r) { fill(r, arg); });
  }
}

// ---------------------------------------------------------------- console

namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += n + ' ';
  return text;
}

// The ids of one per-handset type: a count and up to 25 ids a line, or "All" when every id
// is set. Each line is logged as it fills.
void list_ids(int level, const SubscriptionTable& s, const EventTypeRow& t) {
  const bool users = t.where == W::uid;
  const char* kind = users ? "user" : "PP";
  const size_t n = users ? s.CountUid(t.bit) : s.CountPpn(t.bit);
  if (n == 0) return;
  char head[96];
  // The text is 59 characters for the names in kTypes, as the widths pad kind to 6 and the name to
  // 30; this keeps the lists aligned.
  snprintf(head, sizeof head, "       --- %6s '%30s' set for:", kind, t.name);
  if (n == static_cast<size_t>(SubscriptionTable::kMaxId)) {
    spy_log(key(), level, "%s%s", head, users ? "All  users" : "All  PPs");
    return;
  }
  char count[32];
  // For three users this gives " 0003 users - ".
  snprintf(count, sizeof count, " %04zu %ss%s", n, kind, " - ");
  std::string line = std::string(head) + count;
  int on_line = 0;
  for (int32_t id = 1; id <= SubscriptionTable::kMaxId; ++id) {
    if (!((users ? s.Uid(id) : s.Ppn(id)) & t.bit)) continue;
    // Tested before an id is added, so a line is only broken when another id follows: 25 ids stay
    // on one line, 26 make a second line with one id.
    if (on_line == 25) {
      spy_log(key(), level, "%s", line.c_str());
      // Continuation lines are indented by the width of the head alone, so their ids start below
      // the count.
      line.assign(strlen(head), ' ');
      on_line = 0;
    }
    line += ' ' + std::to_string(id);
    ++on_line;
  }
  spy_log(key(), level, "%s", line.c_str());
}

}  // namespace

void vniListSubscriptions(int level, const ClientConnection& c) {
  // Leaves before any list is built, as going through all ids for each type would be wasted when
  // the level is off.
  if (!spy_enabled(key(), level)) return;
  static const SubscriptionTable kNone;  // a connection that never subscribed
  const SubscriptionTable& s = c.subscriptions ? *c.subscriptions : kNone;
  spy_log(key(), level, " ");
  spy_log(key(), level,
          "Client subscriptions '%s' (%d) / not set \"PPUser\", \"PP\" and \"RFP\" subscriptions "
          "are not shown below:",
          c.DisplayName().c_str(), c.sock());
  // The system-wide types in the order of their bits: word 1, then word 2.
  std::vector<const EventTypeRow*> global;
  for (const EventTypeRow& t : kTypes)
    if (t.where == W::global1 || t.where == W::global2) global.push_back(&t);
  // The pair compares the word first and the bit only within the same word.
  std::sort(global.begin(), global.end(), [](const EventTypeRow* a, const EventTypeRow* b) {
    return std::pair(a->where, a->bit) < std::pair(b->where, b->bit);
  });
  std::string system;
  for (const EventTypeRow* t : global)
    if ((t->where == W::global1 ? s.Global1() : s.Global2()) & t->bit) system += t->name + " "s;
  spy_log(key(), level, "       --- System                                         : %s",
          system.c_str());
  spy_log(key(), level, "       --- AlarmTriggers                                  : %s",
          joined(s.Triggers()).c_str());
  spy_log(key(), level, "       --- MessageSchemes                                 : %s",
          joined(s.Schemes()).c_str());
  for (const EventTypeRow& t : kTypes)
    if (t.where == W::uid || t.where == W::ppn) list_ids(level, s, t);
}

// One of the two client flags is needed, and the user "IntCvnUsr" is refused even with them. The
// name is compared exactly, including case.
bool vniMayReplaceData(const ClientConnection& c) {
  return (c.config_client || c.own_client) && strcmp(c.user, "IntCvnUsr") != 0;
}

}  // namespace Vni
