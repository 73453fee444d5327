// The checker of the configuration file: head line, digest line and digest file, in one
// pass over the bytes that holds one line at a time. Start-up checks the file it read; an
// upload is checked while it is read or expanded, whatever its size.
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstring>

#include "doss.h"
#include "qcnf_core_int.h"
#include "qcnf_file.h"
#include "spy.h"

namespace {

constexpr char kBom[] = "\xEF\xBB\xBF";
constexpr size_t kMaxLine = QCNF_LINE_SIZE - 1;  // bytes of the longest line, line end included
constexpr size_t kChunk = 64 * 1024;

int key() { return qcnf_get_log_module(); }

// 32 lower-case hex digits and CR LF, the shape of the digest line.
bool digest_shaped(const char* p, size_t n) {
  if (n != QCNF_DIGEST_LINE_SIZE || p[32] != '\r' || p[33] != '\n') return false;
  for (int i = 0; i < 32; ++i)
    if (!isdigit(static_cast<unsigned char>(p[i])) && (p[i] < 'a' || p[i] > 'f')) return false;
  return true;
}

}  // namespace

QcnfFileCheck::QcnfFileCheck(int verbose, bool strict)
    : verbose_(verbose), strict_(strict), md5_(EVP_MD_CTX_new()), blocks_(qcnf_file_blocks()) {
  if (md5_ == nullptr || EVP_DigestInit_ex(md5_, EVP_md5(), nullptr) != 1)
    dossFatalError("MD5 of the configuration failed");
  if (!strict_) return;
  for (size_t row = 0; row < blocks_.count; ++row) {
    for (const char* t = blocks_.rows[row].tags; t && *t;) {
      size_t len = strcspn(t, " ");
      Tag tag{};
      if (len > 0 && len < sizeof tag.text) {
        memcpy(tag.text, t, len);
        tag.row = row;
        tags_.push_back(tag);
      }
      t += len + strspn(t + len, " ");
    }
  }
}

QcnfFileCheck::~QcnfFileCheck() { EVP_MD_CTX_free(md5_); }

void QcnfFileCheck::pass(const char*, size_t, bool) {}

void QcnfFileCheck::refuse(const char* fmt, ...) {
  char text[160];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  refused_ = true;
  result_ = QCNF_INVALID_DB;
  why_ = text;
}

void QcnfFileCheck::take(const char* p, size_t n, bool whole_line) {
  // The caller's bytes go into the digest in runs as long as its piece; the checker's own
  // buffers at once, as they are reused.
  if (run_len_ > 0 && run_ + run_len_ == p) {
    run_len_ += n;
  } else {
    digest_run();
    run_ = p;
    run_len_ = n;
  }
  if (p == line_ || p == held_) digest_run();
  pass(p, n, whole_line);
}

void QcnfFileCheck::digest_run() {
  if (run_len_ > 0 && EVP_DigestUpdate(md5_, run_, run_len_) != 1)
    dossFatalError("MD5 of the configuration failed");
  run_len_ = 0;
}

bool QcnfFileCheck::feed(const char* p, size_t n) {
  total_ += n;
  while (n > 0 && !refused_) {
    // Bytes follow the line that looked like the digest line: it was not the last one.
    if (held_full_) release_held();
    if (refused_) break;
    size_t k;
    if (content_left_ > 0) {
      k = static_cast<size_t>(std::min<uint64_t>(n, content_left_));
      take(p, k, false);
      content_left_ -= k;
      if (content_left_ == 0) after_content_ = p[k - 1] != '\n';
    } else {
      const void* lf = memchr(p, '\n', n);
      k = lf ? static_cast<size_t>(static_cast<const char*>(lf) - p) + 1 : n;
      piece(p, k, lf != nullptr);
    }
    p += k;
    n -= k;
  }
  digest_run();  // the caller's bytes are gone after this call
  return !refused_;
}

