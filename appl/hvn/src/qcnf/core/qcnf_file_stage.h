// The loader's helpers for the lines of rows with stage steps (see QcnfFileStageSteps):
// they read the file in pieces of their own, ahead of the loader, and stage every such
// line that starts in a piece, each piece into a slot of its own. The loader takes a
// piece's slot when its lines come up, and reads the lines of a piece not staged yet itself
// (it never waits for a helper); the slot is free for a later piece once the loader is
// past it, so a few pieces per helper are all the memory it takes, whatever the file's
// size. A staged line counts only where the loader's own line has the same offset and
// length (a stored file's content, which the loader reads as bytes, is never a line).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "qcnf_file.h"

// A line of len bytes (at most QCNF_LINE_SIZE - 1) as the reader gives it to the blocks:
// false for a blank, header or dashed line; else true, the line cut at its first CR or LF
// (or at len, where a NUL follows the bytes).
inline bool qcnf_file_record_line(char* line, size_t len) {
  const char c = line[0];
  if (c == '\0' || c == ' ' || (c >= '\t' && c <= '\r') || c == '-') return false;
  size_t cut = len;
  if (const void* cr = memchr(line, '\r', cut))
    cut = static_cast<size_t>(static_cast<const char*>(cr) - line);
  if (const void* lf = memchr(line, '\n', cut))
    cut = static_cast<size_t>(static_cast<const char*>(lf) - line);
  line[cut] = '\0';
  return true;
}

class QcnfFileStager {
 public:
  // The row a line (cut at its end) is offered to first, -1 for none.
  using RowOf = std::function<int(const char* line)>;
  // A stager for the open file `fd` with its helper threads started, or nullptr when the
  // file is no larger than one piece, no row stages, or no helper may run.
  static std::unique_ptr<QcnfFileStager> make(int fd, const QcnfFileBlocks& blocks, RowOf row_of);
  ~QcnfFileStager();
  QcnfFileStager(const QcnfFileStager&) = delete;
  QcnfFileStager& operator=(const QcnfFileStager&) = delete;
  // The loader's line at `offset` of `len` bytes (line end included), offsets rising from
  // call to call: 1 when it was staged and its row's commit step took it, else 0 (the
  // loader offers it to the rows).
  int commit(uint64_t offset, size_t len, QcnfFileReader& r);

 private:
  enum class State { kFree, kWorking, kReady };
  // A staged line in a slot's arena, its staged form behind it.
  struct Item {
    uint64_t offset;
    uint32_t len;
    uint32_t row;
    size_t next;  // the arena's bytes up to the next item
  };
  static constexpr size_t kItemBytes = (sizeof(Item) + 15) / 16 * 16;
  // Changed with mu_ held; the loader reads `state` (then `piece`) without it.
  struct Slot {
    std::atomic<State> state{State::kFree};
    uint64_t piece = UINT64_MAX;
    char* arena = nullptr;
    size_t used = 0;        // bytes of the items staged
    bool resident = false;  // the arena made resident
  };
  QcnfFileStager(int fd, uint64_t size, size_t piece, const QcnfFileBlocks& blocks, RowOf row_of,
                 size_t helpers);
  void run(size_t helper);  // a helper thread
  void stage_piece(uint64_t piece, Slot& slot, char* buf);
  void stage_line(const char* p, size_t len, uint64_t offset, Slot& slot);
  char* buffer(size_t i) const;  // the read buffer of helper i
  // The loader's line is in a later piece: the slots before it freed; whether it is staged.
  bool move_to(uint64_t piece);

  const int fd_;
  const uint64_t size_;
  const size_t piece_;
  const uint64_t pieces_;
  const size_t arena_bytes_;
  const QcnfFileBlocks blocks_;
  const RowOf row_of_;
  // The slots' arenas and the read buffers, in memory of their own given back at the end
  // (none of it stays in the heap after a load).
  char* memory_ = nullptr;
  size_t memory_bytes_ = 0;
  std::mutex mu_;
  std::condition_variable wake_helpers_;  // a slot became free, or the loader moved on
  size_t helpers_waiting_ = 0;
  std::vector<Slot> slots_;  // piece p in slots_[p % slots_.size()]
  uint64_t next_ = 0;        // the next piece to stage
  // The piece of the loader's line: changed with mu_ held, read by a helper without it to
  // give up a piece the loader has gone past (it read the lines itself).
  std::atomic<uint64_t> current_{0};
  size_t cursor_ = 0;   // the arena's bytes up to the next item of that piece
  bool ready_ = false;  // that piece is staged
  bool stop_ = false;
  std::vector<std::thread> threads_;
};
