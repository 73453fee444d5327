// Stored files: the list with its index by id, set/get, the default template and the
// console listing.
#include "qcnf_sf.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>

#include "console.h"
#include "libvane.h"
#include "qcnf_file.h"
#include "qcnf_sf_list.h"
#include "qcnf_util.h"
#include "spy.h"

// Keeps stored files in one list shared under QcnfLock and offers reading, setting, a default
// template and a console command. Changes go through qcnf_set_file_content, which checks and trims
// the caller's record, lets set_locked choose between update, delete and add, and on RV_OK
// notifies and marks the store changed. The default template and the console actions use that same
// path. It takes the lock itself, even when qcnf_int_update_file_settings already holds it, so the
// lock has to allow nesting on one thread.
const char* const CNF_FILE_KESTREL_TEMPLATE_NAME = "kestrel_template.txt";

namespace {

int key() { return qcnf_get_log_module(); }

void notify_file(uint32_t id, uint32_t bits, XqId_t originator) {
  // This file is stored and marked changed like the others; just the notification is left out.
  if (id == CNF_FILE_COMPLIANCE_INFO) {
    SPY_LOG(key(), SPY_NORMAL, "%s(): no axi notification for CNF_FILE_COMPLIANCE_INFO",
            "qcnf_set_file_content");
    return;
  }
  QCNF_NOTIFY(NH_MODIFIED, originator, QCNF_FILE_PARAMS, bits, 0, 0, 0, 0, &id, sizeof id);
}

// Hands over the time stamps of both the caller's record and the stored entry. True means that the
// caller has to report a time stamp change.
bool stamp(QcnfFileContent_t* f, SfEntry* e, bool changed, int ts_mode) {
  return qcnf_util_update_time_stamp(reinterpret_cast<uint32_t*>(&f->timestamp),
                                     reinterpret_cast<uint32_t*>(&e->timestamp), changed,
                                     static_cast<QcnfTimeStampMode>(ts_mode)) != 0;
}

bool same_content(const SfEntry& e, const uint8_t* content, int32_t length) {
  // Lengths are compared first, so memcmp stays within both buffers.
  return e.length == length && memcmp(e.content(), content, static_cast<size_t>(length)) == 0;
}

// The steps of a set with the mutex held; returns the result and the change bits.
CnfRetValue set_locked(QcnfFileContent_t* f, int ts_mode, uint32_t* bits) {
  SfEntry* e = sf_list().find_for_write(f->id);
  // Together with e this picks the case: entry and content update, entry alone deletes, content
  // alone adds, neither gives RV_NOT_FOUND.
  bool has_content = f->length != 0 && f->content != nullptr;
  *bits = 0;
  if (e != nullptr && has_content) {
    if (strncmp(e->name(), f->name, CNF_FILE_NAME_SIZE) != 0) {
      e->set_name(f->name);
      SPY_LOG(key(), SPY_NORMAL, "changed file id[%u] name '%s'", f->id, e->name());
      *bits |= QCNF_MOD_FILE_NAME;
    }
    // Name and content are compared separately, so a rename alone reports the name bit without
    // rewriting the bytes.
    if (!same_content(*e, f->content, f->length)) {
      e->assign(f->content, f->length);
      SPY_LOG(key(), SPY_NORMAL, "updating file id[%u] (%u bytes)", f->id,
              static_cast<unsigned>(f->length));
      *bits |= QCNF_MOD_FILE_CONTENT;
    }
    // Runs before the test for no change, so a call that alters nothing but the time stamp still
    // counts as a change and returns RV_OK.
    if (stamp(f, e, *bits != 0, ts_mode)) *bits |= QCNF_MOD_FILE_TIMESTAMP;
    if (*bits == 0) {
      SPY_LOG(key(), SPY_NORMAL, "%s(): no change for file id[%u]", "set_file_content", f->id);
      // Any result but RV_OK makes the caller return early, without a notification or a changed
      // mark.
      return RV_NO_CHANGE;
    }
    return RV_OK;
  }
  if (e != nullptr) {
    sf_list().erase(f->id);
    SPY_LOG(key(), SPY_NORMAL, "deleting file id[%u]", f->id);
    *bits = QCNF_MOD_FILE_CONTENT | QCNF_MOD_FILE_NAME;
    return RV_OK;
  }
  if (!has_content) return RV_NOT_FOUND;
  // The entry starts with time stamp 0; stamp() is then told that something changed and decides on
  // the final value.
  e = sf_list().push_front(f->id, f->name, 0, f->content, f->length);
  SPY_LOG(key(), SPY_NORMAL, "adding file id[%u] (%u bytes)", f->id,
          static_cast<unsigned>(f->length));
  *bits = QCNF_MOD_FILE_CONTENT | QCNF_MOD_FILE_NAME;
  // A new file keeps time stamp 0 in mode 1.
  if (stamp(f, e, true, ts_mode)) *bits |= QCNF_MOD_FILE_TIMESTAMP;
  return RV_OK;
}

}  // namespace

