// Test helpers of the runtime library: a temporary HVN_ROOT and working directory per
// test, the library started in it, and small file helpers.
#pragma once
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console.h"
#include "hvn_settings.h"
#include "libvane.h"
#include "spy.h"

namespace hvn_test {

// A fresh folder with root/ (HVN_ROOT) and cwd/ (the working directory, where the
// trace files go); removed again at the end.
class TempRoot {
 public:
  explicit TempRoot(bool start_library = true) {
    char tmpl[] = "/tmp/hvn_libvane_XXXXXX";
    dir_ = mkdtemp(tmpl);
    root_ = dir_ + "/root";
    cwd_ = dir_ + "/cwd";
    mkdir(root_.c_str(), 0700);
    mkdir(cwd_.c_str(), 0700);
    char old[4096];
    old_cwd_ = getcwd(old, sizeof old) ? old : "/";
    setenv("HVN_ROOT", root_.c_str(), 1);
    hvn::settings::reload();
    if (chdir(cwd_.c_str()) != 0) abort();
    if (start_library) start();
  }
  ~TempRoot() {
    if (chdir(old_cwd_.c_str()) != 0) {
    }
    common_remove_tree(dir_.c_str());
  }
  // No timer task: these tests arm no timers, and it would outlive the test.
  static void start() { libvane_init("hvn", nullptr, 1, 0, 0); }
  const std::string& dir() const { return dir_; }
  const std::string& root() const { return root_; }
  const std::string& cwd() const { return cwd_; }
  std::string spy_file(const std::string& key) const { return root_ + "/var/opt/hvn/spy/" + key; }

 private:
  std::string dir_, root_, cwd_, old_cwd_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

inline bool file_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline mode_t file_mode(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// "hvn_trace_YYYY_MM_DD" of the local date days_back days before now.
inline std::string trace_base(int days_back) {
  time_t t = time(nullptr) - static_cast<time_t>(days_back) * 86400;
  struct tm tm;
  localtime_r(&t, &tm);
  char b[64];
  snprintf(b, sizeof b, "hvn_trace_%4d_%02d_%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return b;
}

inline std::string current_trace() {
  char b[256];
  spy_trace_current(b, sizeof b);
  return b;
}

// Content of the current trace file after its buffered lines were written.
inline std::string trace_text() {
  spy_trace_flush();
  return read_file(current_trace());
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
  }
  return out;
}

// Runs one console line with its output redirected into a file; returns that output.
inline std::string console_capture(const std::string& line) {
  static int n = 0;
  std::string path = "capture_" + std::to_string(getpid()) + "_" + std::to_string(n++) + ".txt";
  if (!console_redirect_start(path.c_str())) return "<redirect failed>";
  console_exec(line.c_str(), "");
  console_redirect_stop();
  std::string out = read_file(path);
  unlink(path.c_str());
  return out;
}

}  // namespace hvn_test
