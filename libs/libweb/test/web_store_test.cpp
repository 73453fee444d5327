// Digest logins, files written, read and removed through a disk_store route, and form
// uploads: webserve against curl, and the server in the test process for what curl
// cannot do (a replayed nonce count, a nonce past its validity).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "web_digest.h"
#include "web_files.h"
#include "web_test_env.h"

namespace webtest {
namespace {

namespace fs = std::filesystem;

// A folder made; its path.
std::string made(const std::string& path) {
  // Creates one level only, so the parent must already exist. A folder that is already there is no
  // error.
  fs::create_directory(path);
  return path;
}

// webserve with a digest folder and an upload folder.
struct StoreServe {
  // Members are built in this order and destroyed in reverse. The folders need dir.path and the
  // server's arguments need both folders, so dir has to stay first and serve after files and up.
  TempDir dir;
  std::string files = made(dir.path + "/files"), up = made(dir.path + "/up");
  // The server gets the HA1 hash, not the password. The realm hashed here must equal the one given
  // to --realm, or no login with pw would match.
  WebServe serve{{"--digest", "/files/=" + files, "--user", "u:" + web::digest_ha1("u", "R", "pw"),
                  "--realm", "R", "--upload", "/upload=" + up}};
  unsigned https = serve.https;

  std::string url(const std::string& path) const {
    return "https://[::1]:" + std::to_string(https) + path;
  }
  // curl's status code line for the request, the body before it.
  Ran curl(std::vector<std::string> extra) const {
    // Without --path-as-is curl would collapse /files/../x itself and the server would never see
    // the dots. The -w text puts a newline and the status after the body, and -k accepts a
    // certificate curl cannot verify.
    std::vector<std::string> a = {"curl", "-sk", "--path-as-is", "-w", "\n%{http_code}"};
    a.insert(a.end(), extra.begin(), extra.end());
    return run(a);
  }
};

// Takes what follows the last newline, so a body with newlines of its own does no harm. With no
// newline at all, npos + 1 wraps to 0 and the whole output comes back.
std::string status_of(const Ran& r) { return r.out.substr(r.out.rfind('\n') + 1); }

// The iterator gives names in no fixed order, so compare the result only with lists of at most one
// name. Dot files are included, which lets a leftover hidden file show up.
std::vector<std::string> listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  return names;
}

TEST(WebStore, DigestLoginWritesReadsAndRemovesFiles) {
  StoreServe w;
  ASSERT_NE(w.https, 0u);
  const std::string f = w.dir.path + "/f";
  // The unnamed stream is destroyed at the end of the statement, so the file is flushed and closed
  // before curl reads it.
  std::ofstream(f) << "file body\n";
  const std::vector<std::string> login = {"--digest", "-u", "u:pw"};
  // The first list is taken by value, so login itself stays unchanged for the next request.
  auto with = [&](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  EXPECT_EQ(status_of(w.curl(with(login, {"-T", f, w.url("/files/f")}))), "201");
  EXPECT_EQ(read_file(w.files + "/f"), "file body\n");
  const Ran got = w.curl(with(login, {w.url("/files/f")}));
  // The first newline belongs to the file, the second comes from curl's -w text.
  EXPECT_EQ(got.out, "file body\n\n200");
  // A wrong password reads nothing and writes nothing.
  const std::string other = w.dir.path + "/other";
  std::ofstream(other) << "other\n";
  // This PUT aims at the existing f with different content, so the read of f below would show it
  // if the refused body had been stored.
  EXPECT_EQ(status_of(w.curl({"--digest", "-u", "u:bad", "-T", other, w.url("/files/f")})), "401");
  EXPECT_EQ(status_of(w.curl({"--digest", "-u", "x:pw", w.url("/files/f")})), "401");
  EXPECT_EQ(read_file(w.files + "/f"), "file body\n");
  // The -D - option writes the response headers to standard output, which is where the Allow line
  // is searched.
  const Ran opts = w.curl(with(login, {"-X", "OPTIONS", "-D", "-", w.url("/files/f")}));
  EXPECT_NE(opts.out.find("Allow: GET, HEAD, PUT, DELETE, OPTIONS"), std::string::npos);
  // Each name is sent as a PUT with a good login, so the 400 comes from the name and not from the
  // credentials. The first would land beside the files folder, as x in the temporary folder, which
  // is checked at the end.
  const struct {
    const char* path;
    const char* status;
  } names[] = {{"/files/../x", "400"},
               {"/files/.x", "400"},
               {"/files/a%2Fb", "400"},
               {"/files/%01x", "400"},
               {"/files/%ff", "400"}};
  for (const auto& n : names) {
    SCOPED_TRACE(n.path);
    EXPECT_EQ(status_of(w.curl(with(login, {"-T", other, w.url(n.path)}))), n.status);
  }
  EXPECT_EQ(status_of(w.curl(with(login, {"-X", "DELETE", w.url("/files/f")}))), "204");
  // The same request again finds nothing, which shows that the first DELETE really removed the
  // file.
  EXPECT_EQ(status_of(w.curl(with(login, {"-X", "DELETE", w.url("/files/f")}))), "404");
  // Nothing is left: neither the file nor a temporary one of a refused PUT.
  EXPECT_EQ(listing(w.files), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(w.dir.path + "/x"));
}

TEST(WebStore, FormUploadsWithinTheLimitArriveWholeAndOverItLeaveNothing) {
  StoreServe w;
  ASSERT_NE(w.https, 0u);
  const std::string big = w.dir.path + "/big", over = w.dir.path + "/over";
  {
    // The inner scope closes the stream, so all bytes are on disk before the file is copied.
    std::ofstream o(big, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (unsigned i = 0; i < 50; ++i) {
      // Since k is a multiple of 4096, its low byte is zero and the mark depends on i alone: 31
      // for block 1, 279 - 256 = 23 for block 9. The 50 marks all differ, so a lost or swapped
      // block would show in cmp.
      for (size_t k = 0; k < block.size(); k += 4096) block[k] = static_cast<char>(i * 31 + k);
      o << block;
    }
  }
  fs::copy_file(big, over);
  // One byte more than big, 52428801 in all, so the two uploads sit on either side of the limit.
  std::ofstream(over, std::ios::app) << "+";
  const Ran refused = w.curl({"-F", "file=@" + over, w.url("/upload")});
  EXPECT_EQ(status_of(refused), "413");
  EXPECT_EQ(listing(w.up), std::vector<std::string>{});
  const Ran ok = w.curl({"-F", "file=@" + big, "-F", "note=x", w.url("/upload")});
  // 50 blocks of 1048576 bytes make 52428800. The note field is sent along but gets no line in the
  // answer.
  EXPECT_EQ(ok.out, "file big 52428800\n\n200");
  EXPECT_EQ(run({"cmp", big, w.up + "/big"}).status, 0);
  EXPECT_EQ(listing(w.up), std::vector<std::string>{"big"});
}

// ------------------------------------------------------------------------- in process

std::string md5(const std::string& t) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(t.data(), t.size(), md, &n, EVP_md5(), nullptr);
  std::string h;
  char b[3];
  // MD5 sets n to 16, giving 32 lowercase hex digits; b holds two digits and the terminating NUL.
  for (unsigned i = 0; i < n; ++i) snprintf(b, sizeof b, "%02x", md[i]), h += b;
  return h;
}

// Returns the quoted value after name, or an empty string if the field is absent. For nonce="ab"
// at 0, from is 5 + 2 = 7, the closing quote is at 9, and two characters are taken.
std::string field_of(const std::string& challenge, const std::string& name) {
  const size_t at = challenge.find(name + "=\"");
  if (at == std::string::npos) return {};
  const size_t from = at + name.size() + 2;
  return challenge.substr(from, challenge.find('"', from) - from);
}

// Builds the whole header line, ending in CRLF, as a client would for qop=auth. The method is
// hashed as GET, so the answer fits GET requests only, and nonce, nc, uri and cnonce must be the
// same in the hash and in the header.
std::string authorization(const std::string& nonce, const std::string& nc, const std::string& uri) {
  const std::string ha1 = web::digest_ha1("u", "R", "pw"), ha2 = md5("GET:" + uri);
  const std::string resp = md5(ha1 + ":" + nonce + ":" + nc + ":c1:auth:" + ha2);
  return "Authorization: Digest username=\"u\", realm=\"R\", nonce=\"" + nonce + "\", uri=\"" +
         uri + "\", qop=auth, nc=" + nc + ", cnonce=\"c1\", response=\"" + resp + "\"\r\n";
}

TEST(WebStore, ANonceCountIsTakenOnceAndANonceExpires) {
  // /p/ keeps its nonces for the test's length; /q/'s expire soon after they are made.
  auto route = [](const char* prefix, std::chrono::milliseconds validity) {
    auto auth = std::make_shared<web::DigestAuth>("R", validity);
    auth->set_user("u", web::digest_ha1("u", "R", "pw"));
    // The handler sends back the user name, so a body of "u" shows that the login reached the
    // request.
    web::Route r{prefix, web::kGet, false, 0, [](const web::Request& req, web::Response& res) {
                   res.set_text(std::string(req.user));
                 }};
    r.digest = auth;
    return r;
  };
  TestServer s({route("/p/", std::chrono::minutes(10)), route("/q/", std::chrono::milliseconds(300))});
  auto nonce_of = [&](const std::string& path) {
    const Answer first = fetch("127.0.0.1", s.http(), false, get(path));
    // An EXPECT, because ASSERT macros return without a value and cannot be used in a lambda that
    // returns a string.
    EXPECT_EQ(first.status, 401);
    return field_of(first.header("WWW-Authenticate"), "nonce");
  };
  const std::string nonce = nonce_of("/p/a");
  ASSERT_FALSE(nonce.empty());
  // The steps share one nonce and depend on their order. Count 3 is taken before 2, and 2 still
  // passes: a count must be unused, not higher than the last.
  const struct {
    const char* name;
    std::string nc;
    int status;
  } steps[] = {{"first use", "00000001", 200},
               {"replayed", "00000001", 401},
               {"next", "00000003", 200},
               {"an earlier one unused", "00000002", 200},
               {"that one again", "00000002", 401}};
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    const Answer a = fetch("127.0.0.1", s.http(), false,
                           get("/p/a", "test", authorization(nonce, st.nc, "/p/a")));
    EXPECT_EQ(a.status, st.status);
    if (st.status == 200) {
      EXPECT_EQ(a.body, "u");
    } else {
      // A replay is refused as a plain failure; stale is kept for a nonce that has expired.
      EXPECT_EQ(a.header("WWW-Authenticate").find("stale"), std::string::npos);
    }
  }
  // A good answer to a nonce past its validity: stale, with a new nonce. The wait only
  // has to outlast the validity: a slow machine makes it longer, never too short.
  const std::string short_lived = nonce_of("/q/a");
  ASSERT_FALSE(short_lived.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const Answer late = fetch("127.0.0.1", s.http(), false,
                            get("/q/a", "test", authorization(short_lived, "00000001", "/q/a")));
  EXPECT_EQ(late.status, 401);
  EXPECT_NE(late.header("WWW-Authenticate").find("stale=true"), std::string::npos);
  EXPECT_NE(field_of(late.header("WWW-Authenticate"), "nonce"), short_lived);
  // A forged nonce and another URI are refused without stale.
  std::string forged = nonce;
  // Swaps the last character for one that surely differs, so the nonce is no longer the one handed
  // out.
  forged.back() = forged.back() == '0' ? '1' : '0';
  // The second header is hashed correctly, but for /p/b while the request asks for /p/a. Its count
  // 0000000a was not used above, so the refusal cannot be put down to a replay.
  for (const std::string& h :
       {authorization(forged, "00000001", "/p/a"), authorization(nonce, "0000000a", "/p/b")}) {
    const Answer a = fetch("127.0.0.1", s.http(), false, get("/p/a", "test", h));
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.header("WWW-Authenticate").find("stale"), std::string::npos);
  }
}

}  // namespace
}  // namespace webtest