// A piece of the current line; ends_line when its last byte is the line's LF.
void QcnfFileCheck::piece(const char* p, size_t n, bool ends_line) {
  if (head_open_) head(p, n, ends_line);
  if (refused_) return;
  if (!long_line_ && line_len_ == 0 && ends_line) {
    line(p, n);  // whole in the caller's bytes: never copied
    return;
  }
  if (!long_line_ && line_len_ + n <= kMaxLine) {
    memcpy(line_ + line_len_, p, n);
    line_len_ += n;
    if (ends_line) {
      const size_t len = line_len_;
      line_len_ = 0;
      line(line_, len);
    }
    return;
  }
  if (strict_) {
    refuse("line %u longer than %zu characters", line_no_ + 1, kMaxLine);
    return;
  }
  // Longer than any line HVN writes: it goes into the digest as it comes.
  if (!long_line_) {
    take(line_, line_len_, false);
    line_len_ = 0;
    long_line_ = true;
  }
  take(p, n, false);
  if (ends_line) {
    long_line_ = false;
    after_content_ = false;
    ++line_no_;
  }
}

// Collects the first line (at most 299 bytes); its byte-order mark is judged at once, so
// that bytes of another kind are refused before more of them are read.
void QcnfFileCheck::head(const char* p, size_t n, bool ends_line) {
  const size_t c = std::min(n, sizeof first_ - 1 - first_len_);
  memcpy(first_ + first_len_, p, c);
  first_len_ += c;
  if ((first_len_ >= 3 && memcmp(first_, kBom, 3) != 0) || ends_line ||
      first_len_ == sizeof first_ - 1)
    head_done();
}

void QcnfFileCheck::head_done() {
  head_open_ = false;
  if (first_len_ < 3 || memcmp(first_, kBom, 3) != 0) {
    if (verbose_) SPY_LOG(key(), SPY_FATAL, "HVN configuration file has no UTF8 format");
    refuse("no UTF8 format");
    return;
  }
  first_[first_len_] = '\0';
  first_[strcspn(first_, "\r\n")] = '\0';
  const char* head = first_ + 3;
  if (strncmp(head, QCNF_PRODUCT_TEXT, strlen(QCNF_PRODUCT_TEXT)) != 0) {
    if (verbose_) {
      SPY_LOG(key(), SPY_FATAL | SPY_FLAG_EVENTLOG,
              "HVN configuration file contains invalid version string '%s'--> discard it", head);
      SPY_LOG(key(), SPY_MINOR, "INVALID_DB");
    }
    refuse("invalid version string");
    return;
  }
  if (verbose_) SPY_LOG(key(), SPY_NORMAL, "HVN configuration file starts with '%s'", head);
}

void QcnfFileCheck::line(const char* p, size_t n) {
  ++line_no_;
  if (strict_ && n > kMaxLine) {
    refuse("line %u longer than %zu characters", line_no_, kMaxLine);
    return;
  }
  // A line that began inside a stored file's content is longer than the digest line.
  const bool continues = after_content_;
  after_content_ = false;
  if (!continues && digest_shaped(p, n)) {
    memcpy(held_, p, n);
    held_full_ = true;
  } else {
    take(p, n, true);
  }
  if (strict_) structure(p, n);
}

// The reader's view of a line (strict): record lines in block order, and a stored file's
// content, announced by its record line, read whole behind the line after it.
void QcnfFileCheck::structure(const char* p, size_t n) {
  if (line_no_ == 1) return;
  if (content_due_ > 0) {  // the separator line before the content
    content_left_ = content_due_;
    content_due_ = 0;
    return;
  }
  const unsigned char c = static_cast<unsigned char>(p[0]);
  if (c == '\0' || isspace(c) || c == '-') return;  // headers, dashed and empty lines
  const void* bar = memchr(p, '|', std::min(n, sizeof(Tag::text)));
  if (bar == nullptr) return;
  const size_t len = static_cast<size_t>(static_cast<const char*>(bar) - p);
  const Tag* tag = nullptr;
  for (const Tag& t : tags_)
    if (strlen(t.text) == len && memcmp(t.text, p, len) == 0) tag = &t;
  if (tag == nullptr) return;  // no block takes it, as the reader ignores it
  if (tag->row < row_) {
    refuse("line %u: %s line after the lines of a later block", line_no_, tag->text);
    return;
  }
  row_ = tag->row;
  if (uint32_t(*raw)(const char*) = blocks_.rows[row_].raw_bytes) {
    // As the reader hands it over: cut at its line end (the line has been taken).
    if (p != line_) memcpy(line_, p, n);
    line_[n] = '\0';
    line_[strcspn(line_, "\r\n")] = '\0';
    content_due_ = raw(line_);
  }
}

