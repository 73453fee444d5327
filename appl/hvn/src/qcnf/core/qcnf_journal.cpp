// Journal of the PP records (see qcnf_journal.h). Its records, each complete or ignored:
//   "F <seq> <32 hex digits>\n"   fold mark: the configuration file of this digest holds
//                                  every change up to seq
//   "B <seq> <len> <16 hex>\n"    a batch of len bytes (checksum behind), the state at seq
//                                  of the users, devices and rooms it names, and the deletion
//                                  records set ("PPT|U|<id>|<key>") or dropped (key 0)
//   "T <len> <16 hex>\n"          every deletion record at a fold, replacing those before
// Start-up takes the last fold mark that names the loaded file and applies every batch of a
// later seq, in file order. Lock order: "qcnffs", the journal's own mutex, "qcnfs".
#include "qcnf_journal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qcnf_core.h"
#include "qcnf_file.h"
#include "qcnf_limits.h"
#include "spy.h"

namespace {

constexpr size_t kMaxJournal = size_t{1} << 30;  // larger is no journal this store wrote

// Locates one "B" record in the journal so that a later fold can copy its bytes unread. Head and
// content count together: a head line at offset 100 whose line end is at 140, with 50 bytes of
// content, has length 91.
struct Batch {
  uint64_t seq;
  off_t offset;   // of its head line
  size_t length;  // head line and content
};

std::mutex g_mutex;  // the file, its batches and the fold steps
std::atomic<bool> g_enabled{true};
uint64_t g_seq = 0;  // with "qcnfs" held
// Number of the newest change. qcnf_journal_commit compares it with g_durable, the newest change
// known to be on disk, and writes only when it is ahead.
std::atomic<uint64_t> g_last{0};
std::atomic<uint64_t> g_durable{0};
std::unique_ptr<std::atomic<uint64_t>[]> g_usr_seq, g_dev_seq;
// One flag per id, set while the id stands in the matching list. It keeps an id changed many times
// between two syncs from being listed, and so written, more than once.
std::vector<uint8_t> g_usr_due, g_dev_due;  // with "qcnfs" held
std::vector<uint32_t> g_usr_list, g_dev_list;
std::unique_ptr<std::atomic<uint64_t>[]> g_room_seq;  // conference rooms, ids from 0
std::vector<uint8_t> g_room_due;                      // with "qcnfs" held
std::vector<uint32_t> g_room_list;
int g_fd = -1;
std::string g_path;
off_t g_size = 0;
std::vector<Batch> g_batches;
uint64_t g_base_seq = 0;  // what the configuration file holds, as the last save left it
uint8_t g_base_digest[16] = {};
// The number the tables had reached when the save in progress took its content. It becomes
// g_base_seq only once qcnf_journal_after_store hears that the file was stored.
uint64_t g_snapshot_seq = 0;
uint8_t g_store_digest[16] = {};
std::map<std::pair<char, uint32_t>, uint64_t> g_tombs;  // with "qcnfs" held
// A queue of changes, not a set: the same id may stand in it twice, and as lines are applied in
// order the last one wins.
std::vector<QcnfTombstone> g_tomb_due;                  // changed since the last batch
constexpr char kTombTag[] = "PPT|";
constexpr char kRoomTag[] = "CONF|";

int key() { return qcnf_get_log_module(); }

void ensure_tables() {
  // All six tables are made together, so this one pointer answers for the rest. The sequence
  // numbers start at 0, which stands for an id not touched yet.
  if (g_usr_seq) return;
  // User and device ids count from 1 and are used as indexes directly, hence one element more than
  // the highest id; room ids count from 0 and need none.
  g_usr_seq = std::make_unique<std::atomic<uint64_t>[]>(QCNF_PP_MAX_UID + 1);
  g_dev_seq = std::make_unique<std::atomic<uint64_t>[]>(QCNF_PP_MAX_PPN + 1);
  g_usr_due.assign(QCNF_PP_MAX_UID + 1, 0);
  g_dev_due.assign(QCNF_PP_MAX_PPN + 1, 0);
  g_room_seq = std::make_unique<std::atomic<uint64_t>[]>(QCNF_MAX_CONF_ROOMS);
  g_room_due.assign(QCNF_MAX_CONF_ROOMS, 0);
}

// Gives the change the next sequence number and queues the id for the next batch. An id touched
// three times before a sync, as changes 5, 6 and 7, ends with number 7 and a single list entry,
// because the batch writes the state at that time and not the steps to it. "qcnfs" must be held,
// as g_seq, the flags and the lists have no other protection.
void touch(uint32_t id, uint32_t first, uint32_t max, std::atomic<uint64_t>* seqs,
           std::vector<uint8_t>& due, std::vector<uint32_t>& list) {
  if (!g_enabled || id < first || id > max) return;
  ensure_tables();
  seqs[id].store(++g_seq, std::memory_order_relaxed);
  g_last.store(g_seq, std::memory_order_release);
  if (!due[id]) {
    due[id] = 1;
    list.push_back(id);
  }
}

// Checksum of a record's content, wrapping modulo 2^64. Writers and parse() both use it, so a
// change to either constant would make the batches and deletion sets already on disk count as
// damaged.
uint64_t fnv(const char* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<uint8_t>(p[i])) * 1099511628211ull;
  return h;
}

