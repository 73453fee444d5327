// Module QACL: init and start from the module table, the console command "qacl" and the
// trace printer of message texts.
#include "qacl_main.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "console.h"
#include "doss.h"
#include "qacl.h"
#include "qacl_cipher.h"
#include "qacl_conversion.h"
#include "qacl_proxy.h"
#include "qacl_task.h"
#include "spy.h"
#include "xml_scan.h"

// Sets up the module's queue, semaphore and proxies, starts its task, and turns the operator's
// console words into signals sent to that queue. Trace texts take another path: they are formatted
// into a heap buffer, masked in place and only then logged piece by piece. The masking looks up
// element and attribute names in a table collected from the catalogue's descriptors. qaclInit has
// to run before qaclStart.
XqId_t qacl_queue = nullptr;
XsId_t qacl_cmd_sem = nullptr;

namespace {

XtId_t g_task{};

// ---- secrets in traces

// "element attribute" of every secret attribute of the catalogue's messages and records.
class SecretTable {
 public:
  SecretTable() {
    const Qacl::CatalogueRow* rows = Qacl::catalogue();
    for (size_t i = 0; i < Qacl::kCatalogueSize; ++i) add(*rows[i].desc, rows[i].tag);
  }
  bool secret(std::string_view element, std::string_view attribute) const {
    std::string key;
    key.reserve(element.size() + attribute.size() + 1);
    key.append(element).append(1, ' ').append(attribute);
    return pairs_.count(key) != 0;
  }

 private:
  // Walks a descriptor depth first. A nested record is entered under its field's name, the name
  // looked up as the element, so one record used by two fields gives two sets of pairs. The
  // recursion has no depth limit and relies on no record containing itself.
  void add(const Qacl::StructDesc& d, const char* element) {
    for (uint16_t i = 0; i < d.count; ++i) {
      const Qacl::Field& f = d.fields[i];
      if (f.form == Qacl::Form::Password || f.form == Qacl::Form::PrivateKeyPassword ||
          (f.flags & Qacl::kUnlogged))
        pairs_.insert(std::string(element) + " " + f.name);
      if ((f.form == Qacl::Form::Child || f.form == Qacl::Form::Array) && f.record)
        add(*f.record, f.name);
    }
  }
  std::set<std::string> pairs_;
};

// Built on the first call, with initialisation guarded by the language against concurrent callers,
// and only read afterwards.
const SecretTable& secrets() {
  static const SecretTable table;
  return table;
}

}  // namespace

namespace Qacl {

// Overwrites each value with as many asterisks, so the length and the offsets still to be scanned
// stay valid.
void mask_secrets(char* t, size_t len) {
  xml_scan_attributes(
      t, len,
      [](void* text, std::string_view element, std::string_view attribute, size_t begin,
         size_t end) {
        if (secrets().secret(element, attribute))
          memset(static_cast<char*>(text) + begin, '*', end - begin);
      },
      t);
}

}  // namespace Qacl

void qacl_trace(int key, int level, const char* format, ...) {
  if (!spy_enabled(key, level)) return;
  std::unique_ptr<char[]> buf(new char[QACL_TRACE_BUFFER]);
  va_list ap;
  va_start(ap, format);
  const int n = vsnprintf(buf.get(), QACL_TRACE_BUFFER, format, ap);
  va_end(ap);
  if (n < 0) {
    spy_log(key, SPY_MINOR, "                         vsnprintf returns negative (%d)!", n);
    return;
  }
  // vsnprintf returns the length the full text would need, without the NUL. A result equal to
  // QACL_TRACE_BUFFER is therefore already cut by one character.
  size_t len = static_cast<size_t>(n);
  if (len >= QACL_TRACE_BUFFER) {
    spy_log(key, SPY_MINOR,
            "                         Trace comment too long %u > %u. Truncating...",
            static_cast<unsigned>(len), static_cast<unsigned>(QACL_TRACE_BUFFER));
    len = QACL_TRACE_BUFFER - 1;
  }
  // Must precede the splitting, as a value lying across two pieces could not be recognised in
  // either.
  Qacl::mask_secrets(buf.get(), len);
  for (size_t off = 0; off < len; off += QACL_TRACE_PIECE) {
    const size_t piece = len - off < QACL_TRACE_PIECE ? len - off : QACL_TRACE_PIECE;
    // The precision bounds the output because a piece has no NUL of its own.
    spy_log(key, level, "%.*s", static_cast<int>(piece), buf.get() + off);
  }
}

namespace {

const console_task_word_t kCmdWords[] = {
    {"start", "start HVN AXI Client task", QACL_START_CMD, false},
    {"stop", "stop  HVN AXI Client task", QACL_STOP_CMD, false},
    {"status", "status of connections", QACL_STATUS_CMD, true},
    {nullptr, nullptr, 0, false},
};
const console_task_cmd_t kCommand = {
    "qacl",
    "QACL-cmd Version 1.0 (21. 11. 11) usage:",
    "QACL",
    &qacl_cmd_sem,
    [](uint32_t signo) { dossSendSignal(qacl_queue, dossAllocSig<DossSignal_t>(signo)); },
    kCmdWords};

}  // namespace

void qacl_cmd_usage() { console_task_usage(kCommand); }

void qacl_cmd(int argc, char** argv) {
  SPY_LOG(Qacl::log_key(), SPY_FUNC, "                         qacl_cmd()");
  console_task_command(argc, argv, kCommand);
}

void qaclInit() {
  const int key = Qacl::log_key();  // "QACL", level 3
  (void)XqCreateNamed("QACL", 0, &qacl_queue, key);
  if (XsCreate("QACL_cmd", 0, &qacl_cmd_sem) != KXP_OK)
    SPY_LOG(key, SPY_MAJOR, "semaphore %s not created", "QACL_cmd");
  (void)Qacl::init_proxies();
  DOSS_ASSERT(Qacl::runtime_check());
  // The password attributes' key is read now, not in the middle of a site's answer.
  axiUtilInitAttrKey();
}

void qaclStart() {
  (void)XtCreateNamed("QACL", 30, qacl_task, nullptr, &g_task, Qacl::log_key());
  // From here on an operator can trigger the sender in kCommand, which reads qacl_queue at that
  // moment.
  console_register_cmd("qacl", qacl_cmd, "qacl related commands");
}
