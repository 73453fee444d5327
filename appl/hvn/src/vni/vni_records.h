// The requests that read and change the management accounts, the site connections and the
// conference rooms, and what an account change does to the open connections of its account.
// QAXI task, under the VNI mutex.
#pragma once
#include <openssl/crypto.h>

#include <cstdint>
#include <pugixml.hpp>
#include <vector>

#include "qcnf_core.h"
#include "qcnf_ma.h"

namespace Vni {

class Request;
struct VniChangeTag;

// ---- handlers of the registry
void RequestGetAccountSummary(Request& r);
void RequestGetAccount(Request& r);
void RequestCreateAccount(Request& r);
void RequestSetAccount(Request& r);
void RequestDeleteAccount(Request& r);
void RequestGetCVN(Request& r);
void RequestCreateCVN(Request& r);
void RequestSetCVN(Request& r);
void RequestDeleteCVN(Request& r);
void RequestGetConferenceRoom(Request& r);
void RequestCreateConferenceRoom(Request& r);
void RequestSetConferenceRoom(Request& r);
void RequestDeleteConferenceRoom(Request& r);

// An account notification of the store (group 7), whoever made the change: the rights of the
// account's open connections follow it; a deleted or disabled account's connections close, and
// a new password or name closes them too. requester_sock: the socket of the connection whose
// request made the change (it stays open and gets its answer), -1 for none.
void vniAccountChanged(const QcnfHvnAccount_t& account, uint32_t mod, int requester_sock);
// The slot of the configured account with exactly this name, -1 for none.
int vniAccountSlot(const char* name);

// ---- shared by the handlers of records
// The child element a create or a change carries; a null node (the request failed) without.
pugi::xml_node vniRecordChild(Request& r, const char* name);
// Maps the store's result into the request; the tag goes when no notification will end it
// (a failure or "no change").
void vniFinishChange(Request& r, CnfRetValue rv, VniChangeTag* tag);
// A change tag for the request's change (its socket and "seq").
VniChangeTag* vniRequestTag(const Request& r);
// maxRecords as given (absent: 0); -1, the request failed ("maxRecords"), above 20.
int vniMaxRecords(Request& r);
// The store's log key at level 5 while it lives: the refusal that a replacing create expects
// is not logged.
// A record that holds a secret, wiped when it goes.
template <class T>
struct Wiped {
  T rec{};
  Wiped() = default;
  ~Wiped() { OPENSSL_cleanse(&rec, sizeof rec); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
};

// Copies up to count records from slot start upwards (get: the store's range getter), writes
// each (put) and wipes the copies; the number copied. A start of -1 copies none.
template <class T, class Get, class Put>
int vniAnswerRange(int start, int count, Get get, Put put) {
  std::vector<T> list(static_cast<size_t>(count < 1 ? 1 : count));
  const int n = start < 0 ? 0 : get(list.data(), start, static_cast<int>(list.size()));
  for (int i = 0; i < n; ++i) put(list[static_cast<size_t>(i)]);
  OPENSSL_cleanse(list.data(), list.size() * sizeof list[0]);
  return n;
}

class QuietStoreLog {
 public:
  explicit QuietStoreLog(bool quiet);
  ~QuietStoreLog();
  QuietStoreLog(const QuietStoreLog&) = delete;
  QuietStoreLog& operator=(const QuietStoreLog&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace Vni
