// Test fixture of the store: a temporary HVN_ROOT, the store created once per process,
// a record kind "TST" that follows the store's setter convention, and log capture.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qcnf_core.h"
#include "qcnf_file.h"

struct TstRecord {
  uint32_t counter;
  char name[129];
  uint32_t filler_lines;  // extra lines, to make the file large
  char secret[33];        // enciphered field
};

// Setter with the store's convention (compare, validate, store, notify, mark).
[[nodiscard]] CnfRetValue tst_set(const TstRecord& rec, XqId_t origin);
TstRecord tst_get();
int tst_factory_calls();
// Block table with the TST block; installed by QcnfEnv.
QcnfFileBlocks tst_blocks();

namespace qcnf_test {
// Creates the store once per process (log key, mutexes, queue, console commands).
void init_store_once();
// Fresh temporary root for the current test; returns its path.
std::string fresh_root();
// Loads the store from the files under the current root (as start-up does).
void load_store();
// Notifications waiting on the NH queue (taken off it) and their release.
std::vector<NhEvent_t*> take_nh_events();
void free_nh_events(std::vector<NhEvent_t*>& events);
std::vector<std::string> captured_logs();
void clear_logs();
bool log_contains(const std::string& text);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
std::string config_path();
// A configuration file's text with its digest line made anew, as HVN writes it (for a
// file changed by a test that must still be loaded).
std::string resigned(const std::string& text);
// Hex digits of bytes, lower or upper case.
std::string hex(const std::string& bytes);
std::string hex_upper(const std::string& bytes);
std::string run_capture(const std::string& cmd, int* status);
}  // namespace qcnf_test

class QcnfEnv : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string root_;
};
