// The program webserve against curl: compiled-in files over IPv4 and IPv6, the gzip
// copies, the redirect of a secure-only route, disk folders and its command line.
#include <gtest/gtest.h>

#include <fstream>

#include "web_rom.h"
#include "web_test_env.h"

namespace webtest {
namespace {

struct Fetched {
  std::string head, body;
  // Reads the number behind "HTTP/1.1 ", which is 9 characters long; a shorter head gives 0.
  int status() const { return head.size() > 12 ? atoi(head.c_str() + 9) : 0; }
  // The line end is part of the search, so the value must be complete: "Location: /sub/" does not
  // match "Location: /sub/?a=1". Upper and lower case count.
  bool has(const std::string& field) const {
    return head.find(field + "\r\n") != std::string::npos;
  }
};

// Expects curl to exit with 0, which it also does for a 404, since -f is not given. -k accepts the
// test certificate, whose CA curl does not know. With -L the head file holds the heads of all
// answers in turn, so status() then gives the first one.
Fetched curl(const std::vector<std::string>& args) {
  TempDir t;
  std::vector<std::string> argv = {
      "curl", "-sS", "-k", "--max-time", "60", "-D", t.path + "/head", "-o", t.path + "/body"};
  argv.insert(argv.end(), args.begin(), args.end());
  const Ran r = run(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  return {read_file(t.path + "/head"), read_file(t.path + "/body")};
}

std::string rom_bytes(const char* path) {
  const web::Rom rom(rom_files_get());
  const web::RomFileEntry* e = rom.find(path);
  // The text for a missing entry makes a comparison with an empty body fail instead of passing by
  // chance.
  return e ? std::string(reinterpret_cast<const char*>(e->data), e->size) : "(no row)";
}

TEST(WebServe, ServesCompiledInFilesOverIpv4AndIpv6) {
  TempDir disk;
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // webserve starts.
  std::ofstream(disk.path + "/d.txt") << "from disk\n";
  WebServe w({"--disk", "/files/=" + disk.path});
  ASSERT_NE(w.https, 0);
  const std::string v4 = "https://127.0.0.1:" + std::to_string(w.https);
  const std::string v6 = "https://[::1]:" + std::to_string(w.https);

  for (const auto& [flag, base] : {std::pair{"-4", v4}, std::pair{"-6", v6}}) {
    SCOPED_TRACE(flag);
    const Fetched x = curl({flag, base + "/x.html"});
    EXPECT_EQ(x.status(), 200);
    EXPECT_EQ(x.body, rom_bytes("/rom/x.html"));
    EXPECT_TRUE(x.has("Content-Type: text/html"));
    EXPECT_NE(x.head.find("Last-Modified: "), std::string::npos);
  }
  const Fetched gz = curl({"-H", "Accept-Encoding: gzip", v4 + "/x.js"});
  EXPECT_EQ(gz.status(), 200);
  // Without --compressed curl stores the body as received, so it can be compared with the
  // compiled-in gzip copy.
  EXPECT_EQ(gz.body, rom_bytes("/rom/x.js.gz"));
  EXPECT_TRUE(gz.has("Content-Encoding: gzip"));
  EXPECT_TRUE(gz.has("Content-Type: application/javascript"));
  EXPECT_TRUE(gz.has("Cache-Control: max-age=86400"));
  EXPECT_TRUE(gz.has("Vary: Accept-Encoding"));
  // curl sends no Accept-Encoding by itself, so the plain copy is due. Vary is expected here too,
  // as a cache must keep the two forms apart.
  const Fetched plain = curl({v6 + "/x.js"});
  EXPECT_EQ(plain.body, rom_bytes("/rom/x.js"));
  EXPECT_EQ(plain.head.find("Content-Encoding"), std::string::npos);
  EXPECT_TRUE(plain.has("Cache-Control: max-age=86400"));
  EXPECT_TRUE(plain.has("Vary: Accept-Encoding"));
  // A weight of 0 rules gzip out even though the field names it.
  const Fetched refused = curl({"-H", "Accept-Encoding: gzip;q=0", v4 + "/x.js"});
  EXPECT_EQ(refused.body, rom_bytes("/rom/x.js"));

  // Redirects keep the query. Those from HTTP name the host as the client wrote it, with the HTTPS
  // port in place of the plain one.
  const struct {
    std::string url;
    int status;
    std::string body;      // when 200
    std::string location;  // when 301
  } cases[] = {
      {v4 + "/", 200, rom_bytes("/rom/index.html"), ""},
      {v4 + "/sub/", 200, rom_bytes("/rom/sub/index.html"), ""},
      {v4 + "/sub/deep/b.txt", 200, rom_bytes("/rom/sub/deep/b.txt"), ""},
      {v4 + "/sub", 301, "", "/sub/"},
      {v4 + "/sub?a=1", 301, "", "/sub/?a=1"},
      {v4 + "/nothing.html", 404, "", ""},
      {v4 + "/sub/deep/", 404, "", ""},  // no index file there
      {v4 + "/files/d.txt", 200, "from disk\n", ""},
      {v4 + "/files/none.txt", 404, "", ""},
      {"http://127.0.0.1:" + std::to_string(w.http) + "/secure/a.html?x=1&y=2", 301, "",
       v4 + "/secure/a.html?x=1&y=2"},
      {"http://[::1]:" + std::to_string(w.http) + "/secure/", 301, "", v6 + "/secure/"},
      {"http://localhost:" + std::to_string(w.http) + "/secure/x.js", 301, "",
       "https://localhost:" + std::to_string(w.https) + "/secure/x.js"},
      {"http://127.0.0.1:" + std::to_string(w.http) + "/a.html", 200, rom_bytes("/rom/a.html"), ""},
      {v4 + "/secure/a.html", 200, rom_bytes("/rom/a.html"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Without -L curl stops at the first answer, so a 301 is seen as such.
    const Fetched f = curl({c.url});
    EXPECT_EQ(f.status(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(f.body, c.body);
    }
    if (c.status == 301) {
      EXPECT_TRUE(f.has("Location: " + c.location)) << f.head;
    }
  }
  // Following the redirect ends at the file.
  const Fetched followed =
      curl({"-L", "http://127.0.0.1:" + std::to_string(w.http) + "/secure/x.html?q=1"});
  EXPECT_EQ(followed.body, rom_bytes("/rom/x.html"));
  // SIGTERM must lead to an ordinary exit with 0; death by the signal would give -1.
  EXPECT_EQ(w.stop(), 0);
}

TEST(WebServe, RefusesBadCommandLines) {
  const std::string pem = cert_folder() + "/server.pem", pass = cert_folder() + "/pass";
  // Status 2 stands for a command line that can't be understood, such as port 70000 (above 65535),
  // a disk prefix without its leading slash or an option without its value. Status 1 stands for a
  // well-formed one whose certificate or key can't be loaded. Each row must make webserve end by
  // itself, because run() waits for that.
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 2},
      {{"--http", "0", "--https", "0"}, 2},
      {{"--http", "70000", "--https", "0", "--cert", pem}, 2},
      {{"--http", "x", "--https", "0", "--cert", pem}, 2},
      {{"--http", "0", "--https", "0", "--cert", pem, "--disk", "files=/tmp"}, 2},
      {{"--http", "0", "--https", "0", "--cert", pem, "--disk", "/files/="}, 2},
      {{"--http", "0", "--https", "0", "--cert", pem, "--bogus", "1"}, 2},
      {{"--http", "0", "--https", "0", "--cert", pem, "--passfile"}, 2},
      {{"--http", "0", "--https", "0", "--cert", pem + ".missing", "--passfile", pass}, 1},
      {{"--http", "0", "--https", "0", "--cert", pem}, 1},  // the key needs its phrase
  };
  for (const auto& c : cases) {
    // Starts the program directly, since the WebServe class would add ports and a certificate of
    // its own.
    std::vector<std::string> argv = {WEBSERVE_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Ran r = run(argv);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Only errors in the command line itself are expected to print the usage text.
    if (c.status == 2) {
      EXPECT_NE(r.err.find("usage: webserve"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace webtest
