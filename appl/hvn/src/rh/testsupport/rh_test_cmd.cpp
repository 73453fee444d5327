// RH's test words of "ds test ...": identities held in RH's container and RH's orders
// posted to DS, as a test program (the test build of hvn among them) registers them.
#include "rh_test_cmd.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "doss.h"
#include "ds.h"
#include "ds_cmd.h"
#include "rh.h"
#include "rh_container.h"
#include "rh_if_ds.h"

namespace {

enum class Kind { ipei, num, uid, ppn };

// A transaction that only holds its keys: it waits in IDLE for nothing and arms no timer.
class HeldTrans : public rhClssTrans {
 public:
  explicit HeldTrans(const rhTransKeyData& key)
      : rhClssTrans(rhTransType::SUBSCR, key, rhRoamingData{}, kNoPari) {}

 private:
  static constexpr uint8_t kNoPari[4] = {};
  static constexpr StateRow kTable[] = {{rhTransState::IDLE, 0, nullptr, rhTimer::keep}};
  std::span<const StateRow> stateTable() const override { return kTable; }
};

// A held UID or number needs a device key of its own: above every central PPN (1..50000).
uint32_t g_nextHeldPPN = 0x40000000;

// The transaction that holds the key, NULL when none.
rhClssTrans* held_by(Kind kind, const std::string& value, long id) {
  rhClssTrans* t = nullptr;
  rhTransState state{};
  if (kind == Kind::ppn) (void)rhTransContainer.findTrans(static_cast<uint32_t>(id), 0, &t);
  if (kind == Kind::uid) (void)rhTransContainer.findTrans(0, static_cast<uint32_t>(id), &t);
  if (kind == Kind::num) (void)rhTransContainer.findTransByNumber(value.c_str(), &state, &t);
  return t;
}

void take(Kind kind, const std::string& value, long id) {
  if (kind == Kind::ipei) {
    (void)rhTransContainer.lockIpei(value.c_str(), 0);
    return;
  }
  if (held_by(kind, value, id)) return;
  rhTransKeyData key{};
  key.globPPN = kind == Kind::ppn ? static_cast<uint32_t>(id) : g_nextHeldPPN++;
  if (kind == Kind::uid) key.globUID = static_cast<uint32_t>(id);
  if (kind == Kind::num) snprintf(key.number, sizeof key.number, "%s", value.c_str());
  (void)rhTransContainer.addTrans(std::make_unique<HeldTrans>(key));
}

void give_back(Kind kind, const std::string& value, long id) {
  if (kind == Kind::ipei) {
    (void)rhTransContainer.unlockIpei(value.c_str());
    return;
  }
  if (const rhClssTrans* t = held_by(kind, value, id)) rhTransContainer.releaseTrans(t->globPPN());
}

bool parse_kind(const char* word, Kind* out) {
  static const struct {
    const char* name;
    Kind kind;
  } kKinds[] = {{"ipei", Kind::ipei}, {"num", Kind::num}, {"uid", Kind::uid}, {"ppn", Kind::ppn}};
  for (const auto& k : kKinds)
    if (strcasecmp(word, k.name) == 0) {
      *out = k.kind;
      return true;
    }
  return false;
}

// The words from `first` on, one blank between each (an IPEI holds blanks).
std::string rest(int argc, char** argv, int first) {
  std::string out;
  for (int i = first; i < argc; ++i) out += (i > first ? " " : "") + std::string(argv[i]);
  return out;
}

// "hold" and "release".
bool hold(bool on, int argc, char** argv, char* reply, size_t size) {
  Kind kind{};
  if (argc < 3 || !parse_kind(argv[1], &kind)) return false;
  std::string value = rest(argc, argv, 2);
  long id = 0;
  if ((kind == Kind::uid || kind == Kind::ppn) &&
      (argc != 3 || !ds_cmdNumber(argv[2], 1, 50000, &id))) {
    snprintf(reply, size, "ds test: id out of range 1..50000: %s", value.c_str());
    return true;
  }
  if (kind == Kind::uid || kind == Kind::ppn) value = std::to_string(id);
  // The container changes between two signals of DS and of RH.
  dsRh_beginThread();
  if (on)
    take(kind, value, id);
  else
    give_back(kind, value, id);
  const size_t count = rhTransContainer.count() + rhTransContainer.lockCount();
  dsRh_endThread();
  snprintf(reply, size, "ds test: %s %s '%s' (%zu held)", on ? "hold" : "release", argv[1],
           value.c_str(), count);
  return true;
}

template <size_t N>
void put(char (&field)[N], const char* text) {
  snprintf(field, N, "%s", text ? text : "");
}

// "order": one of RH's signals to DS, posted as RH does. The texts: a device's IPEI, a
// user's number, or for "fixed" and "end" the number and then the IPEI.
bool order(int argc, char** argv, char* reply, size_t size) {
  if (argc < 5) return false;
  long cvn = 0, uid = 0, ppn = 0;
  if (!ds_cmdNumber(argv[2], 0, 0xFFFFFFFFL, &cvn) || !ds_cmdNumber(argv[3], 0, 0xFFFF, &uid) ||
      !ds_cmdNumber(argv[4], 0, 0xFFFFFFFFL, &ppn)) {
    snprintf(reply, size, "ds test: cvn, uid or ppn out of range");
    return true;
  }
  const char* action = argv[1];
  const bool dev = strcasecmp(action, "dev") == 0;
  const std::string texts = rest(argc, argv, 5);
  const std::string first = dev ? texts : (argc > 5 ? argv[5] : "");
  const std::string second = rest(argc, argv, 6);
  const char* text1 = first.c_str();
  const char* text2 = second.c_str();
  void* signal = nullptr;
  if (dev) {
    auto* s = dossAllocSig<DsRhDeleteDevRequest_t>(DS_RH_DELETE_DEV_REQUEST);
    s->cvnId = static_cast<uint32_t>(cvn);
    s->globPPN = static_cast<uint32_t>(ppn);
    put(s->ipei, text1);
    signal = s;
  } else if (strcasecmp(action, "usr") == 0) {
    auto* s = dossAllocSig<DsRhDeleteUsrRequest_t>(DS_RH_DELETE_USR_REQUEST);
    s->cvnId = static_cast<uint32_t>(cvn);
    s->globUID = static_cast<uint16_t>(uid);
    put(s->number, text1);
    signal = s;
  } else if (strcasecmp(action, "fixed") == 0) {
    auto* s = dossAllocSig<DsRhDeleteUsrFixedRequest_t>(DS_RH_DELETE_USR_FIXED_REQUEST);
    s->cvnId = static_cast<uint32_t>(cvn);
    s->globUID = static_cast<uint16_t>(uid);
    s->globPPN = static_cast<uint32_t>(ppn);
    put(s->number, text1);
    put(s->ipei, text2);
    signal = s;
  } else if (strcasecmp(action, "end") == 0) {
    auto* s = dossAllocSig<DsRhTransactionEnd_t>(RH_DS_SIGNO_TRANSACTION_END_TO_DS);
    s->cvnId = static_cast<uint32_t>(cvn);
    s->globUID = static_cast<uint32_t>(uid);
    s->globPPN = static_cast<uint32_t>(ppn);
    put(s->number, text1);
    put(s->ipei, text2);
    signal = s;
  } else {
    return false;
  }
  dossSendSignal(ds_queue, signal);
  snprintf(reply, size, "ds test: order %s posted", action);
  return true;
}

}  // namespace

bool rh_if_ds_testCommand(int argc, char** argv, char* reply, size_t size) {
  if (argc < 2) return false;
  if (strcasecmp(argv[1], "hold") == 0 || strcasecmp(argv[1], "release") == 0)
    return hold(strcasecmp(argv[1], "hold") == 0, argc - 1, argv + 1, reply, size);
  if (strcasecmp(argv[1], "order") == 0) return order(argc - 1, argv + 1, reply, size);
  return false;
}

void rh_test_console_register() { rh_if_ds_setTestCommand(rh_if_ds_testCommand); }
