/*
 * Streams a request body into temporary files through a sink that is written piece by piece and
 * then finished. The raw sink appends everything to one file; the multipart sink feeds a parser
 * whose callbacks open a file, append to it and close it, or collect a field in memory. Both share
 * the base class's descriptor, file list and status, and a false result travels back up through
 * the callbacks to the caller. Destroying the sink removes whatever files were not marked as
 * taken.
 */
#include "web_upload.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "web_target.h"

namespace web {

namespace {

constexpr std::size_t kMaxPartHead = 8 * 1024;

// The value of a parameter of a header line ("name" of form-data; name="x"); quoted or not.
bool parameter(std::string_view line, std::string_view key, std::string* value) {
  std::size_t at = 0;
  // The search starts after the first semicolon, so the leading value such as form-data is never
  // taken for a parameter.
  while ((at = line.find(';', at)) != std::string_view::npos) {
    ++at;
    std::string_view rest = line.substr(at);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // The size test makes rest[key.size()] valid, and the key must start right after the semicolon
    // and spaces: looking for "name" does not match filename="a".
    if (rest.size() <= key.size() || !iequals(rest.substr(0, key.size()), key) ||
        rest[key.size()] != '=')
      continue;
    rest.remove_prefix(key.size() + 1);
    value->clear();
    if (!rest.empty() && rest.front() == '"') {
      rest.remove_prefix(1);
      for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '"') return true;
        // A backslash makes the next character literal, so "a\"b" yields a"b and the inner quote
        // does not end the value.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        *value += rest[i];
      }
      // The closing quote is missing; value holds the text read so far, so callers must go by the
      // result.
      return false;
    }
    *value = rest.substr(0, rest.find(';'));
    while (!value->empty() && value->back() == ' ') value->pop_back();
    return true;
  }
  return false;
}

}  // namespace

bool multipart_boundary(std::string_view type, std::string* boundary) {
  constexpr std::string_view kType = "multipart/form-data";
  if (type.size() < kType.size() || !iequals(type.substr(0, kType.size()), kType)) return false;
  if (!parameter(type, "boundary", boundary)) return false;
  // An empty boundary would make every line starting with two dashes a delimiter. The limit of 70
  // also bounds the tail the parser holds back while searching.
  return !boundary->empty() && boundary->size() <= 70;
}

MultipartParser::MultipartParser(std::string boundary) : delimiter_("\r\n--" + boundary) {
  // The first delimiter may open the body without a line end before it.
  buf_ = "\r\n";
}

bool MultipartParser::head(std::string_view text) {
  Part p;
  bool disposition = false;
  while (!text.empty()) {
    const std::size_t eol = text.find("\r\n");
    const std::string_view line = text.substr(0, eol);
    // The last line has no line end, because feed() cuts the head before the blank line; emptying
    // the text ends the loop.
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 2);
    constexpr std::string_view kCd = "content-disposition:";
    if (line.size() < kCd.size() || !iequals(line.substr(0, kCd.size()), kCd)) continue;
    if (disposition) return fail("Content-Disposition twice");
    disposition = true;
    if (!parameter(line, "name", &p.name)) return fail("part without a name");
    // An empty filename="" still counts as a file part, which is what browsers send when no file
    // was chosen.
    p.file = parameter(line, "filename", &p.filename);
  }
  if (!disposition) return fail("part without Content-Disposition");
  // Called only after all header lines are read, since the disposition may stand anywhere among
  // them and a second one must be refused first.
  if (on_part && !on_part(p)) return fail("part refused");
  return true;
}

bool MultipartParser::feed(std::string_view data) {
  if (state_ == kFailed) return false;
  if (state_ == kEnd) return true;  // the epilogue is ignored
  buf_.append(data);
  // Each turn consumes what the current state can use and moves on; the loop leaves when more
  // bytes are needed, so one call may pass through several parts.
  for (;;) {
    switch (state_) {
      case kPreamble:
      case kData: {
        const std::size_t at = buf_.find(delimiter_);
        const std::size_t keep = delimiter_.size() - 1;
        if (at == std::string::npos) {
          // Everything but what may start a delimiter is part data (or preamble).
          if (buf_.size() > keep) {
            // With boundary B the delimiter has 5 bytes and 4 are kept: "hello\r\n-" passes on
            // "hell" and holds "o\r\n-". If "-B" comes next, the delimiter is found at 1 and only
            // "o" is still due. The view points into buf_, so the callback must be done with it
            // before the erase.
            const std::size_t out = buf_.size() - keep;
            if (state_ == kData && on_data && !on_data(std::string_view(buf_).substr(0, out)))
              return fail("data refused");
            buf_.erase(0, out);
          }
          return true;
        }
        if (state_ == kData) {
          // An empty part has its delimiter at 0: on_data is skipped, but on_part_end still runs.
          if (at && on_data && !on_data(std::string_view(buf_).substr(0, at)))
            return fail("data refused");
          if (on_part_end && !on_part_end()) return fail("part refused");
        }
        buf_.erase(0, at + delimiter_.size());
        state_ = kAfterDelimiter;
        break;
      }
      case kAfterDelimiter:
        // Two bytes decide between the closing "--" and a line end before another part, and they
        // may arrive in separate pieces.
        if (buf_.size() < 2) return true;
        if (buf_.compare(0, 2, "--") == 0) {
          state_ = kEnd;
          buf_.clear();
          return true;
        }
        if (buf_.compare(0, 2, "\r\n") != 0) return fail("bad delimiter line");
        buf_.erase(0, 2);
        state_ = kHead;
        break;
      case kHead: {
        // A part without header lines starts with the blank line at once.
        const std::size_t end = buf_.starts_with("\r\n") ? 0 : buf_.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (buf_.size() > kMaxPartHead) return fail("part head too long");
          return true;
        }
        // A head that arrives complete never passed the length test above, so it is measured here
        // too.
        if (end > kMaxPartHead) return fail("part head too long");
        // Copied because head() works on views of the text, while the erase below shifts the
        // buffer.
        const std::string text = buf_.substr(0, end);
        buf_.erase(0, end + (end == 0 ? 2 : 4));
        if (!head(text)) return false;
        state_ = kData;
        break;
      }
      case kEnd:
        return true;
      case kFailed:
        return false;
    }
  }
}

