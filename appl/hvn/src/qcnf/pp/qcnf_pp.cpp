// PP database: tables, counters, side tables and the slot-level changes that keep the
// indexes in step. Callers hold the store's data mutex "qcnfs".
#include "qcnf_pp.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "qcnf_bf.h"
#include "qcnf_parallel.h"
#include "qcnf_pp_index.h"
#include "qcnf_pp_secret.h"
#include "qcnf_pp_table.h"
#include "spy.h"

uint32_t qcnf_last_uid = 1;
uint32_t qcnf_last_ppn = 0;

const char* const qcnf_pp_monitor_state_names[QCNF_PP_MONITOR_STATES] = {
    "COMBINED_STATE",         "DEV_ASSIGNMENT_STATE", "DEV_SUBSCRIPTION_STATE",
    "DEV_REGISTRATION_STATE", "DEV_ACTIVITY_STATE",   "SIP_REGISTRATION_STATE",
    "SILENT_CHARGING_STATE",  "CALL_DIVERSION_STATE", "DEV_BATTERY_STATE",
    "DEV_BLUE_TOOTH_STATE",   "DEV_SOFTWARE_STATE"};

namespace {

// A device's enciphered UAK: 32 upper-case hex digits (a file's lower-case ones are taken
// so), kept as their 16 bytes.
struct UakText {
  uint8_t bytes[16];
  uint8_t set;  // 1: the device has a text
};

// Changes of the tables a save copies, per slice of ids (devices and users alike).
PpChangeHook g_marks;
PpLazyTable<QcnfPpDev_t, QCNF_PP_MAX_PPN + 1> g_dev{&g_marks};
PpLazyTable<QcnfPpUsr_t, QCNF_PP_MAX_UID + 1> g_usr{&g_marks};
PpLazyTable<UakText, QCNF_PP_MAX_PPN + 1> g_uak{&g_marks};
PpLazyTable<QcnfPpSecretPacked, QCNF_PP_MAX_UID + 1> g_secret{&g_marks};
// The texts a file gave in mixed case, which QcnfPpSecretPacked cannot hold, whole: a
// user's `mixed` bits name those taken from here (an entry may hold more, no longer
// used). Changed with "qcnfs" held and no helper thread at work, so the helper threads of
// an encipherment may read it; never read by a copy without the mutex.
std::unordered_map<uint32_t, QcnfPpSecretCache_t> g_mixed;
// Stale enciphered texts: 1 for a device whose UAK text is due, PP_SECRET_* bits of a
// user's texts that are due. g_stale counts the entries with any bit set.
PpLazyTable<uint8_t, QCNF_PP_MAX_PPN + 1> g_uak_stale;
PpLazyTable<uint8_t, QCNF_PP_MAX_UID + 1> g_secret_stale;
int g_stale = 0;
// Texts taken from the configuration file whose plain values are still to be deciphered
// from them (when the record is first copied out or changed): 1 for a device's UAK,
// PP_SECRET_* bits of a user's secrets. The texts themselves stay as read until their
// values change, so that a save enciphers nothing a load brought in.
PpLazyTable<uint8_t, QCNF_PP_MAX_PPN + 1> g_uak_loaded;
PpLazyTable<uint8_t, QCNF_PP_MAX_UID + 1> g_secret_loaded;
// The file reader's marks of the lines of each UID (qcnf_pp_line_marks).
PpLazyTable<uint8_t, QCNF_PP_MAX_UID + 1> g_line_marks;

// Single words read without the mutex by the count getters.
int g_dev_count = 0;
int g_usr_count = 0;
int g_linked_count = 0;
int g_permanent_count = 0;
// Records in use per slice of ids, so that a save's copy reads no slot of a slice that
// holds none: reading a table's untouched memory makes it resident, and an installation
// of a few users would pay for every slot of its capacity. Changed with "qcnfs" held, read
// also by the copy without it (a record added meanwhile marks its slice, so the copy is
// taken again in the hold).
struct PpSliceCounts {
  std::atomic<uint16_t> n[kPpSlices] = {};
  static size_t of(uint32_t id) { return std::min<size_t>(id / kPpSliceIds, kPpSlices - 1); }
  void add(uint32_t id) { n[of(id)].fetch_add(1, std::memory_order_relaxed); }
  void remove(uint32_t id) {
    std::atomic<uint16_t>& c = n[of(id)];
    if (c.load(std::memory_order_relaxed) > 0) c.fetch_sub(1, std::memory_order_relaxed);
  }
  bool any(size_t slice) const { return n[slice].load(std::memory_order_relaxed) != 0; }
  void clear() {
    for (auto& c : n) c.store(0, std::memory_order_relaxed);
  }
};
PpSliceCounts g_dev_in_slice;
PpSliceCounts g_usr_in_slice;

int key() { return qcnf_pp_log_key(); }

// The number buffer holds blanks after the number's NUL.
void fill_number(char (&buf)[63], const char* number) {
  memset(buf, ' ', sizeof buf);
  size_t n = strnlen(number, sizeof buf - 1);
  memcpy(buf, number, n);
  buf[n] = '\0';
}

template <size_t N>
void copy_text(char (&buf)[N], const char* text) {
  size_t n = strnlen(text, N - 1);
  memcpy(buf, text, n);
  memset(buf + n, 0, N - n);
}

// Moves a slot's key in its index: the old key leaves before the field changes. A key
// held by another slot is refused and nothing changes.
template <size_t N>
PpSlotResult rekey(PpIndex& index, char (&field)[N], const char* text, void* slot,
                   PpSlotResult in_use) {
  if (strncmp(field, text, N - 1) == 0) return PpSlotResult::kOk;
  void* holder = nullptr;
  if (pp_avl_find(index, text, &holder) && holder != slot) return in_use;
  (void)pp_avl_delete(index, field, slot);
  copy_text(field, text);
  if (field[0] != '\0') (void)pp_avl_insert(index, field, slot);
  return PpSlotResult::kOk;
}

QcnfPpDev_t* used_device(uint32_t ppn, PpSlotResult* why) {
  QcnfPpDev_t* slot = qcnf_pp_dev_if_used(ppn);
  if (slot == nullptr)
    *why = qcnf_pp_dev_slot(ppn) ? PpSlotResult::kNotInUse : PpSlotResult::kIdInvalid;
  return slot;
}

QcnfPpUsr_t* used_user(uint32_t uid, PpSlotResult* why) {
  QcnfPpUsr_t* slot = qcnf_pp_usr_if_used(uid);
  if (slot == nullptr)
    *why = qcnf_pp_usr_slot(uid) ? PpSlotResult::kNotInUse : PpSlotResult::kIdInvalid;
  return slot;
}

// Every text of a stored user ends inside its buffer with zero bytes behind it, whatever
// the request carried, so that a user reads back from the file as it was stored.
void terminate_texts(QcnfPpUsr_t& u) {
  struct Text {
    char* text;
    size_t size;
  };
#define PP_TEXT(f) \
  Text { u.f, sizeof u.f }
  const Text texts[] = {PP_TEXT(name),
                        PP_TEXT(number),
                        PP_TEXT(sip_user),
                        PP_TEXT(sip_password),
                        PP_TEXT(add_id),
                        PP_TEXT(sos_number),
                        PP_TEXT(man_down_number),
                        PP_TEXT(pin),
                        PP_TEXT(cf_dest),
                        PP_TEXT(hierarchy1),
                        PP_TEXT(hierarchy2),
                        PP_TEXT(voice_mail_number),
                        PP_TEXT(conf_server_uri),
                        PP_TEXT(credential_password),
                        PP_TEXT(service_user_name),
                        PP_TEXT(service_auth_name),
                        PP_TEXT(service_password),
                        PP_TEXT(key_lock_pin)};
#undef PP_TEXT
  for (const Text& t : texts) {
    size_t n = strnlen(t.text, t.size - 1);
    memset(t.text + n, 0, t.size - n);
  }
}

void dec_counter(int& counter, const char* what) {
  if (counter <= 0) {
    SPY_LOG(key(), SPY_MINOR, "%s(): %s counter invalid", __func__, what);
    counter = 0;
    return;
  }
  --counter;
}

// Sets an entry's stale bits to `bits`, keeping the count of stale entries.
void set_stale(uint8_t& entry, unsigned bits) {
  if (entry == 0 && bits != 0) ++g_stale;
  if (entry != 0 && bits == 0) --g_stale;
  entry = static_cast<uint8_t>(bits);
}

// A device's UAK text in its written form, "" when none.
void uak_hex(const UakText& t, char (&hex)[33]) {
  qcnf_pp_to_hex(t.bytes, sizeof t.bytes, hex);
  hex[t.set ? 32 : 0] = '\0';
}

// A user's texts in their written form.
void texts_of(uint32_t uid, const QcnfPpSecretPacked& p, QcnfPpSecretCache_t& out) {
  qcnf_pp_unpack_secrets(p, out);
  if (p.mixed == 0) return;
  auto it = g_mixed.find(uid);
  for (unsigned bit = PP_SECRET_PIN; bit <= PP_SECRET_KEY_LOCK && it != g_mixed.end(); bit <<= 1) {
    if (!(p.mixed & bit)) continue;
    size_t size = 0;
    char* text = qcnf_pp_secret_field(out, bit, &size);
    memcpy(text, qcnf_pp_secret_field(it->second, bit, &size), size);
  }
}

// The plain UAK of a device whose text came from the file, under the key set up for it.
void decipher_uak(QcnfPpDev_t& d, const QcnfFieldKey& k) {
  uint8_t& loaded = *g_uak_loaded.at(d.ppn);
  if (!loaded) return;
  char hex[33];
  uak_hex(*g_uak.at(d.ppn), hex);
  k.decrypt_hex16(hex, d.uak);
  loaded = 0;
}

// The plain secrets of a user whose texts came from the file, under the key set up for
// them; an empty service password then takes the default credential. The texts stay as
// the file gave them: the values they decipher to are the values they were read as (a
// reload gives the same record), so nothing is enciphered anew until a value changes.
void decipher_user(QcnfPpUsr_t& u, const QcnfFieldKey& k) {
  uint8_t& loaded = *g_secret_loaded.at(u.uid);
  const unsigned deciphered = loaded;
  if (!deciphered) return;
  QcnfPpSecretCache_t texts;
  texts_of(u.uid, *g_secret.at(u.uid), texts);
  qcnf_pp_decrypt_secrets(k, texts, deciphered, u);
  loaded = 0;
  if (u.service_password[0] != '\0') return;
  SPY_LOG(key(), SPY_INFO, "Adding usr UID(%05X) from db: service password not set - use default",
          u.uid);
  snprintf(u.service_password, sizeof u.service_password, "%s", qcnf_pp_default_credential());
}

// One stale device: its UAK text made from the value (deciphered first when it came from
// the file), under one key setup.
void encipher_uak(uint32_t ppn) {
  QcnfPpDev_t* d = g_dev.at(ppn);
  UakText* t = g_uak.at(ppn);
  if (!qcnf_pp_in_use(d->flags) || d->subscr_state == 0) {
    memset(t, 0, sizeof *t);
    *g_uak_loaded.at(ppn) = 0;
    return;
  }
  QcnfFieldKey k = qcnf_pp_uak_key(d->ipei);
  decipher_uak(*d, k);
  char hex[33];
  k.encrypt_hex16(d->uak, hex);
  qcnf_pp_from_hex(hex, sizeof t->bytes, t->bytes);
  t->set = 1;
}

// One stale user: the texts in `which` made from the values, under one key setup of the
// user's number (which also deciphers what came from the file).
void encipher_user(uint32_t uid, unsigned which) {
  QcnfPpUsr_t* u = g_usr.at(uid);
  if (!qcnf_pp_in_use(u->flags)) {
    *g_secret_loaded.at(uid) = 0;
    return;
  }
  QcnfFieldKey k = qcnf_pp_number_key(u->number);
  decipher_user(*u, k);  // the other texts' values, under the same key setup
  QcnfPpSecretCache_t texts{};
  qcnf_pp_encrypt_secrets(k, *u, which, texts);
  (void)qcnf_pp_pack_secrets(texts, which, *g_secret.at(uid));  // upper-case hex: packs
}

// One stale record: a device's UAK or a user's texts.
struct EncipherJob {
  uint32_t id;
  uint8_t which;  // 0: the device's UAK, else PP_SECRET_* bits of the user
};

void run_encipher_jobs(const std::vector<EncipherJob>& jobs) {
  qcnf_parallel_for(jobs.size(), 32, [&jobs](size_t begin, size_t end) {
    for (size_t j = begin; j < end; ++j)
      jobs[j].which ? encipher_user(jobs[j].id, jobs[j].which) : encipher_uak(jobs[j].id);
  });
}

void inc_permanent() {
  if (g_permanent_count >= static_cast<int>(QCNF_PP_MAX_PERMANENT)) {
    SPY_LOG(key(), SPY_MINOR, "%s(): permanent pp user counter invalid (max)", __func__);
    return;
  }
  ++g_permanent_count;
}

}  // namespace

