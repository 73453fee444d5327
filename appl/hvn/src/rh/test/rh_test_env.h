// The RH task in the test process with an empty central store and the DS/RH interlock; the
// test plays the supervisor and posts signals to RH's queue as the other tasks would. The
// timer service runs on a clock that the tests move.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "doss.h"
#include "hvn_test_support.h"
#include "qcnf_pp.h"
#include "rh.h"

namespace rhtest {

constexpr int kWait = 30000;  // generous: CI runs the tests in parallel under sanitizers
using Sig = HvnTestInbox::Sig;
HvnTestInbox& inbox();

// HVN_INIT (or HVN_TERM) to RH as the supervisor sends it; whether RH acknowledged in time
// from its own queue.
void supervise(uint32_t signo);
bool acknowledged(uint32_t ack);
// Starts RH when it is not started yet; afterwards RH answers each HVN_INIT again.
void start_rh();
// RH handled everything posted before.
void settle();
void post(void* signal);

// Runs fn as the RH task runs its work: under "DSvsRH".
void on_rh(const std::function<void()>& fn);

bool wait_log(const std::string& text);
int count_log(const std::string& text);
// The index of the first captured line holding text from `from` on, -1 when none.
int log_index(const std::string& text, int from = 0);
std::string log_line(int index);

// The test clock of the timer service: moved only by the tests.
void use_test_clock();
void real_clock();
// Moves the clock by ms and waits until the timer service has looked at it.
void advance(uint64_t ms);
// A timer on the test's own queue armed now with delay ms; probe_fired waits for it. A
// timer armed at the same moment with a longer delay has not fired when the probe arrives,
// one with a delay not longer has been sent before it.
void arm_probe(int ms);
bool probe_fired();

// Sites 1..kSites are configured from the start, site i with the cloud id "001B0A0B0C0i",
// so its PARI is 0A 0B 0C i.
constexpr int kSites = 3;
std::array<uint8_t, 4> site_pari(int id);
// A configured site with this cloud id (12 characters or ""), enabled; its id.
int add_site(const char* cloudId);

// A device (and, with uid, its user linked with relation rel) in the central store, edited
// by `edit` before it is stored; the IPEI is made from the PPN.
void put_pp(uint32_t ppn, uint32_t uid, int32_t rel,
            const std::function<void(QcnfPp_t&)>& edit = {});
QcnfPp_t get_pp(uint32_t ppn);
// The canonical IPEI put_pp gives the device n.
std::string ipei_for(uint32_t n);
void clear_pp();
// Every signal the queue holds now, in order (no waiting).
std::vector<Sig> drain(XqId_t queue);
// A request RH sent to a site, or an order to DS, as the tables expect it: its signal, its
// site and its id (a request's application reference; an order's local id, or an end's
// source site).
struct SentReq {
  uint32_t signo;
  int cvn;
  int ref;
};
// The queue holds exactly these, in order; the orders also name the device ppn (the user
// uid for a user's deletion).
void expect_sent(XqId_t queue, const std::vector<SentReq>& want, uint32_t ppn, uint32_t uid);
// Drains the queue into *out; false (and a failure naming what came) unless the signals
// are these, in this order.
bool drained_as(XqId_t queue, const std::vector<uint32_t>& signos, std::vector<Sig>* out);
// Pairs of DS's identifier maps (DS's data made ready once).
void map_ppn(uint32_t globPPN, uint32_t cvnId, uint32_t locPPN);
void map_uid(uint32_t globUID, uint32_t cvnId, uint32_t locUID);
void clear_maps();

// The sums of the occurrence counters by id (RH's are 15..26).
std::map<int32_t, int32_t> stat_sums();
// Each counter from firstId on has grown by its value in added since `before`.
void expect_counted(const std::map<int32_t, int32_t>& before, int32_t firstId,
                    const std::vector<int>& added);
// A transaction holds the device (in state `state`) or not; the indexes are consistent.
void expect_held(uint32_t ppn, bool alive, int32_t state);
// No transaction, central record, DS map or request left, and the real clock again.
void end_test();
// The named duration runs out on the test clock and RH has handled what that posted.
void expire(const hvn::settings::DurationSetting& duration);

// A zero-filled signal of T with its number.
template <class T>
T* make(uint32_t signo) {
  return dossAllocSig<T>(signo);
}

}  // namespace rhtest
