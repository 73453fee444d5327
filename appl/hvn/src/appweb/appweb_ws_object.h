// The JSON objects of the web-socket API as tables of members: each row names a member, its
// JSON type, the record field it travels in and how a request may set it. One encoder and
// one decoder walk every table, so a member is described once. Under the web mutex.
#pragma once
#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "appweb_ws.h"

// Clears memory that held secrets (not optimised away).
void ws_wipe(void* p, size_t n);

// Records that hold passwords, wiped when they leave scope.
template <class T>
struct WsWipedRecords {
  std::vector<T> recs;
  explicit WsWipedRecords(size_t n) : recs(n) {}
  ~WsWipedRecords() { ws_wipe(recs.data(), recs.size() * sizeof(T)); }
  WsWipedRecords(const WsWipedRecords&) = delete;
  WsWipedRecords& operator=(const WsWipedRecords&) = delete;
};

enum class WsType : uint8_t {
  kText,  // char[size] field, JSON string
  kFlag,  // int32_t field 0/1, JSON true/false
  kEnum,  // int32_t field, JSON string from the row's names
  kBit,   // uint32_t field, JSON true/false: any bit of the row's mask set
  kId,    // int32_t field, JSON string "%04d" (at least four digits)
  kU16,   // uint16_t field, JSON integer; read from an integer or a decimal string, 16 bits
  kU32,   // uint32_t field, as kU16 (also read as 16 bits)
  kI32,   // int32_t field, JSON integer; never read
  kList,  // WsI32List field, JSON array of integers; never read
  kHex,   // size 2 or 4 bytes, JSON string "0x%04X"; read with "0x%X", unreadable: 0
  // Written and read by the object's own code (the user/device row's key, relation texts,
  // subscription, site of last presence and key lock time).
  kCustom,
};

// Integers an object shows as an array; the values belong to the caller.
struct WsI32List {
  const int32_t* values;
  size_t count;
};

// What a request does with a member.
enum class WsRule : uint8_t {
  kShown,   // written into answers only
  kRead,    // read when present with its JSON type; a wrong type is ignored
  kSuites,  // as kRead, but after the chosen level's stored cipher suites are loaded
  kNeeded,  // required with its JSON type, else the object is refused
  kTyped,   // required to be a string; its value is not used
  kZeroed,  // read when present with its type; else the field becomes 0
};

struct WsEnumName {
  const char* text;
  int32_t value;
};

struct WsMember {
  const char* key;
  WsType type;
  size_t field;   // offset in the record
  size_t size;    // bytes of a text field
  uint32_t mask;  // kBit: the bits of the field
  WsRule rule;
  const WsEnumName* names;  // kEnum: the texts, exact
  size_t nameCount;
  const char* fallback;  // kEnum: text written for a value without a name; nullptr: left out
  bool secret;           // written as the eight bullets, which sent back keep the stored value
};

// Writes the members of the table from the record, in table order.
void ws_encode_members(json_t* object, const void* record, const WsMember* table, size_t n);
// A JSON array of the objects of count records of size bytes each.
json_t* ws_encode_list(const void* records, size_t size, int count, const WsMember* table,
                       size_t n);
// Reads the members of one rule that the object holds with their JSON type; false at an
// enumeration text without a name, or a kNeeded or kTyped member missing or of another type.
// A number may come as a JSON integer or as a string (its leading decimal number, 0 for none).
// A text longer than its field is copied as copy_json_text does; the first such member is
// named in *too_long (when given), and the caller must not store the record.
bool ws_decode_members(const json_t* object, void* record, const WsMember* table, size_t n,
                       WsRule rule, const WsMember** too_long = nullptr);
// The refusal of a record whose text member m is longer than its field: the result code of
// the row that marks m as too long (4 when none does), with an error text naming the limit.
int ws_refuse_too_long(WsCall& c, const WsMember& m);

// ---------------------------------------------------------------- the system object "sys"

constexpr size_t kWsSysTextSize = 16001;
constexpr size_t kWsSuitesSize = 3601;

