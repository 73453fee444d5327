// Configuration file: head, blocks and digest line; the checker, the reader's line
// dispatch, and the write path (snapshot, the bytes streamed into a temporary file and
// its digest, verify, rename, backup, digest file).
#include "qcnf_file.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "doss.h"
#include "hvn_settings.h"
#include "qcnf_core_int.h"
#include "qcnf_file_stage.h"
#include "qcnf_journal.h"
#include "qcnf_parallel.h"
#include "qcnf_util.h"
#include "spy.h"

const char QCNF_PRODUCT_TEXT[] = "Multi Cellvane Manager (HVN) ";
const char QCNF_VERSION_TEXT[] = "Tellura 8.3ZO4-VE09";

namespace {

constexpr const char kDigestFile[] = "/var/opt/hvn/hvn_conf.md5";
constexpr const char kBom[] = "\xEF\xBB\xBF";

// Fed to the digest after the content: proves the file was written by this program.
constexpr char kDigestConstant[] =
    "HVN/qcnf configuration digest seal 7c1e5a93d04b28f6 2f8d61b0"
    "c94a57e3 (do not edit by hand) 91a4e";
static_assert(sizeof kDigestConstant == 97);

int key() { return qcnf_get_log_module(); }

QcnfFileBlocks g_blocks_override{nullptr, 0};
std::atomic<int> g_pp_write{1};
void (*g_store_hook)() = nullptr;
void (*g_prepare_hook)() = nullptr;
void (*g_written_hook)(const char*) = nullptr;

bool fsync_dir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

std::string folder_of(const std::string& file) {
  size_t cut = file.rfind('/');
  return cut == std::string::npos ? "." : file.substr(0, cut + 1);
}

// Creates a new file of the store, mode 0600 whatever umask says. A file left at the name
// by an interrupted write is removed first; the new one is created exclusively and
// without following a link, so nothing planted at the name is ever written through.
int open_private_fd(const std::string& path) {
  (void)unlink(path.c_str());  // a folder at the name stays, and the open below fails
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (fchmod(fd, 0600) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

FILE* open_private(const std::string& path) {
  int fd = open_private_fd(path);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "wb");
  if (!f) close(fd);
  return f;
}

// Flushes, syncs and closes; false when any step failed.
bool finish_file(FILE* f) {
  bool ok = fflush(f) == 0 && !ferror(f);
  ok = fsync(fileno(f)) == 0 && ok;
  return (fclose(f) == 0) && ok;
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

using Chunks = std::vector<std::string>;

// Writes the chunks to a new private file and syncs it; a failed open is logged.
bool write_synced(const std::string& path, const Chunks& chunks) {
  int fd = open_private_fd(path);
  if (fd < 0) {
    spy_log_errno(key(), SPY_FATAL, "open(%s)", path.c_str());
    return false;
  }
  bool ok = true;
  for (const std::string& c : chunks) ok = ok && write_all(fd, c.data(), c.size());
  ok = fsync(fd) == 0 && ok;
  return close(fd) == 0 && ok;
}

// The file reads back as exactly these pieces from `offset` on, with nothing behind them.
bool reads_back(const std::string& path, const std::pair<const char*, size_t>* pieces, size_t count,
                off_t offset = 0) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  bool ok = lseek(fd, offset, SEEK_SET) == offset;
  for (size_t i = 0; ok && i < count; ++i) {
    const auto [data, size] = pieces[i];
    for (size_t at = 0; ok && at < size;) {
      ssize_t n = read(fd, buf.get(), std::min<size_t>(1 << 20, size - at));
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0 && memcmp(buf.get(), data + at, static_cast<size_t>(n)) == 0;
      if (ok) at += static_cast<size_t>(n);
    }
  }
  ok = ok && read(fd, buf.get(), 1) == 0;  // nothing behind the last piece
  close(fd);
  return ok;
}

}  // namespace

FILE* qcnf_file_create_private(const char* path) { return open_private(path); }
bool qcnf_file_finish(FILE* f) { return finish_file(f); }

bool qcnf_file_copy(const char* src, const char* dst) {
  // The source is a file HVN wrote or checked (the configuration, an activated upload):
  // a link or other kind of file planted at its name since is not followed.
  int fd = open(src, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  FILE* in = fdopen(fd, "rb");
  if (!in) {
    close(fd);
    return false;
  }
  std::string tmp = std::string(dst) + ".copy";
  FILE* out = open_private(tmp);
  bool ok = out != nullptr;
  std::unique_ptr<char[]> buf(new char[1 << 16]);
  size_t n;
  while (ok && (n = fread(buf.get(), 1, 1 << 16, in)) > 0) ok = fwrite(buf.get(), 1, n, out) == n;
  ok = ok && !ferror(in);
  fclose(in);
  if (out) ok = finish_file(out) && ok;
  if (ok) ok = rename(tmp.c_str(), dst) == 0;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

namespace {

// The digest file, replaced in one step; the caller syncs its folder.
void write_digest_file(const uint8_t digest[16]) {
  std::string path = qcnf_file_digest_path();
  std::string tmp = path + ".tmp";
  if (!write_synced(tmp, Chunks{std::string(reinterpret_cast<const char*>(digest), 16)}) ||
      rename(tmp.c_str(), path.c_str()) != 0) {
    spy_log_errno(key(), SPY_MAJOR, "could not write (%s)", tmp.c_str());
    unlink(tmp.c_str());
  }
}

// The previous configuration becomes the backup under a name of its own: a second name
// of its file is made and moved over the backup, so that no byte is copied; the renamed
// configuration leaves the backup as the file's only name. Where the file system has no
// such names the file is copied.
// The old backup keeps a second name until the new one has taken its place, and that
// name goes on a thread of its own: ext4 frees a large file's blocks within the unlink
// (tens of milliseconds for the full store), which the save need not wait for.
bool keep_as_backup(const std::string& config, const std::string& backup) {
  std::string link_name = backup + ".link";
  std::string old_name = backup + ".old";
  (void)unlink(link_name.c_str());
  (void)unlink(old_name.c_str());  // left by a stop before its thread ended
  const bool old_kept = link(backup.c_str(), old_name.c_str()) == 0;
  bool ok = false;
  if (link(config.c_str(), link_name.c_str()) == 0) {
    // Private like every file of the store, whatever mode an older installation left.
    int fd = open(link_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ok = fd >= 0 && fchmod(fd, 0600) == 0;
    if (fd >= 0) close(fd);
    ok = ok && rename(link_name.c_str(), backup.c_str()) == 0;
    if (!ok) (void)unlink(link_name.c_str());
  }
  if (!ok) ok = qcnf_file_copy(config.c_str(), backup.c_str());
  if (old_kept) std::thread([old_name] { (void)unlink(old_name.c_str()); }).detach();
  return ok;
}

// Replaces the configuration by the verified temporary file. The backup becomes an
// independent copy of the previous good configuration (of the new one when there was
// none), so a damaged or missing backup is replaced by the next good save. On failure
// the configuration stays as it was. The caller syncs the folder.
bool replace_config(const std::string& tmp) {
  QcnfCoreState& st = qcnf_core_state();
  std::string config = qcnf_get_config_path();
  std::string backup = qcnf_get_backup_path();
  if (st.config_good && access(config.c_str(), F_OK) == 0) {
    if (!keep_as_backup(config, backup)) {
      spy_log_errno(key(), SPY_FATAL, "could not keep (%s) as the backup (%s)", config.c_str(),
                    backup.c_str());
      return false;
    }
    st.backup_good = 1;
  }
  if (rename(tmp.c_str(), config.c_str()) != 0) {
    spy_log_errno(key(), SPY_FATAL, "rename(%s, %s)", tmp.c_str(), config.c_str());
    return false;
  }
  st.config_good = 1;
  if (!st.backup_good) {
    // The first backup is a copy of its own, never a second name of the configuration.
    if (qcnf_file_copy(config.c_str(), backup.c_str()))
      st.backup_good = 1;
    else
      spy_log_errno(key(), SPY_MAJOR, "could not create (%s)", backup.c_str());
  }
  return true;
}

// Renders every block into `sink`. The small blocks render in one hold of "qcnfs", the
// snapshot, in which the large blocks (those with save steps) take what they need to
// render the records as of that instant afterwards. Then the head goes to the sink, and
// the large blocks render into it without the mutex, each followed by the blocks that
// followed it in the snapshot, so that the file is never held whole in memory.
bool render(QcnfFileWriter& w, void (*at_snapshot)(), QcnfFileSink& sink) {
  QcnfCoreState& st = qcnf_core_state();
  QcnfFileBlocks blocks = qcnf_file_blocks();
  const bool pp_write = g_pp_write != 0;
  auto skipped = [&](const QcnfFileBlock& b) { return !b.write || (b.pp_block && !pp_write); };
  // Each block deferred to after the snapshot gets its part, appended in block order.
  std::vector<std::unique_ptr<QcnfFileWriter>> parts(blocks.count);
  uint64_t held = 0;
  st.save_hold_max_ns = 0;
  st.save_hold_total_ns = 0;
  try {
    for (size_t i = 0; i < blocks.count; ++i)
      if (!skipped(blocks.rows[i]) && blocks.rows[i].save) blocks.rows[i].save->prepare();
    if (g_prepare_hook) g_prepare_hook();
    QcnfSaveHold lock;
    const uint64_t t0 = qcnf_core_now_ns();
    if (at_snapshot) at_snapshot();
    qcnf_journal_snapshot();
    w.put("%s%s%s\r\nconfiguration file\r\n\r\n", kBom, QCNF_PRODUCT_TEXT, QCNF_VERSION_TEXT);
    bool pp_skipped = false;
    QcnfFileWriter* out = &w;
    for (size_t i = 0; i < blocks.count && !w.failed(); ++i) {
      const QcnfFileBlock& b = blocks.rows[i];
      if (!b.write) continue;
      if (b.pp_block && !pp_write) {
        if (!pp_skipped) SPY_LOG(key(), SPY_MINOR, "do not write pp settings to database");
        pp_skipped = true;
        continue;
      }
      if (b.save) {
        parts[i] = std::make_unique<QcnfFileWriter>();  // the blocks after it follow its part
        b.save->snapshot();
        out = parts[i].get();
        continue;
      }
      b.write(*out);
      if (out->failed()) w.fail("block failed");
    }
    held = qcnf_core_now_ns() - t0;
    st.snapshot_bytes = w.size();
    for (const auto& part : parts)
      if (part) st.snapshot_bytes += part->size();
  } catch (const std::bad_alloc&) {
    w.fail("out of memory");
  }
  st.snapshot_ns = held;
  if (held > st.snapshot_max_ns) st.snapshot_max_ns = held;
  if (g_store_hook) g_store_hook();
  w.stream_to(&sink);
  // The deferred blocks' bytes, each before the blocks that followed it in the snapshot.
  // A block whose snapshot was taken always finishes (a failed writer takes nothing).
  for (size_t i = 0; i < blocks.count; ++i) {
    if (!parts[i]) continue;
    try {
      blocks.rows[i].save->finish(w);
      if (w.failed()) continue;
      w.append(*parts[i]);
    } catch (const std::bad_alloc&) {
      w.fail("out of memory");
    }
  }
  w.stream_to(nullptr);
  return !w.failed();
}

// The temporary file a save wrote its bytes into, while their digest was made.
struct TmpFile {
  std::string path;
  int open_errno = 0;     // the open failed with it; 0 when the file was opened
  bool written = false;   // every byte written and synced
  bool verified = false;  // and read back as written
};

// The bytes of a save as they are made. A helper thread writes them into the temporary
// file, starting the disk's writeback every few MiB, reads each piece back and frees it,
// and syncs the file after the last one; another makes the digest of what was read back,
// from the file (the system's page cache), as far as it is, so that the digest may lag
// behind without the bytes being held, and the sync runs while the digest is still made.
// Bytes that could not be written are taken by the digest as they are, in order. The
// maker waits while more than kInFlight bytes wait to be written. Without helper threads
// every piece is taken in turn on the maker's own thread.
class SaveStream final : public QcnfFileSink {
 public:
  explicit SaveStream(TmpFile& tmp) : tmp_(tmp) {
    fd_ = open_private_fd(tmp.path);
    if (fd_ < 0) tmp.open_errno = errno != 0 ? errno : EIO;
    if (fd_ >= 0) read_fd_ = open(tmp.path.c_str(), O_RDONLY | O_CLOEXEC);
    in_file_ = fd_ >= 0 && read_fd_ >= 0;
    written_ = verified_ = in_file_;
    ctx_ = EVP_MD_CTX_new();
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) != 1)
      dossFatalError("MD5 of the configuration failed");
    buf_.reset(new char[kReadPiece]);
    if (!qcnf_parallel_start([this] { digest_from_file(); }, digest_thread_)) return;
    if (!qcnf_parallel_start([this] { take_pieces(); }, file_thread_)) {
      end();  // the digest thread ends at once: nothing was written
      return;
    }
    threaded_ = true;
  }
  SaveStream(const SaveStream&) = delete;
  SaveStream& operator=(const SaveStream&) = delete;
  ~SaveStream() override {
    end();
    (void)close_file();
    if (read_fd_ >= 0) close(read_fd_);
    EVP_MD_CTX_free(ctx_);
  }

  void push(std::string&& chunk) override {
    if (chunk.empty()) return;
    if (!threaded_) {
      take(chunk);
      return;
    }
    std::unique_lock<std::mutex> lock(m_);
    space_.wait(lock, [&] { return in_flight_ <= kInFlight; });
    in_flight_ += chunk.size();
    pieces_.push_back(std::move(chunk));
    more_.notify_all();
  }

  // After the last piece: the digest of them all (and of the constant), and the file as
  // far as written, read back (nothing behind it) and synced. The file stays open.
  void finish(uint8_t out[16]) {
    end();
    if (!threaded_ && written_) {  // the pieces' sync, unless the file thread made it
      synced_ = fsync(fd_) == 0;
      digest_up_to(written_at_);
    }
    written_ = written_ && synced_;
    char extra;
    verified_ = verified_ && written_ && !unreadable_ && digested_ == written_at_ &&
                pread(read_fd_, &extra, 1, static_cast<off_t>(written_at_)) == 0;
    unsigned int n = 16;
    if (EVP_DigestUpdate(ctx_, kDigestConstant, 96) != 1 || EVP_DigestFinal_ex(ctx_, out, &n) != 1)
      dossFatalError("MD5 of the configuration failed");
    tmp_.written = written_;
    tmp_.verified = verified_;
  }
  int fd() const { return fd_; }
  bool close_file() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || close(fd) == 0;
  }

 private:
  static constexpr size_t kInFlight = 4 << 20;
  static constexpr off_t kStartEvery = 8 << 20;
  static constexpr size_t kReadPiece = 1 << 20;

  // The maker is done: the threads end once they have taken everything.
  void end() {
    {
      std::lock_guard<std::mutex> lock(m_);
      ended_ = true;
    }
    more_.notify_all();
    if (file_thread_.joinable()) file_thread_.join();
    {
      std::lock_guard<std::mutex> lock(m_);
      file_done_ = true;
    }
    more_.notify_all();
    if (digest_thread_.joinable()) digest_thread_.join();
  }
  // The file thread: every piece in order, then the sync.
  void take_pieces() {
    for (;;) {
      std::string piece;
      {
        std::unique_lock<std::mutex> lock(m_);
        more_.wait(lock, [&] { return !pieces_.empty() || ended_; });
        if (pieces_.empty()) break;
        piece = std::move(pieces_.front());
        pieces_.pop_front();
      }
      take(piece);
      std::lock_guard<std::mutex> lock(m_);
      in_flight_ -= piece.size();
      space_.notify_all();
    }
    if (written_) synced_ = fsync(fd_) == 0;
  }
  // One piece into the file, read back; the digest thread may read it from then on. A
  // piece that could not be (from the first failure on) goes to the digest itself, once
  // the digest has read everything before it from the file.
  void take(const std::string& piece) {
    if (in_file_) {
      const off_t at = static_cast<off_t>(written_at_);
      in_file_ = write_all(fd_, piece.data(), piece.size());
      if (in_file_) {
        if (!hooked_ && g_written_hook) g_written_hook(tmp_.path.c_str());
        hooked_ = true;
        verified_ = verified_ && read_back(at, piece);
        written_at_ += piece.size();
        if (static_cast<off_t>(written_at_) - started_ >= kStartEvery) {
          (void)sync_file_range(fd_, started_, static_cast<off_t>(written_at_) - started_,
                                SYNC_FILE_RANGE_WRITE);
          started_ = static_cast<off_t>(written_at_);
        }
        std::lock_guard<std::mutex> lock(m_);
        readable_ = written_at_;
        more_.notify_all();
        return;
      }
      written_ = false;
    }
    if (threaded_) {
      std::unique_lock<std::mutex> lock(m_);
      taken_over_ = true;  // the digest thread stops at readable_
      more_.notify_all();
      read_up_.wait(lock, [&] { return digest_stopped_; });
    } else {
      digest_up_to(written_at_);
    }
    digest(piece.data(), piece.size());
  }
  // The digest thread: the file's bytes as far as read back, until the file thread is done
  // or takes the digest over.
  void digest_from_file() {
    for (;;) {
      size_t upto;
      {
        std::unique_lock<std::mutex> lock(m_);
        more_.wait(lock, [&] { return readable_ > digested_ || file_done_ || taken_over_; });
        upto = readable_;
        if (unreadable_ || (upto == digested_ && (file_done_ || taken_over_))) {
          digest_stopped_ = true;
          read_up_.notify_all();
          return;
        }
      }
      digest_up_to(upto);
    }
  }
  void digest_up_to(size_t upto) {
    while (digested_ < upto) {
      const size_t want = std::min(kReadPiece, upto - digested_);
      const ssize_t n = pread(read_fd_, buf_.get(), want, static_cast<off_t>(digested_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {  // the digest stops here, and the file cannot be taken
        unreadable_ = true;
        return;
      }
      digest(buf_.get(), static_cast<size_t>(n));
      digested_ += static_cast<size_t>(n);
    }
  }
  void digest(const char* bytes, size_t n) {
    if (EVP_DigestUpdate(ctx_, bytes, n) != 1) dossFatalError("MD5 of the configuration failed");
  }
  // The file holds `bytes` at `at`.
  bool read_back(off_t at, const std::string& bytes) {
    if (!verify_buf_) verify_buf_.reset(new char[kReadPiece]);
    for (size_t done = 0; done < bytes.size();) {
      const size_t want = std::min(kReadPiece, bytes.size() - done);
      ssize_t n = pread(read_fd_, verify_buf_.get(), want, at + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || memcmp(verify_buf_.get(), bytes.data() + done, static_cast<size_t>(n)) != 0)
        return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  TmpFile& tmp_;
  int fd_ = -1, read_fd_ = -1;
  EVP_MD_CTX* ctx_ = nullptr;
  bool threaded_ = false;
  std::thread digest_thread_, file_thread_;
  std::mutex m_;
  std::condition_variable more_, space_, read_up_;
  std::deque<std::string> pieces_;
  size_t in_flight_ = 0;
  bool ended_ = false, file_done_ = false;
  size_t readable_ = 0;      // bytes of the file read back, which the digest may read
  bool taken_over_ = false;  // the file thread makes the rest of the digest
  bool digest_stopped_ = false;
  // The file thread's own (the maker's after the threads ended).
  bool in_file_ = false, written_ = false, verified_ = false, synced_ = false, hooked_ = false;
  size_t written_at_ = 0;
  off_t started_ = 0;
  std::unique_ptr<char[]> verify_buf_;
  // The digest thread's own (the file thread's once taken over).
  size_t digested_ = 0;
  bool unreadable_ = false;
  std::unique_ptr<char[]> buf_;
};

// Makes the written temporary file (digest line included) the configuration.
CnfRetValue store(size_t size, const uint8_t digest[16], const TmpFile& tmp_file) {
  QcnfCoreState& st = qcnf_core_state();
  st.last_size = size;
  const std::string& tmp = tmp_file.path;
  if (memcmp(digest, st.saved_digest, 16) == 0 && st.config_good) {
    if (tmp_file.open_errno == 0) unlink(tmp.c_str());
    st.last_write_changed = 0;
    SPY_LOG(key(), SPY_NORMAL, "HVN config file unchanged");
    return RV_OK;
  }
  if (tmp_file.open_errno != 0) {
    errno = tmp_file.open_errno;
    spy_log_errno(key(), SPY_FATAL, "open(%s)", tmp.c_str());
  }
  if (!tmp_file.written) {
    if (tmp_file.open_errno == 0) {
      spy_log_errno(key(), SPY_FATAL, "writing (%s) failed", tmp.c_str());
      unlink(tmp.c_str());
    }
    SPY_LOG(key(), SPY_FATAL, "HVN config file not saved: writing (%s) failed, keeping (%s)",
            tmp.c_str(), qcnf_get_config_path());
    return RV_FILE_ERROR;
  }
  // Only a file that reads back as written may replace the old one.
  if (!tmp_file.verified) {
    SPY_LOG(key(), SPY_FATAL, "written configuration (%s) does not verify", tmp.c_str());
    unlink(tmp.c_str());
    SPY_LOG(key(), SPY_FATAL, "HVN config file not saved: writing (%s) failed, keeping (%s)",
            tmp.c_str(), qcnf_get_config_path());
    return RV_FILE_ERROR;
  }
  if (!replace_config(tmp)) {
    unlink(tmp.c_str());
    SPY_LOG(key(), SPY_FATAL, "HVN config file not saved, keeping (%s)", qcnf_get_config_path());
    return RV_FILE_ERROR;
  }
  memcpy(st.saved_digest, digest, 16);
  write_digest_file(digest);
  // One sync of every folder whose names changed (usually a single one).
  std::string config_dir = folder_of(qcnf_get_config_path());
  std::string digest_dir = folder_of(qcnf_file_digest_path());
  if (!fsync_dir(config_dir))
    spy_log_errno(key(), SPY_MAJOR, "fsync for (%s) failed", qcnf_get_config_path());
  if (digest_dir != config_dir) (void)fsync_dir(digest_dir);
  st.last_write_changed = 1;
  SPY_LOG(key(), SPY_NORMAL, "HVN config file changed");
  return RV_OK;
}

}  // namespace

const char* qcnf_file_digest_constant() { return kDigestConstant; }
std::string qcnf_file_digest_path() { return hvn::settings::path(kDigestFile); }

void qcnf_file_digest_line(const uint8_t digest[16], char out[QCNF_DIGEST_LINE_SIZE + 1]) {
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = hex[digest[i] >> 4];
    out[2 * i + 1] = hex[digest[i] & 15];
  }
  memcpy(out + 32, "\r\n", 3);
}
void qcnf_file_set_store_hook(void (*hook)()) { g_store_hook = hook; }
void qcnf_file_set_prepare_hook(void (*hook)()) { g_prepare_hook = hook; }
void qcnf_file_set_written_hook(void (*hook)(const char* tmp_path)) { g_written_hook = hook; }

QcnfSaveHold::QcnfSaveHold() : t0_(qcnf_core_now_ns()) {}
QcnfSaveHold::~QcnfSaveHold() {
  QcnfCoreState& st = qcnf_core_state();
  const uint64_t held = qcnf_core_now_ns() - t0_;
  st.save_hold_max_ns = std::max(st.save_hold_max_ns, held);
  st.save_hold_total_ns += held;
}

// ---- writer context ----
void QcnfFileWriter::write(const char* bytes, size_t len) {
  if (failed_) return;
  out_.append(bytes, len);
  size_ += len;
  streamed();
}

void QcnfFileWriter::seal() {
  if (out_.empty()) return;
  if (sink_ != nullptr)
    sink_->push(std::move(out_));
  else
    chunks_.push_back(std::move(out_));
  out_ = std::string();
}

void QcnfFileWriter::stream_to(QcnfFileSink* sink) {
  QcnfFileSink* to = sink != nullptr ? sink : sink_;
  seal();
  if (to != nullptr) {
    for (std::string& c : chunks_) to->push(std::move(c));
    chunks_.clear();
  }
  sink_ = sink;
}

void QcnfFileWriter::fail(const char* why) {
  if (!failed_) SPY_LOG(key(), SPY_FATAL, "writing the configuration failed (%s)", why);
  failed_ = true;
}

void QcnfFileWriter::vput(const char* fmt, va_list ap) {
  int n = vsnprintf(line_, sizeof line_, fmt, ap);
  if (n < 0 || static_cast<size_t>(n) >= sizeof line_) {
    // A cut line would lose a record; the whole write is discarded instead.
    fail("line too long");
    return;
  }
  write(line_, static_cast<size_t>(n));
}

void QcnfFileWriter::put(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vput(fmt, ap);
  va_end(ap);
}

void QcnfFileWriter::header(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vput(fmt, ap);
  va_end(ap);
  if (failed_) return;
  size_t n = strlen(line_);
  size_t body = n;
  while (body > 0 && (line_[body - 1] == '\n' || line_[body - 1] == '\r')) --body;
  memset(line_, '-', body);
  write(line_, n);
}

QcnfFileWriter& QcnfFileWriter::text(const char* text, int width) {
  if (failed_) return *this;
  // As qcnf_util_escape_field into 2 * 1024 + 2 bytes, then "|%-*s" padded to the width
  // in characters: every character may take a "^" in front, twice the longest text a
  // column holds.
  constexpr size_t kMaxEscaped = 2 * 1024 + 1;
  const size_t start = out_.size();
  out_.push_back('|');
  size_t o = 0;
  bool ascii = true;
  for (const char* p = text; p && *p; ++p) {
    const bool esc = *p == '|' || *p == '^';
    if (o + (esc ? 2 : 1) > kMaxEscaped) break;
    if (esc) {
      out_.push_back('^');
      ++o;
    }
    out_.push_back(*p);
    ++o;
    ascii = ascii && static_cast<unsigned char>(*p) < 0x80;
  }
  // The escaped text is the string's last bytes, followed by its NUL.
  const size_t chars = ascii ? o : qcnf_util_utf8_len(out_.c_str() + start + 1);
  const size_t w = width > 0 ? static_cast<size_t>(width) : 0;
  if (w > chars) out_.append(w - chars, ' ');
  size_ += out_.size() - start;
  return *this;
}

QcnfFileWriter& QcnfFileWriter::blanks(size_t n) {
  if (failed_) return *this;
  out_.append(n, ' ');
  size_ += n;
  return *this;
}

QcnfFileWriter& QcnfFileWriter::left(const char* s, size_t width) {
  const size_t n = strlen(s);
  write(s, n);
  return n < width ? blanks(width - n) : *this;
}

QcnfFileWriter& QcnfFileWriter::dec(int64_t v, size_t width) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* p = end;
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) *--p = '-';
  const size_t n = static_cast<size_t>(end - p);
  if (n < width) blanks(width - n);
  write(p, n);
  return *this;
}

namespace {
constexpr char kHexDigits[] = "0123456789ABCDEF";
}  // namespace

QcnfFileWriter& QcnfFileWriter::hex(uint64_t v, size_t digits) {
  char buf[16];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = kHexDigits[v & 15];
    v >>= 4;
  } while (v != 0);
  const size_t n = static_cast<size_t>(end - p);
  if (n < digits) {
    if (failed_) return *this;
    out_.append(digits - n, '0');
    size_ += digits - n;
  }
  write(p, n);
  return *this;
}

QcnfFileWriter& QcnfFileWriter::hex_bytes(const uint8_t* bytes, size_t n) {
  char buf[2 * 32];
  for (size_t at = 0; at < n;) {
    const size_t k = std::min(n - at, sizeof buf / 2);
    for (size_t i = 0; i < k; ++i) {
      buf[2 * i] = kHexDigits[bytes[at + i] >> 4];
      buf[2 * i + 1] = kHexDigits[bytes[at + i] & 15];
    }
    write(buf, 2 * k);
    at += k;
  }
  return *this;
}

void QcnfFileWriter::append(QcnfFileWriter& part) {
  if (part.failed_) failed_ = true;
  if (failed_) return;
  seal();
  part.seal();
  for (std::string& c : part.chunks_) {
    if (sink_ != nullptr)
      sink_->push(std::move(c));
    else
      chunks_.push_back(std::move(c));
  }
  size_ += part.size_;
  part.chunks_.clear();
  part.size_ = 0;
}

namespace {
constexpr size_t kReadPiece = 256 * 1024;             // bytes read from a file at once
constexpr size_t kMaxHeld = 16 * 1024 * 1024 + 4096;  // a stored file's content, at most
}  // namespace

QcnfFileReader::QcnfFileReader(FILE* f, size_t piece)
    : data_(nullptr), size_(0), file_(f), piece_(std::max<size_t>(piece, 1)) {
  window_.resize(piece_ + 1);
  data_ = window_.data();
  data_[0] = '\0';
}

bool QcnfFileReader::fill(size_t n) {
  if (file_ == nullptr) return size_ - pos_ >= n;
  while (size_ - pos_ < n && !eof_) {
    // What was passed leaves the window; the window grows only for a larger piece.
    if (pos_ > 0) {
      memmove(window_.data(), window_.data() + pos_, size_ - pos_);
      size_ -= pos_;
      base_ += pos_;
      pos_ = 0;
    }
    if (window_.size() < n + 1) window_.resize(n + 1);
    size_t want = std::min(window_.size() - 1 - size_, std::max(piece_, n - (size_ - pos_)));
    size_t got = fread(window_.data() + size_, 1, want, file_);
    if (got < want) {
      eof_ = true;
      read_error_ = ferror(file_) != 0;
    }
    size_ += got;
    data_ = window_.data();
    data_[size_] = '\0';
  }
  return size_ - pos_ >= n;
}

char* QcnfFileReader::next_line(size_t* len) {
  if (data_ == nullptr) return nullptr;
  size_t scanned = 0;  // bytes of the line already looked at
  size_t skipped = 0;  // from a file: bytes of an over-long line read past
  for (;;) {
    if (pos_ + scanned >= size_ && !fill(scanned + 1)) break;
    char* start = data_ + pos_;
    const void* lf = memchr(start + scanned, '\n', size_ - pos_ - scanned);
    if (lf) {
      scanned = static_cast<size_t>(static_cast<const char*>(lf) - start) + 1;
      break;
    }
    scanned = size_ - pos_;
    if (file_ && scanned >= QCNF_LINE_SIZE) {  // too long to be read: only its length counts
      skipped += scanned;
      pos_ = size_;
      scanned = 0;
    }
  }
  if (scanned == 0 && skipped == 0) return nullptr;
  char* start = data_ + pos_;
  pos_ += scanned;
  ++line_no_;
  *len = skipped + scanned;
  return start;
}
void QcnfFileReader::skip_line() {
  size_t n = 0;
  (void)next_line(&n);
}

const char* QcnfFileReader::take(size_t n) {
  if (file_ && n > kMaxHeld) {  // no stored file is that long: read past in pieces
    for (size_t left = n; left > 0;) {
      if (!fill(std::min(left, kReadPiece)) && size_ == pos_) return nullptr;
      size_t k = std::min(left, size_ - pos_);
      line_no_ += static_cast<uint32_t>(std::count(data_ + pos_, data_ + pos_ + k, '\n'));
      pos_ += k;
      left -= k;
    }
    return data_ + pos_;
  }
  if (data_ == nullptr || !fill(n)) {
    pos_ = size_;
    return nullptr;
  }
  const char* p = data_ + pos_;
  pos_ += n;
  // The lines taken count, so that the lines after them are named by their numbers.
  line_no_ += static_cast<uint32_t>(std::count(p, p + n, '\n'));
  return p;
}

int QcnfFileReader::drop(const char* block, const char* why) const {
  SPY_LOG(key(), SPY_MINOR, "%s line %u dropped - %s", block, line_no_, why);
  return 1;
}

int QcnfFileReader::drop_duplicate(const char* block, uint32_t id) const {
  SPY_LOG(key(), SPY_MAJOR | SPY_FLAG_EVENTLOG,
          "%s line %u dropped - id %u already taken by an earlier %s line", block, line_no_, id,
          block);
  return 1;
}

int QcnfFileReader::drop_dependent(const char* block, const char* owner, uint32_t id) const {
  SPY_LOG(key(), SPY_MAJOR | SPY_FLAG_EVENTLOG,
          "%s line %u dropped - it belongs to the dropped %s line of id %u", block, line_no_, owner,
          id);
  return 1;
}

// ---- block table ----
QcnfFileBlocks qcnf_file_blocks() {
  if (g_blocks_override.rows) return g_blocks_override;
  return qcnf_file_builtin_blocks();
}

void qcnf_file_set_blocks(QcnfFileBlocks blocks) { g_blocks_override = blocks; }
void qcnf_file_set_pp_write(int on) { g_pp_write = on ? 1 : 0; }
int qcnf_file_pp_write() { return g_pp_write; }

// ---- checker, reader, writer ----
QcnfFileData::QcnfFileData(const std::string& bytes) {
  if (!grow(bytes.size())) dossFatalError("no memory for %zu bytes", bytes.size());
  memcpy(data_, bytes.data(), bytes.size());
  size_ = bytes.size();
  data_[size_] = '\0';
}

QcnfFileData::~QcnfFileData() {
  if (data_) munmap(data_, capacity_ + 1);
}

bool QcnfFileData::grow(size_t capacity) {
  void* p = mmap(nullptr, capacity + 1, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) return false;
  if (data_) {
    memcpy(p, data_, size_);
    munmap(data_, capacity_ + 1);
  }
  data_ = static_cast<char*>(p);
  capacity_ = capacity;
  return true;
}

bool QcnfFileData::read(FILE* f) {
  size_ = 0;
  rewind(f);
  struct stat st {};
  size_t expected = 1 << 16;
  if (fileno(f) >= 0 && fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode))
    expected = static_cast<size_t>(st.st_size) + 1;  // one more byte sees the end at once
  if (capacity_ < expected && !grow(expected)) return false;
  for (;;) {
    if (size_ == capacity_ && !grow(2 * capacity_)) return false;
    size_t n = fread(data_ + size_, 1, capacity_ - size_, f);
    size_ += n;
    if (n == 0) break;
  }
  data_[size_] = '\0';
  return !ferror(f);
}