// Id 0 is valid through the first range. The two base values themselves are excluded: offsets run
// from 1 to 50000 and from 1 to QCNF_SITE_ID_MAX, here 500.
bool file_id_valid(uint32_t id) {
  return id <= CNF_FILE_PROFILE_LAST ||
         (id > CNF_FILE_USR_COA_BASE && id <= CNF_FILE_USR_COA_BASE + 50000) ||
         id == CNF_FILE_KESTREL_TEMPLATE ||
         (id > CNF_FILE_CVN_VALUES_BASE && id <= CNF_FILE_CVN_VALUES_BASE + QCNF_SITE_ID_MAX) ||
         id == CNF_FILE_COMPLIANCE_INFO;
}

int qcnf_get_write_pp_settings() { return qcnf_file_pp_write(); }
void qcnf_set_write_pp_settings(int on) { qcnf_file_set_pp_write(on); }

CnfRetValue qcnf_get_file_length(uint32_t id, int32_t* length) {
  if (!file_id_valid(id)) {
    SPY_LOG(key(), SPY_MINOR, "Get file length failed: invalid file id");
    return RV_FILE_ID_INVALID;
  }
  QcnfLock lock;
  const SfEntry* e = sf_list().find(id);
  // length may be null. An unknown file yields 0, while an invalid id returned earlier and left
  // the caller's value untouched.
  if (length) *length = e ? e->length : 0;
  return e ? RV_OK : RV_NOT_FOUND;
}

// With content null this fills in just time stamp, name and length, so a caller can learn the size
// first. length is output, not a capacity: a non-null buffer must have room for the whole file.
CnfRetValue qcnf_get_file_content(QcnfFileContent_t* file) {
  if (file == nullptr) return RV_NOT_FOUND;
  if (!file_id_valid(file->id)) {
    SPY_LOG(key(), SPY_MINOR, "Get file content failed: invalid file id");
    return RV_FILE_ID_INVALID;
  }
  QcnfLock lock;
  const SfEntry* e = sf_list().find(file->id);
  if (e == nullptr) return RV_NOT_FOUND;
  file->timestamp = e->timestamp;
  strlcpy(file->name, e->name(), sizeof file->name);
  file->length = e->length;
  if (file->content != nullptr) memcpy(file->content, e->content(), static_cast<size_t>(e->length));
  return RV_OK;
}

CnfRetValue qcnf_get_file_head(uint32_t id, uint8_t* out, size_t size, int32_t* length) {
  *length = 0;
  if (!file_id_valid(id)) return RV_FILE_ID_INVALID;
  QcnfLock lock;
  const SfEntry* e = sf_list().find(id);
  if (e == nullptr) return RV_NOT_FOUND;
  // Copies the shorter of buffer and file: size 16 with a 10-byte file gives 10, size 4 gives 4.
  // The caller sees the copied count, not the file's full length.
  size_t n = std::min(size, static_cast<size_t>(e->length));
  memcpy(out, e->content(), n);
  *length = static_cast<int32_t>(n);
  return RV_OK;
}

// The caller's record is modified: the name is terminated, length loses trailing zero bytes and
// the time stamp may be updated. Length 0 after trimming requests a delete.
CnfRetValue qcnf_set_file_content(QcnfFileContent_t* file, int ts_mode, XqId_t originator) {
  SPY_LOG(key(), SPY_INFO, "%s()", __func__);
  if (file == nullptr) return RV_NOT_FOUND;
  if (!file_id_valid(file->id)) {
    SPY_LOG(key(), SPY_MINOR, "Set file content id[%u] invalid", file->id);
    return RV_FILE_ID_INVALID;
  }
  file->name[sizeof file->name - 1] = '\0';
  // A control character in the name would split the file's header line when saved; the
  // reader strips trailing blanks, so such a name would change at the next start.
  if (!qcnf_util_column_safe(file->name)) {
    SPY_LOG(key(), SPY_MINOR,
            "Set file content id[%u] failed: name holds a control character or ends with a blank",
            file->id);
    return RV_FILE_NAME_INVALID;
  }
  // Length 0 with null content passes, being a plain delete request. A null pointer with another
  // length must stop here, because the trimming below reads the bytes.
  if (file->length < 0 || (file->length != 0 && file->content == nullptr)) {
    SPY_LOG(key(), SPY_MINOR,
            "Set file content id[%u] name '%s' failed: content empty (length = %d)", file->id,
            file->name, file->length);
    return RV_FILE_CONTENT_EMPTY;
  }
  // Trailing zero bytes are not part of a file; only zero bytes make a delete.
  while (file->length > 0 && file->content[file->length - 1] == 0) --file->length;
  // Checked after trimming, so zero padding does not count: "ab" followed by three zero bytes has
  // length 2.
  if (file->length > CNF_FILE_MAX_LENGTH) {
    SPY_LOG(key(), SPY_MINOR,
            "Set file content id[%u] name '%s' failed: %d bytes, more than %d can be stored",
            file->id, file->name, file->length, CNF_FILE_MAX_LENGTH);
    return RV_FILE_ERROR;
  }
  // Held until return, so the notification and the changed mark also happen under the mutex.
  QcnfLock lock;
  uint32_t bits = 0;
  CnfRetValue rv = set_locked(file, ts_mode, &bits);
  if (rv != RV_OK) return rv;
  // While the store starts (its default template) nobody is there to be told.
  if (!qcnf_is_starting()) notify_file(file->id, bits, originator);
  SPY_LOG(key(), SPY_NORMAL, "set file content id[%u] name '%s'", file->id, file->name);
  qcnf_mark_changed();
  return RV_OK;
}