std::string hex16(const uint8_t d[16]) {
  // snprintf also writes a NUL behind its two digits; the next round overwrites it, and the last
  // one lands in the 33rd byte. The digits are lower case with leading zeros (10 gives "0a"), as
  // replay compares them as text.
  char out[33];
  for (int i = 0; i < 16; ++i) snprintf(out + 2 * i, 3, "%02x", d[i]);
  return std::string(out, 32);
}

std::string fold_line(uint64_t seq, const uint8_t digest[16]) {
  return "F " + std::to_string(seq) + " " + hex16(digest) + "\n";
}

// Carries on after short writes and interrupts. On false a part of the bytes may already be in the
// file, so the caller has to deal with a torn tail.
bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Syncs the directory entry: syncing a file's data alone need not keep its name after a create or
// a rename.
bool sync_folder_of(const std::string& path) {
  const size_t cut = path.rfind('/');
  // The slash stays in the result, so a file directly under the root gives "/" and not an empty
  // name; a path without a slash means the current directory.
  const std::string dir = cut == std::string::npos ? "." : path.substr(0, cut + 1);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// The record of every deletion record as it is now.
std::string tomb_set() {
  std::string lines;
  {
    QcnfLock lock;
    char line[64];
    for (const auto& [k, key] : g_tombs) {
      snprintf(line, sizeof line, "%s%c|%u|%" PRIu64 "\r\n", kTombTag, k.first, k.second, key);
      lines += line;
    }
  }
  // No deletion records, no "T" record: the callers put this text behind a fold mark that begins a
  // new journal, where there is nothing older to replace.
  if (lines.empty()) return lines;
  char head[64];
  // The map is copied out under "qcnfs" above, while the checksum is made after the lock is given
  // back.
  snprintf(head, sizeof head, "T %zu %016" PRIx64 "\n", lines.size(),
           fnv(lines.data(), lines.size()));
  return head + lines;
}

// A deletion record line ("PPT|U|7|123"), set or dropped.
void apply_tomb(const char* line) {
  char kind = 0;
  unsigned id = 0;
  uint64_t key = 0;
  if (sscanf(line + strlen(kTombTag), "%c|%u|%" SCNu64, &kind, &id, &key) != 3) return;
  if (kind != 'U' && kind != 'D') return;
  // Key 0 is the written form of a drop, so it takes the entry out and is not stored as a value.
  if (key == 0)
    g_tombs.erase({kind, id});
  else
    g_tombs[{kind, id}] = key;
}

// The journal open for appending; a new one starts with the fold mark of the file as it is.
bool open_journal() {
  if (g_fd >= 0) return true;
  if (g_path.empty()) g_path = std::string(qcnf_get_config_path()) + ".journal";
  (void)unlink(g_path.c_str());
  int fd = open(g_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    spy_log_errno(key(), SPY_MAJOR, "configuration journal (%s) cannot be created", g_path.c_str());
    return false;
  }
  // The fold mark has to come first: replay looks for a mark with the digest of the loaded file
  // and applies nothing without one. tomb_set() takes "qcnfs", which fits the lock order as
  // g_mutex is already held here.
  const std::string head = fold_line(g_base_seq, g_base_digest) + tomb_set();
  if (!write_all(fd, head.data(), head.size()) || fdatasync(fd) != 0 || !sync_folder_of(g_path)) {
    spy_log_errno(key(), SPY_MAJOR, "configuration journal (%s) cannot be written", g_path.c_str());
    close(fd);
    return false;
  }
  // The globals change only after both file and folder are synced, so a failed attempt leaves g_fd
  // at -1 and the next sync tries again.
  g_fd = fd;
  g_size = static_cast<off_t>(head.size());
  g_batches.clear();
  return true;
}

void close_journal() {
  if (g_fd >= 0) close(g_fd);
  g_fd = -1;
}

// ---- replay

struct Parsed {
  struct Mark {
    uint64_t seq;
    std::string digest;
  };
  std::vector<Mark> marks;
  std::vector<Batch> batches;
  std::vector<std::pair<size_t, size_t>> tomb_sets;  // content offset and length, in order
  // With the records T, B, B, T, B this holds 1, 1, 2: replay applies the first set before the
  // first two batches and the second set before the last batch.
  std::vector<size_t> order;                         // per batch: tomb sets before it
  size_t valid_end = 0;                              // behind the last complete record
};

// Reads records from the start and stops at the first one that is incomplete, unknown or fails its
// checksum. What follows is ignored even if it is whole, since batches have to be applied without
// a gap.
Parsed parse(const std::string& data) {
  Parsed out;
  size_t pos = 0;
  while (pos < data.size()) {
    const size_t nl = data.find('\n', pos);
    // The head lines written here are far shorter than 128 bytes (a fold mark has at most 56 with
    // its line end), so a longer line is no head.
    if (nl == std::string::npos || nl - pos > 128) break;
    const std::string head = data.substr(pos, nl - pos);
    uint64_t seq = 0, len = 0;
    char text[40] = "";
    // %32s also accepts fewer characters, therefore the length is checked as well: a shortened
    // digest must not count as a mark.
    if (sscanf(head.c_str(), "F %" SCNu64 " %32s", &seq, text) == 2 && strlen(text) == 32) {
      out.marks.push_back({seq, text});
      pos = nl + 1;
    } else if (sscanf(head.c_str(), "B %" SCNu64 " %" SCNu64 " %16s", &seq, &len, text) == 3 &&
               len <= data.size() - nl - 1) {
      // Computed only after len was found to fit in the data left, so a torn batch that claims
      // more bytes than the file has is not read past the end.
      char sum[17];
      snprintf(sum, sizeof sum, "%016" PRIx64, fnv(data.data() + nl + 1, len));
      if (strcmp(sum, text) != 0) break;
      out.batches.push_back({seq, static_cast<off_t>(pos), nl + 1 + len - pos});
      out.order.push_back(out.tomb_sets.size());
      pos = nl + 1 + len;
    } else if (sscanf(head.c_str(), "T %" SCNu64 " %16s", &len, text) == 2 &&
               len <= data.size() - nl - 1) {
      char sum[17];
      snprintf(sum, sizeof sum, "%016" PRIx64, fnv(data.data() + nl + 1, len));
      if (strcmp(sum, text) != 0) break;
      out.tomb_sets.push_back({nl + 1, len});
      pos = nl + 1 + len;
    } else {
      break;
    }
    // Moved only behind a whole record; replay cuts the file here, so a break above leaves the
    // damaged tail outside.
    out.valid_end = pos;
  }
  return out;
}

// The id behind a record line's tag ("PPD|", "PPU|") or an erase line's kind.
uint32_t id_after(const char* p) { return static_cast<uint32_t>(strtoul(p, nullptr, 10)); }

// Applies one batch: every record it names leaves the tables, then its lines are read as the
// configuration file's own.
// records false: only its deletion records (the file holds its users and devices already).
void apply(std::string content, bool records, std::set<uint32_t>& users,
           std::set<uint32_t>& devices) {
  // The first pass only collects the ids named, by record lines and erase lines alike. They are
  // needed before any line is parsed, because the old records have to be gone by then.
  const size_t erase_tag = strlen(QCNF_PP_ERASE_TAG);
  std::set<uint32_t> u, d, rooms;
  for (size_t pos = 0; pos < content.size();) {
    size_t nl = content.find('\n', pos);
    if (nl == std::string::npos) nl = content.size();
    const char* line = content.c_str() + pos;
    if (strncmp(line, QCNF_PP_ERASE_TAG, erase_tag) == 0 && line[erase_tag] == '|') {
      // An erase line is the tag, '|', the kind, '|' and the id, so the id starts three characters
      // behind the tag. A kind other than 'U' or 'R' is taken as a device.
      const char kind = line[erase_tag + 1];
      (kind == 'U' ? u : kind == 'R' ? rooms : d).insert(id_after(line + erase_tag + 3));
    } else if (strncmp(line, kRoomTag, strlen(kRoomTag)) == 0) {
      rooms.insert(id_after(line + strlen(kRoomTag)));
    } else if (strncmp(line, "PPD|", 4) == 0) {
      d.insert(id_after(line + 4));
    } else if (strncmp(line, "PPU|", 4) == 0) {
      u.insert(id_after(line + 4));
    }
    pos = nl + 1;
  }
  // Emptying the sets makes the erase loops below do nothing and keeps these ids out of the
  // caller's counts.
  if (!records) u.clear(), d.clear(), rooms.clear();
  const QcnfJournalRecords& kinds = qcnf_journal_records();
  // Erasing comes before parsing: an id with only an erase line stays gone, and one with record
  // lines is built from the batch alone with nothing left of its former state.
  for (uint32_t id : rooms) kinds.unload_room(static_cast<int>(id));
  for (uint32_t uid : u) kinds.erase_user(uid);
  for (uint32_t ppn : d) kinds.erase_device(ppn);
  QcnfFileReader r(content.data(), content.size());
  size_t len = 0;
  while (char* line = r.next_line(&len)) {
    char* end = line;
    while (end < line + len && *end != '\r' && *end != '\n') ++end;
    *end = '\0';
    // Erase lines did their work in the first pass. They and the deletion records must not reach
    // parse_pp; the latter are applied even when records is false.
    if (strncmp(line, QCNF_PP_ERASE_TAG, erase_tag) == 0) continue;
    if (strncmp(line, kTombTag, strlen(kTombTag)) == 0) {
      apply_tomb(line);
      continue;
    }
    if (strncmp(line, kRoomTag, strlen(kRoomTag)) == 0) {
      if (records) (void)kinds.parse_room(line, r);
      continue;
    }
    if (records) (void)kinds.parse_pp(line, r);
  }
  users.insert(u.begin(), u.end());
  devices.insert(d.begin(), d.end());
}

// On false, *absent tells a journal that does not exist, which is normal, from one that cannot be
// used: a link, something other than a regular file, or one above kMaxJournal. Replay logs only
// the second case.
bool read_whole(const std::string& path, std::string* out, bool* absent) {
  *absent = false;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *absent = errno == ENOENT;
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<size_t>(st.st_size) > kMaxJournal) {
    close(fd);
    return false;
  }
  out->resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out->size()) {
    ssize_t n = read(fd, out->data() + got, out->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  out->resize(got);
  return true;
}

}  // namespace

