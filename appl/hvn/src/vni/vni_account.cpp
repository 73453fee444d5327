// The account requests and what an account change does to the connections of the account.
#include <string.h>

#include <vector>

#include "qcnf_ma.h"
#include "spy.h"
#include "vni_attr.h"
#include "vni_connection.h"
#include "vni_element.h"
#include "vni_event.h"
#include "vni_network.h"
#include "vni_records.h"
#include "vni_request.h"
#include "vni_task.h"

namespace Vni {

namespace {

int key() { return vni_state.key; }

// The configured account of exactly this slot; false when the slot is free.
bool account_in_slot(int id, QcnfHvnAccount_t& out) {
  return qcnf_get_hvn_account(&out, id, 1) == 1 && out.id == id;
}

// Answers the stored account of the slot as a whole element.
void answer_account(Request& r, int id) {
  Wiped<QcnfHvnAccount_t> a;
  if (account_in_slot(id, a.rec)) AddAccountElement(r.connection, r.answer, kWholeMask, a.rec);
}

// Gives the account's rights to its open connections at once, so that the requester's next
// request and those of the account's other clients see them; the store's notification
// follows with the same word.
void give_rights(int id) {
  Wiped<QcnfHvnAccount_t> a;
  if (!account_in_slot(id, a.rec)) return;
  const uint32_t permissions = (a.rec.flags & QCNF_HVN_ACCOUNT_ENABLED) ? a.rec.permissions : 0;
  vni_state.net->ForEach([&](ClientConnection* c) {
    if (c->account_id == id && c->link_state.load() == 1 && !c->closed())
      c->permissions = permissions;
  });
}

// The replacing create of the configuration client: the stored account of the same name
// takes the request's values in its own slot. RV_NOT_FOUND when there is none.
CnfRetValue replace_account(Request& r, pugi::xml_node e, const char* name, VniChangeTag* tag,
                            int& id) {
  const int slot = vniAccountSlot(name);
  Wiped<QcnfHvnAccount_t> a;
  if (slot < 0 || !account_in_slot(slot, a.rec)) return RV_NOT_FOUND;
  char old_password[sizeof a.rec.oldpassword];
  memcpy(old_password, a.rec.oldpassword, sizeof old_password);
  ReadElement(r, e, vniAccountReadRows(), &a.rec, true);
  memcpy(a.rec.oldpassword, old_password, sizeof old_password);
  OPENSSL_cleanse(old_password, sizeof old_password);
  a.rec.id = slot;
  a.rec.flags |= QCNF_HVN_ACCOUNT_SET_PASSWORD;
  id = slot;
  return qcnf_chg_hvn_account(&a.rec, vniTagHandle(tag));
}

}  // namespace

// ---------------------------------------------------------------- requests

void RequestGetAccountSummary(Request& r) {
  r.answer.append_attribute("nRecords") = static_cast<unsigned>(qcnf_get_num_hvn_account());
  r.answer.append_attribute("idFirst") = 0u;
}

void RequestGetAccount(Request& r) {
  uint32_t id = 0;
  if (!GetAttrUInt(r, id, "id", true)) return;
  const int max = vniMaxRecords(r);
  if (max < 0) return;
  if (id >= static_cast<uint32_t>(QCNF_MAX_HVN_ACCOUNTS)) {
    if (max == 0) r.err_code = ENoEnt;
    return;
  }
  // At or above the slot, in slot order, free slots skipped.
  const int n = vniAnswerRange<QcnfHvnAccount_t>(
      static_cast<int>(id), max, qcnf_get_hvn_account,
      [&](const QcnfHvnAccount_t& a) { AddAccountElement(r.connection, r.answer, kWholeMask, a); });
  if (n == 0 && max == 0) r.err_code = ENoEnt;
}

void RequestCreateAccount(Request& r) {
  const pugi::xml_node e = vniRecordChild(r, "account");
  if (!e) return;
  Wiped<QcnfHvnAccount_t> a;
  a.rec.id = -1;
  ReadElement(r, e, vniAccountReadRows(), &a.rec, true);
  if (r.err_code != kNoError) return;
  uint8_t replace = 0;
  (void)GetAttrBool(r, replace, "replaceData", false);
  if (r.err_code != kNoError) return;
  VniChangeTag* tag = vniRequestTag(r);
  const bool replacing = replace && vniMayReplaceData(*r.connection);
  CnfRetValue rv;
  {
    QuietStoreLog quiet(replacing);
    rv = qcnf_add_hvn_account(&a.rec, vniTagHandle(tag));
  }
  int id = a.rec.id;
  const int mapped = cnf_ret_value_client_error(rv);
  if (replacing && (mapped == EExist || mapped == ENoMem)) {
    const CnfRetValue changed = replace_account(r, e, a.rec.name, tag, id);
    if (changed != RV_NOT_FOUND) rv = changed;
  }
  vniFinishChange(r, rv, tag);
  if (r.err_code != kNoError) return;
  answer_account(r, id);
  give_rights(id);
}

void RequestSetAccount(Request& r) {
  const pugi::xml_node e = vniRecordChild(r, "account");
  if (!e) return;
  int32_t id = -1;
  if (!GetAttrInt(r, id, "id", true, e)) return;
  if (id < 0 || id >= QCNF_MAX_HVN_ACCOUNTS) return r.Fail("invalid", EInval, "id", e);
  // Exactly the requested slot: a change never lands on the next configured account.
  Wiped<QcnfHvnAccount_t> a;
  if (!account_in_slot(id, a.rec)) {
    r.err_code = ENoEnt;
    r.bad = "id";
    return;
  }
  ReadElement(r, e, vniAccountReadRows(), &a.rec, false);
  (void)GetAttrEncrypted(r, a.rec.oldpassword, sizeof a.rec.oldpassword, "oldPassword", false, e);
  if (r.err_code != kNoError) return;
  a.rec.id = id;
  const pugi::xml_attribute pw = e.attribute("password");
  if (pw && *pw.value())
    a.rec.flags |= QCNF_HVN_ACCOUNT_SET_PASSWORD | QCNF_HVN_ACCOUNT_VERIFY_OLD_PASSWORD;
  VniChangeTag* tag = vniRequestTag(r);
  vniFinishChange(r, qcnf_chg_hvn_account(&a.rec, vniTagHandle(tag)), tag);
  if (r.err_code != kNoError) return;
  answer_account(r, id);
  give_rights(id);
}

void RequestDeleteAccount(Request& r) {
  uint32_t id = 0;
  if (!GetAttrUInt(r, id, "id", true)) return;
  VniChangeTag* tag = vniRequestTag(r);
  const int slot = id > static_cast<uint32_t>(QCNF_MAX_HVN_ACCOUNTS) ? -1 : static_cast<int>(id);
  vniFinishChange(r, qcnf_del_hvn_account(slot, vniTagHandle(tag)), tag);
}

// ---------------------------------------------------------------- connections

int vniAccountSlot(const char* name) {
  std::vector<QcnfHvnAccount_t> all(QCNF_MAX_HVN_ACCOUNTS);
  const int n = qcnf_get_hvn_account(all.data(), 0, QCNF_MAX_HVN_ACCOUNTS);
  int slot = -1;
  for (int i = 0; i < n && slot < 0; ++i)
    if (strncmp(all[i].name, name, sizeof all[i].name) == 0) slot = all[i].id;
  OPENSSL_cleanse(all.data(), all.size() * sizeof all[0]);
  return slot;
}

void vniAccountChanged(const QcnfHvnAccount_t& a, uint32_t mod, int requester_sock) {
  if (a.id < 0) return;
  const bool deleted = mod & QCNF_MOD_HVN_ACCOUNT_DELETED;
  const bool disabled = !deleted && !(a.flags & QCNF_HVN_ACCOUNT_ENABLED);
  const bool rekeyed = mod & (QCNF_MOD_HVN_ACCOUNT_PASSWORD | QCNF_MOD_HVN_ACCOUNT_NAME);
  const char* why = deleted                                 ? "deleted"
                    : disabled                              ? "deactivated"
                    : (mod & QCNF_MOD_HVN_ACCOUNT_PASSWORD) ? "given a new password"
                                                            : "renamed";
  char name[sizeof a.name];
  vniCopyString(name, sizeof name, a.name);
  vni_state.net->ForEach([&](ClientConnection* c) {
    if (c->account_id != a.id || c->link_state.load() != 1 || c->closed()) return;
    const bool requester = c->sock() == requester_sock;
    if ((deleted || disabled || rekeyed) && !requester) {
      SPY_LOG(key(), SPY_MINOR | (c->internal_client ? 0 : SPY_FLAG_EVENTLOG),
              "%s Disconnect client (%s) because its account %s was %s", c->Who().c_str(),
              c->address(), c->user, why);
      c->Close();
      return;
    }
    // The requester keeps its link for the answer, but no rights of an account that is gone.
    if (deleted || disabled) {
      c->permissions = 0;
      if (deleted) c->account_id = -1;
      return;
    }
    if (mod & QCNF_MOD_HVN_ACCOUNT_NAME) c->SetUser(name);
    c->permissions = a.permissions;
  });
}

}  // namespace Vni
