// Event subscriptions and configuration events: the per-connection subscription table that
// "Subscribe" fills, the change tags with which QAXI marks the changes it makes itself, and
// the walks that write one event document per receiving connection for every configuration
// change, event-log entry and client information. QAXI task, under the VNI mutex.
#pragma once
#include <cstddef>
#include <cstdint>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "kxp.h"
#include "spy.h"
#include "vni_signal.h"

namespace Vni {

class ClientConnection;
class Request;

// Bits of the subscription words.
constexpr uint32_t kG1SystemCnf = 0x2;
constexpr uint32_t kG1AccountCnf = 0x2000;
constexpr uint32_t kG1EventLog = 0x4000;
constexpr uint32_t kG1FACCnf = 0x40000;
constexpr uint32_t kG1ConferenceCnf = 0x100000;
constexpr uint32_t kG2PPZCM = 0x08;
constexpr uint32_t kG2Roaming = 0x40;
constexpr uint32_t kG2ApplicationDataChannel = 0x80;
constexpr uint32_t kG2HVNCVNCnf = 0x200;
constexpr uint32_t kUidUserCnf = 0x01;
constexpr uint32_t kPpnDevCnf = 0x02;
constexpr uint32_t kPpnMessageSend = 0x10;
constexpr uint32_t kPpnMessageConfirmation = 0x20;
constexpr uint32_t kPpnMessageQueueEmpty = 0x40;
constexpr uint32_t kPpnMessageProgress = 0x80;

// Where an event type is recorded.
enum class SubWhere : uint8_t { global1, global2, ppn, uid };
struct EventTypeRow {
  const char* name;  // the value of "eventType"
  int32_t number;
  uint32_t permission;  // ANDed with the login's permission word
  SubWhere where;
  uint32_t bit;
};
// The 15 types in the order they are looked up.
const std::vector<EventTypeRow>& vniEventTypes();
const EventTypeRow* vniFindEventType(const char* name);

// What one connection subscribed. A connection gets it at its first "Subscribe".
class SubscriptionTable {
 public:
  static constexpr int32_t kMaxId = 50000;
  static constexpr int32_t kMaxNames = 25;  // triggers and schemes together
  static constexpr size_t kSchemeChars = 16;

  // id -1: every id 1..50000; an id outside 1..50000 changes nothing.
  void SetPpn(int32_t ppn, uint32_t bits, bool on) { set(ppn_, ppn, bits, on); }
  void SetUid(int32_t uid, uint32_t bits, bool on) { set(uid_, uid, bits, on); }
  // on: sets them all when none is set yet; off: clears them all when any is set.
  void SetGlobal(uint32_t bits1, uint32_t bits2, bool on);
  // Case ignored; an empty name is ignored, a name beyond the limit is not added.
  void Scheme(const std::string& name, bool on);

  uint32_t Ppn(int64_t ppn) const { return in_range(ppn) ? ppn_[ppn] : 0; }
  uint32_t Uid(int64_t uid) const { return in_range(uid) ? uid_[uid] : 0; }
  uint32_t Global1() const { return global1_; }
  uint32_t Global2() const { return global2_; }
  size_t CountPpn(uint32_t bits) const { return count(ppn_, bits); }
  size_t CountUid(uint32_t bits) const { return count(uid_, bits); }
  int32_t NameCount() const { return name_count_; }
  const std::vector<std::string>& Schemes() const { return schemes_; }
  const std::vector<std::string>& Triggers() const { return triggers_; }

 private:
  static bool in_range(int64_t id) { return id >= 1 && id <= kMaxId; }
  static void set(uint32_t (&words)[kMaxId + 1], int32_t id, uint32_t bits, bool on);
  static size_t count(const uint32_t (&words)[kMaxId + 1], uint32_t bits);
  int32_t name_count_ = 0;
  uint32_t ppn_[kMaxId + 1] = {};
  uint32_t uid_[kMaxId + 1] = {};
  uint32_t global1_ = 0;
  uint32_t global2_ = 0;
  std::vector<std::string> triggers_;  // no request adds to it; the console shows it
  std::vector<std::string> schemes_;
};

// The handler of "Subscribe": reads every item, and applies them only when none failed.
void RequestSubscribe(Request& r);

// Whether the connection, logged in and with the type's permission now, subscribed the
// type (for a per-handset type: for that id).
bool vniSubscribed(const ClientConnection& c, const EventTypeRow& type, int64_t id = 0);
bool vniSubscribedTo(const ClientConnection& c, int32_t type_number, int64_t id = 0);

// ---- change tags: the originator handle of a change a client request makes
struct VniChangeTag {
  int32_t sock = 0;  // of the requesting connection
  int32_t seq = 0;   // the request's "seq" as a number, 0 when absent
  uint8_t flag = 0;
  int32_t count = 1;  // notifications that will name it (2: a user and a device at once)
  VniChangeTag* next = nullptr;
  VniChangeTag* self = nullptr;
};
VniChangeTag* vniCreateChangeTag();
// Unlinks and frees a tag of the list; a pointer that is not in it is left alone.
void vniDestroyChangeTag(VniChangeTag* tag);
inline XqId_t vniTagHandle(VniChangeTag* tag) { return reinterpret_cast<XqId_t>(tag); }
size_t vniChangeTagCount();
// Whether the handle is a tag of the list (a change's notification has not ended it yet).
bool vniIsChangeTag(const void* handle);

// ---- the walks (QAXI task)
// One configuration change (VNI_NH_MODIFY_IND and its PP halves).
void vniDistributeChange(const VniChangeSig_t& sig, uint32_t signo, size_t length);
// A message event of MSGH (VNI_EVENT_MSG_QUEUE_EMPTY, _PROGR, _CONFIRM) to the connections
// subscribed to its type for the message's handset.
void vniDistributeMessageEvent(const VniMsgQueueEmptySig_t& sig);
void vniDistributeMessageEvent(const VniMsgProgressSig_t& sig);
void vniDistributeMessageEvent(const VniMsgConfirmSig_t& sig);
// One event-log entry: its event, or the clearing of the log.
void vniDistributeEventLog(const spy_eventlog_entry_t& entry);
// A client's information to every other connection subscribed to "SystemCnf".
void vniSendClientInfo(const ClientConnection& from, const char* info);
// An event that is the same for every receiver: fill writes the root's content.
void vniBroadcastEvent(const char* name, void (*fill)(pugi::xml_node root, const void* arg),
                       const void* arg, uint32_t bits1, uint32_t bits2);

// The console lines of one connection's subscriptions at the given level: the system-wide
// types, triggers and schemes, then the handsets or users of each per-handset type that has
// any. Under the VNI mutex.
void vniListSubscriptions(int level, const ClientConnection& c);

// Whether a create request's replaceData is honoured on this connection: only for the
// configuration client or the server's own client, marked at their login.
bool vniMayReplaceData(const ClientConnection& c);

}  // namespace Vni
