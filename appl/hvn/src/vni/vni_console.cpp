// Console requests of the QAXI task.
#include "vni_console.h"

#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "console.h"
#include "hvn_settings.h"
#include "hvn_signal.h"
#include "libvane.h"
#include "spy.h"
#include "vni_attr.h"
#include "vni_connection.h"
#include "vni_request.h"
#include "vni_task.h"

namespace Vni {

namespace {

// HVN_QAXI_STOP_CMD: the program (and its arguments, split at blanks, no shell) that
// "StopTellura" runs to stop the whole product; empty: HVN stops itself.
const hvn::settings::TextSetting kStopCmd{"HVN_QAXI_STOP_CMD", ""};

// A client runs console commands with the server's rights: only listings that change
// nothing and show no secret are let through, compared after blanks are collapsed.
constexpr const char* kCommands[] = {"ver", "hvn status", "qaxi", "adc", "msgh"};

constexpr size_t kOutputMax = 1 << 20;  // bytes of console output answered

int key() { return vni_state.key; }

// The command line with runs of blanks made one and the ends trimmed.
std::string collapsed(const char* line) {
  std::string out;
  for (const char* p = line; *p; ++p) {
    const bool blank = *p == ' ' || *p == '\t';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : *p;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool allowed(const std::string& line) {
  for (const char* c : kCommands)
    if (line == c) return true;
  return false;
}

// Runs the line with its console output redirected into a new file of the run folder and
// returns that output (or a "CMD-Error" text); the file is gone afterwards.
std::string run_console(const std::string& line) {
  static std::atomic<unsigned> serial{0};
  const std::string path = vniRunFolder() + "/qaxi_cmd_" + std::to_string(getpid()) + "_" +
                           std::to_string(serial.fetch_add(1)) + ".txt";
  if (!console_redirect_start_new(path.c_str())) {
    (void)unlink(path.c_str());
    return "CMD-Error: Redirect to file failed!";
  }
  (void)console_exec(line.c_str(), "QAXI");
  console_redirect_stop();
  std::string out;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd < 0) {
    out = "CMD-Error: Open file failed!";
  } else if (fstat(fd, &st) != 0) {
    out = "CMD-Error: Stat file failed!";
  } else {
    out.resize(std::min<size_t>(static_cast<size_t>(st.st_size), kOutputMax));
    size_t got = 0;
    for (ssize_t n; got < out.size() && (n = read(fd, &out[got], out.size() - got)) > 0;)
      got += static_cast<size_t>(n);
    out.resize(got);
  }
  if (fd >= 0) close(fd);
  (void)unlink(path.c_str());
  return out;
}

// Starts the stop program without a shell; false when it cannot be started. It is not
// waited for: it stops this process too.
bool start_stop_program(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) return false;
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0)
    SPY_LOG(key(), SPY_MAJOR, "StopTellura: '%s' not started: %s", argv[0], strerror(rc));
  return rc == 0;
}

}  // namespace

std::span<const char* const> vniConsoleCommands() { return kCommands; }

std::string vniRunFolder() {
  const std::string dir = hvn::settings::path("/var/run/hvn");
  (void)common_mkdir_p(dir.c_str(), 0750, 1);
  return dir;
}

void RequestConsoleCmd(Request& r) {
  if (*r.root.attribute("ScriptingNeedsAxiRawData").value()) {
    uint8_t raw = 0;
    if (!GetAttrBool(r, raw, "ScriptingNeedsAxiRawData", true)) return;
    vni_state.lograw.store(raw != 0);
  }
  char cmd[100] = "";
  if (!GetAttrText(r, cmd, sizeof cmd, sizeof cmd - 1, "cmd", false) && r.err_code != kNoError)
    return;
  const std::string line = collapsed(cmd);
  if (!line.empty()) {
    if (!allowed(line)) {
      // A client's refusals are logged within its budget of lines.
      if (spy_enabled(key(), SPY_MINOR) &&
          vniClientLines().admit(key(), SPY_MINOR, r.connection->sock(), kLineBadRequest))
        spy_log(key(), SPY_MINOR, "[%d] RequestConsoleCmd: command '%s' refused",
                r.connection->sock(), vniMaskConsolePassword(line).c_str());
      return r.Fail("not allowed", EPerm, "cmd", r.root);
    }
    SetAttrText(r.answer, "output", run_console(line).c_str());
  }
  for (pugi::xml_node g : r.root.children("getSpyLevel")) {
    char id[32] = "";
    if (!GetAttrText(r, id, sizeof id, sizeof id - 1, "id", false, g) && r.err_code != kNoError)
      return;
    if (!*id) continue;
    if (!vniIsXmlName(id)) return r.Fail("invalid", EInval, "id", g);
    if (r.answer.attribute(id)) continue;  // a repeated attribute would break the document
    const int k = spy_find_key(id);
    r.answer.append_attribute(id) = k < 2 ? -1 : spy_get_level(k);
  }
}

void RequestStopTellura(Request& r) {
  const std::string program = kStopCmd.value();
  SPY_LOG(key(), SPY_NORMAL | SPY_FLAG_EVENTLOG, "[%d] StopTellura: %s", r.connection->sock(),
          program.empty() ? "HVN stops" : program.c_str());
  if (program.empty())
    hvn_request_stop(0);
  else if (!start_stop_program(program))
    r.err_code = EFailed;
}

}  // namespace Vni
