// The loader's helpers that stage the lines of the large blocks (see qcnf_file_stage.h).
#include "qcnf_file_stage.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>

namespace {

// 512 KiB of lines is about 450 PP users: a helper's turn is long against its hand-over,
// and a few pieces a helper keep the memory staged at a few MiB.
constexpr size_t kPiece = 512 * 1024;
constexpr size_t kMaxHelpers = 4;
constexpr size_t kSlotsPerHelper = 2;
std::atomic<size_t> g_piece{0};  // 0: kPiece

size_t align16(size_t n) { return (n + 15) / 16 * 16; }

// pread of n bytes at `at`, as many as there are; fewer at the end or on an error.
size_t read_at(int fd, char* buf, size_t n, uint64_t at) {
  size_t got = 0;
  while (got < n) {
    const ssize_t k = pread(fd, buf + got, n - got, static_cast<off_t>(at + got));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got += static_cast<size_t>(k);
  }
  return got;
}

}  // namespace

void qcnf_file_set_stage_piece(size_t bytes) { g_piece = bytes; }

std::unique_ptr<QcnfFileStager> QcnfFileStager::make(int fd, const QcnfFileBlocks& blocks,
                                                     RowOf row_of) {
  const size_t piece = g_piece.load() == 0 ? kPiece : g_piece.load();
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) <= piece)
    return nullptr;
  bool stages = false;
  for (size_t i = 0; i < blocks.count; ++i) stages = stages || blocks.rows[i].stage != nullptr;
  const size_t cpus = std::thread::hardware_concurrency();
  const size_t helpers = std::min(kMaxHelpers, cpus > 1 ? cpus - 1 : 0);
  if (!stages || helpers == 0) return nullptr;
  std::unique_ptr<QcnfFileStager> s(new QcnfFileStager(fd, static_cast<uint64_t>(st.st_size), piece,
                                                       blocks, std::move(row_of), helpers));
  if (s->memory_ == nullptr) return nullptr;
  for (size_t i = 0; i < helpers; ++i) {
    try {
      s->threads_.emplace_back([p = s.get(), i] { p->run(i); });
    } catch (const std::system_error&) {  // the threads made so far stage, the loader the rest
      break;
    }
  }
  return s;
}

QcnfFileStager::QcnfFileStager(int fd, uint64_t size, size_t piece, const QcnfFileBlocks& blocks,
                               RowOf row_of, size_t helpers)
    : fd_(fd),
      size_(size),
      piece_(piece),
      pieces_((size + piece - 1) / piece),
      // A PP user's staged form takes about twice its line; a piece of shorter lines than
      // the large blocks write stages what fits, the rest goes to parse.
      arena_bytes_(align16(2 * piece + 64 * 1024)),
      blocks_(blocks),
      row_of_(std::move(row_of)),
      slots_(kSlotsPerHelper * helpers) {
  memory_bytes_ = slots_.size() * arena_bytes_ + helpers * align16(piece + QCNF_LINE_SIZE + 1);
  void* p = mmap(nullptr, memory_bytes_, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return;
  // Fresh for every load: huge pages cost a few first accesses where small ones cost one
  // a page (tens of microseconds each on some virtual machines).
  (void)madvise(p, memory_bytes_, MADV_HUGEPAGE);
  memory_ = static_cast<char*>(p);
  for (size_t i = 0; i < slots_.size(); ++i) slots_[i].arena = memory_ + i * arena_bytes_;
}

QcnfFileStager::~QcnfFileStager() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  wake_helpers_.notify_all();
  for (std::thread& t : threads_) t.join();
  if (memory_) munmap(memory_, memory_bytes_);
}

char* QcnfFileStager::buffer(size_t i) const {
  return memory_ + slots_.size() * arena_bytes_ + i * align16(piece_ + QCNF_LINE_SIZE + 1);
}

void QcnfFileStager::run(size_t helper) {
  sched_param normal{};
  (void)pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
  (void)pthread_setname_np(pthread_self(), "QCNFstage");
  char* buf = buffer(helper);
  // Made resident in one step each, here rather than page by page in the loader's way.
  (void)madvise(buf, align16(piece_ + QCNF_LINE_SIZE + 1), MADV_POPULATE_WRITE);
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    ++helpers_waiting_;
    wake_helpers_.wait(l, [&] {
      return stop_ || next_ >= pieces_ ||
             (next_ < current_ + slots_.size() &&
              slots_[next_ % slots_.size()].state == State::kFree);
    });
    --helpers_waiting_;
    if (stop_ || next_ >= pieces_) return;
    const uint64_t piece = next_++;
    Slot& slot = slots_[piece % slots_.size()];
    slot.state.store(State::kWorking, std::memory_order_relaxed);
    slot.piece = piece;
    const bool first = !slot.resident;
    slot.resident = true;
    l.unlock();
    if (first) (void)madvise(slot.arena, arena_bytes_, MADV_POPULATE_WRITE);
    stage_piece(piece, slot, buf);
    l.lock();
    // A piece the loader went past meanwhile is not needed.
    slot.state.store(piece < current_ ? State::kFree : State::kReady, std::memory_order_release);
  }
}

