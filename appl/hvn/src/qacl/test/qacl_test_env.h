// Shared set-up of the QACL converter tests: a private installation folder, the logger
// with its output captured, and the catalogue's proxies built once.
#pragma once
#include <cstring>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "qacl_desc.h"
#include "qacl_sample.h"

namespace qacl_test {

// Captured log lines (the body from the key on, "QACL: ...") since the last call.
std::vector<std::string> take_logs();
// Only the lines of one key ("QACL").
std::vector<std::string> take_logs(const char* key);
// Sets the QACL key's level (3 by default) for one test.
struct QaclLevel {
  explicit QaclLevel(int level);
  ~QaclLevel();
};

// The text printed as the site receives it; with seq >= 0 "seq" is added last, as the
// request path does.
std::string wire_text(pugi::xml_node message, int seq = -1);
// Reverses the order of the attributes of an element and of all below it.
void reverse_attributes(pugi::xml_node e);
std::string read_file(const std::string& path);
std::string data_path(const char* name);
// A temporary folder of this test process.
const std::string& temp_dir();

// The first described field in which two structures differ ("" when their bytes agree,
// but for the array entries beyond the counts, which a reader leaves as they were).
template <class T>
std::string difference(const T& a, const T& b) {
  auto ca = std::make_unique<T>(a), cb = std::make_unique<T>(b);
  Qacl::clear_unread(Qacl::Described<T>::desc, ca.get());
  Qacl::clear_unread(Qacl::Described<T>::desc, cb.get());
  if (memcmp(ca.get(), cb.get(), sizeof(T)) == 0) return "";
  std::string d = Qacl::first_difference(Qacl::Described<T>::desc, &a, &b);
  return d.empty() ? "bytes outside the described fields" : d;
}

// Installs a 512-bit key pair made at test time as the attribute cipher's key.
void install_test_key();
void remove_test_key();
// The same key pair as a PEM file in the temporary folder, for a fake site to use.
std::string test_key_pem();

}  // namespace qacl_test
