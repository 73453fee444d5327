// webserve: the web server library on its own, for tests and outside checks.
//   webserve --http H --https S --cert PEM [--passfile F] [--disk /prefix/=DIR]...
//            [--echo /prefix/] [--digest /prefix/=DIR --user U:HA1 --realm R]
//            [--upload /prefix/=DIR] [--nonce-ms N] [--socket-queued B] [--socket-queued-all B]
// Serves the tests' compiled-in folder at "/" and, secure only, at "/secure/", and each
// disk folder at its prefix, on 0.0.0.0 and :: of both ports (0: a free port). --echo: a
// web socket that sends every message back; --digest: a folder clients read, write
// (PUT), delete and ask OPTIONS of behind a digest login (nonces valid --nonce-ms);
// --upload: multipart POSTs whose files are kept under the name the client gave;
// --socket-queued(-all): the send budget of one socket and of all (bytes). Prints
// "ports http=H https=S" once it listens; SIGHUP reads the certificate again for new
// connections; SIGINT or SIGTERM stop it with status 0.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "web.h"
#include "web_digest.h"
#include "web_files.h"
#include "web_tls.h"

namespace {

constexpr const char* kUsage =
    "usage: webserve --http H --https S --cert PEM [--passfile F] [--disk /prefix/=DIR]...\n"
    "                [--echo /prefix/] [--digest /prefix/=DIR --user U:HA1 --realm R]\n"
    "                [--upload /prefix/=DIR] [--nonce-ms N] [--socket-queued B]\n"
    "                [--socket-queued-all B]\n";

struct Options {
  int http = -1, https = -1;
  std::string cert, passfile;
  std::vector<std::pair<std::string, std::string>> disks;  // prefix, folder
  std::string echo;
  std::pair<std::string, std::string> digest, upload;  // prefix, folder
  std::string user, ha1, realm;
  unsigned nonce_ms = 5 * 60 * 1000;
  std::size_t socket_queued = 0, socket_queued_all = 0;  // 0: the library's
};

// "/prefix/=DIR"
bool prefix_arg(const std::string& d, std::pair<std::string, std::string>* out) {
  const size_t eq = d.find('=');
  if (eq == std::string::npos || eq == 0 || d[0] != '/' || eq + 1 == d.size()) return false;
  *out = {d.substr(0, eq), d.substr(eq + 1)};
  return true;
}

// A whole decimal number up to `most`.
template <class T>
bool number_arg(const char* text, T most, T* out) {
  T v = 0;
  const char* end = text + strlen(text);
  auto [p, ec] = std::from_chars(text, end, v);
  if (ec != std::errc() || p != end || v > most) return false;
  *out = v;
  return true;
}

bool port_arg(const char* text, int* port) { return number_arg(text, 65535, port); }

bool bytes_arg(const char* text, std::size_t* n) {
  return number_arg(text, std::numeric_limits<std::size_t>::max(), n) && *n > 0;
}

// Nothing but a usage line on a bad command line.
bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (a == "--http") {
      if (!port_arg(v, &o->http)) return false;
    } else if (a == "--https") {
      if (!port_arg(v, &o->https)) return false;
    } else if (a == "--cert") {
      o->cert = v;
    } else if (a == "--passfile") {
      o->passfile = v;
    } else if (a == "--disk") {
      if (!prefix_arg(v, &o->disks.emplace_back())) return false;
    } else if (a == "--echo") {
      o->echo = v;
      if (o->echo.empty() || o->echo[0] != '/') return false;
    } else if (a == "--digest") {
      if (!prefix_arg(v, &o->digest)) return false;
    } else if (a == "--upload") {
      if (!prefix_arg(v, &o->upload)) return false;
    } else if (a == "--user") {
      const std::string u = v;
      const size_t colon = u.find(':');
      if (colon == std::string::npos || colon == 0 || u.size() - colon - 1 != 32) return false;
      o->user = u.substr(0, colon);
      o->ha1 = u.substr(colon + 1);
    } else if (a == "--realm") {
      o->realm = v;
    } else if (a == "--nonce-ms") {
      int ms = 0;
      if (!port_arg(v, &ms) || ms == 0) return false;
      o->nonce_ms = static_cast<unsigned>(ms);
    } else if (a == "--socket-queued") {
      if (!bytes_arg(v, &o->socket_queued)) return false;
    } else if (a == "--socket-queued-all") {
      if (!bytes_arg(v, &o->socket_queued_all)) return false;
    } else {
      return false;
    }
  }
  if (!o->digest.first.empty() && (o->user.empty() || o->realm.empty())) return false;
  return o->http >= 0 && o->https >= 0 && !o->cert.empty();
}

// The pass phrase is the file's first line.
bool read_passphrase(const std::string& file, std::string* phrase) {
  if (file.empty()) return true;
  std::ifstream in(file);
  if (!in) return false;
  std::getline(in, *phrase);
  if (!phrase->empty() && phrase->back() == '\r') phrase->pop_back();
  return true;
}

// Room for every connection the server allows and the files it sends.
void raise_file_limit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

std::vector<web::Upload>& empty_uploads() {
  static std::vector<web::Upload> none;
  return none;
}

