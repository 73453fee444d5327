/*
 * Runs a placeholder task that answers the start and stop signals of its supervisor.
 * module_stub_init has to come before module_stub_start, since the task reads the queue and the
 * log key from the HvnModuleStub as soon as it runs. The task keeps the pointer it was given, so
 * that structure must live as long as the task. The start acknowledgement goes through
 * module_init_ack, which applies the test setting; the stop acknowledgement is sent directly.
 */
#include "module_stub.h"

#include <string.h>
#include <strings.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "doss.h"
#include "hvn_settings.h"
#include "hvn_signal.h"
#include "spy.h"

namespace {

// HVN_STUB_ACK: test hook of the stand-in modules' HVN_INIT acknowledgement,
// "NAME=mode[:ms],..." with mode one of "late", "never", "twice".
const hvn::settings::TextSetting kStubAck{"HVN_STUB_ACK", ""};

// The mode of `module` ("" none) and its delay.
std::string stub_ack_mode(const char* module, int64_t* delay_ms) {
  // With "A=late:500,B=never" and module "b", the first item ends at comma 10, the scan resumes at
  // 11 and "never" is returned with delay 0. The first matching item wins; items without "=" are
  // skipped.
  const std::string all = kStubAck.value();
  *delay_ms = 0;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t comma = all.find(',', pos);
    std::string item =
        all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? all.size() : comma + 1;
    size_t eq = item.find('=');
    if (eq == std::string::npos || strcasecmp(item.substr(0, eq).c_str(), module) != 0) continue;
    std::string mode = item.substr(eq + 1);
    size_t colon = mode.find(':');
    if (colon != std::string::npos) {
      *delay_ms = atoll(mode.c_str() + colon + 1);
      mode.resize(colon);
    }
    return mode;
  }
  return {};
}

void ack(HvnModuleStub* m, uint32_t signo) {
  SPY_LOG(m->key, SPY_NORMAL, "                         sending %s signal to %s",
          hvn_signo_to_string(signo), "MAIN");
  hvn_send_header(signo, *m->queue, m->name);
}

void stub_task(void* arg) {
  auto* m = static_cast<HvnModuleStub*>(arg);
  for (;;) {
    // The holder releases each signal at the end of its round, unknown ones included.
    std::unique_ptr<void, DossSignalDeleter> sig(dossReceiveSignal(*m->queue));
    if (!sig) return;  // the process stops
    uint32_t signo = dossSignalNo(sig.get());
    switch (signo) {
      case HVN_INIT:
        SPY_LOG(m->key, SPY_NORMAL, "                         received HVN_INIT signal");
        module_init_ack(m->name, *m->queue, m->key);
        break;
      case HVN_TERM:
        SPY_LOG(m->key, SPY_NORMAL, "                         received HVN_TERM signal");
        ack(m, HVN_TERM_ACK);
        break;
      default:
        SPY_LOG(m->key, SPY_MINOR, "                  unknown signal received: 0x%08x", signo);
        break;
    }
  }
}

}  // namespace

void module_init_ack(const char* name, XqId_t queue, int key) {
  int64_t delay = 0;
  const std::string mode = stub_ack_mode(name, &delay);
  if (mode == "never") return;
  // The calling task itself sleeps here, so a stub handles no other signal until the delay is
  // over.
  if (mode == "late") XtSleep(nullptr, static_cast<int>(delay));
  // A temporary record is enough, because ack uses it only during the call.
  HvnModuleStub m{name, 0, &queue, key};
  ack(&m, HVN_INIT_ACK);
  if (mode == "twice") ack(&m, HVN_INIT_ACK);
}

void module_stub_init(HvnModuleStub* m) {
  m->key = spy_register_key(m->name, 3);
  (void)XqCreateNamed(m->name, 0, m->queue, m->key);
}

void module_stub_start(HvnModuleStub* m) {
  (void)XtCreateNamed(m->name, m->priority, stub_task, m, &m->task, m->key);
}