const char* qcnf_pp_roaming_state_name(int32_t state) {
  static const char* const kNames[] = {"IDLE", "INIT", "ACK", "COMPLETE"};
  return state >= 0 && state <= 3 ? kNames[state] : "?";
}

const char* pp_slot_result_name(PpSlotResult r) {
  static const char* const kNames[] = {
      "ok",          "id invalid",    "slot in use",   "not in use",
      "ipei in use", "number in use", "add id in use", "number empty"};
  auto i = static_cast<size_t>(r);
  return i < sizeof kNames / sizeof kNames[0] ? kNames[i] : "?";
}

char* qcnf_pp_dev_table() { return reinterpret_cast<char*>(g_dev.base()); }
char* qcnf_pp_usr_table() { return reinterpret_cast<char*>(g_usr.base()); }

QcnfPpDev_t* qcnf_pp_dev_slot(uint32_t ppn) {
  return (ppn >= 1 && ppn <= QCNF_PP_MAX_PPN) ? g_dev.at(ppn) : nullptr;
}

QcnfPpUsr_t* qcnf_pp_usr_slot(uint32_t uid) {
  return (uid >= 1 && uid <= QCNF_PP_MAX_UID) ? g_usr.at(uid) : nullptr;
}

QcnfPpDev_t* qcnf_pp_dev_if_used(uint32_t ppn) {
  if (ppn < 1 || ppn > QCNF_PP_MAX_PPN || g_dev_count == 0) return nullptr;
  QcnfPpDev_t* d = g_dev.at(ppn);
  return qcnf_pp_in_use(d->flags) ? d : nullptr;
}

