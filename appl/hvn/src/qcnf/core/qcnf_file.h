// Configuration file (QCNF): the frame, digest, checker, reader and the writer path,
// and the one ordered table of blocks through which every record kind writes and
// reads its lines. Rows are added in qcnf_file_blocks.cpp, in file order.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "qcnf_core.h"

constexpr size_t QCNF_LINE_SIZE = 9600;  // longest line 9599 characters

// Result of qcnf_check_config_file.
enum QcnfCheckResult : int {
  QCNF_NEW_DB = 0,      // valid, the digest file holds another digest
  QCNF_VALID_DB = 1,    // valid
  QCNF_EMPTY_DB = 2,    // no first line
  QCNF_INVALID_DB = 3,  // no byte-order mark, other product, or wrong digest line
};

// Handed to every block's write step. The blocks render into memory, as a list of chunks
// so that parts rendered on their own are taken over without being copied; the store then
// digests and writes the bytes once. Errors are sticky: once a step failed the whole file
// is discarded.
class QcnfFileWriter {
 public:
  QcnfFileWriter() = default;
  QcnfFileWriter(const QcnfFileWriter&) = delete;
  QcnfFileWriter& operator=(const QcnfFileWriter&) = delete;
  // Writes one formatted piece (lines end with "\r\n" in the format).
  void put(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void vput(const char* fmt, va_list ap);
  void write(const char* bytes, size_t len);
  // Writes a block's column-header line and its dashed line of the same length.
  void header(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // "|" and the text with "^" before every "|" and "^", left-aligned in `width`
  // characters (UTF-8 sequences count as one); a longer text is written whole.
  void text(const char* text, int width);
  // The empty line that closes a block.
  void end_block() { write("\r\n", 2); }
  // Takes over what another writer rendered (a part of a block rendered on its own); the
  // part is empty afterwards.
  void append(QcnfFileWriter& part);
  bool failed() const { return failed_; }
  void fail(const char* why);
  char* line() { return line_; }  // the shared 9600-byte line buffer
  // Room for n more bytes in the chunk being written.
  void reserve(size_t n) { out_.reserve(out_.size() + n); }
  size_t size() const { return size_; }
  // The bytes written, in order.
  const std::vector<std::string>& chunks() {
    seal();
    return chunks_;
  }

 private:
  void seal();  // the chunk being written joins the list
  std::vector<std::string> chunks_;
  std::string out_;
  size_t size_ = 0;
  bool failed_ = false;
  char line_[QCNF_LINE_SIZE];
};

// Handed to every block's parse step: the lines of a file held whole in memory. The
// reader cuts each line in place at its line end; the stored-files block takes its
// content bytes directly from the data.
class QcnfFileReader {
 public:
  // `data` holds `size` bytes followed by a NUL; a reader without data has no lines.
  explicit QcnfFileReader(char* data = nullptr, size_t size = 0) : data_(data), size_(size) {}
  // The next raw line (line end included, NUL bytes kept as they are) and its length in
  // bytes; nullptr at the end.
  char* next_line(size_t* len);
  // Skips the rest of the line that follows the current position.
  void skip_line();
  // The next n bytes (their lines counted); nullptr (and the position at the end) when
  // fewer are left.
  const char* take(size_t n);
  uint32_t line_no() const { return line_no_; }
  // Logs that the current line of a block was damaged and dropped (by its number and
  // what is wrong, never its content, which may hold enciphered secrets); returns 1, the
  // parse step's "taken".
  int drop(const char* block, const char* why) const;
  // Logs that the current line was dropped because an earlier line of its block holds
  // its id: the first line of an id is kept, so that one damaged id costs only its own
  // line (level 4 and the event log, naming the block and the id); returns 1.
  int drop_duplicate(const char* block, uint32_t id) const;
  // The same for a line that belongs to a line dropped that way (the owner's block and
  // id).
  int drop_dependent(const char* block, const char* owner, uint32_t id) const;

 private:
  char* data_;
  size_t size_;
  size_t pos_ = 0;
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
// Writes the configuration; called with "qcnffs" held. It takes "qcnfs" only while the
// blocks render their records into memory (the snapshot), then digests, writes, syncs
// and verifies the file without it. RV_OK or RV_FILE_ERROR; the configuration and its
// backup are only replaced by a complete, verified file.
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

// A configuration file read whole: its bytes followed by a NUL, in memory of its own that
// is taken and made resident in one step (no fault per page of a large file).
class QcnfFileData {
 public:
  QcnfFileData() = default;
  explicit QcnfFileData(const std::string& bytes);
  ~QcnfFileData();
  QcnfFileData(const QcnfFileData&) = delete;
  QcnfFileData& operator=(const QcnfFileData&) = delete;
  char* data() { return data_; }
  const char* data() const { return data_ ? data_ : ""; }
  size_t size() const { return size_; }
  // Reads an open file from its start to its end; false on a read error.
  [[nodiscard]] bool read(FILE* f);

 private:
  bool grow(size_t capacity);
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;  // bytes for the content; one more holds the NUL
};
// The checker on bytes in memory; digest receives the digest computed over them.
[[nodiscard]] QcnfCheckResult qcnf_check_config_data(const QcnfFileData& data, int verbose,
                                                     uint8_t digest[16],
                                                     bool* digest_file_matches = nullptr);
// The reader on bytes in memory (the lines are cut in place), with "qcnfs" held.
void qcnf_parse_config_data(QcnfFileData& data);

// The 96 bytes fed to the digest after the content (the upload check uses them too).
const char* qcnf_file_digest_constant();

// Product text of the head line and the build's version text.
extern const char QCNF_PRODUCT_TEXT[];
extern const char QCNF_VERSION_TEXT[];
