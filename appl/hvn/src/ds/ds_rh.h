// DS's side of the DS/RH interlock: RH's answers whether a live roaming transaction holds an
// identity, the delay lists of records held meanwhile and their replay on every tick, and
// the deletions RH orders from DS. DS task, under "DSvsRH" and "DS".
#pragma once
#include <cstddef>
#include <cstdint>

#include "doss.h"
#include "ds.h"
#include "ds_cvn.h"

// "ds test ..." of test builds, handed to RH's stand-in without a DS lock held; false when
// the words are unknown or RH offers none.
bool dsRh_testCommand(int argc, char** argv, char* reply, size_t size);

// RH's answers (the type of the transaction holding the identity, 0 when none); each is
// traced under the filter items "gppn", "guid", "ipei" and "num".
uint32_t dsRh_testTransGlobPPN(uint32_t globPPN);
uint32_t dsRh_testTransGlobUID(uint32_t globUID);
uint32_t dsRh_testTransIpei(const char* ipei);
uint32_t dsRh_testTransNumber(const char* number);

// The identities of a site record and its central counterparts that a transaction may hold;
// NULL or empty texts and ids outside 1..50000 are not asked for.
struct DsRhIdentities {
  const char* ipei[2];
  const char* number;
  uint32_t uid[4];
  uint32_t ppn[4];
};
// True when RH holds any of them (asked in a fixed order, stopping at the first).
bool dsPp_isBlockedByRh(const DsRhIdentities& ids);

// A delay entry on the site's list (cvnId 1..500) or on the generic one.
void dsPp_pushDelay(uint32_t action, int64_t cvnId, uint32_t id);
// Replays and empties a delay list: the site's, or the generic one for NULL.
void dsRh_replayDelayed(dsCvnSyncObj* obj);

// RH's signals (texts already ended within their fields).
void dsRh_transactionEnd(const DsRhTransactionEnd_t& s);
void dsRh_deleteDevRequest(const DsRhDeleteDevRequest_t& s);
void dsRh_deleteUsrRequest(const DsRhDeleteUsrRequest_t& s);
void dsRh_deleteUsrFixedRequest(const DsRhDeleteUsrFixedRequest_t& s);
void dsRh_readDevRequest(const DsRhReadDevRequest_t& s);
// A signal of RH's range that DS does not know.
void dsRh_unrecognized(const DossSignal_t& s);
// RH's deletions: 1 done, 0 refused (no usable identity).
int dsPp_deleteDevOrderedByRh(int64_t cvnId, uint32_t locPPN, uint32_t globPPN, const char* ipei,
                              bool fixed);
int dsPp_deleteUsrOrderedByRh(int64_t cvnId, uint32_t locUID, uint32_t globUID, const char* number);
void dsRh_deleteUsrFixed(int64_t cvnId, uint32_t locUID, uint32_t globUID, const char* number,
                         uint32_t locPPN, uint32_t globPPN, const char* ipei);
