// Shared set-up of the unit tests: a private installation folder and the supervisor's
// queue, so that every test process runs beside the others without touching the host.
#pragma once
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include <string>
#include <vector>

#include "hvn_settings.h"
#include "hvn_signal.h"
#include "console.h"
#include "kxp.h"
#include "libvane.h"

// Makes a new temporary folder (under TMPDIR, else /tmp), makes it HVN_ROOT of this
// process and returns its path; aborts when no folder can be made.
inline std::string hvn_test_root(const char* tag) {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/" + tag + ".XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) abort();
  std::string root(buf.data());
  setenv("HVN_ROOT", root.c_str(), 1);
  hvn::settings::reload();
  return root;
}

// The queue MAIN, on which the supervisor protocol's answers arrive in tests.
inline XqId_t hvn_test_main_queue() {
  if (!hvn_main_queue && XqCreateNamed("MAIN", 0, &hvn_main_queue, 0) != KXP_OK) abort();
  return hvn_main_queue;
}

// Runs one console line with its output redirected into a file under HVN_ROOT and
// returns what the command wrote.
inline std::string hvn_test_console(const char* line) {
  std::string path = hvn::settings::path("/console.out");
  if (console_redirect_start(path.c_str()) != 1) return "(redirection failed)";
  console_exec(line, "test");
  console_redirect_stop();
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
