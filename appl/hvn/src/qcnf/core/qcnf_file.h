// Configuration file (QCNF): the frame, digest, checker, reader and the writer path,
// and the one ordered table of blocks through which every record kind writes and
// reads its lines. Rows are added in qcnf_file_blocks.cpp, in file order.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qcnf_core.h"

struct evp_md_ctx_st;

constexpr size_t QCNF_LINE_SIZE = 9600;       // longest line 9599 characters
constexpr size_t QCNF_DIGEST_LINE_SIZE = 34;  // the last line: 32 hex digits and CR LF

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
// Where a writer's bytes go as they are made, in order (a save's file and its digest).
class QcnfFileSink {
 public:
  virtual ~QcnfFileSink() = default;
  virtual void push(std::string&& chunk) = 0;
};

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
  QcnfFileWriter& text(const char* text, int width);
  // Pieces appended without a format, each giving the bytes of the printf conversion
  // named, for the lines of the large blocks (where formatting cost most of a save).
  QcnfFileWriter& str(const char* s) { return str(s, strlen(s)); }  // "%s"
  QcnfFileWriter& str(const char* s, size_t n) {                    // "%.*s" of n bytes
    write(s, n);
    return *this;
  }
  QcnfFileWriter& ch(char c) {  // "%c"
    if (!failed_) {
      out_.push_back(c);
      ++size_;
    }
    return *this;
  }
  QcnfFileWriter& blanks(size_t n);                           // "%*s" of "": n blanks
  QcnfFileWriter& left(const char* s, size_t width);          // "%-*s"
  QcnfFileWriter& dec(int64_t v, size_t width = 0);           // "%*d" (and "%*ld", "%*u")
  QcnfFileWriter& hex(uint64_t v, size_t digits);             // "%0*X"
  QcnfFileWriter& hex_bytes(const uint8_t* bytes, size_t n);  // "%02X" a byte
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
  // The bytes written so far and, from now on, every piece of a few hundred KiB go to
  // `sink` as they are made, and no longer stay in the writer; nullptr: the rest
  // written so far goes, and the writer keeps its bytes again.
  void stream_to(QcnfFileSink* sink);

 private:
  static constexpr size_t kStreamPiece = 256 * 1024;
  void seal();  // the chunk being written joins the list (or goes to the sink)
  void streamed() {
    if (sink_ != nullptr && out_.size() >= kStreamPiece) seal();
  }
  QcnfFileSink* sink_ = nullptr;
  std::vector<std::string> chunks_;
  std::string out_;
  size_t size_ = 0;
  bool failed_ = false;
  char line_[QCNF_LINE_SIZE];
};

// Handed to every block's parse step: the lines of a file, either held whole in memory or
// read from an open file in bounded pieces (a window of at least one line, or of one
// stored file's content, never the file). The parse step may cut the line in place; what
// next_line or take returned is valid until the next call.
class QcnfFileReader {
 public:
  // `data` holds `size` bytes followed by a NUL; a reader without data has no lines.
  explicit QcnfFileReader(char* data = nullptr, size_t size = 0) : data_(data), size_(size) {}
  // Reads f from its current position to its end, `piece` bytes at a time (the window
  // grows beyond that only for a longer line or a stored file's content).
  QcnfFileReader(FILE* f, size_t piece);
  QcnfFileReader(const QcnfFileReader&) = delete;
  QcnfFileReader& operator=(const QcnfFileReader&) = delete;
  // The next raw line (line end included, NUL bytes kept as they are, a NUL behind it) and
  // its length in bytes; nullptr at the end. From a file, a line longer than
  // QCNF_LINE_SIZE - 1 bytes is read past: its length is given, its bytes are not.
  char* next_line(size_t* len);
  // Skips the rest of the line that follows the current position.
  void skip_line();
  // The next n bytes (their lines counted); nullptr (and the position at the end) when
  // fewer are left. From a file, more than a stored file may hold (16 MiB) are read past
  // without being kept: the result then only tells that they were there.
  const char* take(size_t n);
  // A file could not be read to its end.
  bool read_error() const { return read_error_; }
  uint32_t line_no() const { return line_no_; }
  // Where a byte that next_line or take returned lies in the file (or the data).
  uint64_t offset_of(const char* p) const { return base_ + static_cast<uint64_t>(p - data_); }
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
  // From a file: at least n bytes (or all that are left) from pos_ on in the window,
  // which grows to n; false at the end of the file.
  bool fill(size_t n);
  char* data_;
  size_t size_;  // bytes in the window (the whole data in memory)
  size_t pos_ = 0;
  uint64_t base_ = 0;  // the offset in the file of data_[0]
  uint32_t line_no_ = 0;
  FILE* file_ = nullptr;
  std::vector<char> window_;  // from a file: the bytes read and not yet passed, and a NUL
  size_t piece_ = 0;
  bool eof_ = false;
  bool read_error_ = false;
};