void qcnf_journal_touch_usr(uint32_t uid) {
  // Needed before the call, not just inside touch(): the pointer from g_usr_seq.get() is taken
  // while the arguments are evaluated and would be null on the first change.
  ensure_tables();
  touch(uid, 1, QCNF_PP_MAX_UID, g_usr_seq.get(), g_usr_due, g_usr_list);
}
void qcnf_journal_touch_dev(uint32_t ppn) {
  ensure_tables();
  touch(ppn, 1, QCNF_PP_MAX_PPN, g_dev_seq.get(), g_dev_due, g_dev_list);
}

void qcnf_journal_touch_room(int id) {
  if (id < 0) return;
  ensure_tables();
  touch(static_cast<uint32_t>(id), 0, QCNF_MAX_CONF_ROOMS - 1, g_room_seq.get(), g_room_due,
        g_room_list);
}

uint64_t qcnf_journal_room_seq(int id) {
  if (!g_room_seq || id < 0 || id >= QCNF_MAX_CONF_ROOMS) return 0;
  return g_room_seq[id].load(std::memory_order_relaxed);
}

uint64_t qcnf_journal_usr_seq(uint32_t uid) {
  if (!g_usr_seq || uid < 1 || uid > QCNF_PP_MAX_UID) return 0;
  return g_usr_seq[uid].load(std::memory_order_relaxed);
}
uint64_t qcnf_journal_dev_seq(uint32_t ppn) {
  if (!g_dev_seq || ppn < 1 || ppn > QCNF_PP_MAX_PPN) return 0;
  return g_dev_seq[ppn].load(std::memory_order_relaxed);
}
uint64_t qcnf_journal_last_seq() { return g_last.load(std::memory_order_acquire); }
uint64_t qcnf_journal_durable_seq() {
  // With the journal off, every number counts as durable, so qcnf_journal_commit returns at once
  // and nobody waits for a write that will not come.
  return g_enabled ? g_durable.load(std::memory_order_acquire) : UINT64_MAX;
}

