// Shared pieces of the messaging tests: zero-filled structures, request heads, the text a
// site receives, reading any document through the proxy the QACL task would use, and a
// text message with every field set.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

#include "qacl_conversion.h"
#include "qacl_proxy.h"
#include "qacl_test_env.h"

namespace qacl_test {

struct SignalFree {
  void operator()(void* s) const { dossFreeSignal(s); }
};
template <class T>
using Owned = std::unique_ptr<T, SignalFree>;

// A structure as the signal allocator hands it out: every byte 0, padding included, so that
// whole structures compare with memcmp.
template <class T>
T zeroed() {
  T s;
  memset(&s, 0, sizeof s);
  return s;
}

void set_bits(uint8_t* present, std::initializer_list<int> bits);
void request_head(QaclRequestCommon_t& h, SIGSELECT signo, int32_t cvn_id,
                  const char* cloud_id = nullptr);

// The request as the request path sends it, "seq" last.
template <class T>
std::string request_text(const T& req, int seq) {
  pugi::xml_document doc;
  EXPECT_TRUE(Qacl::get_signo_to_proxy().at(req.common.header.signo)->to_xml(doc, &req));
  return wire_text(doc.first_child(), seq);
}

// A document read through the proxy of its element: requests and responses into a new
// signal, events into the zero-filled event buffer.
struct Read {
  bool ok = false;
  Owned<void> sig;
  std::unique_ptr<QaclEventSig_t> ev;
  template <class T>
  T& as() {
    return ev ? *reinterpret_cast<T*>(ev.get()) : *static_cast<T*>(sig.get());
  }
  const uint8_t* bytes() const {
    return ev ? reinterpret_cast<const uint8_t*>(ev.get()) : static_cast<const uint8_t*>(sig.get());
  }
};
Read read_doc(const std::string& text);

// Message content with the characters that need escaping and the control characters that
// XML keeps (tab, line feed, carriage return), in UTF-8.
extern const char kContent[];
// A text message with all 33 fields present, kContent its content.
QaclMessageType_t full_message();

}  // namespace qacl_test