// --digest: a folder behind a digest login.
web::Route digest_route(const Options& o) {
  auto auth = std::make_shared<web::DigestAuth>(o.realm, std::chrono::milliseconds(o.nonce_ms));
  auth->set_user(o.user, o.ha1);
  web::Route r{o.digest.first, web::kStoreMethods, false, 0,
               web::disk_store(o.digest.second, o.digest.first)};
  r.digest = std::move(auth);
  r.upload_folder = o.digest.second;
  return r;
}

// --upload: multipart POSTs whose files are kept under the names the client gave.
web::Route upload_route(const Options& o) {
  const std::string folder = o.upload.second;
  web::Route r{o.upload.first, web::kPost, false, 0,
               [folder](const web::Request& req, web::Response& res) {
                 // One line a file: field, name kept (or "-"), bytes.
                 std::string text;
                 for (web::Upload& u : req.uploads ? *req.uploads : empty_uploads()) {
                   struct stat st {};
                   stat(u.path.c_str(), &st);
                   std::string kept = "-";
                   if (web::file_name_ok(u.client_name) &&
                       rename(u.path.c_str(), (folder + "/" + u.client_name).c_str()) == 0) {
                     u.taken = true;
                     kept = u.client_name;
                   }
                   text += u.field + " " + kept + " " + std::to_string(st.st_size) + "\n";
                 }
                 res.set("Content-Type", "text/plain");
                 res.set_text(text);
               }};
  r.upload_folder = folder;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options o;
  if (!parse(argc, argv, &o)) {
    fputs(kUsage, stderr);
    return 2;
  }
  std::string phrase, error;
  if (!read_passphrase(o.passfile, &phrase)) {
    fprintf(stderr, "webserve: cannot read %s\n", o.passfile.c_str());
    return 1;
  }
  std::mutex ctx_mutex;
  std::shared_ptr<SSL_CTX> ctx = web::make_server_context(o.cert, phrase, &error);
  if (!ctx) {
    fprintf(stderr, "webserve: %s\n", error.c_str());
    return 1;
  }
  raise_file_limit();

  // The workers inherit this mask, so the signals reach sigwait below only.
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sigs, s);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  web::Config cfg;
  cfg.log = [](const char* tags, int level, const std::string& text) {
    fprintf(stderr, "webserve: %s %d %s\n", tags, level, text.c_str());
  };
  if (o.socket_queued) cfg.limits.socket_queued = o.socket_queued;
  if (o.socket_queued_all) cfg.limits.socket_queued_all = o.socket_queued_all;
  cfg.tls_context = [&] {
    std::lock_guard lock(ctx_mutex);
    return ctx;
  };
  web::Server server(cfg);
  std::vector<web::Route> routes;
  routes.push_back(
      {"/", web::kGet | web::kHead, false, 0, web::rom_files(rom_files_get(), "/rom")});
  routes.push_back({"/secure/", web::kGet | web::kHead, true, 0,
                    web::rom_files(rom_files_get(), "/rom", "/secure/")});
  for (const auto& [prefix, folder] : o.disks)
    routes.push_back({prefix, web::kGet | web::kHead, false, 0, web::disk_files(folder, prefix)});
  // Each socket's message so far, on its strand; sent back whole at its end.
  std::mutex echo_mutex;
  std::map<web::SocketId, std::string> echo_parts;
  if (!o.echo.empty()) {
    auto ev = std::make_shared<web::SocketEvents>();
    ev->data = [&](web::SocketId id, std::string_view d, bool final, bool) {
      std::string msg;
      {
        std::lock_guard lock(echo_mutex);
        std::string& part = echo_parts[id];
        part.append(d);
        if (!final) return;
        msg.swap(part);
      }
      server.send(id, std::move(msg));
    };
    ev->close = [&](web::SocketId id, unsigned) {
      std::lock_guard lock(echo_mutex);
      echo_parts.erase(id);
    };
    web::Route r;
    r.prefix = o.echo;
    r.socket = std::move(ev);
    routes.push_back(std::move(r));
  }
  if (!o.digest.first.empty()) routes.push_back(digest_route(o));
  if (!o.upload.first.empty()) routes.push_back(upload_route(o));
  server.set_routes(std::move(routes));

  web::Result r =
      server.add_default_endpoints(static_cast<uint16_t>(o.http), static_cast<uint16_t>(o.https));
  if (r == web::Result::kOk) r = server.start();
  if (r != web::Result::kOk) {
    fprintf(stderr, "webserve: cannot serve: %s\n", web::result_name(r));
    return 1;
  }
  printf("ports http=%u https=%u\n", server.endpoint_port(0), server.endpoint_port(1));
  fflush(stdout);

  for (;;) {
    int sig = 0;
    if (sigwait(&sigs, &sig) != 0) continue;
    if (sig != SIGHUP) break;
    std::shared_ptr<SSL_CTX> fresh = web::make_server_context(o.cert, phrase, &error);
    if (!fresh) {
      fprintf(stderr, "webserve: %s; the certificate in use stays\n", error.c_str());
      continue;
    }
    std::lock_guard lock(ctx_mutex);
    ctx = std::move(fresh);
    fprintf(stderr, "webserve: certificate read again\n");
  }
  server.stop();
  return 0;
}