void set_kestrel_template_default_file(int ts_mode, XqId_t originator) {
  SPY_LOG(key(), SPY_FUNC, "%s", __func__);
  size_t len = 0;
  const char* text = qcnf_sf_default_template(&len);
  QcnfFileContent_t f{};
  f.id = CNF_FILE_KESTREL_TEMPLATE;
  strlcpy(f.name, CNF_FILE_KESTREL_TEMPLATE_NAME, sizeof f.name);
  f.length = static_cast<int32_t>(len);
  // The record's content pointer is not const, hence the cast; the set call adjusts length in the
  // record and leaves the template's bytes alone.
  f.content = reinterpret_cast<uint8_t*>(const_cast<char*>(text));
  (void)qcnf_set_file_content(&f, ts_mode, originator);
}

void qcnf_int_update_file_settings() {
  QcnfLock lock;
  // The default is stored only when the entry is missing, so a template changed by a user survives
  // the next start.
  if (sf_list().find(CNF_FILE_KESTREL_TEMPLATE) != nullptr) {
    SPY_LOG(key(), SPY_INFO, "%s(): Kestrel template file found", __func__);
    return;
  }
  SPY_LOG(key(), SPY_NORMAL, "%s(): Kestrel template file not found, set default file", __func__);
  set_kestrel_template_default_file();
  qcnf_mark_changed();
}

size_t qcnf_sf_count() {
  QcnfLock lock;
  return sf_list().size();
}

// Empties the list directly, with neither notifications nor a changed mark.
void qcnf_sf_clear() {
  QcnfLock lock;
  sf_list().clear();
}

namespace {

struct FiAction {
  const char* word;
  uint32_t id;
  const char* name;  // nullptr: delete
  const char* text;
};
// "a" and "b" both write id 0, so running one after the other exercises an update of name and
// content; "d" deletes that id. "r" removes the template, which "i" puts back.
const FiAction kFiActions[] = {
    {"a", 0, "test.cfg", "# test profile\nlanguage=1\n"},
    {"b", 0, "test2.cfg", "# second test profile\nlanguage=2\n"},
    {"d", 0, nullptr, nullptr},
    {"r", CNF_FILE_KESTREL_TEMPLATE, nullptr, nullptr},
};

void run_fi_action(const char* word) {
  if (strcmp(word, "i") == 0) {
    SPY_LOG(key(), SPY_NORMAL, "Init template file");
    // Unlike the start-up check, this replaces an existing template with the default.
    set_kestrel_template_default_file(QCNF_TS_IF_CHANGED, qcnf_queue);
    return;
  }
  for (const FiAction& a : kFiActions) {
    if (strcmp(word, a.word) != 0) continue;
    // Without a name the record stays zeroed, and length 0 with null content is what the set call
    // takes as a delete.
    QcnfFileContent_t f{};
    f.id = a.id;
    if (a.name != nullptr) {
      strlcpy(f.name, a.name, sizeof f.name);
      f.length = static_cast<int32_t>(strlen(a.text));
      f.content = reinterpret_cast<uint8_t*>(const_cast<char*>(a.text));
    }
    (void)qcnf_set_file_content(&f, QCNF_TS_IF_CHANGED, qcnf_queue);
  }
}

}  // namespace

int qcnf_fi_cmd(int argc, char** argv) {
  // Other arguments, including unknown letters, change nothing. The action runs before the lock is
  // taken, and the listing that follows shows its outcome, since the set result is ignored.
  if (argc > 1 && strlen(argv[1]) == 1) run_fi_action(argv[1]);
  QcnfLock lock;
  static const char kHead[] = " id       | time stamp | length | name";
  console_printf("%s\n", kHead);
  // sizeof counts the terminator, so one less makes the rule as wide as the heading.
  console_printf("%s\n", std::string(sizeof kHead - 1, '-').c_str());
  sf_list().for_each([](const SfEntry& e) {
    console_printf(" %8x | %10ld | %6d | %s\n", e.id, static_cast<long>(e.timestamp), e.length,
                   e.name());
  });
  return 0;
}
