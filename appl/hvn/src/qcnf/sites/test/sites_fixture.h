// Test set-up of the system settings and site connections: the store loaded through its
// real start-up path from an empty folder, the change mark cleared, and helpers that
// read the console's level-7 lines and the blocks of the written configuration file.
#pragma once
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "pp_fixture.h"
#include "qcnf_cipher.h"
#include "qcnf_cvn.h"
#include "qcnf_health.h"
#include "qcnf_sys.h"

inline XqId_t test_origin() { return reinterpret_cast<XqId_t>(0x5157); }

class SitesFixture : public StoreFileFixture {
 protected:
  void SetUp() override {
    StoreFileFixture::SetUp();
    spy_set_level(qcnf_get_log_module(), SPY_NORMAL);  // the change lines are checked too
    qcnf_set_cvn_stat_active_fn(nullptr);
    // The factory records were marked for writing; start each test from a saved store.
    (void)qcnf_flush_config_file();
    take_notes();
  }
  void TearDown() override {
    spy_set_level(qcnf_get_log_module(), -1);
    qcnf_set_cvn_stat_active_fn(nullptr);
    StoreFileFixture::TearDown();
  }

  // The text of every level-7 line a "qcnf" command printed, in order.
  std::vector<std::string> con(std::vector<std::string> words) {
    return console_lines(qcnf_console(std::move(words)));
  }

  // The lines of the saved file from the first line that begins with `from` up to the
  // empty line that closes its block (included); empty when there is no such line.
  std::vector<std::string> saved_block(const std::string& from) {
    qcnf_mark_changed();
    (void)qcnf_flush_config_file();
    std::vector<std::string> lines;
    std::istringstream in(file_text());
    std::string l;
    bool inside = false;
    while (std::getline(in, l)) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      if (!inside && l.rfind(from, 0) != 0) continue;
      inside = true;
      lines.push_back(l);
      if (l.empty()) break;
    }
    return lines;
  }

  // Saves and loads the store again, as a restart does; the file must not change by it.
  void restart_and_compare() {
    qcnf_mark_changed();
    (void)qcnf_flush_config_file();
    std::string before = file_text();
    save_and_reload();
    qcnf_mark_changed();
    (void)qcnf_flush_config_file();
    EXPECT_EQ(file_text(), before) << "a reload changed the file";
  }
};