// Writes the queued ids as one batch. Under "qcnfs" it takes the queues and formats the records;
// the slow file work follows with only g_mutex held, so the tables can change meanwhile. Such
// changes queue again for the next batch.
bool qcnf_journal_sync() {
  if (!g_enabled) return true;
  std::lock_guard<std::mutex> guard(g_mutex);
  auto w = std::make_unique<QcnfFileWriter>();
  std::vector<uint32_t> users, devices;
  std::vector<uint32_t> rooms;
  std::vector<QcnfTombstone> tombs;
  uint64_t seq = 0;
  {
    QcnfLock lock;
    if (g_usr_list.empty() && g_dev_list.empty() && g_room_list.empty() && g_tomb_due.empty()) {
      // g_mutex rules out another sync halfway through its write, and a failed one queues its ids
      // again before it lets go. Empty queues therefore mean that nothing is left to write.
      g_durable.store(g_seq, std::memory_order_release);
      return true;
    }
    users.swap(g_usr_list);
    devices.swap(g_dev_list);
    rooms.swap(g_room_list);
    tombs.swap(g_tomb_due);
    // Cleared in the same locked step that writes the records: a change after it finds the flag at
    // 0 and lists the id again.
    for (uint32_t uid : users) g_usr_due[uid] = 0;
    for (uint32_t ppn : devices) g_dev_due[ppn] = 0;
    for (uint32_t id : rooms) g_room_due[id] = 0;
    qcnf_journal_records().write(*w, devices, users, rooms);
    for (const QcnfTombstone& t : tombs)
      w->put("%s%c|%u|%" PRIu64 "\r\n", kTombTag, t.kind, t.id, t.key);
    // Read under the lock the records were written under, so the batch holds the queued changes up
    // to exactly this number.
    seq = g_seq;
  }
  std::string content;
  for (const std::string& c : w->chunks()) content += c;
  char head[96];
  snprintf(head, sizeof head, "B %" PRIu64 " %zu %016" PRIx64 "\n", seq, content.size(),
           fnv(content.data(), content.size()));
  const std::string batch = head + content;
  // The order matters: open_journal() may create the file and set g_size, which is then the offset
  // of this batch. The batch counts only after fdatasync.
  const bool ok = !w->failed() && open_journal() && write_all(g_fd, batch.data(), batch.size()) &&
                  fdatasync(g_fd) == 0;
  if (!ok) {
    spy_log_errno(key(), SPY_MAJOR,
                  "configuration journal (%s) not written, %zu users and %zu "
                  "devices wait",
                  g_path.c_str(), users.size(), devices.size());
    // A piece written in part ends the journal's readable part: the next batch starts anew.
    if (g_fd >= 0 && ftruncate(g_fd, g_size) != 0) close_journal();
    QcnfLock lock;
    // The ids get new, higher numbers, which keeps g_last above g_durable, so the next commit
    // tries again.
    for (uint32_t uid : users) qcnf_journal_touch_usr(uid);
    for (uint32_t ppn : devices) qcnf_journal_touch_dev(ppn);
    for (uint32_t id : rooms) qcnf_journal_touch_room(static_cast<int>(id));
    // Put in front of what was queued meanwhile: were an older key for the same id to come later,
    // it would win at replay.
    g_tomb_due.insert(g_tomb_due.begin(), tombs.begin(), tombs.end());
    return false;
  }
  // g_size is still the end before this batch: at 300, a batch of 80 bytes is noted at offset 300
  // and g_size becomes 380.
  g_batches.push_back({seq, g_size, batch.size()});
  g_size += static_cast<off_t>(batch.size());
  // seq and not g_seq, which may have moved on since the lock was given back.
  g_durable.store(seq, std::memory_order_release);
  return true;
}

