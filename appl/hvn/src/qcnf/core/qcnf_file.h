// Configuration file (QCNF): the frame, digest, checker, reader and the writer path,
// and the one ordered table of blocks through which every record kind writes and
// reads its lines. Rows are added in qcnf_file_blocks.cpp, in file order.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "qcnf_core.h"

constexpr size_t QCNF_LINE_SIZE = 9600;  // longest line 9599 characters

// Result of qcnf_check_config_file.
enum QcnfCheckResult : int {
  QCNF_NEW_DB = 0,      // valid, the digest file holds another digest
  QCNF_VALID_DB = 1,    // valid
  QCNF_EMPTY_DB = 2,    // no first line
  QCNF_INVALID_DB = 3,  // no byte-order mark, other product, or wrong digest line
};

struct QcnfMd5;  // running digest of the bytes written (opaque)

// Handed to every block's write step; every byte goes to the file and the digest.
// Errors are sticky: once a write failed the whole file is discarded.
class QcnfFileWriter {
 public:
  QcnfFileWriter(FILE* f, QcnfMd5* md5) : f_(f), md5_(md5) {}
  // Writes one formatted piece (lines end with "\r\n" in the format).
  void put(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void vput(const char* fmt, va_list ap);
  void write(const char* bytes, size_t len);
  // Writes a block's column-header line and its dashed line of the same length.
  void header(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // The empty line that closes a block.
  void end_block() { write("\r\n", 2); }
  bool failed() const { return failed_; }
  void fail(const char* why);
  char* line() { return line_; }  // the shared 9600-byte line buffer

 private:
  FILE* f_;
  QcnfMd5* md5_;
  bool failed_ = false;
  char line_[QCNF_LINE_SIZE];
};

// Handed to every block's parse step; the stored-files block reads its content lines
// directly from the file.
class QcnfFileReader {
 public:
  explicit QcnfFileReader(FILE* f) : f_(f) {}
  // Next raw line (at most size-1 bytes, line end kept, NUL bytes kept as they are);
  // its length in bytes, -1 at the end.
  long next_line(char* buf, size_t size);
  FILE* file() { return f_; }
  uint32_t line_no() const { return line_no_; }

 private:
  FILE* f_;
  uint32_t line_no_ = 0;
};

// One block of the file. Steps left NULL are skipped. Every step runs with "qcnfs"
// held; set_defaults/set_factory/after_load only while the store loads.
struct QcnfFileBlock {
  const char* name;        // for log lines
  void (*set_defaults)();  // before loading: the record kind's defaults
  void (*set_factory)();   // no usable file: the built-in records
  void (*write)(QcnfFileWriter& w);
  // One line without its line end; 1 when it carries the block's tag and was taken.
  int (*parse)(char* line, QcnfFileReader& r);
  void (*after_load)();  // after the file (or the defaults) was loaded
  int pp_block;          // 1: written only while the PP write switch is on
  // Once the store runs (HVN_INIT acknowledged, notifications allowed), on the QCNF task.
  void (*after_start)();
};

// PP write switch: on from process start; the PP console's delete-all turns it off for
// the rest of the process, and the PP blocks are then no longer written.
void qcnf_file_set_pp_write(int on);
int qcnf_file_pp_write();

// The block table in file order (and line-dispatch order).
struct QcnfFileBlocks {
  const QcnfFileBlock* rows;
  size_t count;
};
QcnfFileBlocks qcnf_file_blocks();
QcnfFileBlocks qcnf_file_builtin_blocks();  // qcnf_file_blocks.cpp
// Replaces the block table (tests); {nullptr, 0} restores the built-in one.
void qcnf_file_set_blocks(QcnfFileBlocks blocks);

// Checks an open file (verbose 1 at start-up, 0 for an upload).
[[nodiscard]] QcnfCheckResult qcnf_check_config_file(FILE* f, int verbose);
// Writes the configuration; called with "qcnffs" and "qcnfs" held. RV_OK or
// RV_FILE_ERROR; the configuration and its backup are only replaced by a complete,
// verified file.
[[nodiscard]] CnfRetValue qcnf_write_config_file();
// Copies src over dst in one step (through a private temporary file beside dst, created
// anew without following a link, synced to disk, then renamed); dst is untouched when
// anything fails. The copy is a file of its own, never a second name of src.
[[nodiscard]] bool qcnf_file_copy(const char* src, const char* dst);
// A new file of the store at path, mode 0600, for writing: a file left there is removed
// first and the new one is created exclusively, never through a link. NULL on failure.
FILE* qcnf_file_create_private(const char* path);
// Flushes, syncs and closes a file written by the store; false when any step failed.
[[nodiscard]] bool qcnf_file_finish(FILE* f);
// Reads an open, checked file into the store (line dispatch over the block table).
void qcnf_parse_config_file(FILE* f);

// The 96 bytes fed to the digest after the content (the upload check uses them too).
const char* qcnf_file_digest_constant();

// Product text of the head line and the build's version text.
extern const char QCNF_PRODUCT_TEXT[];
extern const char QCNF_VERSION_TEXT[];
