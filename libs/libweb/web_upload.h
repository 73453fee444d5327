// Request bodies streamed to disk: a PUT body into one file, a multipart/form-data body
// into one file a file part (small fields kept in memory). Files are ".<random>.tmp" in the
// route's upload folder, made with O_EXCL and mode 0600; those the handler does not take
// are removed with the sink, when the request ends.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web.h"

namespace web {

// A streaming multipart/form-data parser: bytes in any pieces, parts out through the
// callbacks; a callback returning false stops it. Bounded: a part head of 8 KiB at most.
class MultipartParser {
 public:
  struct Part {
    std::string name;      // the form field
    std::string filename;  // as the client named it; empty for a plain field
    bool file = false;     // a filename parameter was given
  };
  std::function<bool(const Part&)> on_part;
  std::function<bool(std::string_view)> on_data;
  std::function<bool()> on_part_end;

  explicit MultipartParser(std::string boundary);
  // False on malformed input or a callback that refused; error() says why.
  bool feed(std::string_view data);
  // The body ended: false when the closing delimiter was not seen.
  bool finish();
  const std::string& error() const { return error_; }

 private:
  bool fail(const char* why) {
    error_ = why;
    state_ = kFailed;
    return false;
  }
  bool head(std::string_view text);
  enum State { kPreamble, kAfterDelimiter, kHead, kData, kEnd, kFailed } state_ = kPreamble;
  std::string delimiter_;  // "\r\n--" + boundary
  std::string buf_;
  std::string error_;
};

// The boundary of a "multipart/form-data; boundary=..." Content-Type; false for others.
bool multipart_boundary(std::string_view content_type, std::string* boundary);

class UploadSink {
 public:
  virtual ~UploadSink();
  // False: refused; status() and why() tell the answer.
  virtual bool write(std::string_view data) = 0;
  virtual bool finish() = 0;
  unsigned status() const { return status_; }
  const std::string& why() const { return why_; }
  std::vector<Upload>& files() { return files_; }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 protected:
  bool refuse(unsigned status, std::string why) {
    status_ = status;
    why_ = std::move(why);
    return false;
  }
  // A new "<random>.tmp" file in the folder; false (status set) when it cannot be made.
  bool create(const std::string& field, const std::string& client_name);
  bool append(std::string_view data);
  void close_file();

  std::string folder_;
  int fd_ = -1;
  unsigned status_ = 0;
  std::string why_;
  std::vector<Upload> files_;
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The whole body into one file (field "").
std::unique_ptr<UploadSink> raw_upload(std::string folder);
// Bytes a multipart body may have beyond its files' bytes: part heads, delimiters, fields.
constexpr std::size_t kMultipartOverhead = 64 * 1024;
// A multipart body whose files hold at most `file_bytes` together (beyond: 413); plain
// fields up to `field_bytes` together.
std::unique_ptr<UploadSink> multipart_upload(std::string folder, std::string boundary,
                                             std::size_t file_bytes,
                                             std::size_t field_bytes = 32 * 1024);

}  // namespace web