bool qcnf_journal_commit() {
  if (qcnf_journal_last_seq() <= qcnf_journal_durable_seq()) return true;
  return qcnf_journal_sync();
}

// Takes no lock, so the caller must hold "qcnfs", and in the same hold in which the content to
// save is taken. A change slipping in between would count as folded although the file lacks it.
void qcnf_journal_snapshot() { g_snapshot_seq = g_seq; }

// Adds a mark for the new file while the marks for the old one stay in the journal. If the process
// stops before qcnf_journal_after_store, replay finds a fitting mark whichever of the two files it
// loads.
void qcnf_journal_before_store(const uint8_t digest[16]) {
  std::lock_guard<std::mutex> guard(g_mutex);
  // Kept even when no journal is open: qcnf_journal_after_store makes it the base digest, with
  // which the next journal begins.
  memcpy(g_store_digest, digest, 16);
  if (g_fd < 0) return;  // nothing journalled since the last fold
  const std::string mark = fold_line(g_snapshot_seq, digest);
  if (write_all(g_fd, mark.data(), mark.size()) && fdatasync(g_fd) == 0) {
    g_size += static_cast<off_t>(mark.size());
    return;
  }
  spy_log_errno(key(), SPY_MAJOR, "configuration journal (%s): fold mark not written",
                g_path.c_str());
  if (ftruncate(g_fd, g_size) != 0) close_journal();
}