namespace {

// The tag of a record line, the text before its "|" (at most 7 bytes), as one number;
// 0 when the line has no such tag.
uint64_t tag_code(const char* text, size_t len) {
  if (len == 0 || len > 7) return 0;
  uint64_t code = len;
  for (size_t i = 0; i < len; ++i)
    code |= uint64_t{static_cast<unsigned char>(text[i])} << (8 * i + 8);
  return code;
}

uint64_t line_tag(const char* line) {
  for (size_t i = 0; i < 8 && line[i] != '\0'; ++i)
    if (line[i] == '|') return tag_code(line, i);
  return 0;
}

// Which rows a line is offered to: a row whose parse step takes only lines of its tags
// ("TAG|...") is passed over for a line of another tag; a row without tags (or with a tag
// too long for a code) is offered every line. The order of the rows stays the order of
// the offers.
class TagDispatch {
 public:
  explicit TagDispatch(const QcnfFileBlocks& blocks) : blocks_(blocks), rows_(blocks.count) {
    for (size_t i = 0; i < blocks.count; ++i) {
      Row& row = rows_[i];
      row.every = blocks.rows[i].tags == nullptr;
      for (const char* t = blocks.rows[i].tags; t && *t;) {
        const size_t len = strcspn(t, " ");
        const uint64_t code = tag_code(t, len);
        if (code == 0 && len > 0) row.every = true;
        if (code != 0) row.codes.push_back(code);
        t += len + strspn(t + len, " ");
      }
    }
  }
  void offer(char* line, QcnfFileReader& r) const {
    const uint64_t tag = line_tag(line);
    for (size_t i = 0; i < blocks_.count; ++i)
      if (offered(i, tag) && blocks_.rows[i].parse(line, r)) return;
  }
  // The row a line is offered to first, -1 for none.
  int first_row(const char* line) const {
    const uint64_t tag = line_tag(line);
    for (size_t i = 0; i < blocks_.count; ++i)
      if (offered(i, tag)) return static_cast<int>(i);
    return -1;
  }
  const QcnfFileBlocks& blocks() const { return blocks_; }

