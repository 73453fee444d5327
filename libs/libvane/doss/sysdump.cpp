// System dump into a file through the console redirection, then gzip in the process.
#include "sysdump.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <string>

#include "console.h"
#include "hvn_settings.h"
#include "libvane.h"
#include "spy.h"

namespace {

// Runs a fixed list of console commands while console output is redirected into a new file, then
// compresses that file. perform_sysdump does the whole job, while sysdump_command only chooses the
// path and checks or clears the way for it. The redirection must start before the first command
// and stop before gzip_file, which reads the finished file back by its path.
const char* const kDumpCommands[] = {
    "ver",        "uptime",    "spy -b",      "stat list",  "mem",         "tasks",
    "mutex",      "sem",       "queues",      "qcnf st",    "qcnf sys",    "qcnf fac",
    "qcnf ma",    "qcnf vc",   "qcnf vhs",    "qcnf as",    "qcnf pp d",   "qcnf pp dr",
    "qcnf pp dt", "qcnf pp u", "qcnf pp ut",  "qcnf cr",    "spy",         "ds dump",
    "hvn status", "qc status", "qacl status", "qcm status", "appweb conn", "appweb stat",
    "qaxi",       "nh",        "msgh",
};
constexpr size_t kMaxPath = 252;  // room for ".gz"

int dump_key() {
  int k = spy_find_key("MAIN");
  return k >= 0 ? k : spy_register_key("LIBVANE", 3);
}

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// gzip -9 of the file into "<path>.gz" (a new file); the plain file is removed after
// the compressed one is complete.
bool gzip_file(const char* path) {
  std::string gz = std::string(path) + ".gz";
  int in = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return false;
  // O_EXCL makes this fail if the file is already there, so the unlink after a later error can
  // only hit a file created here.
  int out = open(gz.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (out < 0) {
    close(in);
    return false;
  }
  z_stream z{};
  // Adding 16 to the 15 window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  bool ok = deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) == Z_OK;
  const char* base = strrchr(path, '/');
  std::string name = base ? base + 1 : path;
  gz_header head{};
  // zlib keeps only the pointer and writes the header during deflate, so name and head must live
  // until the loop is done.
  head.name = reinterpret_cast<Bytef*>(name.data());
  head.os = 3;  // Unix
  if (ok) deflateSetHeader(&z, &head);
  unsigned char ibuf[16384], obuf[16384];
  int flush = Z_NO_FLUSH;
  while (ok && flush != Z_FINISH) {
    ssize_t n = read(in, ibuf, sizeof ibuf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    // End of file leads to one last round with no input, in which deflate writes out what it still
    // holds; an empty file thus also becomes a valid gzip file.
    flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = ibuf;
    z.avail_in = static_cast<uInt>(n);
    // A completely filled output buffer means that deflate may have more to give for the same
    // input.
    do {
      z.next_out = obuf;
      z.avail_out = sizeof obuf;
      if (deflate(&z, flush) == Z_STREAM_ERROR) {
        ok = false;
        break;
      }
      size_t have = sizeof obuf - z.avail_out;
      if (have && write(out, obuf, have) != static_cast<ssize_t>(have)) ok = false;
    } while (ok && z.avail_out == 0);
  }
  deflateEnd(&z);
  // The data must reach the disk before the plain file is removed below, or a crash could lose
  // both.
  if (fsync(out) != 0) ok = false;
  if (close(out) != 0) ok = false;
  close(in);
  if (!ok) {
    unlink(gz.c_str());
    return false;
  }
  unlink(path);
  return true;
}

}  // namespace

const char* const* sysdump_commands(int* count) {
  *count = static_cast<int>(sizeof kDumpCommands / sizeof kDumpCommands[0]);
  return kDumpCommands;
}

std::string sysdump_default_path() { return hvn::settings::path("/var/log/hvn_sys_dump.txt"); }

int perform_sysdump(const char* path, int compress) {
  const int key = dump_key();
  if (!console_redirect_start_new(path)) {
    spy_log(key, SPY_MINOR, "                         system dump %s failed", path);
    return 0;
  }
  spy_log(key, SPY_NORMAL, "                         system dump %s started", path);
  console_redirect_write("######################## start of dump ########################\r\n");
  for (const char* cmd : kDumpCommands) {
    // Holds 19 characters and the terminator; a longer command added to the table would be cut.
    char line[20];
    snprintf(line, sizeof line, "%s", cmd);
    char banner[96];
    snprintf(banner, sizeof banner, "%s \"%s\" %s\r\n\r\n", "#########################", line,
             "#########################");
    console_redirect_write(banner);
    console_exec(line, "");
    console_redirect_write("\r\n");
  }
  console_redirect_write("######################### end of dump #########################\r\n");
  console_redirect_stop();
  // When compression fails, gzip_file leaves the plain dump in place, so the output is still there
  // although 0 is returned.
  if (compress && !gzip_file(path)) {
    spy_log_errno(key, SPY_MINOR, "                         system dump %s: compression failed",
                  path);
    return 0;
  }
  spy_log(key, SPY_NORMAL, "                         system dump %s finished", path);
  return 1;
}

void sysdump_command(int key, int argc, char** argv) {
  std::string path;
  if (argc < 2) {
    path = sysdump_default_path();
    common_mkdir_p(path.c_str(), 0750, 0);
    // Both old files must go, because the dump and its compressed form are each created only as
    // new files.
    unlink(path.c_str());
    unlink((path + ".gz").c_str());
  } else {
    path = argv[1];
    // 252 characters plus ".gz" make 255.
    if (path.size() > kMaxPath) {
      spy_log(key, SPY_MINOR, "                         sysdump_cmd: Failure filepath %s too big.",
              path.c_str());
      return;
    }
    // Checking the compressed name as well avoids running a whole dump that could then not be
    // compressed.
    for (const std::string& p : {path, path + ".gz"}) {
      if (exists(p)) {
        spy_log(key, SPY_MINOR,
                "                         sysdump_cmd: Failure file %s exists, not overwriting.",
                p.c_str());
        return;
      }
    }
  }
  perform_sysdump(path.c_str(), 1);
}