// The lines that start in the piece: the first one after the piece's first line end unless
// the byte before the piece ends a line; each read as far as its line end, up to
// QCNF_LINE_SIZE bytes past the piece. Given up once the loader has gone past the piece.
void QcnfFileStager::stage_piece(uint64_t piece, Slot& slot, char* buf) {
  slot.used = 0;
  const uint64_t start = piece * piece_, end = std::min<uint64_t>(start + piece_, size_);
  const uint64_t from = start > 0 ? start - 1 : 0;
  const uint64_t want = std::min<uint64_t>(end + QCNF_LINE_SIZE, size_) - from;
  const size_t n = read_at(fd_, buf, want, from);
  const bool to_end = from + n == size_;
  char* const last = buf + n;
  char* const stop = buf + std::min<uint64_t>(end - from, n);
  char* p = buf + (start - from);
  if (start > 0 && n > 0 && buf[0] != '\n') {
    char* lf = static_cast<char*>(memchr(p, '\n', static_cast<size_t>(last - p)));
    p = lf ? lf + 1 : last;
  }
  for (size_t lines = 0; p < stop; ++lines) {
    if (lines % 64 == 63 && piece < current_.load(std::memory_order_relaxed)) break;
    char* lf = static_cast<char*>(memchr(p, '\n', static_cast<size_t>(last - p)));
    if (lf == nullptr && !to_end) break;  // longer than any line the loader reads
    const size_t len = lf ? static_cast<size_t>(lf - p) + 1 : static_cast<size_t>(last - p);
    stage_line(p, len, from + static_cast<uint64_t>(p - buf), slot);
    if (lf == nullptr) break;
    p = lf + 1;
  }
}

// As the loader gives a line to its row: skipped when over-long, blank, a header or dashes,
// cut at its first CR or LF.
void QcnfFileStager::stage_line(const char* p, size_t len, uint64_t offset, Slot& slot) {
  if (len > QCNF_LINE_SIZE - 1 || len == 0) return;
  char line[QCNF_LINE_SIZE];
  memcpy(line, p, len);
  line[len] = '\0';
  if (!qcnf_file_record_line(line, len)) return;
  const int row = row_of_(line);
  if (row < 0 || blocks_.rows[row].stage == nullptr) return;
  const size_t at = slot.used;
  if (at + kItemBytes >= arena_bytes_) return;
  const size_t used = blocks_.rows[row].stage->stage(line, slot.arena + at + kItemBytes,
                                                     arena_bytes_ - at - kItemBytes);
  if (used == 0) return;
  auto* item = reinterpret_cast<Item*>(slot.arena + at);
  item->offset = offset;
  item->len = static_cast<uint32_t>(len);
  item->row = static_cast<uint32_t>(row);
  item->next = at + kItemBytes + align16(used);
  slot.used = item->next;
}

int QcnfFileStager::commit(uint64_t offset, size_t len, QcnfFileReader& r) {
  const uint64_t piece = offset / piece_;
  if (piece >= pieces_ || piece < current_) return 0;
  Slot& slot = slots_[piece % slots_.size()];
  if (piece != current_) {
    ready_ = move_to(piece);
  } else if (!ready_) {
    // Staged meanwhile: the lines from here on are taken from the slot.
    ready_ = slot.state.load(std::memory_order_acquire) == State::kReady && slot.piece == piece;
  }
  if (!ready_) return 0;
  // Ready and not yet passed: no helper writes the slot now.
  while (cursor_ < slot.used) {
    char* const at = slot.arena + cursor_;
    const auto* item = reinterpret_cast<const Item*>(at);
    if (item->offset > offset) break;
    cursor_ = item->next;
    if (item->offset == offset && item->len == len) {
      (void)blocks_.rows[item->row].stage->commit(at + kItemBytes, r);
      return 1;
    }
  }
  return 0;
}

bool QcnfFileStager::move_to(uint64_t piece) {
  std::lock_guard<std::mutex> l(mu_);
  // The pieces before are done with: their slots take later pieces.
  size_t freed = 0;
  for (Slot& s : slots_)
    if (s.state == State::kReady && s.piece < piece) {
      s.state = State::kFree;
      ++freed;
    }
  current_ = piece;
  cursor_ = 0;
  // A piece no helper has begun is the loader's own: no helper spends time on it.
  next_ = std::max<uint64_t>(next_, piece + 1);
  // Usually one slot, for one helper (a wake-up is a system call).
  if (helpers_waiting_ > 0 && freed > 1) wake_helpers_.notify_all();
  if (helpers_waiting_ > 0 && freed <= 1) wake_helpers_.notify_one();
  const Slot& slot = slots_[piece % slots_.size()];
  return slot.piece == piece && slot.state == State::kReady;
}
