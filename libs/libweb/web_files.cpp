/*
 * Answers requests with files from a compiled-in table or a disk folder, and stores or deletes
 * files in a folder. The handlers for reading share serve, which turns the request path into a
 * path below the folder, asks a Lookup what lies there and fills the response; only the Lookup
 * differs between table and disk. A Found carries the result and owns its descriptor until serve
 * passes it to the response. The disk side resolves paths relative to an open folder descriptor,
 * so that links cannot lead a read outside. Writes go through store, which takes single file names
 * only.
 */
#include "web_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>

#include "web_routes.h"
#include "web_target.h"

namespace web {

namespace {

struct TypeRow {
  const char* extension;
  const char* type;
};

constexpr TypeRow kTypes[] = {
    {"html", "text/html"},
    {"htm", "text/html"},
    {"txt", "text/plain"},
    {"css", "text/css"},
    {"js", "application/javascript"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"xml", "application/xml"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"ico", "image/x-icon"},
    {"svg", "image/svg+xml"},
    {"eot", "application/vnd.ms-fontobject"},
    {"ttf", "font/ttf"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"gz", "application/gzip"},
    {"jnlp", "application/x-java-jnlp-file"},
    {"jar", "application/java-archive"},
    {"pdf", "application/pdf"},
};

// One path looked up: nothing, a directory, a file (compiled-in bytes or an open
// descriptor), or something refused (reason given).
struct Found {
  enum Kind { kNone, kDir, kFile, kRefused } kind = kNone;
  const unsigned char* data = nullptr;
  uint64_t size = 0;
  // Owned by this object and closed by its destructor, unless it has been moved or handed on; -1
  // when there is none.
  int fd = -1;
  time_t mtime = 0;
  // Kept as a pointer, so it must point at text that lasts, such as a literal.
  const char* why = "";

  Found() = default;
  // The members get their defaults first, so the assignment sees fd -1 and has nothing to close.
  Found(Found&& o) noexcept { *this = std::move(o); }
  Found& operator=(Found&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) close(fd);
      kind = o.kind, data = o.data, size = o.size, fd = o.fd, mtime = o.mtime, why = o.why;
      o.fd = -1;
    }
    return *this;
  }
  ~Found() {
    if (fd >= 0) close(fd);
  }
};

// Looks up a path that starts with "/" below the handler's folder.
using Lookup = std::function<Found(const std::string& rel)>;

Found refused(const char* why) {
  Found f;
  f.kind = Found::kRefused;
  f.why = why;
  return f;
}

// The path of a descriptor as the kernel sees it ("" when /proc cannot tell).
std::string fd_path(int fd) {
  char link[64], buf[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, buf, sizeof buf);
  // readlink cuts a long path without telling, so a completely filled buffer counts as unknown.
  return n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf, static_cast<size_t>(n))
                                                      : std::string();
}

// Opens rel below the folder `root` without leaving it, links included; -1 and errno
// (EXDEV for a way out) when it cannot. Kernels without openat2 get the same answer by
// asking /proc where the opened file lies.
int open_beneath(int root, const char* rel, int flags) {
  // Zeroed because openat2 refuses a call with stray values in fields it does not expect.
  open_how how{};
  // openat2 refuses flags that mean nothing to a path-only open.
  const int all = flags | O_CLOEXEC | (flags & O_PATH ? 0 : O_NOCTTY);
  how.flags = static_cast<uint64_t>(all);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = syscall(SYS_openat2, root, rel, &how, sizeof how);
  // Only a kernel that lacks the call goes on to the other way; every other error is the answer.
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  const int f = openat(root, rel, all);
  if (f < 0) return -1;
  const std::string base = fd_path(root), at = fd_path(f);
  // The slash keeps a neighbour out: with base "/srv/www", "/srv/www2/a" begins with the base but
  // not with "/srv/www/".
  if (base.empty() || at.empty() || (at != base && !at.starts_with(base + "/"))) {
    close(f);
    // Set after close, which may change errno itself.
    errno = EXDEV;
    return -1;
  }
  return f;
}

