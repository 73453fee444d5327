// Answers as handlers fill them; the server turns them into HTTP messages.
#include <unistd.h>

#include "web.h"
#include "web_target.h"

namespace web {

namespace {

struct StatusRow {
  unsigned status;
  const char* reason;
};

constexpr StatusRow kReasons[] = {
    {200, "OK"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {408, "Request Timeout"},
    {413, "Request Entity Too Large"},
    {414, "URI Too Long"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {503, "Service Unavailable"},
};

// A code without a row gets "Error", so error(418, ...) is headed "Access Error: 418 -- Error".
const char* reason(unsigned status) {
  for (const StatusRow& r : kReasons)
    if (r.status == status) return r.reason;
  return "Error";
}

}  // namespace

Response::Response(Response&& o) noexcept { *this = std::move(o); }

// What this response held is settled before anything is overwritten: its file is closed and its
// callback told false.
Response& Response::operator=(Response&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    if (sent) sent(false);  // an answer replaced before it was written
    status = o.status;
    close = o.close;
    headers = std::move(o.headers);
    sent = std::move(o.sent);
    // A moved-from std::function may still hold its target; without this o's destructor could
    // report false for an answer that lives on here.
    o.sent = nullptr;
    kind_ = o.kind_;
    text_ = std::move(o.text_);
    static_ = o.static_;
    size_ = o.size_;
    fd_ = o.fd_;
    // One owner per descriptor, else both destructors would close it.
    o.fd_ = -1;
  }
  return *this;
}

Response::~Response() {
  if (fd_ >= 0) ::close(fd_);
  if (sent) sent(false);  // never handed to the server
}

void Response::set(std::string_view name, std::string_view value) {
  for (auto& h : headers) {
    if (iequals(h.first, name)) {
      h.second = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

std::string_view Response::get(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.first, name)) return h.second;
  return {};
}

void Response::set_text(std::string body) {
  // The new body replaces a file set earlier, whose descriptor would otherwise leak.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  kind_ = Body::kText;
  text_ = std::move(body);
}

// Stores the pointer without copying, so the bytes must outlive their use by this response.
void Response::set_static(const void* data, std::size_t size) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  kind_ = Body::kStatic;
  static_ = data;
  size_ = size;
}

// Takes ownership of fd: the next body set, an assignment or the destructor closes it, unless
// release_file hands it out first.
void Response::set_file(int fd, uint64_t size) {
  if (fd_ >= 0) ::close(fd_);
  kind_ = Body::kFile;
  fd_ = fd;
  size_ = static_cast<std::size_t>(size);
}

// The caller must now close the descriptor. kind_ and size_ stay as they are, so body_size still
// gives the file's length.
int Response::release_file() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

uint64_t Response::body_size() const { return kind_ == Body::kText ? text_.size() : size_; }

void Response::error(unsigned code, std::string_view text) {
  status = code;
  const std::string title = reason(code);
  // The text is escaped because it goes into an HTML page; the title needs none, being a literal
  // from kReasons or "Error".
  const std::string shown = html_escape(text);
  set("Content-Type", "text/html");
  set_text("<!DOCTYPE html>\r\n<html><head><title>" + title + "</title></head>\r\n<body>\r\n" +
           "<h2>Access Error: " + std::to_string(code) + " -- " + title + "</h2>\r\n<pre>" + shown +
           "</pre>\r\n</body>\r\n</html>\r\n");
}

}  // namespace web