QcnfPpUsr_t* qcnf_pp_usr_if_used(uint32_t uid) {
  if (uid < 1 || uid > QCNF_PP_MAX_UID || g_usr_count == 0) return nullptr;
  QcnfPpUsr_t* u = g_usr.at(uid);
  return qcnf_pp_in_use(u->flags) ? u : nullptr;
}

const QcnfPpDev_t* qcnf_pp_dev_used(uint32_t ppn) {
  if (ppn < 1 || ppn > QCNF_PP_MAX_PPN || g_dev_count == 0) return nullptr;
  const QcnfPpDev_t* d = g_dev.peek(ppn);
  return d != nullptr && qcnf_pp_in_use(d->flags) ? d : nullptr;
}

const QcnfPpUsr_t* qcnf_pp_usr_used(uint32_t uid) {
  if (uid < 1 || uid > QCNF_PP_MAX_UID || g_usr_count == 0) return nullptr;
  const QcnfPpUsr_t* u = g_usr.peek(uid);
  return u != nullptr && qcnf_pp_in_use(u->flags) ? u : nullptr;
}

const QcnfPpUsr_t* qcnf_pp_usr_slot_peek(uint32_t uid) {
  return (uid >= 1 && uid <= QCNF_PP_MAX_UID) ? g_usr.peek(uid) : nullptr;
}

void qcnf_pp_usr_prefetch(uint32_t uid, size_t bytes) {
  const QcnfPpUsr_t* u = g_usr.peek(uid);
  if (u == nullptr) return;
  const uintptr_t start = reinterpret_cast<uintptr_t>(u);
  const uintptr_t end = start + (bytes == 0 ? sizeof *u : std::min(bytes, sizeof *u));
  for (uintptr_t line = start & ~uintptr_t{63}; line < end; line += 64)
    __builtin_prefetch(reinterpret_cast<const void*>(line), 1);
}

void qcnf_pp_prepare_usr(uint32_t uid) {
  g_usr.prepare(uid);
  g_secret.prepare(uid);
  g_secret_stale.prepare(uid);
  g_secret_loaded.prepare(uid);
  g_line_marks.prepare(uid);
}

void qcnf_pp_prepare_dev(uint32_t ppn) {
  g_dev.prepare(ppn);
  g_uak.prepare(ppn);
  g_uak_stale.prepare(ppn);
  g_uak_loaded.prepare(ppn);
}

int qcnf_pp_usr_count() { return g_usr_count; }
int qcnf_pp_dev_count() { return g_dev_count; }
int qcnf_pp_permanent_count() { return g_permanent_count; }

int qcnf_get_num_pp_linked() {
  SPY_LOG(key(), SPY_INFO, "%s(): returns %d", __func__, g_linked_count);
  return g_linked_count;
}

void inc_num_pp_linked() {
  SPY_LOG(key(), SPY_INFO, "%s()", __func__);
  ++g_linked_count;
  if (g_linked_count > g_dev_count) {
    SPY_LOG(key(), SPY_MINOR, "%s(): number linked PPs larger than number of PP devices", __func__);
    recalc_num_pp_linked();
    return;
  }
  SPY_LOG(key(), SPY_INFO, "%s(): number linked PPs incremented to '%d'", __func__, g_linked_count);
}

void dec_num_pp_linked() {
  SPY_LOG(key(), SPY_INFO, "%s()", __func__);
  if (g_linked_count <= 0) {
    SPY_LOG(key(), SPY_MINOR, "%s(): number linked PPs shall be set to < 0", __func__);
    recalc_num_pp_linked();
    return;
  }
  --g_linked_count;
  SPY_LOG(key(), SPY_INFO, "%s(): number linked PPs decremented to '%d'", __func__, g_linked_count);
}

void recalc_num_pp_linked() {
  int linked = 0;
  int seen = 0;
  for (uint32_t ppn = 1; ppn <= QCNF_PP_MAX_PPN && seen < g_dev_count; ++ppn) {
    const QcnfPpDev_t* d = g_dev.peek(ppn);
    if (d == nullptr) break;
    if (!qcnf_pp_in_use(d->flags)) continue;
    ++seen;
    if (d->rel_type != PP_REL_UNBOUND) ++linked;
  }
  g_linked_count = linked;
  SPY_LOG(key(), SPY_NORMAL, "%s(): recalculated number of linked PPs: %d", __func__, linked);
}

const char* qcnf_pp_uak_text(uint32_t ppn) {
  if (ppn < 1 || ppn > QCNF_PP_MAX_PPN) return "";
  if (const uint8_t* st = g_uak_stale.peek(ppn); st && *st) {
    encipher_uak(ppn);
    set_stale(*g_uak_stale.at(ppn), 0);
  }
  thread_local char hex[33];
  const UakText* t = g_uak.peek(ppn);
  if (t == nullptr) return "";
  uak_hex(*t, hex);
  return hex;
}