// The kind of a path below a disk folder. A file is first opened as a path only, so that
// nothing but a regular file is ever opened for reading (no FIFO, no device); the second
// open must reach the same file.
Found disk_lookup(const std::string& folder, const std::string& rel) {
  // The folder is opened anew for each lookup, so one that is created or replaced later is found
  // without a restart.
  const int root = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return Found();
  // The leading slash must go, as an absolute path would not be resolved from root; "/" itself
  // becomes ".".
  const std::string r = rel.size() > 1 ? rel.substr(1) : std::string(".");
  Found f;
  struct stat st, st2;
  const int probe = open_beneath(root, r.c_str(), O_PATH);
  if (probe < 0) {
    const int e = errno;
    close(root);
    // ELOOP also comes from too many links in a row and from the magic links that open_beneath
    // rules out. Errors other than these and EACCES count as nothing there.
    if (e == EXDEV || e == ELOOP) return refused("a link leads out of the folder");
    return e == EACCES ? refused("no permission") : Found();
  }
  const bool stated = fstat(probe, &st) == 0;
  close(probe);
  if (!stated) {
    close(root);
    return Found();
  }
  if (S_ISDIR(st.st_mode)) {
    close(root);
    f.kind = Found::kDir;
    return f;
  }
  if (!S_ISREG(st.st_mode)) {
    close(root);
    return refused("not a regular file");
  }
  // O_NONBLOCK keeps the open from waiting if a FIFO has taken the file's place since the probe;
  // the check below then refuses it.
  const int fd = open_beneath(root, r.c_str(), O_RDONLY | O_NONBLOCK);
  close(root);
  if (fd < 0) return refused("cannot be opened");
  f.fd = fd;
  // Inode and device together name a file. On a mismatch the return destroys f, which closes the
  // descriptor.
  if (fstat(fd, &st2) != 0 || !S_ISREG(st2.st_mode) || st2.st_ino != st.st_ino ||
      st2.st_dev != st.st_dev)
    return refused("changed while it was opened");
  f.kind = Found::kFile;
  // Size and time come from the descriptor that will be sent, not from the probe.
  f.size = static_cast<uint64_t>(st2.st_size);
  f.mtime = st2.st_mtime;
  return f;
}

// "/" followed by the path as sent with its leading slashes folded into one, so that a
// redirect never names another host ("//host/").
std::string local_location(std::string_view target_path) {
  while (target_path.starts_with('/')) target_path.remove_prefix(1);
  return std::string("/").append(target_path);
}

// Looks for the gzip form first, then the plain one, and answers 200, 301 or 404 by what was
// found. A refused path gets the same 404 as a missing one; the reason goes to the log only.
void serve(const Lookup& look, const FileOptions& o, const std::string& strip, const Request& req,
           Response& res) {
  if (!(req.method_bit & (kGet | kHead))) {
    res.error(405, "Unsupported method");
    res.set("Allow", method_names(kGet | kHead));
    return;
  }
  std::string_view p = req.path;
  if (!p.starts_with(strip)) {
    res.error(404, "Cannot find document");
    return;
  }
  p.remove_prefix(strip.size());
  // A Lookup needs a leading slash, so "/files/a.js" gives "/a.js" whether strip is "/files" or
  // "/files/".
  std::string rel = p.starts_with('/') ? std::string(p) : std::string("/").append(p);
  const bool index = rel.ends_with('/');
  if (index) rel += o.index;
  const std::string_view ext = path_extension(rel);
  // Judged by the extension asked for, which also sets the Content-Type: "/app.js" may be sent
  // from "/app.js.gz" but stays JavaScript, with gzip as its encoding.
  const bool mapped = !ext.empty() && list_has(o.gzip_extensions, ext);
  Found f;
  bool gz = false;
  if (mapped && accepts_gzip(req.header("Accept-Encoding"))) {
    f = look(rel + ".gz");
    gz = f.kind == Found::kFile;
  }
  // The assignment closes any descriptor the first lookup left in f.
  if (!gz) f = look(rel);
  if (f.kind == Found::kRefused) req.log(kLogInfo, "Refused " + rel + ": " + f.why);
  // A folder asked for without its final slash is redirected, so that relative links in its index
  // page resolve inside it: "/docs?x=1" goes to "/docs/?x=1". When the path already ended in a
  // slash, another redirect would only add slashes without end, so that case falls to the 404.
  if (f.kind == Found::kDir && !index) {
    const std::string_view target_path = req.target.substr(0, req.target.find('?'));
    std::string location = local_location(target_path) + "/";
    if (!req.query.empty()) location.append("?").append(req.query);
    res.error(301, "Moved Permanently");
    res.set("Location", location);
    return;
  }
  if (f.kind != Found::kFile) {
    res.error(404, "Cannot find document");
    return;
  }
  res.set("Content-Type", content_type(ext));
  if (gz) res.set("Content-Encoding", "gzip");
  // Set on the plain answer too, because a cache must not give one client's form to a client that
  // accepts another.
  if (mapped) res.set("Vary", "Accept-Encoding");
  if (!ext.empty() && o.max_age && list_has(o.cache_extensions, ext))
    res.set("Cache-Control", "max-age=" + std::to_string(o.max_age));
  res.set("Last-Modified", http_date(f.mtime));
  if (f.data) {
    res.set_static(f.data, f.size);
  } else {
    res.set_file(f.fd, f.size);
    // The response has the descriptor now; without this the destructor of f would close it before
    // it is sent.
    f.fd = -1;
  }
}