bool MultipartParser::finish() {
  if (state_ == kFailed) return false;
  // Ending inside a part, or after a delimiter without its final "--", counts as a truncated body.
  if (state_ != kEnd) return fail("body ended before its closing delimiter");
  return true;
}

// ------------------------------------------------------------------------- sinks

UploadSink::~UploadSink() {
  close_file();
  for (const Upload& u : files_)
    if (!u.taken) unlink(u.path.c_str());
}

// Twelve random bytes give a name of 24 hex digits. The client's name is only recorded, never used
// in the path.
bool UploadSink::create(const std::string& field, const std::string& client_name) {
  close_file();
  unsigned char r[12];
  if (RAND_bytes(r, sizeof r) != 1) return refuse(500, "no random name");
  std::string name;
  static const char* d = "0123456789abcdef";
  for (unsigned char c : r) name += d[c >> 4], name += d[c & 15];
  // The leading dot keeps it out of reach of PUT and DELETE, whose names never have one.
  const std::string path = folder_ + "/." + name + ".tmp";
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return refuse(500, "cannot create " + path + ": " + strerror(errno));
  // Listed only once the open succeeded, so the destructor never unlinks a file this sink did not
  // create.
  files_.push_back({field, client_name, path, false});
  return true;
}

// write() may accept only part of the data, so the loop goes on with the rest and retries after a
// signal.
bool UploadSink::append(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return refuse(500, std::string("cannot write an upload: ") + strerror(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void UploadSink::close_file() {
  if (fd_ >= 0) close(fd_);
  // Resetting to -1 makes repeated calls harmless; otherwise a second close could hit a descriptor
  // number that has since been reused.
  fd_ = -1;
}

namespace {

class RawSink : public UploadSink {
 public:
  explicit RawSink(std::string folder) { folder_ = std::move(folder); }
  bool write(std::string_view data) override {
    // The file is made on the first write only; later pieces go to the same descriptor.
    if (fd_ < 0 && files_.empty() && !create("", "")) return false;
    return append(data);
  }
  bool finish() override {
    if (files_.empty() && !create("", "")) return false;  // an empty body is an empty file
    close_file();
    return true;
  }
};

class MultipartSink : public UploadSink {
 public:
  // The callbacks capture this, so the object must stay at its address for as long as the parser
  // can call them.
  MultipartSink(std::string folder, std::string boundary, std::size_t file_bytes,
                std::size_t field_bytes)
      : parser_(std::move(boundary)), file_room_(file_bytes), field_room_(field_bytes) {
    folder_ = std::move(folder);
    parser_.on_part = [this](const MultipartParser::Part& p) {
      in_file_ = p.file;
      if (p.file) return create(p.name, p.filename);
      fields_.emplace_back(p.name, "");
      return true;
    };
    parser_.on_data = [this](std::string_view d) {
      if (in_file_) {
        // The room is shared by all files: with 100 bytes allowed and 60 used, a piece of 40 fits
        // and one of 41 gets 413. Comparing before subtracting keeps the unsigned count from
        // wrapping.
        if (d.size() > file_room_) return refuse(413, "uploaded files over the limit");
        file_room_ -= d.size();
        return append(d);
      }
      if (d.size() > field_room_) return refuse(413, "form fields over the limit");
      field_room_ -= d.size();
      // on_part has already added this field's entry, so the last one is the part being read.
      fields_.back().second.append(d);
      return true;
    };
    parser_.on_part_end = [this] {
      close_file();
      return true;
    };
  }
  // failed() always returns false; it is called to set a status where the parser itself found the
  // fault.
  bool write(std::string_view data) override { return parser_.feed(data) || failed(); }
  bool finish() override {
    const bool ok = parser_.finish() || failed();
    // Closes the file of a part that was cut off as well, since on_part_end never ran for it.
    close_file();
    return ok;
  }

 private:
  // A sink's own refusal keeps its status; the parser's is a bad request.
  bool failed() { return status_ ? false : refuse(400, "bad multipart body: " + parser_.error()); }
  MultipartParser parser_;
  // Bytes still allowed, counted down across the whole body and not reset for a new part.
  std::size_t file_room_, field_room_;
  bool in_file_ = false;
};

}  // namespace

std::unique_ptr<UploadSink> raw_upload(std::string folder) {
  return std::make_unique<RawSink>(std::move(folder));
}

std::unique_ptr<UploadSink> multipart_upload(std::string folder, std::string boundary,
                                             std::size_t file_bytes, std::size_t field_bytes) {
  return std::make_unique<MultipartSink>(std::move(folder), std::move(boundary), file_bytes,
                                         field_bytes);
}

}  // namespace web
