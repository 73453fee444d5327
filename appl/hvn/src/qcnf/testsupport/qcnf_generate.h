// A generated configuration of the store for the full-scale tests and benchmarks: sites,
// conference rooms, management accounts, PP devices and users with every column filled in
// (secrets, hierarchies, call forwarding, conference settings) and per-user COA texts.
// The records go in through the store's own additions and loaders, without notifications.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct QcnfScale {
  uint32_t users;     // users 1..users, each linked to the device of the same number
  uint32_t devices;   // devices 1..devices
  uint32_t coa;       // users 1..coa have a COA text
  uint32_t sites;     // sites 1..sites
  uint32_t rooms;     // rooms 0..rooms-1
  uint32_t accounts;  // accounts besides the built-in administrator
};
// 50 000 users, devices and COA texts, 500 sites, 600 rooms.
constexpr QcnfScale kQcnfFullScale{50000, 50000, 50000, 500, 600, 20};

// Empties the PP database and fills the store; called with "qcnfs" held or not. Returns
// the raw bytes of the records it holds afterwards (records, stored files' names and
// contents), the measure of the store's memory.
size_t qcnf_generate(const QcnfScale& scale);

// A canonical IPEI (with its check character) for a number.
std::string qcnf_generate_ipei(uint32_t n);
// Resident memory of the process in KiB.
long qcnf_resident_kib();
// The store of a benchmark process set up as HVN starts it: logging, the MAIN queue, NH's
// task taking the change notifications, QCNF (HVN_ROOT is the caller's).
void qcnf_bench_start_store();
