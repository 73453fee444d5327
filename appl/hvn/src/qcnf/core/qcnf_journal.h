// Journal of the PP records and conference rooms beside the configuration file
// ("<configuration>.journal"): the users and devices changed since the last durability point are
// appended as the file's own lines (or an erase line) in one write and one sync, replayed over the
// file at start-up, and folded away by the writer's next full save. A site learns a central id only
// after the record behind it is durable here, so a crash can neither lose it nor hand it out again.
//
// Every change of a user or device takes the next sequence number; a caller that is about
// to tell a site about records compares their numbers with the durable one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// With "qcnfs" held: the user / device of this id changed (or was erased).
void qcnf_journal_touch_usr(uint32_t uid);
void qcnf_journal_touch_dev(uint32_t ppn);
void qcnf_journal_touch_room(int id);  // a conference room (ids from 0)
// The sequence number of the last change of a user / device in this process (0: none, or
// an id out of range); the last number given out; the last one made durable.
uint64_t qcnf_journal_usr_seq(uint32_t uid);
uint64_t qcnf_journal_dev_seq(uint32_t ppn);
uint64_t qcnf_journal_room_seq(int id);
uint64_t qcnf_journal_last_seq();
uint64_t qcnf_journal_durable_seq();
// The durability point: the records changed since the last one are appended and synced
// (one write, one fsync). Without "qcnfs" held by the caller. false when the write or the
// sync failed (logged); the records stay due and the next call tries again.
[[nodiscard]] bool qcnf_journal_sync();
// A client's change is acknowledged only once it is durable: syncs when anything is due
// (without "qcnfs" held). false when the sync failed (logged).
bool qcnf_journal_commit();

// The save's steps: the snapshot (with "qcnfs" held) takes the sequence number its file
// holds; before the new file replaces the old one, a fold mark naming the new file's
// digest is synced into the journal; once it replaced it, the journal keeps only what came
// after the snapshot. A crash between any two steps replays exactly what the file lacks.
void qcnf_journal_snapshot();
void qcnf_journal_before_store(const uint8_t digest[16]);
void qcnf_journal_after_store(bool stored);

// Start-up, with "qcnfs" held, after the configuration file was loaded (digest: of the
// file loaded; all zero for none): applies what the file lacks. The number of users and
// devices replayed (0 after a clean stop).
size_t qcnf_journal_replay(const uint8_t digest[16]);
// Records of central deletions that sites which were away may still hold: a kind ('U' users,
// 'D' devices), the id and the deleting module's key of the record's number or IPEI. They go
// to the journal with the next durability point (with the deletion itself), are carried
// over by every fold and replayed at start-up, so that they outlive any stop.
struct QcnfTombstone {
  char kind;
  uint32_t id;
  uint64_t key;
};
// Sets (key given) or drops (key 0) the record of kind and id; without "qcnfs" held.
void qcnf_journal_tombstone(char kind, uint32_t id, uint64_t key);
// The key of a number or IPEI (never 0).
uint64_t qcnf_journal_tomb_key(const char* text);
// With "qcnfs" held: the store erased the user ('U') or device ('D') of this id, whose
// number or IPEI was text; its deletion record goes into the same batch as the erasure, so
// no crash keeps the one without the other.
void qcnf_journal_erased(char kind, uint32_t id, const char* text);
std::vector<QcnfTombstone> qcnf_journal_tombstones();
// The key of the deletion record of kind and id (0: none); without "qcnfs" held. The store
// sets it with the erasure itself, before DS hears of the deletion.
uint64_t qcnf_journal_tomb_of(char kind, uint32_t id);
// With "qcnfs" held: a deletion record of kind and id is kept (its id is not given out
// again while another is free).
bool qcnf_journal_held_back(char kind, uint32_t id);
// Another configuration file is activated: the journal belongs to the old one.
void qcnf_journal_discard();
// Journal switched off (a benchmark's reference): nothing is written, everything counts
// as durable at once.
void qcnf_journal_set_enabled(bool on);
// Path of the journal ("" before the store has its paths).
const char* qcnf_journal_path();

// The records the journal carries, as the store's composition gives them (qcnf_store.cpp):
// users and devices, whose erase and file lines come from the PP part, and conference rooms.
class QcnfFileWriter;
class QcnfFileReader;
struct QcnfJournalRecords {
  void (*unload_room)(int id);
  void (*erase_user)(uint32_t uid);  // its line marks too
  void (*erase_device)(uint32_t ppn);
  int (*parse_room)(char* line, QcnfFileReader& r);
  int (*parse_pp)(char* line, QcnfFileReader& r);
  // The lines of these records as they are now (with "qcnfs" held).
  void (*write)(QcnfFileWriter& w, const std::vector<uint32_t>& ppns,
                const std::vector<uint32_t>& uids, const std::vector<uint32_t>& rooms);
  void (*after_replay)();  // the counters that follow the records
};
const QcnfJournalRecords& qcnf_journal_records();
// Forgets the state of the process (tests that load the store again).
void qcnf_journal_reset();