// The system settings as the system page shows them.
struct WsSysRecord {
  char sariHex[11];
  char sariPark[20];
  int32_t autoCreate;
  char fac[63];
  char name[21];
  char upload[32];  // "upload/%08X" of the connection
  int32_t noticeEnabled;
  char noticeText[kWsSysTextSize];
  int32_t subscription;  // 0 off, 1 active, 2 wildcard
  int32_t notify;        // web-client notification mask
  int32_t securityLevel;
  int32_t suitesLevel;  // the level whose cipher suites follow
  int32_t useDefaults;
  char suites[kWsSuitesSize];
  char supported[8192];  // one line per supported suite
};

extern const WsMember wsSysMembers[];
extern const size_t wsSysMemberCount;

void encode_sys_data(json_t* object, const WsSysRecord& record);
// The stored settings as getSys answers them; the upload path is the caller's.
void ws_load_sys_record(WsSysRecord& record);
// Fills the record from the store and the object; false at an unknown enumeration text. The
// FAC number and the system name are only the object's: left out, they are empty. A text too
// long for its field is named in *too_long (ws_decode_members).
bool decode_sys_data(const json_t* object, WsSysRecord* record,
                     const WsMember** too_long = nullptr);

// The level whose cipher suites the system page shows, one for every session.
int32_t ws_web_security_level();
// Takes the store's security level (when the web-socket handler is registered).
void ws_init_security_level();

// ---------------------------------------------------------------- the site object "cvn"

struct QcnfCvnConnect_t;
extern const WsMember wsCvnMembers[];
extern const size_t wsCvnMemberCount;

void encode_cvn_data(json_t* object, const QcnfCvnConnect_t& record);
// A site object into a record: "idx" 0 for a new site, else exactly that stored site is
// loaded first (false when there is none); every member required with its type. A text too
// long for its field is named in *too_long (ws_decode_members).
bool decode_cvn_data(const json_t* object, QcnfCvnConnect_t* record,
                     const WsMember** too_long = nullptr);

// ---------------------------------------------------------------- the room object "cro"

struct QcnfConfRoom_t;
extern const WsMember wsCroMembers[];
extern const size_t wsCroMemberCount;

void encode_conf_room_data(json_t* object, const QcnfConfRoom_t& record);
// A room object into a record: "idx" "-1" for a new room, else exactly that stored room is
// loaded first (false when there is none). A text too long for its field is named in
// *too_long (ws_decode_members).
bool decode_conf_room_data(const json_t* object, QcnfConfRoom_t* record,
                           const WsMember** too_long = nullptr);

// ---------------------------------------------------------------- the event-log entry "evl"

struct spy_eventlog_entry_t;
extern const WsMember wsEvlMembers[];
extern const size_t wsEvlMemberCount;

// The entry's object; "ems" is its text behind the key (the first ": " after the task and key
// columns), the whole text when there is none. Nothing happens without an object.
void encode_event_log_data(json_t* object, const spy_eventlog_entry_t* entry);
// Where an event-log text's message begins.
size_t ws_event_log_message_start(const char* text);

// ---------------------------------------------------------------- the statistic counter "tco"

// One occurrence counter as the statistics page shows it; the fixed members are set here.
struct WsStatRecord {
  int32_t idx = 0;  // running number in the listing
  int32_t origin = -1;
  char type[4] = "tT1";
  char name[128] = "";
  char period[8] = "";
  int32_t multiplier = 0;
  int32_t historyLen = 0;
  int32_t filled = 0;
  char unit[1] = "";
  int32_t unitNumber = -1;
  char group[1] = "";
  int32_t sum = 0;
  int32_t sumAge = 0;
  uint32_t slotSecs = 0;  // since the running slot began
  int32_t firstSlot = 0;  // length of the first slot after the last reset
  int32_t min = -1, max = -1, occurrences = -1;
  WsI32List units{nullptr, 0};
  WsI32List values{nullptr, 0};  // oldest first, the running slot last
};

extern const WsMember wsTcoMembers[];
extern const size_t wsTcoMemberCount;

void encode_stat_counter_data(json_t* object, const WsStatRecord& record);

// ---------------------------------------------------------------- the health entity "hst"

struct WsHealthRecord {
  int32_t index;  // the entity
  int32_t severity;
  int32_t reason;
};
struct QcnfHealthState_t;
extern const WsMember wsHstMembers[];
extern const size_t wsHstMemberCount;

// The object of one entity of the health state; nothing happens without object or state.
void encode_health_state_data(json_t* object, const QcnfHealthState_t* state, int32_t index);
