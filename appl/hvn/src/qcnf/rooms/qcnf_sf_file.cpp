// The FILE block of the configuration file: a header line per file, its content bytes
// exactly as stored (NUL bytes included) between two separator lines.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qcnf_core_int.h"
#include "qcnf_file.h"
#include "qcnf_sf.h"
#include "qcnf_sf_list.h"
#include "qcnf_util.h"
#include "spy.h"

namespace {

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

namespace {

// The entries a save's snapshot took (each shared with the list, see SfList) and whether
// the per-user COA files were to be written then; only the save that holds "qcnffs"
// uses it. The entries are kept for the next save, which takes them again only when the
// list changed since (its copy of 50 000 references would be most of the snapshot's hold);
// an entry replaced or removed meanwhile is freed then.
struct SfSave {
  std::vector<SfList::Ref> entries;
  uint64_t generation = 0;
  bool taken = false;
  bool write_coa = true;
};
SfSave g_save;

void render(QcnfFileWriter& w, const std::vector<SfList::Ref>& entries, bool write_coa) {
  // Room for every entry at once: the block holds as many bytes as the files and a few
  // lines per file.
  size_t total = 2;
  for (const SfList::Ref& e : entries)
    total += static_cast<size_t>(e->length) + 3 * (64 + strlen(e->name())) + 8;
  w.reserve(total);
  static const std::string dashes(QCNF_LINE_SIZE, '-');
  char esc[2 * CNF_FILE_NAME_SIZE];
  for (const SfList::Ref& ref : entries) {
    const SfEntry& e = *ref;
    if (e.length == 0 || (!write_coa && is_user_coa(e.id))) continue;
    // The name is escaped like every name column so that "|" and "^" read back.
    qcnf_util_escape_field(e.name(), esc, sizeof esc);
    char* line = w.line();
    int n = snprintf(line, QCNF_LINE_SIZE, "FILE|%10u|%10ld|%4d|%s", e.id,
                     static_cast<long>(e.timestamp), e.length, esc);
    if (n < 0) continue;
    size_t len = std::min(static_cast<size_t>(n), QCNF_LINE_SIZE - 3);
    w.write(line, len);
    w.write("\r\n", 2);
    w.write(dashes.data(), len);
    w.write("\r\n", 2);
    w.write(reinterpret_cast<const char*>(e.content()), static_cast<size_t>(e.length));
    if (e.content()[static_cast<size_t>(e.length) - 1] != '\n') w.write("\r\n", 2);
    w.write(dashes.data(), len);
    w.write("\r\n", 2);
  }
  w.end_block();
}

}  // namespace

namespace {
// With "qcnfs" held.
void take_entries() {
  const SfList& list = sf_list();
  if (g_save.taken && g_save.generation == list.generation()) return;
  g_save.entries = list.snapshot();
  g_save.generation = list.generation();
  g_save.taken = true;
}
}  // namespace

// The entries taken in a hold of their own before the snapshot, whose hold then takes
// them again only when they changed meanwhile.
void qcnf_sf_save_prepare() {
  QcnfSaveHold lock;
  take_entries();
}

// A load ends with the entries taken, so that the first save after it finds them taken
// (their copy is coldest then, several ms of the store's mutex).
void qcnf_sf_after_load() { take_entries(); }

void qcnf_sf_save_snapshot() {
  take_entries();
  g_save.write_coa = qcnf_get_write_pp_settings() != 0;
}

void qcnf_sf_save_finish(QcnfFileWriter& w) { render(w, g_save.entries, g_save.write_coa); }

void qcnf_sf_write_block(QcnfFileWriter& w) {
  qcnf_sf_save_snapshot();
  qcnf_sf_save_finish(w);
}

namespace {

// A signed decimal column (time stamps may be set by a caller); 1 when it is one.
int parse_int32(const char* start, int32_t* out) {
  const char* p = start;
  while (*p == ' ') ++p;
  bool negative = *p == '-';
  uint32_t v = 0;
  if (!qcnf_util_parse_uint(negative ? p + 1 : p, 0, negative ? 0x80000000u : INT32_MAX, &v))
    return 0;
  *out = negative ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(v);
  return 1;
}

// The columns of a FILE line: id | time stamp | length | name. false when the length or
// a column before the name is missing: then no content follows the line.
bool file_columns(const char* line, const char** ts_col, const char** name_col, uint32_t* length) {
  if (strncmp(line, "FILE|", 5) != 0) return false;
  *ts_col = strchr(line + 5, '|');
  const char* len_col = *ts_col ? strchr(*ts_col + 1, '|') : nullptr;
  *name_col = len_col ? strchr(len_col + 1, '|') : nullptr;
  return *name_col != nullptr && qcnf_util_parse_uint(len_col + 1, 0, INT32_MAX, length);
}

}  // namespace

uint32_t qcnf_sf_content_length(const char* line) {
  const char *ts_col, *name_col;
  uint32_t length = 0;
  return file_columns(line, &ts_col, &name_col, &length) ? length : 0;
}

int parse_file_line(char* line, QcnfFileReader& r) {
  if (strncmp(line, "FILE|", 5) != 0) return 0;
  // Each column is read strictly; a damaged one drops the entry, but the content its
  // length announces is always read past, so that no content line is ever taken for a
  // record.
  const char* id_col = line + 5;
  const char *ts_col, *name_col;
  uint32_t length = 0;
  if (!file_columns(line, &ts_col, &name_col, &length)) {
    SPY_LOG(key(), SPY_MAJOR, "%s(): damaged FILE line dropped: %.60s", __func__, line);
    return 1;
  }
  if (length == 0) return 1;  // nothing follows an empty entry
  uint32_t id = 0;
  int32_t ts = 0;
  bool id_ok = qcnf_util_parse_uint(id_col, 0, UINT32_MAX, &id) && file_id_valid(id);
  bool ts_ok = parse_int32(ts_col + 1, &ts);
  char name[CNF_FILE_NAME_SIZE] = "";
  qcnf_util_unescape_field(name_col + 1, nullptr, name, sizeof name);
  // A later entry with a loaded id is dropped (named by its header line).
  const bool duplicate = id_ok && sf_list().find(id) != nullptr;
  if (duplicate) (void)r.drop_duplicate("FILE", id);
  // The separator line behind the header, then exactly `length` content bytes.
  r.skip_line();
  const bool too_long = length > static_cast<uint32_t>(CNF_FILE_MAX_LENGTH);
  const char* damaged = !id_ok ? "id" : !ts_ok ? "time stamp" : too_long ? "length" : nullptr;
  const char* content = r.take(length);
  if (damaged) {
    SPY_LOG(key(), SPY_MAJOR, "%s(): damaged FILE entry (%s) dropped, %u content bytes skipped",
            __func__, damaged, length);
    if (content == nullptr)
      SPY_LOG(key(), SPY_MAJOR, "%s(): file ends inside the skipped content", __func__);
    return 1;
  }
  if (content == nullptr) {
    SPY_LOG(key(), SPY_MINOR, "%s(): file id[%u] truncated (less than %u bytes), entry dropped",
            __func__, id, length);
    return 1;
  }
  if (duplicate) return 1;  // its content was read past like any other
  auto len = static_cast<int32_t>(length);
  const auto* bytes = reinterpret_cast<const uint8_t*>(content);
  sf_list().push_back(id, name, ts, bytes, len);
  if (id == CNF_FILE_COMPLIANCE_INFO && g_compliance_hook) g_compliance_hook(bytes, len);
  return 1;
}