const QcnfPpSecretCache_t* qcnf_pp_secret_cache(uint32_t uid) {
  static const QcnfPpSecretCache_t kEmpty{};
  if (uid < 1 || uid > QCNF_PP_MAX_UID) return &kEmpty;
  if (const uint8_t* st = g_secret_stale.peek(uid); st && *st) {
    encipher_user(uid, *st);
    set_stale(*g_secret_stale.at(uid), 0);
  }
  thread_local QcnfPpSecretCache_t texts;
  const QcnfPpSecretPacked* c = g_secret.peek(uid);
  if (c == nullptr) return &kEmpty;
  texts_of(uid, *c, texts);
  return &texts;
}

void qcnf_pp_refresh_uak(const QcnfPpDev_t& dev) {
  if (dev.ppn < 1 || dev.ppn > QCNF_PP_MAX_PPN) return;
  if (dev.subscr_state == 0) {
    SPY_LOG(key(), SPY_INFO, "PPN(%05X) reset uak enc", dev.ppn);
    memset(g_uak.at(dev.ppn), 0, sizeof(UakText));
    set_stale(*g_uak_stale.at(dev.ppn), 0);
    return;
  }
  set_stale(*g_uak_stale.at(dev.ppn), 1);
}

void qcnf_pp_refresh_secrets(const QcnfPpUsr_t& usr, unsigned which) {
  if (usr.uid < 1 || usr.uid > QCNF_PP_MAX_UID) return;
  which &= PP_SECRET_ALL;
  unsigned due = which & (PP_SECRET_PIN | PP_SECRET_KEY_LOCK);
  // An emptied SIP or service password loses its text now; nothing to encipher.
  if (which & PP_SECRET_SIP) {
    if (usr.sip_password[0] != '\0')
      due |= PP_SECRET_SIP;
    else
      (void)qcnf_pp_pack_text(*g_secret.at(usr.uid), PP_SECRET_SIP, "", 0);
  }
  if (which & PP_SECRET_SERVICE) {
    if (usr.service_password[0] != '\0')
      due |= PP_SECRET_SERVICE;
    else
      (void)qcnf_pp_pack_text(*g_secret.at(usr.uid), PP_SECRET_SERVICE, "", 0);
  }
  uint8_t& st = *g_secret_stale.at(usr.uid);
  set_stale(st, (st & ~which) | due);
}

int qcnf_pp_pending_count() { return g_stale; }

int qcnf_pp_encipher_pending() { return qcnf_pp_encipher_pending_ids(1, QCNF_PP_MAX_UID); }

int qcnf_pp_encipher_pending_ids(uint32_t first, uint32_t last) {
  static_assert(QCNF_PP_MAX_PPN == QCNF_PP_MAX_UID);
  if (g_stale == 0) return 0;
  first = std::max<uint32_t>(first, 1);
  last = std::min(last, QCNF_PP_MAX_UID);
  std::vector<EncipherJob> jobs;
  if (g_uak_stale.peek(0) != nullptr) {
    uint8_t* st = g_uak_stale.base();
    for (uint32_t ppn = first; ppn <= last; ++ppn)
      if (st[ppn]) {
        jobs.push_back({ppn, 0});
        set_stale(st[ppn], 0);
      }
  }
  if (g_secret_stale.peek(0) != nullptr) {
    uint8_t* st = g_secret_stale.base();
    for (uint32_t uid = first; uid <= last; ++uid)
      if (st[uid]) {
        jobs.push_back({uid, st[uid]});
        set_stale(st[uid], 0);
      }
  }
  // Mapped here, so that no helper thread maps a table.
  (void)g_dev.base();
  (void)g_usr.base();
  (void)g_uak.base();
  (void)g_secret.base();
  (void)g_uak_loaded.base();
  (void)g_secret_loaded.base();
  run_encipher_jobs(jobs);
  if (!jobs.empty() || (first == 1 && last == QCNF_PP_MAX_UID))
    SPY_LOG(key(), SPY_INFO, "%s(): %zu records enciphered", "qcnf_pp_encipher_pending",
            jobs.size());
  return static_cast<int>(jobs.size());
}

size_t qcnf_pp_slice_count() { return kPpSlices; }

namespace {
void (*g_unheld_copy_hook)(uint32_t) = nullptr;

// Per id while a save writes its snapshot: 1 the save still reads the id's records from
// the tables, 2 a change copies them for the save, 0 the save holds its own copy of them
// (g_kept) or is done with them. The ids a change is about to touch pass through
// keep_before_change first (the tables mark every slot handed out for a change).
std::atomic<uint8_t> g_keep[QCNF_PP_MAX_UID + 1];
std::mutex g_kept_mutex;
std::unordered_map<uint32_t, std::unique_ptr<QcnfPpKept>> g_kept;
bool g_kept_dev_any[kPpSlices];  // records in use per slice at the snapshot
bool g_kept_usr_any[kPpSlices];

uint32_t slice_first(size_t slice) {
  return static_cast<uint32_t>(std::max<size_t>(slice * kPpSliceIds, 1));
}
uint32_t slice_last(size_t slice) {
  return static_cast<uint32_t>(std::min<size_t>((slice + 1) * kPpSliceIds - 1, QCNF_PP_MAX_UID));
}

// The records of `id` as they are, read without "qcnfs" (a change may tear the copy; the
// caller finds out) and without marking anything. A user's `mixed` texts are not read.
void copy_id(uint32_t id, unsigned what, QcnfPpKept& out) {
  out.dev = out.usr = false;
  if (what & kPpKeptDev) {
    const QcnfPpDev_t* d = g_dev.peek(id);
    if (d != nullptr && qcnf_pp_in_use(d->flags)) {
      out.dev = true;
      out.d.dev = *d;
      if (const UakText* t = g_uak.peek(id))
        uak_hex(*t, out.d.uak_text);
      else
        out.d.uak_text[0] = '\0';
    }
  }
  if (what & kPpKeptUsr) {
    const QcnfPpUsr_t* u = g_usr.peek(id);
    if (u != nullptr && qcnf_pp_in_use(u->flags)) {
      out.usr = true;
      out.u.usr = *u;
      if (!(what & kPpKeptSecrets)) return;
      if (const QcnfPpSecretPacked* p = g_secret.peek(id))
        qcnf_pp_unpack_secrets(*p, out.u.secrets);
      else
        out.u.secrets = QcnfPpSecretCache_t{};
    }
  }
}

void keep_copy(uint32_t id, std::unique_ptr<QcnfPpKept> copy) {
  std::lock_guard<std::mutex> lock(g_kept_mutex);
  g_kept[id] = std::move(copy);
}

// With "qcnfs" held (possibly on one of the store's helper threads): `id` is about to
// change; while the save still reads it from the tables, it gets a copy first.
void keep_before_change(size_t id) {
  if (id < 1 || id > QCNF_PP_MAX_UID) return;
  std::atomic<uint8_t>& k = g_keep[id];
  uint8_t one = 1;
  if (k.load(std::memory_order_acquire) == 1 &&
      k.compare_exchange_strong(one, 2, std::memory_order_acq_rel)) {
    auto copy = std::make_unique<QcnfPpKept>();
    copy_id(static_cast<uint32_t>(id), kPpKeptDev | kPpKeptUsr | kPpKeptSecrets, *copy);
    keep_copy(static_cast<uint32_t>(id), std::move(copy));
    k.store(0, std::memory_order_release);
    k.notify_all();
    return;
  }
  // Another thread copies it: the change waits until the copy is taken.
  for (uint8_t s; (s = k.load(std::memory_order_acquire)) == 2;)
    k.wait(s, std::memory_order_acquire);
}

// The save is done with `id`: it is no longer kept, and its copy goes.
void release_id(uint32_t id) {
  std::atomic<uint8_t>& k = g_keep[id];
  uint8_t one = 1;
  if (!k.compare_exchange_strong(one, 0, std::memory_order_acq_rel))
    for (uint8_t s; (s = k.load(std::memory_order_acquire)) == 2;)
      k.wait(s, std::memory_order_acquire);
}
}  // namespace

