// Sample messages and texts shared by the tests and the benchmarks.
#pragma once
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "../../esm/esm_subscriptions.h"
#include "qacl_catalogue.h"

namespace qacl_test {

// The Subscribe every site receives when its session comes up (site 7).
inline void fill_subscribe_request(QaclSubscribeRequest_t& req) {
  memset(&req, 0, sizeof req);
  req.common.header.signo = QACL_SUBSCRIBE_REQ;
  req.common.header.cvn_id = 7;
  esm::fill_subscriptions(req);
}

// A text that no XML 1.0 document can carry: what it is, its bytes (the fault at their
// first byte) and the fault as the converters' lines name it.
struct BadText {
  std::string what;
  std::string bytes;
  const char* fault;
};

// Every control character XML leaves out, U+FFFE, U+FFFF and each form of bytes that are
// not UTF-8.
inline std::vector<BadText> bad_texts() {
  static constexpr char kForbidden[] = "a character XML forbids";
  static constexpr char kNotUtf8[] = "not UTF-8";
  std::vector<BadText> out;
  for (int c = 1; c < 0x20; ++c)
    if (c != '\t' && c != '\n' && c != '\r')
      out.push_back(
          {"control character " + std::to_string(c), std::string(1, char(c)), kForbidden});
  const BadText more[] = {
      {"U+FFFE", "\xEF\xBF\xBE", kForbidden},
      {"U+FFFF", "\xEF\xBF\xBF", kForbidden},
      {"three-byte character cut at the end", "\xE2\x82", kNotUtf8},
      {"four-byte character cut short", "\xF0\x9F\x98z", kNotUtf8},
      {"lone continuation byte", "\x80", kNotUtf8},
      {"Latin-1 byte", "\xE9t", kNotUtf8},
      {"over-long two-byte form", "\xC0\xAF", kNotUtf8},
      {"over-long three-byte form", "\xE0\x80\xAF", kNotUtf8},
      {"surrogate", "\xED\xA0\x80", kNotUtf8},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", kNotUtf8},
  };
  out.insert(out.end(), std::begin(more), std::end(more));
  return out;
}

}  // namespace qacl_test
