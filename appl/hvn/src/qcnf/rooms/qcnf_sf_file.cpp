// The FILE block of the configuration file: a header line per file, its content bytes
// exactly as stored (NUL bytes included) between two separator lines.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "qcnf_file.h"
#include "qcnf_sf.h"
#include "qcnf_sf_list.h"
#include "qcnf_util.h"
#include "spy.h"

namespace {

// Largest content a FILE entry of a configuration file may announce; a longer length is
// a damaged line, not a file to allocate.
constexpr long kMaxLoadLength = 16L * 1024 * 1024;

bool is_user_coa(uint32_t id) { return id > CNF_FILE_USR_COA_BASE && id <= 0x20002; }

void (*g_compliance_hook)(const uint8_t*, int32_t) = nullptr;

int key() { return qcnf_get_log_module(); }

}  // namespace

void qcnf_sf_set_compliance_hook(void (*hook)(const uint8_t* text, int32_t length)) {
  g_compliance_hook = hook;
}

SfList& sf_list() {
  static SfList list;
  return list;
}

void qcnf_sf_write_block(QcnfFileWriter& w) {
  const bool write_coa = qcnf_get_write_pp_settings() != 0;
  char esc[2 * CNF_FILE_NAME_SIZE];
  for (const SfEntry& e : sf_list().entries()) {
    if (e.length == 0 || (!write_coa && is_user_coa(e.id))) continue;
    // The name is escaped like every name column so that "|" and "^" read back.
    qcnf_util_escape_field(e.name, esc, sizeof esc);
    char* line = w.line();
    int n = snprintf(line, QCNF_LINE_SIZE, "FILE|%10u|%10ld|%4d|%s", e.id,
                     static_cast<long>(e.timestamp), e.length, esc);
    if (n < 0) continue;
    size_t len = std::min(static_cast<size_t>(n), QCNF_LINE_SIZE - 3);
    std::string sep(len, '-');
    w.write(line, len);
    w.write("\r\n", 2);
    w.write(sep.data(), sep.size());
    w.write("\r\n", 2);
    w.write(reinterpret_cast<const char*>(e.content.get()), static_cast<size_t>(e.length));
    if (e.content[static_cast<size_t>(e.length) - 1] != '\n') w.write("\r\n", 2);
    w.write(sep.data(), sep.size());
    w.write("\r\n", 2);
  }
  w.end_block();
}

int parse_file_line(char* line, QcnfFileReader& r) {
  if (strncmp(line, "FILE|", 5) != 0) return 0;
  char* p = line + 5;
  char* end = nullptr;
  unsigned long id = strtoul(p, &end, 10);
  const char* bar = strchr(p, '|');
  long ts = bar ? strtol(bar + 1, &end, 10) : 0;
  bar = bar ? strchr(bar + 1, '|') : nullptr;
  long length = bar ? strtol(bar + 1, &end, 10) : 0;
  bar = bar ? strchr(bar + 1, '|') : nullptr;
  char name[CNF_FILE_NAME_SIZE] = "";
  if (bar) qcnf_util_unescape_field(bar + 1, nullptr, name, sizeof name);
  if (bar == nullptr || length <= 0) return 1;
  if (length > kMaxLoadLength) {  // nothing sensible to skip: the header is all we know
    SPY_LOG(key(), SPY_MINOR, "%s(): file id[%lu] length %ld invalid, entry dropped", __func__, id,
            length);
    return 1;
  }
  // The separator line behind the header, then exactly `length` content bytes.
  FILE* f = r.file();
  int c;
  while ((c = getc(f)) != EOF && c != '\n') {
  }
  std::unique_ptr<uint8_t[]> content(new uint8_t[static_cast<size_t>(length)]);
  size_t got = fread(content.get(), 1, static_cast<size_t>(length), f);
  if (got != static_cast<size_t>(length)) {
    SPY_LOG(key(), SPY_MINOR, "%s(): file id[%lu] truncated (%zu of %ld bytes), entry dropped",
            __func__, id, got, length);
    return 1;
  }
  if (!file_id_valid(static_cast<uint32_t>(id))) {  // content read past, entry dropped
    SPY_LOG(key(), SPY_MINOR, "%s(): file id[%lu] invalid, entry dropped", __func__, id);
    return 1;
  }
  auto len = static_cast<int32_t>(length);
  sf_list().push_back(static_cast<uint32_t>(id), name, static_cast<int32_t>(ts), content.get(),
                      len);
  if (id == CNF_FILE_COMPLIANCE_INFO && g_compliance_hook) g_compliance_hook(content.get(), len);
  return 1;
}