void qcnf_pp_set_unheld_copy_hook(void (*hook)(uint32_t)) { g_unheld_copy_hook = hook; }

void qcnf_pp_keep_begin() {
  qcnf_pp_keep_end();
  // Mapped under the mutex, so that the reads without it find each table's memory in place.
  (void)g_dev.base();
  (void)g_usr.base();
  (void)g_uak.base();
  (void)g_secret.base();
  for (size_t s = 0; s < kPpSlices; ++s) {
    g_kept_dev_any[s] = g_dev_in_slice.any(s);
    g_kept_usr_any[s] = g_usr_in_slice.any(s);
  }
  for (uint32_t id = 1; id <= QCNF_PP_MAX_UID; ++id) g_keep[id].store(1, std::memory_order_relaxed);
  // A user with a text kept in g_mixed, which only a read in the mutex sees, is copied now.
  for (const auto& [uid, texts] : g_mixed) {
    (void)texts;
    auto copy = std::make_unique<QcnfPpKept>();
    copy_id(uid, kPpKeptDev | kPpKeptUsr | kPpKeptSecrets, *copy);
    if (const QcnfPpSecretPacked* p = g_secret.peek(uid); copy->usr && p != nullptr)
      texts_of(uid, *p, copy->u.secrets);
    keep_copy(uid, std::move(copy));
    g_keep[uid].store(0, std::memory_order_relaxed);
  }
  g_marks.keep.store(keep_before_change, std::memory_order_release);
}

bool qcnf_pp_kept_any(size_t slice, unsigned what) {
  if (slice >= kPpSlices) return false;
  return ((what & kPpKeptDev) && g_kept_dev_any[slice]) ||
         ((what & kPpKeptUsr) && g_kept_usr_any[slice]);
}

const QcnfPpKept& qcnf_pp_kept(uint32_t id, unsigned what, QcnfPpKept& scratch) {
  scratch.dev = scratch.usr = false;
  if (id < 1 || id > QCNF_PP_MAX_UID) return scratch;
  std::atomic<uint8_t>& k = g_keep[id];
  for (;;) {
    const uint8_t s = k.load(std::memory_order_acquire);
    if (s == 2) {
      k.wait(s, std::memory_order_acquire);
      continue;
    }
    if (s == 0) {
      std::lock_guard<std::mutex> lock(g_kept_mutex);
      auto it = g_kept.find(id);
      return it != g_kept.end() ? *it->second : scratch;
    }
    if (g_unheld_copy_hook) g_unheld_copy_hook(id);
    copy_id(id, what, scratch);
    // Unchanged while it was copied: every change of the id first turns its 1 to 2.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (k.load(std::memory_order_relaxed) == 1) return scratch;
  }
}

void qcnf_pp_keep_release(size_t slice) {
  if (slice >= kPpSlices) return;
  const uint32_t first = slice_first(slice), last = slice_last(slice);
  for (uint32_t id = first; id <= last; ++id) release_id(id);
  std::lock_guard<std::mutex> lock(g_kept_mutex);
  for (uint32_t id = first; id <= last && !g_kept.empty(); ++id) g_kept.erase(id);
}

size_t qcnf_pp_kept_copies() {
  std::lock_guard<std::mutex> lock(g_kept_mutex);
  return g_kept.size();
}

void qcnf_pp_keep_end() {
  // Without the hook no change makes a copy any more; the ids' states are 0 then.
  if (g_marks.keep.load(std::memory_order_acquire) == nullptr && qcnf_pp_kept_copies() == 0) return;
  g_marks.keep.store(nullptr, std::memory_order_release);
  for (size_t s = 0; s < kPpSlices; ++s) qcnf_pp_keep_release(s);
}

void qcnf_pp_load_uak_text(uint32_t ppn, const char* hex) {
  QcnfPpDev_t* d = qcnf_pp_dev_if_used(ppn);
  if (d == nullptr || d->subscr_state == 0) return;
  UakText* t = g_uak.at(ppn);
  // Every 32 hex digits (the reader takes no other text of a subscribed device) decipher to
  // a UAK that enciphers back to them: in upper case the file's text is the one this store
  // writes, and it can stay undeciphered.
  qcnf_pp_from_hex(hex, sizeof t->bytes, t->bytes);
  t->set = 1;
  *g_uak_loaded.at(ppn) = 1;
  set_stale(*g_uak_stale.at(ppn), 0);  // the file's text is the device's text
}

void qcnf_pp_load_secret_text(uint32_t uid, unsigned which, const char* hex, size_t len) {
  QcnfPpSecretPacked packed{};
  (void)qcnf_pp_pack_text(packed, which, hex, len);
  qcnf_pp_load_secret_packed(uid, which, packed, hex, len);
}