void qcnf_journal_after_store(bool stored) {
  std::lock_guard<std::mutex> guard(g_mutex);
  // The old file is still in place and its own mark still fits, so base and batches stay as they
  // are.
  if (!stored) return;
  g_base_seq = g_snapshot_seq;
  memcpy(g_base_digest, g_store_digest, 16);
  if (g_fd < 0) return;
  // The journal anew: the fold mark of the file just saved, every deletion record, and the
  // batches the file lacks.
  std::string data = fold_line(g_base_seq, g_base_digest) + tomb_set();
  std::vector<Batch> kept;
  for (const Batch& b : g_batches) {
    // With a base of 12 and batches 10, 12 and 15, only 15 is carried over.
    if (b.seq <= g_base_seq) continue;
    std::string bytes(b.length, '\0');
    if (pread(g_fd, bytes.data(), b.length, b.offset) != static_cast<ssize_t>(b.length)) {
      spy_log_errno(key(), SPY_MAJOR, "configuration journal (%s) not folded", g_path.c_str());
      return;  // the journal as it is stays right: its fold mark names the new file
    }
    // The offset is the size of data before the batch is added, that is, its place in the new
    // file.
    kept.push_back({b.seq, static_cast<off_t>(data.size()), b.length});
    data += bytes;
  }
  const std::string tmp = g_path + ".tmp";
  (void)unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // The content is synced under the temporary name before the rename, so the journal's name leads
  // to either the old or the complete new content.
  bool ok = fd >= 0 && write_all(fd, data.data(), data.size()) && fdatasync(fd) == 0;
  if (ok) ok = rename(tmp.c_str(), g_path.c_str()) == 0;
  if (!ok) {
    spy_log_errno(key(), SPY_MAJOR, "configuration journal (%s) not folded", g_path.c_str());
    if (fd >= 0) close(fd);
    (void)unlink(tmp.c_str());
    return;
  }
  (void)sync_folder_of(g_path);
  close_journal();
  // The descriptor stays valid through the rename and now refers to the journal under its proper
  // name.
  g_fd = fd;
  g_size = static_cast<off_t>(data.size());
  g_batches = std::move(kept);
}