bool QcnfFileCheck::held_is_digest() {
  digest_run();
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  uint8_t d[16];
  unsigned int len = sizeof d;
  bool ok = copy != nullptr && EVP_MD_CTX_copy_ex(copy, md5_) == 1 &&
            EVP_DigestUpdate(copy, qcnf_file_digest_constant(), 96) == 1 &&
            EVP_DigestFinal_ex(copy, d, &len) == 1;
  EVP_MD_CTX_free(copy);
  if (!ok) dossFatalError("MD5 of the configuration failed");
  char expected[QCNF_DIGEST_LINE_SIZE + 1];
  qcnf_file_digest_line(d, expected);
  return memcmp(held_, expected, QCNF_DIGEST_LINE_SIZE) == 0;
}

void QcnfFileCheck::release_held() {
  if (strict_ && held_is_digest()) {
    refuse("data after the digest line (line %u)", line_no_);
    return;
  }
  held_full_ = false;
  take(held_, sizeof held_, true);
}

QcnfCheckResult QcnfFileCheck::finish(uint8_t digest[16], bool* digest_file_matches) {
  if (digest_file_matches) *digest_file_matches = false;
  if (!refused_ && total_ == 0) {
    SPY_LOG(key(), verbose_ ? SPY_MAJOR : SPY_MINOR, "HVN configuration file is empty");
    why_ = "empty";
    return QCNF_EMPTY_DB;
  }
  if (!refused_ && head_open_) head_done();
  if (!refused_ && strict_ && (content_left_ > 0 || content_due_ > 0))
    refuse("the file ends inside a stored file's content");
  if (refused_) return result_;
  uint8_t d[16];
  unsigned int len = sizeof d;
  if (EVP_DigestUpdate(md5_, qcnf_file_digest_constant(), 96) != 1 ||
      EVP_DigestFinal_ex(md5_, d, &len) != 1)
    dossFatalError("MD5 of the configuration failed");
  if (digest) memcpy(digest, d, sizeof d);
  char expected[QCNF_DIGEST_LINE_SIZE + 1];
  qcnf_file_digest_line(d, expected);
  // Held only while nothing followed it: the last line.
  if (!held_full_ || memcmp(held_, expected, QCNF_DIGEST_LINE_SIZE) != 0) {
    if (verbose_) {
      SPY_LOG(key(), SPY_FATAL | SPY_FLAG_EVENTLOG,
              "HVN configuration file is corrupted (wrong md5 checksum) --> Discarding all "
              "settings");
      SPY_LOG(key(), SPY_MINOR, "INVALID_DB");
    } else {
      SPY_LOG(key(), SPY_MINOR, "HVN configuration file is corrupted (wrong md5 checksum)");
    }
    refuse("wrong md5 checksum");
    return result_;
  }
  if (verbose_) SPY_LOG(key(), SPY_NORMAL, "HVN configuration file accepted");
  FILE* f = fopen(qcnf_file_digest_path().c_str(), "rb");
  if (!f) {
    if (verbose_) SPY_LOG(key(), SPY_NORMAL, "MD5 file missing --> VALID_DB");
    return QCNF_VALID_DB;
  }
  uint8_t saved[16];
  size_t got = fread(saved, 1, sizeof saved, f);
  fclose(f);
  if (got == 16 && memcmp(saved, d, 16) != 0) {
    if (verbose_) SPY_LOG(key(), SPY_NORMAL, "MD5 file changed --> NEW_DB");
    return QCNF_NEW_DB;
  }
  if (digest_file_matches) *digest_file_matches = got == 16;
  if (verbose_) SPY_LOG(key(), SPY_NORMAL, "MD5 file matches --> VALID_DB");
  return QCNF_VALID_DB;
}

QcnfCheckResult qcnf_check_config_data(const QcnfFileData& file, int verbose, uint8_t digest[16],
                                       bool* digest_file_matches) {
  QcnfFileCheck check(verbose, false);
  (void)check.feed(file.data(), file.size());
  return check.finish(digest, digest_file_matches);
}

QcnfCheckResult QcnfFileCheck::check_file(FILE* f, uint8_t digest[16], bool* digest_file_matches) {
  rewind(f);
  std::vector<char> buf(kChunk);
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0)
    if (!feed(buf.data(), n)) break;
  if (ferror(f)) {
    why_ = "read error";
    read_error_ = true;
    return QCNF_INVALID_DB;
  }
  return finish(digest, digest_file_matches);
}

QcnfCheckResult qcnf_check_config_file(FILE* f, int verbose) {
  return QcnfFileCheck(verbose, false).check_file(f);
}