void qcnf_pp_load_secret_packed(uint32_t uid, unsigned which, const QcnfPpSecretPacked& packed,
                                const char* hex, size_t len) {
  if (qcnf_pp_usr_if_used(uid) == nullptr) return;
  if ((which & PP_SECRET_ALL) != which || (which & (which - 1)) != 0 || which == 0) return;
  qcnf_pp_copy_packed(*g_secret.at(uid), packed, which);
  if (packed.mixed & which) {
    size_t size = 0;
    char* field = qcnf_pp_secret_field(g_mixed[uid], which, &size);
    memset(field, 0, size);
    memcpy(field, hex, std::min(len, size));
  }
  *g_secret_loaded.at(uid) |= static_cast<uint8_t>(which);
  uint8_t& st = *g_secret_stale.at(uid);
  set_stale(st, st & ~which);  // the file's text is the user's text
}

uint8_t* qcnf_pp_line_marks(uint32_t uid) {
  return uid >= 1 && uid <= QCNF_PP_MAX_UID ? g_line_marks.at(uid) : nullptr;
}

// A record already plain is only read.
const QcnfPpDev_t& qcnf_pp_plain(const QcnfPpDev_t& slot) {
  const uint8_t* loaded = g_uak_loaded.peek(slot.ppn);
  if (!loaded || !*loaded) return slot;
  QcnfPpDev_t& d = *g_dev.at(slot.ppn);  // the slot itself
  decipher_uak(d, qcnf_pp_uak_key(d.ipei));
  return d;
}

const QcnfPpUsr_t& qcnf_pp_plain(const QcnfPpUsr_t& slot) {
  const uint8_t* loaded = g_secret_loaded.peek(slot.uid);
  if (!loaded || !*loaded) return slot;
  QcnfPpUsr_t& u = *g_usr.at(slot.uid);  // the slot itself
  decipher_user(u, qcnf_pp_number_key(u.number));
  return slot;
}

unsigned qcnf_pp_secrets_changed(const QcnfPpUsr_t& before, const QcnfPpUsr_t& after) {
  auto differs = [](const char* a, const char* b, size_t n) { return strncmp(a, b, n) != 0; };
  bool number = differs(before.number, after.number, sizeof before.number);
  unsigned which = 0;
  if (number || differs(before.sip_password, after.sip_password, sizeof before.sip_password))
    which |= PP_SECRET_SIP;
  if (number || differs(before.pin, after.pin, sizeof before.pin)) which |= PP_SECRET_PIN;
  if (number) return which | PP_SECRET_SERVICE | PP_SECRET_KEY_LOCK;
  if (differs(before.service_password, after.service_password, sizeof before.service_password))
    which |= PP_SECRET_SERVICE;
  if (differs(before.key_lock_pin, after.key_lock_pin, sizeof before.key_lock_pin))
    which |= PP_SECRET_KEY_LOCK;
  return which;
}

PpSlotResult qcnf_pp_dev_insert(const QcnfPpDev_t& dev) {
  QcnfPpDev_t* slot =
      dev.ppn >= 1 && dev.ppn <= QCNF_PP_MAX_PPN ? g_dev.for_write(dev.ppn) : nullptr;
  if (slot == nullptr) return PpSlotResult::kIdInvalid;
  // The side tables' entries of the id are written too: resident in steps as well.
  (void)g_uak.for_write(dev.ppn);
  (void)g_uak_stale.for_write(dev.ppn);
  (void)g_uak_loaded.for_write(dev.ppn);
  if (qcnf_pp_in_use(slot->flags)) return PpSlotResult::kSlotInUse;
  *slot = dev;
  // Zero past the texts' ends: the IPEI field's 16 bytes are the key of the UAK text, so
  // whatever a request left behind the NUL would make the text unreadable after a reload.
  copy_text(slot->ipei, dev.ipei);
  copy_text(slot->ac, dev.ac);
  // The index refuses an IPEI of another device; the free slot is then zero again.
  if (slot->ipei[0] != '\0' &&
      pp_avl_insert(qcnf_pp_ipei_index, slot->ipei, slot) != PpIndexResult::kOk) {
    memset(slot, 0, sizeof *slot);
    return PpSlotResult::kIpeiInUse;
  }
  slot->flags |= QCNF_PP_IN_USE;
  pp_link_add(qcnf_pp_dev_link_index, slot->uid, slot->ppn);
  ++g_dev_count;
  g_dev_in_slice.add(slot->ppn);
  if (slot->rel_type != PP_REL_UNBOUND) inc_num_pp_linked();
  if (slot->subscr_state != 0)
    qcnf_pp_refresh_uak(*slot);
  else
    SPY_LOG(key(), SPY_INFO, "PPN(%05X) uak not set", slot->ppn);
  return PpSlotResult::kOk;
}

PpSlotResult qcnf_pp_dev_set_ipei(uint32_t ppn, const char* ipei, bool refresh_uak) {
  PpSlotResult why = PpSlotResult::kOk;
  QcnfPpDev_t* slot = used_device(ppn, &why);
  if (slot == nullptr) return why;
  if (strncmp(slot->ipei, ipei, sizeof slot->ipei - 1) == 0) return PpSlotResult::kOk;
  (void)qcnf_pp_plain(*slot);  // the UAK under its old key before the key changes
  why = rekey(qcnf_pp_ipei_index, slot->ipei, ipei, slot, PpSlotResult::kIpeiInUse);
  // The IPEI is the UAK's key.
  if (why == PpSlotResult::kOk && refresh_uak) qcnf_pp_refresh_uak(*slot);
  return why;
}

PpSlotResult qcnf_pp_dev_set_rel_type(uint32_t ppn, int32_t rel_type) {
  PpSlotResult why = PpSlotResult::kOk;
  QcnfPpDev_t* slot = used_device(ppn, &why);
  if (slot == nullptr) return why;
  bool was = slot->rel_type != PP_REL_UNBOUND;
  bool now = rel_type != PP_REL_UNBOUND;
  slot->rel_type = rel_type;
  if (!was && now) inc_num_pp_linked();
  if (was && !now) dec_num_pp_linked();
  return PpSlotResult::kOk;
}