 private:
  struct Row {
    bool every = false;
    std::vector<uint64_t> codes;
  };
  bool offered(size_t i, uint64_t tag) const {
    const Row& row = rows_[i];
    return blocks_.rows[i].parse &&
           (row.every || std::find(row.codes.begin(), row.codes.end(), tag) != row.codes.end());
  }
  QcnfFileBlocks blocks_;
  std::vector<Row> rows_;
};

// The lines of a reader in file order; those a stager staged are committed from there.
void parse_lines(QcnfFileReader& r, const TagDispatch& dispatch, QcnfFileStager* stager = nullptr) {
  size_t len = 0;
  while (char* line = r.next_line(&len)) {
    // An over-long line is never read, nor any part of it as a line of its own. The
    // length, not the text, tells: a NUL inside a line must not make it look cut.
    if (len > QCNF_LINE_SIZE - 1) {
      SPY_LOG(key(), SPY_MAJOR, "configuration line %u longer than %zu characters skipped",
              r.line_no(), QCNF_LINE_SIZE - 1);
      continue;
    }
    if (!qcnf_file_record_line(line, len)) continue;
    if (stager && stager->commit(r.offset_of(line), len, r)) continue;
    dispatch.offer(line, r);
  }
}

}  // namespace

void qcnf_parse_config_data(QcnfFileData& file) {
  QcnfFileReader r(file.data(), file.size());
  parse_lines(r, TagDispatch(qcnf_file_blocks()));
}

