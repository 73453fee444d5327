// The request framework of the client interface: the registry of QAXI requests (one table
// row a request), the request object that every handler works on, the fixed order in which
// a request is processed, the answer's error attributes, the translation of store and
// routing results into client error codes, and the requests whose answer waits for the
// message routing task. Everything here runs on the QAXI task under the VNI mutex.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <pugixml.hpp>
#include <span>
#include <string>

#include "kxp.h"

namespace Vni {

class ClientConnection;

// Client error codes; an answer carries the name, never the number.
enum ErrCode : int32_t {
  kNoError = 0,
  EInval = 1,
  ETooLong = 2,
  ENoEnt = 3,
  EMissing = 4,
  ENoMem = 5,
  EExist = 6,
  EPerm = 7,
  EAuth = 8,
  EAreaFull = 9,
  EFailed = 10,
  EForbidden = 11,
  EInProgress = 12,
  EPwEmpty = 13,
  EPwUnchanged = 14,
  EPwTooSimilar = 15,
  EPwTooShort = 16,
  EPwSimilarToName = 17,
  EPwSimilarToHost = 18,
  EPwTooManySimilarChars = 19,
  EPwTooWeak = 20,
  EInvalidChars = 21,
  EDectRegDomainInvalid = 25,
  EWlanRegDomainInvalid = 26,
};
// "EInval", ...; "???" for a code without a name.
const char* vniErrorName(int32_t code);

// Permission bits of a login (the same word the store keeps per management account).
constexpr uint32_t kPermRead = 0x2;
constexpr uint32_t kPermWrite = 0x4;

// What a request needs of its login's permission word before its handler runs.
enum class Permission : uint8_t {
  none,      // any login, or none at all
  read,      // kPermRead
  write,     // kPermWrite
  per_item,  // checked by the handler for each item it touches
};

class Request;
using RequestFn = void (*)(Request& r);

// One row of the registry.
struct RequestListEntry {
  const char* name;       // the root element, compared whole and case-sensitively
  uint8_t auth;           // 1: only on a logged-in link; 0: only before the login
  bool variant1;          // only taken on system variant 1
  Permission permission;  // checked before the handler runs
  RequestFn handler;      // nullptr: not in this version (answered EFailed)
};
// The registry in its order; it never changes.
std::span<const RequestListEntry> vniRequestRegistry();
const RequestListEntry* vniFindRequest(const char* name);  // nullptr when none is named so
// Every row at level 1, in order ("Registered request: %s").
void vniPrintRequestRegistry();

class Request {
 public:
  // entry: the registry row, nullptr for the generic answerer.
  Request(ClientConnection* connection, std::unique_ptr<pugi::xml_document> doc,
          const RequestListEntry* entry);
  virtual ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // ---- the steps of one request
  // Creates the answer, checks "seq" and "plainText", the permission, runs the handler and
  // adds the error attributes unless the handler routed the request.
  void Process(bool from_socket, XqId_t answer_queue);
  void CreateResponse();
  void CheckSeq();
  // "seq" (when the request had one), then when errCode is set "errCode", "info", "bad",
  // "maxLen" (ETooLong only) and "errText".
  void AddErrorAttributes();

  // ---- failures, as the readers and handlers report them
  // Prepends "message (name in element)" (or "message (element)") to info, newest first.
  void AddErrorInfo(const char* message, const char* name, pugi::xml_node elem);
  // A failure of one attribute: an info entry, errCode, bad = name (static text) and maxLen.
  void Fail(const char* message, int32_t code, const char* name, pugi::xml_node elem,
            int32_t max_len = -1);
  void SetErrText(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  const char* Name() const { return root.name(); }

  // ---- fields
  int32_t err_code = kNoError;
  char err_text[128] = "";
  ClientConnection* const connection;  // valid while the request is processed
  const uint64_t connection_id;        // finds the connection again after a wait
  const uint64_t token;                // the reference a routed request travels under
  const RequestListEntry* const entry;
  std::unique_ptr<pugi::xml_document> request_doc;
  pugi::xml_node root;  // the request's root element
  std::unique_ptr<pugi::xml_document> answer_doc;
  pugi::xml_node answer;        // the answer's root element
  const char* bad = nullptr;    // static text; "" is a "bad" attribute without a value
  int32_t max_len = -1;         // the limit an ETooLong exceeded
  bool has_seq = false;         // the request carried "seq"
  std::string seq;              // its first 20 characters
  bool from_socket = false;
  XqId_t sender = nullptr;      // the answer queue of an internal request
  bool plain_text = false;      // enciphered attributes come as plain text
  bool routed = false;          // the answer waits for the message routing task
  std::string info;
};

// The request a document names on this connection, or nullptr (logged) when the connection
// is to close: no root element, or a name its link state does not allow. After the login an
// unknown name (or one of another system variant) gets the generic answerer.
std::unique_ptr<Request> CreateRequest(ClientConnection& c,
                                       std::unique_ptr<pugi::xml_document> doc);
// Creates, processes and answers one request of c (answer_queue: of an internal request);
// false when the connection is to close.
bool vniRunRequest(ClientConnection& c, std::unique_ptr<pugi::xml_document> doc,
                   XqId_t answer_queue);

// ---- results of the configuration store and of the message routing task
// errCode and bad of a store result; codes without a client error give EFailed and a
// line, codes beyond the store's last give EInval and "Invalid CNF return code (%d)".
void EvalCnfRetValue(Request& r, uint32_t rv);
// The errCode of a result of the message routing task.
int32_t EvalCmiRetValue(int32_t code);

// ---- requests that wait for the message routing task (by the token of the request)
// Completes a routed request with the result and answers it; a request that is not routed
// is deleted without an answer. True when the request was routed.
bool FinishRouted(std::unique_ptr<Request> r, int32_t result);
// Keeps a routed request until its result comes (vniHandleRoutedResult).
void vniParkRouted(std::unique_ptr<Request> r);
size_t vniRoutedCount();

}  // namespace Vni

// The result of a deferred request (VNI_SEND_MESSAGE_RESP, VNI_CANCEL_MESSAGE_RESP,
// VNI_DELETED_MESSAGE_RESP): the request's token and the routing result code.
struct VniRoutedResultSig_t {
  uint32_t signo;
  uint64_t request;  // the request's token; 0: none
  int32_t result;
};
void vniHandleRoutedResult(const VniRoutedResultSig_t* sig);