// A block whose records are many renders them mostly outside "qcnfs": prepare copies and
// renders them in short holds of its own (without "qcnfs" held), snapshot (with "qcnfs"
// held, in the block's turn, instead of write) copies again only what changed since, and
// finish (without "qcnfs") writes the block's bytes as of the snapshot.
struct QcnfFileSaveSteps {
  void (*prepare)();
  void (*snapshot)();
  void (*finish)(QcnfFileWriter& w);
};

// A block whose lines are many has their columns read ahead of the loader, on helper
// threads, while the loader goes through the file: stage reads a line into the block's
// own form without touching the store (any thread, any order, from the line's bytes
// only), and commit then does in the line's place in the file, on the loading thread with
// "qcnfs" held, what parse does after reading the columns. A row with these steps takes
// every line of its tags.
struct QcnfFileStageSteps {
  // A line of the row's tags, cut at its end as parse is given it, into `staged` (at most
  // `room` bytes, aligned for any type): the bytes used, 0 when it leaves the line to parse.
  size_t (*stage)(char* line, void* staged, size_t room);
  // The line staged so: 1, as parse.
  int (*commit)(void* staged, QcnfFileReader& r);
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
  // The tags of the row's record lines, blank-separated ("SYS SARI WEB"): an upload whose
  // record line follows a later row's lines is no file HVN wrote.
  const char* tags;
  // Raw bytes that follow one of the row's record lines behind the line after it (a stored
  // file's content), 0 when none; the reader takes them whole, never as lines.
  uint32_t (*raw_bytes)(const char* line);
  const QcnfFileSaveSteps* save;    // NULL: write renders the block within the snapshot
  const QcnfFileStageSteps* stage;  // NULL: every line goes to parse on the loading thread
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
QcnfFileBlocks qcnf_file_builtin_blocks();  // the store's composition (qcnf_store.cpp)
// Replaces the block table (tests); {nullptr, 0} restores the built-in one.
void qcnf_file_set_blocks(QcnfFileBlocks blocks);

// Checks an open file from its start, in one pass that holds at most one line of it
// (verbose 1: the start-up's log lines).
[[nodiscard]] QcnfCheckResult qcnf_check_config_file(FILE* f, int verbose);

// The checker of a configuration file, fed its bytes in pieces of any size in one pass. It
// holds at most one line of the file (QCNF_LINE_SIZE bytes), never the file, so a check
// needs the same memory whatever the size of what is checked.
class QcnfFileCheck {
 public:
  // strict (uploads): also refuses, as soon as it shows, what HVN never writes: a line
  // longer than QCNF_LINE_SIZE - 1 bytes, a block's record line after a later block's, any
  // byte after the digest line, an end inside a stored file's content.
  QcnfFileCheck(int verbose, bool strict);
  virtual ~QcnfFileCheck();
  QcnfFileCheck(const QcnfFileCheck&) = delete;
  QcnfFileCheck& operator=(const QcnfFileCheck&) = delete;
  // The next bytes; false once they cannot be a configuration file.
  bool feed(const char* bytes, size_t n);
  // After the last bytes. `digest` receives the digest of the content (meaningful for a
  // usable result).
  QcnfCheckResult finish(uint8_t digest[16] = nullptr, bool* digest_file_matches = nullptr);
  // Feeds an open file from its start to its end and finishes; a read error is INVALID_DB
  // (and read_error() true).
  QcnfCheckResult check_file(FILE* f, uint8_t digest[16] = nullptr,
                             bool* digest_file_matches = nullptr);
  bool read_error() const { return read_error_; }
  // Why the bytes are no configuration file; empty while they may be one.
  const std::string& why() const { return why_; }