bool qcnf_parse_config_file(FILE* f) {
  rewind(f);
  QcnfFileReader r(f, kReadPiece);
  const TagDispatch dispatch(qcnf_file_blocks());
  {
    // The large blocks' lines staged ahead on helper threads, which read the file
    // themselves (at their own offsets; the reader's position is its own).
    std::unique_ptr<QcnfFileStager> stager =
        QcnfFileStager::make(fileno(f), dispatch.blocks(),
                             [&dispatch](const char* line) { return dispatch.first_row(line); });
    parse_lines(r, dispatch, stager.get());
  }
  if (!r.read_error()) return true;
  SPY_LOG(key(), SPY_MAJOR, "configuration file read incompletely");
  return false;
}

CnfRetValue qcnf_write_config_file() { return qcnf_file_save(nullptr); }

CnfRetValue qcnf_file_save(void (*at_snapshot)()) {
  // The bytes go into the temporary file and its digest as they are rendered; the digest's
  // line follows them (and a sync of little more than that line).
  TmpFile tmp{std::string(qcnf_get_config_path()) + ".tmp"};
  uint8_t digest[16];
  size_t body = 0;
  {
    SaveStream stream(tmp);
    auto w = std::make_unique<QcnfFileWriter>();
    const bool rendered = render(*w, at_snapshot, stream);
    body = w->size();
    stream.finish(digest);
    if (!rendered) {
      if (tmp.open_errno == 0) unlink(tmp.path.c_str());
      SPY_LOG(key(), SPY_FATAL, "HVN config file not saved: rendering failed, keeping (%s)",
              qcnf_get_config_path());
      return RV_FILE_ERROR;
    }
    char line[QCNF_DIGEST_LINE_SIZE + 1];
    qcnf_file_digest_line(digest, line);
    if (const int fd = stream.fd(); fd >= 0) {
      tmp.written = tmp.written && write_all(fd, line, QCNF_DIGEST_LINE_SIZE);
      const std::pair<const char*, size_t> tail{line, QCNF_DIGEST_LINE_SIZE};
      tmp.verified =
          tmp.verified && tmp.written && reads_back(tmp.path, &tail, 1, static_cast<off_t>(body));
      tmp.written = fsync(fd) == 0 && tmp.written;
    }
    tmp.written = stream.close_file() && tmp.written;
  }
  qcnf_journal_before_store(digest);
  const CnfRetValue rv = store(body + QCNF_DIGEST_LINE_SIZE, digest, tmp);
  qcnf_journal_after_store(rv == RV_OK);
  return rv;
}
