// Record elements: the one XML form of each configuration record in answers and events.
// Every attribute is one row of its record's table {name, field, kind, mask word and bit,
// receiver condition}; one writer walks the rows, so an answer (whole-record mask) and an
// event (the notification's mask) write the same form. Request handlers write records only
// through these writers. QAXI task, under the VNI mutex.
#pragma once
#include <cstddef>
#include <cstdint>
#include <pugixml.hpp>
#include <span>
#include <string>

#include "cipher_suites.h"
#include "qcnf_cipher.h"
#include "qcnf_cr.h"
#include "qcnf_cvn.h"
#include "qcnf_ma.h"
#include "qcnf_pp.h"
#include "qcnf_sf.h"
#include "qcnf_sys.h"
#include "spy.h"
#include "vni_signal.h"

namespace Vni {

class ClientConnection;
class Request;

// Masks of answers: bit 0 (whole record) set, bit 1 (deleted) clear, further words all ones.
constexpr uint32_t kWholeMask = 0xFFFFFFFD;
constexpr uint32_t kWholeDevMask2 = 0xFF;
constexpr uint32_t kWholeProfileMask = 0xFF;
constexpr uint32_t kMaskWhole = 0x1;
constexpr uint32_t kMaskDeleted = 0x2;

// How a row's field is written.
enum class ElemKind : uint8_t {
  Int,        // signed decimal of a 1, 2 or 4-byte field
  Unsigned,   // unsigned decimal
  Bool,       // non-zero field: "true"
  Flag,       // bit `arg` of a 32-bit flag word: "true" / "false"
  Text,       // the stored UTF-8 text
  Encrypted,  // the text through the attribute cipher; left out when that fails
  IdHex,      // decimal, with raw logging also "<name>Hex" as "0x%x"
  Names,      // a name of the row's table; a value it lacks writes its default or nothing
  Bytes,      // `arg` bytes, two upper-case hex digits each
  Special,    // written by the row's function
};

// Which receivers a row is written for.
enum class ElemFor : uint8_t { all, cvp, cvp_or_zmo, writer };

// A value and its name (enumerations of a record field).
struct ElemName {
  int32_t value;
  const char* name;
};
// The names of a field, and what a value without a name writes (nullptr: nothing).
struct ElemNames {
  std::span<const ElemName> names;
  const char* other;
  const char* Find(int32_t value) const;
  const ElemName* Find(const char* name) const;
};

struct ElemRow;
using ElemSpecialFn = void (*)(pugi::xml_node elem, const void* record, const ElemRow& row);

// Mask words of a row: user m1, m2, m3 and the data-file flag; device m, m2; others m1.
struct ElemMask {
  uint32_t w[4];
};

// One attribute of a record element.
struct ElemRow {
  const char* name;
  ElemKind kind;
  uint16_t offset;  // of the field in the record
  uint16_t size;    // of the field in bytes (a text: its buffer with the NUL)
  uint32_t arg;     // Flag: the bit; Bytes: the count
  ElemMask mask;    // the bits of each word that select the row; all zero: always written
  bool whole;       // also written for a whole record (mask word 1 bit 0)
  ElemFor receiver = ElemFor::all;
  const ElemNames* names = nullptr;
  ElemSpecialFn special = nullptr;
};

// The rows of each record, in the order written.
std::span<const ElemRow> vniUserRows();
std::span<const ElemRow> vniDevRows();
std::span<const ElemRow> vniAccountRows();
std::span<const ElemRow> vniCvnRows();
std::span<const ElemRow> vniRoomRows();
// The names of relType, hwType, the tri-states, ... by attribute name (nullptr: none).
const ElemNames* vniElemNames(const char* attribute);

// ---- readers: one row per attribute a request may set, in the order read
enum class ReadKind : uint8_t {
  U16,          // unsigned, at most 65535
  Int,          // signed 32 bits
  UInt,         // unsigned 32 bits
  Text,         // at most `chars` characters, fewer than `size` bytes
  Secret,       // deciphered (unless plainText): at most (size - 1) / 2 characters
  SecretBytes,  // deciphered: fewer than `size` bytes
  Flag,         // bool: sets or clears bit `arg` of a 32-bit word
  Bool8,        // bool into one byte
  BoolInt,      // bool into 32 bits
  Names,        // a name of the row's table (at most `chars`, else 31 characters; empty keeps
                // the field)
  Choice,       // unsigned: one of the values of the row's table
  Max,          // unsigned, at most `arg`
  Special,      // read by the row's function
};
// When a row is required: never, when creating, when changing.
enum class Needed : uint8_t { never, create, change };
struct ReadRow;
using ReadSpecialFn = void (*)(Request& r, pugi::xml_node elem, const ReadRow& row, void* record,
                               bool required);
struct ReadRow {
  const char* name;
  ReadKind kind;
  uint16_t offset;
  uint16_t size;
  uint32_t arg;    // Flag: the bit; Max: the largest value
  uint16_t chars;  // Text: characters
  Needed needed = Needed::never;
  const ElemNames* names = nullptr;
  bool info_value = false;  // a wrong name's info entry names the value, not the attribute
  ReadSpecialFn special = nullptr;
};
// The rows of each record a request may set; every attribute a writer writes has its row
// here under the same name and field, except what the store or the site owns.
std::span<const ReadRow> vniUserReadRows();
std::span<const ReadRow> vniDevReadRows();
std::span<const ReadRow> vniAccountReadRows();
std::span<const ReadRow> vniCvnReadRows();
std::span<const ReadRow> vniRoomReadRows();
// Reads the rows from elem into record; failures are the request's (Request's readers). A
// record field is left as it is when its attribute is absent.
void ReadElement(Request& r, pugi::xml_node elem, std::span<const ReadRow> rows, void* record,
                 bool create);

// ---- writers; connection: the receiver (answers: the requester), nullptr for a plain one
void AddPPUserElement(const ClientConnection* c, pugi::xml_node parent, uint32_t m1, uint32_t m2,
                      uint32_t m3, uint32_t data_file, const QcnfPpUsr_t& usr);
void AddPPDevElement(const ClientConnection* c, pugi::xml_node parent, uint32_t m1, uint32_t m2,
                     const QcnfPpDev_t& dev);
void AddRelType(pugi::xml_node node, int32_t rel_type);
void AddMovedUserElement(pugi::xml_node parent, uint32_t cvn_id, uint32_t uid);
// content: the stored file's bytes (length bytes, not NUL-ended).
void AddPpProfileElement(pugi::xml_node parent, uint32_t mask, const QcnfFileContent_t& file);
// "password" only for a receiver that may change accounts.
void AddAccountElement(const ClientConnection* c, pugi::xml_node parent, uint32_t mask,
                       const QcnfHvnAccount_t& account);
void AddPermissionElements(uint32_t permissions, pugi::xml_node node);
void AddCVNElement(pugi::xml_node parent, uint32_t mask, const QcnfCvnConnect_t& cvn);
void AddConferenceRoomElement(pugi::xml_node parent, uint32_t mask, const QcnfConfRoom_t& room);
void AddCipherElement(pugi::xml_node parent, const libvane_cipher_suite_t& suite);
void AddCipherSuiteAttributes(pugi::xml_node node, int level, const QcnfCipherSuites_t& list);
void AddSecurityLevel(pugi::xml_node node, int level);
// The level of a name ("Legacy" 0, "Medium" 1, "High" 2, "Global" 3); -1 for another text.
int vniSecurityLevelOf(const char* name);
void AddAdditionalSettings(pugi::xml_node node, const QcnfAddSet_t& as);
void AddGDPRCompliance(pugi::xml_node node, uint32_t mask, uint32_t enabled, const char* text);
void AddSubscriptionMode(pugi::xml_node node, int32_t mode);
void AddEULAConfirm(pugi::xml_node node);
void AddEventLogEntry(pugi::xml_node parent, const spy_eventlog_entry_t& entry);
void AddHealthState(pugi::xml_node node, const char* name, int32_t state);
// The content of the message event documents, on their root.
void AddMessageQueueEmpty(pugi::xml_node root, const VniMsgQueueEmptySig_t& sig);
void AddMessageProgress(pugi::xml_node root, const VniMsgProgressSig_t& sig);
void AddMessageConfirmation(pugi::xml_node root, const VniMsgConfirmSig_t& sig);

// A profile's numbered keys ("15=3") as named keys ("UD_RingerMelodyAlarm=3"); the content
// unchanged when no line holds a known number.
std::string vniProfileNamedKeys(const char* content, size_t length);

}  // namespace Vni
