// Fuzz target of the parsers of what a client sends before any handler runs: the digest
// Authorization field and multipart/form-data bodies (libFuzzer). The first byte picks the
// parser. A digest value must never log in and its fields keep their bound; a multipart
// body must give the same parts and bytes whatever the pieces it arrives in.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web_digest.h"
#include "web_upload.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

void digest(std::string_view in) {
  web::DigestFields f;
  if (web::parse_digest(in, &f))
    for (const std::string* v : {&f.username, &f.realm, &f.nonce, &f.uri, &f.response, &f.qop,
                                 &f.nc, &f.cnonce, &f.algorithm, &f.opaque})
      check(v->size() <= 1024);
  static web::DigestAuth* const auth = [] {
    auto* a = new web::DigestAuth("R");
    a->set_user("u", web::digest_ha1("u", "R", "pw"));
    return a;
  }();
  std::string who;
  check(auth->check("GET", "/p/", in, &who) != web::DigestAuth::Verdict::kOk);
}

// Every event as text, so that two runs compare.
std::string parse(std::string_view body, std::size_t piece, bool* ok) {
  web::MultipartParser p("XyZ");
  std::string events;
  p.on_part = [&](const web::MultipartParser::Part& part) {
    check(part.name.size() <= 8 * 1024);
    events += "[" + part.name + "|" + part.filename + "|" + (part.file ? "f" : "-") + "]";
    return true;
  };
  p.on_data = [&](std::string_view d) {
    events.append(d);
    return true;
  };
  p.on_part_end = [&] {
    events += "[end]";
    return true;
  };
  bool good = true;
  for (std::size_t at = 0; good && at < body.size(); at += piece)
    good = p.feed(body.substr(at, piece));
  *ok = good && p.finish();
  return *ok ? events : std::string();
}

void multipart(std::string_view in) {
  if (in.empty()) return;
  const std::size_t piece = 1 + static_cast<unsigned char>(in[0]) % 17;
  in.remove_prefix(1);
  bool whole_ok = false, pieces_ok = false;
  const std::string whole = parse(in, in.size() + 1, &whole_ok);
  const std::string pieces = parse(in, piece, &pieces_ok);
  check(whole_ok == pieces_ok);
  check(whole == pieces);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1)
    multipart(in);
  else
    digest(in);
  return 0;
}