// Brings the tables from the loaded file's state to the last change journalled, and returns the
// number of distinct user and device ids replayed; rooms are not counted.
size_t qcnf_journal_replay(const uint8_t digest[16]) {
  std::lock_guard<std::mutex> guard(g_mutex);
  close_journal();
  g_path = std::string(qcnf_get_config_path()) + ".journal";
  // Set before any early return, so that a journal created later starts with a mark for the file
  // loaded.
  memcpy(g_base_digest, digest, 16);
  g_batches.clear();
  // The deletion records are those of the file loaded: its journal's, or none.
  g_tombs.clear();
  g_tomb_due.clear();
  std::string data;
  bool absent = false;
  if (!read_whole(g_path, &data, &absent)) {
    if (!absent)
      spy_log_errno(key(), SPY_MAJOR, "configuration journal (%s) cannot be read, not replayed",
                    g_path.c_str());
    return 0;
  }
  Parsed p = parse(data);
  const std::string loaded = hex16(digest);
  const Parsed::Mark* base = nullptr;
  // No break on a match: the last fitting mark counts, as the same content may have been saved
  // more than once. With such marks at 5 and 9, batches 6 to 9 are already in the file.
  for (const Parsed::Mark& m : p.marks)
    if (m.digest == loaded) base = &m;
  if (base == nullptr) {
    // Another file than the one the journal continues (an older backup, a file put there by
    // hand): its batches would not fit it.
    const std::string aside = g_path + ".unused";
    SPY_LOG(key(), SPY_MAJOR,
            "configuration journal (%s) does not continue the file loaded, "
            "kept as (%s) and not replayed",
            g_path.c_str(), aside.c_str());
    (void)rename(g_path.c_str(), aside.c_str());
    return 0;
  }
  uint64_t top = base->seq;
  g_base_seq = base->seq;
  std::set<uint32_t> users, devices;
  size_t batches = 0;
  g_tombs.clear();
  size_t sets_done = 0;
  // Applies the deletion sets up to the n-th that are still to do; sets_done lives on between
  // calls, so none is applied twice. As a set replaces all before it, its place among the batches
  // has to be kept.
  const auto tomb_sets_until = [&](size_t n) {
    for (; sets_done < n; ++sets_done) {
      g_tombs.clear();
      std::string lines = data.substr(p.tomb_sets[sets_done].first, p.tomb_sets[sets_done].second);
      for (size_t at = 0; at < lines.size();) {
        size_t nl = lines.find('\n', at);
        if (nl == std::string::npos) nl = lines.size();
        apply_tomb(lines.c_str() + at);
        at = nl + 1;
      }
    }
  };
  for (size_t i = 0; i < p.batches.size(); ++i) {
    const Batch& b = p.batches[i];
    tomb_sets_until(p.order[i]);
    top = std::max(top, b.seq);
    const size_t nl = data.find('\n', static_cast<size_t>(b.offset));
    // A batch the file already holds is still passed on, for its deletion records: they are not
    // taken from the file but rebuilt from the journal.
    const bool records = b.seq > base->seq;
    apply(data.substr(nl + 1, static_cast<size_t>(b.offset) + b.length - nl - 1), records, users,
          devices);
    if (records) ++batches;
  }
  tomb_sets_until(p.tomb_sets.size());
  // A mark can carry a higher number than any batch. Numbering goes on above the highest one seen,
  // or new batches could look older than a mark and be skipped at the next replay.
  for (const Parsed::Mark& m : p.marks) top = std::max(top, m.seq);
  g_seq = top;  // the caller holds "qcnfs"
  g_last.store(top);
  g_durable.store(top);
  // A torn last record is cut off, so that what is appended next can be read.
  int fd = open(g_path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 &&
      (p.valid_end == data.size() || ftruncate(fd, static_cast<off_t>(p.valid_end)) == 0)) {
    g_fd = fd;
    g_size = static_cast<off_t>(p.valid_end);
    // The offsets still fit, as only bytes behind the last whole record were cut. Batches up to
    // the base are in the list too and are dropped at the next fold.
    g_batches = p.batches;
  } else if (fd >= 0) {
    close(fd);
  }
  const size_t replayed = users.size() + devices.size();
  if (batches > 0) {
    qcnf_journal_records().after_replay();
    SPY_LOG(key(), SPY_MINOR,
            "HVN was not stopped cleanly: %zu user and %zu device ids (%zu batches) replayed "
            "from the configuration journal (%s)",
            users.size(), devices.size(), batches, g_path.c_str());
    qcnf_mark_changed();
  }
  return replayed;
}