PpSlotResult qcnf_pp_dev_set_subscr(uint32_t ppn, uint8_t subscr_state, const uint8_t uak[16]) {
  PpSlotResult why = PpSlotResult::kOk;
  QcnfPpDev_t* slot = used_device(ppn, &why);
  if (slot == nullptr) return why;
  (void)qcnf_pp_plain(*slot);  // no loaded text left to decipher over the new UAK
  slot->subscr_state = subscr_state;
  memcpy(slot->uak, uak, sizeof slot->uak);
  qcnf_pp_refresh_uak(*slot);
  return PpSlotResult::kOk;
}

PpSlotResult qcnf_pp_dev_set_uid(uint32_t ppn, uint16_t uid) {
  PpSlotResult why = PpSlotResult::kOk;
  QcnfPpDev_t* slot = used_device(ppn, &why);
  if (slot == nullptr) return why;
  pp_link_remove(qcnf_pp_dev_link_index, slot->uid, ppn);
  slot->uid = uid;
  pp_link_add(qcnf_pp_dev_link_index, uid, ppn);
  return PpSlotResult::kOk;
}

PpSlotResult qcnf_pp_dev_erase(uint32_t ppn) {
  PpSlotResult why = PpSlotResult::kOk;
  QcnfPpDev_t* slot = used_device(ppn, &why);
  if (slot == nullptr) return why;
  (void)pp_avl_delete(qcnf_pp_ipei_index, slot->ipei, slot);
  pp_link_remove(qcnf_pp_dev_link_index, slot->uid, ppn);
  bool linked = slot->rel_type != PP_REL_UNBOUND;
  memset(slot, 0, sizeof *slot);
  dec_counter(g_dev_count, "pp device");
  g_dev_in_slice.remove(ppn);
  if (linked) dec_num_pp_linked();
  memset(g_uak.at(ppn), 0, sizeof(UakText));
  set_stale(*g_uak_stale.at(ppn), 0);
  *g_uak_loaded.at(ppn) = 0;
  return PpSlotResult::kOk;
}

PpSlotResult qcnf_pp_usr_insert(const QcnfPpUsr_t& usr, bool loading) {
  QcnfPpUsr_t* slot =
      usr.uid >= 1 && usr.uid <= QCNF_PP_MAX_UID ? g_usr.for_write(usr.uid) : nullptr;
  if (slot == nullptr) return PpSlotResult::kIdInvalid;
  (void)g_secret.for_write(usr.uid);
  (void)g_secret_stale.for_write(usr.uid);
  (void)g_secret_loaded.for_write(usr.uid);
  (void)g_line_marks.for_write(usr.uid);
  if (qcnf_pp_in_use(slot->flags)) return PpSlotResult::kSlotInUse;
  if (usr.number[0] == '\0') return PpSlotResult::kNumberEmpty;
  *slot = usr;
  if (!loading) terminate_texts(*slot);
  fill_number(slot->number, usr.number);
  // The indexes refuse a number or additional id of another user; the free slot is then
  // zero again.
  if (pp_avl_insert(qcnf_pp_number_index, slot->number, slot) != PpIndexResult::kOk) {
    memset(slot, 0, sizeof *slot);
    return PpSlotResult::kNumberInUse;
  }
  if (slot->add_id[0] != '\0' &&
      pp_avl_insert(qcnf_pp_add_id_index, slot->add_id, slot) != PpIndexResult::kOk) {
    (void)pp_avl_delete(qcnf_pp_number_index, slot->number, slot);
    memset(slot, 0, sizeof *slot);
    return PpSlotResult::kAddIdInUse;
  }
  slot->flags |= QCNF_PP_IN_USE;
  if (!loading && !(slot->flags & PP_USR_AUTH_LOGOUT_MIGRATED)) {
    slot->flags |= PP_USR_AUTH_LOGOUT_MIGRATED;
    SPY_LOG(key(), SPY_INFO, "Adding PP usr UID(%05X) set 'authenticate logout' migration flag",
            slot->uid);
  }
  if (slot->monitoring_mode != 0 && !(slot->flags & PP_USR_VIP)) {
    slot->flags |= PP_USR_VIP;
    SPY_LOG(key(), SPY_NORMAL, "Adding PP usr: set PP_USR_VIP because monitoring mode is active");
  }
  pp_link_add(qcnf_pp_usr_link_index, static_cast<uint32_t>(slot->ppn), slot->uid);
  ++g_usr_count;
  g_usr_in_slice.add(slot->uid);
  if (slot->flags & PP_USR_HVN_PERMANENT) inc_permanent();
  qcnf_pp_refresh_secrets(*slot, loading ? (PP_SECRET_SIP | PP_SECRET_SERVICE) : PP_SECRET_ALL);
  return PpSlotResult::kOk;
}

PpSlotResult qcnf_pp_usr_set_number(uint32_t uid, const char* number) {
  PpSlotResult why = PpSlotResult::kOk;
  QcnfPpUsr_t* slot = used_user(uid, &why);
  if (slot == nullptr) return why;
  if (number[0] == '\0') return PpSlotResult::kNumberEmpty;
  if (strncmp(slot->number, number, sizeof slot->number - 1) == 0) return PpSlotResult::kOk;
  if (pp_avl_find(qcnf_pp_number_index, number, nullptr)) return PpSlotResult::kNumberInUse;
  (void)qcnf_pp_plain(*slot);  // the secrets under the old number before the key changes
  (void)pp_avl_delete(qcnf_pp_number_index, slot->number, slot);
  fill_number(slot->number, number);
  (void)pp_avl_insert(qcnf_pp_number_index, slot->number, slot);
  qcnf_pp_refresh_secrets(*slot, PP_SECRET_ALL);  // the number is every secret's key
  return PpSlotResult::kOk;
}

PpSlotResult qcnf_pp_usr_set_add_id(uint32_t uid, const char* add_id) {
  PpSlotResult why = PpSlotResult::kOk;
  QcnfPpUsr_t* slot = used_user(uid, &why);
  if (slot == nullptr) return why;
  return rekey(qcnf_pp_add_id_index, slot->add_id, add_id, slot, PpSlotResult::kAddIdInUse);
}

PpSlotResult qcnf_pp_usr_set_permanent(uint32_t uid, bool permanent) {
  PpSlotResult why = PpSlotResult::kOk;
  QcnfPpUsr_t* slot = used_user(uid, &why);
  if (slot == nullptr) return why;
  bool was = (slot->flags & PP_USR_HVN_PERMANENT) != 0;
  if (was == permanent) return PpSlotResult::kOk;
  if (permanent) {
    slot->flags |= PP_USR_HVN_PERMANENT;
    inc_permanent();
  } else {
    slot->flags &= ~PP_USR_HVN_PERMANENT;
    dec_counter(g_permanent_count, "permanent pp user");
  }
  return PpSlotResult::kOk;
}