 protected:
  // Every byte before the digest line, once and in file order. `line`: the bytes are one
  // whole line (line end included) as the reader offers it, never a stored file's content.
  virtual void pass(const char* bytes, size_t n, bool line);

 private:
  struct Tag {
    char text[16];
    size_t row;
  };
  void piece(const char* p, size_t n, bool ends_line);
  void head(const char* p, size_t n, bool ends_line);
  void head_done();
  void line(const char* p, size_t n);
  void structure(const char* p, size_t n);
  void take(const char* p, size_t n, bool whole_line);
  void digest_run();
  void release_held();
  bool held_is_digest();
  void refuse(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  const int verbose_;
  const bool strict_;
  evp_md_ctx_st* md5_;         // MD5 of every byte taken so far but the run below
  const char* run_ = nullptr;  // bytes of the caller's piece taken, not yet digested
  size_t run_len_ = 0;
  QcnfFileBlocks blocks_;
  std::vector<Tag> tags_;
  bool refused_ = false;
  bool read_error_ = false;
  QcnfCheckResult result_ = QCNF_INVALID_DB;
  std::string why_;
  uint64_t total_ = 0;
  uint32_t line_no_ = 0;  // lines completed
  char first_[300];       // the first line, at most 299 bytes of it
  size_t first_len_ = 0;
  bool head_open_ = true;      // the first line is not checked yet
  char line_[QCNF_LINE_SIZE];  // the current line while it spans pieces
  size_t line_len_ = 0;
  bool long_line_ = false;            // the current line is longer than line_ (lenient check only)
  char held_[QCNF_DIGEST_LINE_SIZE];  // a line shaped like the digest line, not yet taken
  bool held_full_ = false;
  bool after_content_ = false;  // the current line began right behind a content
  size_t row_ = 0;              // the row of the last record line (strict)
  uint64_t content_due_ = 0;    // raw bytes announced, due behind the next line (strict)
  uint64_t content_left_ = 0;   // raw bytes still to come (strict)
};
// Writes the configuration; called with "qcnffs" held. It takes "qcnfs" in short holds:
// the large blocks' records are copied slice by slice, and one last hold (the snapshot)
// renders the small blocks and copies again what changed meanwhile; rendering the copies,
// digest, write, sync and verification run without it. RV_OK or RV_FILE_ERROR; the configuration
// and its backup are only replaced by a complete, verified file.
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
// Reads an open, checked file into the store (line dispatch over the block table), from
// its start, in bounded pieces; false when it could not be read to its end.
bool qcnf_parse_config_file(FILE* f);
// The bytes of the file a helper thread stages at a time (see QcnfFileStageSteps); a file
// no larger is read by the loading thread alone. 0 restores the default; tests make it
// small, so that a small file is staged across many pieces, or SIZE_MAX for no staging.
void qcnf_file_set_stage_piece(size_t bytes);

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
// The digest line of a digest: 32 lower-case hex digits, CR, LF and a NUL.
void qcnf_file_digest_line(const uint8_t digest[16], char out[QCNF_DIGEST_LINE_SIZE + 1]);

// Product text of the head line and the build's version text.
extern const char QCNF_PRODUCT_TEXT[];
extern const char QCNF_VERSION_TEXT[];