bool utf8_ok(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // n is the number of bytes that follow the lead byte; 9 marks a byte that cannot lead, such as
    // a stray 0x80.
    std::size_t n = c < 0x80             ? 0
                    : (c & 0xe0) == 0xc0 ? 1
                    : (c & 0xf0) == 0xe0 ? 2
                    : (c & 0xf8) == 0xf0 ? 3
                                         : 9;
    if (n == 9 || i + n >= s.size() + (n ? 0 : 1)) return false;
    // The mask keeps the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for n of 1, 2 or 3. C3
    // A9 gives 3, then 3 * 64 + 0x29 = 0xE9.
    uint32_t cp = n == 0 ? c : c & (0x3f >> n);
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // C0 AF would decode to 0x2F, a slash, but lies below the 0x80 that two bytes must reach, so
    // it is refused.
    if (cp < kMin[n] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

// Accepts one plain name, at most 255 bytes long. Refusing a leading dot rules out "." and ".." as
// well as hidden files, and refusing slashes keeps the name directly in its folder.
bool file_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '.' || !utf8_ok(name)) return false;
  for (char c : name)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

namespace {

// Handles OPTIONS and DELETE by name; any other method that gets here is treated as PUT.
void store(const std::string& folder, const std::string& strip, const Request& req, Response& res) {
  if (req.method_bit == kOptions) {
    res.status = 200;
    res.set("Allow", method_names(kStoreMethods));
    return;
  }
  std::string_view name = req.path;
  if (!name.starts_with(strip)) {
    res.error(404, "Cannot find document");
    return;
  }
  name.remove_prefix(strip.size());
  // strip has to end with the slash here: with "/files", the path "/files/a" leaves "/a", which is
  // refused. Reading through disk_files accepts both forms.
  if (!file_name_ok(name)) {
    req.log(kLogInfo, "Refused the name of a " + std::string(req.method));
    res.error(400, "Bad file name");
    return;
  }
  const int dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    res.error(500, "Internal error");
    return;
  }
  const std::string n(name);
  if (req.method_bit == kDelete) {
    // With flags 0 a folder is not removed, and a link is removed itself, not the file it points
    // to.
    const bool gone = unlinkat(dir, n.c_str(), 0) == 0;
    // Saved before close can overwrite it.
    const int e = errno;
    close(dir);
    if (gone)
      res.status = 204;
    else
      res.error(e == ENOENT ? 404 : 409, e == ENOENT ? "Cannot find document" : "Cannot delete");
    return;
  }
  // PUT: the body is the route's one upload.
  if (!req.uploads || req.uploads->size() != 1) {
    close(dir);
    res.error(500, "Internal error");
    return;
  }
  Upload& up = req.uploads->front();
  struct stat st;
  // Without following links, a link under this name is seen as a link and answered with 409
  // instead of being replaced.
  const bool existed = fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (existed && !S_ISREG(st.st_mode)) {
    close(dir);
    res.error(409, "Not a file");
    return;
  }
  // A rename replaces an old file in one step, so readers see the old or the new content, not a
  // mixture. It fails across file systems, so uploads must be kept on the same one as the folder.
  const bool moved = renameat(AT_FDCWD, up.path.c_str(), dir, n.c_str()) == 0;
  close(dir);
  if (!moved) {
    res.error(500, "Internal error");
    return;
  }
  // Set only once the move has worked; on the failures above the upload stays unclaimed.
  up.taken = true;
  res.status = existed ? 204 : 201;
}

}  // namespace

// Compares without regard to case; an unknown or empty extension gives the general binary type.
std::string_view content_type(std::string_view extension) {
  for (const TypeRow& row : kTypes)
    if (iequals(row.extension, extension)) return row.type;
  return "application/octet-stream";
}

Handler rom_files(const RomFileEntry* table, std::string documents, std::string strip,
                  FileOptions options) {
  // Compiled-in files are as old as the program's start.
  const time_t started = time(nullptr);
  // Shared, so copies of the handler use one Rom instead of building their own.
  auto rom = std::make_shared<const Rom>(table);
  Lookup look = [rom, documents = std::move(documents), started](const std::string& rel) {
    Found f;
    // rel brings the slash: documents "web" and "/a.js" look up "web/a.js".
    const RomFileEntry* e = rom->find(documents + rel);
    if (!e) return f;
    f.kind = rom_is_dir(*e) ? Found::kDir : Found::kFile;
    f.data = e->data;
    f.size = static_cast<uint64_t>(e->size);
    f.mtime = started;
    return f;
  };
  return [look = std::move(look), options = std::move(options), strip = std::move(strip)](
             const Request& req, Response& res) { serve(look, options, strip, req, res); };
}

Handler disk_files(std::string folder, std::string strip, FileOptions options) {
  Lookup look = [folder = std::move(folder)](const std::string& rel) {
    return disk_lookup(folder, rel);
  };
  return [look = std::move(look), options = std::move(options), strip = std::move(strip)](
             const Request& req, Response& res) { serve(look, options, strip, req, res); };
}

Handler disk_store(std::string folder, std::string strip, FileOptions options) {
  // Given copies, because folder and strip are moved into the handler below.
  Handler files = disk_files(folder, strip, options);
  return [files = std::move(files), folder = std::move(folder), strip = std::move(strip)](
             const Request& req, Response& res) {
    // Reads get the same index, gzip and cache treatment as disk_files gives.
    if (req.method_bit & (kGet | kHead)) return files(req, res);
    store(folder, strip, req, res);
  };
}

}  // namespace web