PpSlotResult qcnf_pp_usr_set_ppn(uint32_t uid, int32_t ppn) {
  PpSlotResult why = PpSlotResult::kOk;
  QcnfPpUsr_t* slot = used_user(uid, &why);
  if (slot == nullptr) return why;
  pp_link_remove(qcnf_pp_usr_link_index, static_cast<uint32_t>(slot->ppn), uid);
  slot->ppn = ppn;
  pp_link_add(qcnf_pp_usr_link_index, static_cast<uint32_t>(ppn), uid);
  return PpSlotResult::kOk;
}

PpSlotResult qcnf_pp_usr_erase(uint32_t uid) {
  PpSlotResult why = PpSlotResult::kOk;
  QcnfPpUsr_t* slot = used_user(uid, &why);
  if (slot == nullptr) return why;
  (void)pp_avl_delete(qcnf_pp_number_index, slot->number, slot);
  pp_link_remove(qcnf_pp_usr_link_index, static_cast<uint32_t>(slot->ppn), uid);
  (void)pp_avl_delete(qcnf_pp_add_id_index, slot->add_id, slot);
  bool permanent = (slot->flags & PP_USR_HVN_PERMANENT) != 0;
  memset(slot, 0, sizeof *slot);
  dec_counter(g_usr_count, "pp user");
  g_usr_in_slice.remove(uid);
  if (permanent) dec_counter(g_permanent_count, "permanent pp user");
  memset(g_secret.at(uid), 0, sizeof(QcnfPpSecretPacked));
  g_mixed.erase(uid);
  set_stale(*g_secret_stale.at(uid), 0);
  *g_secret_loaded.at(uid) = 0;
  return PpSlotResult::kOk;
}

QcnfPpDev_t* qcnf_pp_dev_by_ipei(const char* ipei) {
  return pp_index_lookup<QcnfPpDev_t>(qcnf_pp_ipei_index, ipei);
}
QcnfPpUsr_t* qcnf_pp_usr_by_number(const char* number) {
  return pp_index_lookup<QcnfPpUsr_t>(qcnf_pp_number_index, number);
}
QcnfPpUsr_t* qcnf_pp_usr_by_add_id(const char* add_id) {
  return pp_index_lookup<QcnfPpUsr_t>(qcnf_pp_add_id_index, add_id);
}

uint32_t qcnf_pp_user_naming_ppn(uint32_t ppn, uint32_t except_uid) {
  return pp_link_first_other(qcnf_pp_usr_link_index, ppn, except_uid);
}

uint32_t qcnf_pp_device_naming_uid(uint32_t uid, uint32_t except_ppn) {
  return pp_link_first_other(qcnf_pp_dev_link_index, uid, except_ppn);
}

uint32_t qcnf_pp_next_user_without_device(uint32_t from) {
  return pp_link_next(qcnf_pp_usr_link_index, 0, from);
}

bool qcnf_pp_indexes_consistent() {
  size_t ipei = 0, number = 0, add_id = 0, usr_links = 0, dev_links = 0;
  auto indexed = [](const PpIndex& index, const char* key, const void* slot) {
    void* v = nullptr;
    return pp_avl_find(index, key, &v) && v == slot;
  };
  // Up to the counted records: more in use than counted leaves index entries uncounted.
  int seen = 0;
  for (uint32_t id = 1; id <= QCNF_PP_MAX_PPN && seen < g_dev_count; ++id) {
    const QcnfPpDev_t* d = g_dev.peek(id);
    if (d == nullptr) break;
    if (!qcnf_pp_in_use(d->flags)) continue;
    ++seen;
    if (d->ipei[0] != '\0' && (++ipei, !indexed(qcnf_pp_ipei_index, d->ipei, d))) return false;
    if (++dev_links, !pp_link_has(qcnf_pp_dev_link_index, d->uid, id)) return false;
  }
  seen = 0;
  for (uint32_t id = 1; id <= QCNF_PP_MAX_UID && seen < g_usr_count; ++id) {
    const QcnfPpUsr_t* u = g_usr.peek(id);
    if (u == nullptr) break;
    if (!qcnf_pp_in_use(u->flags)) continue;
    ++seen;
    if (++number, !indexed(qcnf_pp_number_index, u->number, u)) return false;
    if (u->add_id[0] != '\0' && (++add_id, !indexed(qcnf_pp_add_id_index, u->add_id, u)))
      return false;
    if (++usr_links, !pp_link_has(qcnf_pp_usr_link_index, static_cast<uint32_t>(u->ppn), id))
      return false;
  }
  return ipei == pp_avl_count(qcnf_pp_ipei_index) && number == pp_avl_count(qcnf_pp_number_index) &&
         add_id == pp_avl_count(qcnf_pp_add_id_index) &&
         usr_links == pp_link_count(qcnf_pp_usr_link_index) &&
         dev_links == pp_link_count(qcnf_pp_dev_link_index);
}

// The indexes' memory made resident ahead of the first record.
void qcnf_pp_init() { pp_index_reset(); }

void qcnf_pp_load_defaults() {
  qcnf_pp_clear_all();
  // The large tables in huge pages while the file fills them (see PpLazyTable::set_huge).
  g_usr.set_huge(true);
  g_secret.set_huge(true);
  g_dev.set_huge(true);
}

void qcnf_pp_loaded() {
  g_usr.set_huge(false);
  g_secret.set_huge(false);
  g_dev.set_huge(false);
}

void qcnf_pp_clear_all() {
  pp_avl_clear(qcnf_pp_ipei_index);
  pp_avl_clear(qcnf_pp_number_index);
  pp_avl_clear(qcnf_pp_add_id_index);
  pp_link_clear(qcnf_pp_usr_link_index);
  pp_link_clear(qcnf_pp_dev_link_index);
  g_dev.reset();
  g_usr.reset();
  g_uak.reset();
  g_secret.reset();
  g_mixed.clear();
  g_uak_stale.reset();
  g_secret_stale.reset();
  g_uak_loaded.reset();
  g_secret_loaded.reset();
  g_line_marks.reset();
  g_dev_count = g_usr_count = g_linked_count = g_permanent_count = g_stale = 0;
  g_dev_in_slice.clear();
  g_usr_in_slice.clear();
  qcnf_last_uid = 1;
  qcnf_last_ppn = 0;
}