namespace {

// With "qcnfs" held.
void set_tombstone(char kind, uint32_t id, uint64_t key) {
  // A call that changes nothing takes no number and queues nothing, so repeating it causes no
  // write. A real drop is queued with key 0, or replay would bring the old record back.
  auto it = g_tombs.find({kind, id});
  if (key == 0) {
    if (it == g_tombs.end()) return;
    g_tombs.erase(it);
  } else {
    if (it != g_tombs.end() && it->second == key) return;
    g_tombs[{kind, id}] = key;
  }
  g_tomb_due.push_back({kind, id, key});
  g_last.store(++g_seq, std::memory_order_release);
}

}  // namespace

void qcnf_journal_tombstone(char kind, uint32_t id, uint64_t key) {
  if (!g_enabled) return;
  QcnfLock lock;
  set_tombstone(kind, id, key);
}

uint64_t qcnf_journal_tomb_key(const char* text) {
  // FNV-1a: 64 bits tell the few texts of one id apart.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (const char* c = text ? text : ""; *c; ++c) h = (h ^ static_cast<uint8_t>(*c)) * 0x100000001b3ULL;
  // The lowest bit is forced to 1 because key 0 means "no record". Two hashes that differ only in
  // that bit, such as 4 and 5, give the same key.
  return h | 1;
}

void qcnf_journal_erased(char kind, uint32_t id, const char* text) {
  if (!g_enabled || !text || !*text) return;
  // Unlike qcnf_journal_tombstone, this takes no lock of its own: "qcnfs" must already be held.
  set_tombstone(kind, id, qcnf_journal_tomb_key(text));
}

uint64_t qcnf_journal_tomb_of(char kind, uint32_t id) {
  QcnfLock lock;
  const auto it = g_tombs.find({kind, id});
  return it == g_tombs.end() ? 0 : it->second;
}

bool qcnf_journal_held_back(char kind, uint32_t id) {
  // Reads the map without locking, so it too needs "qcnfs" held by the caller.
  return !g_tombs.empty() && g_tombs.count({kind, id}) != 0;
}

std::vector<QcnfTombstone> qcnf_journal_tombstones() {
  QcnfLock lock;
  std::vector<QcnfTombstone> out;
  // Map order: by kind, then by id, so devices ('D') come before users ('U').
  for (const auto& [k, key] : g_tombs) out.push_back({k.first, k.second, key});
  return out;
}

// Removes the journal and turns journalling off: later touches return without a number until
// qcnf_journal_set_enabled or qcnf_journal_reset turns it on again.
void qcnf_journal_discard() {
  std::lock_guard<std::mutex> guard(g_mutex);
  close_journal();
  if (!g_path.empty()) (void)unlink(g_path.c_str());
  g_batches.clear();
  g_enabled = false;
}

void qcnf_journal_set_enabled(bool on) { g_enabled = on; }

// The pointer holds only until g_path next changes. The text is empty before the first replay or
// journal creation and after a reset.
const char* qcnf_journal_path() { return g_path.c_str(); }

// Puts the state in memory back to its start but leaves the journal on disk. The tables are
// cleared and not freed.
void qcnf_journal_reset() {
  std::lock_guard<std::mutex> guard(g_mutex);
  close_journal();
  g_path.clear();
  g_batches.clear();
  g_size = 0;
  g_seq = g_snapshot_seq = g_base_seq = 0;
  g_last = g_durable = 0;
  memset(g_base_digest, 0, 16);
  g_usr_list.clear();
  g_dev_list.clear();
  g_room_list.clear();
  g_tombs.clear();
  g_tomb_due.clear();
  if (g_usr_seq) {
    for (uint32_t i = 0; i <= QCNF_PP_MAX_UID; ++i) g_usr_seq[i] = 0;
    for (uint32_t i = 0; i <= QCNF_PP_MAX_PPN; ++i) g_dev_seq[i] = 0;
    g_usr_due.assign(QCNF_PP_MAX_UID + 1, 0);
    g_dev_due.assign(QCNF_PP_MAX_PPN + 1, 0);
    for (int i = 0; i < QCNF_MAX_CONF_ROOMS; ++i) g_room_seq[i] = 0;
    g_room_due.assign(QCNF_MAX_CONF_ROOMS, 0);
  }
  g_enabled = true;
}
