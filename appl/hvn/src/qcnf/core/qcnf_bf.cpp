// Blowfish encipherment of the configuration file's password and key fields.
#include "qcnf_bf.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/opensslv.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "hvn_settings.h"
#include "qcnf_core.h"
#include "spy.h"

// Only the block function is used (the fields' word order is not OpenSSL's EVP one).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/blowfish.h>

namespace {

constexpr unsigned kFillSeed = 0x48564E31u;  // seed of the fill bytes behind the text
constexpr size_t kMaxKey = 56;
constexpr char kDefaultKey[] = "%k#&*!?m@^q;7vw";

std::mutex g_key_mu;
uint8_t g_key[kMaxKey];
size_t g_key_len = 0;

void field_key(uint8_t* out, size_t* len) {
  std::lock_guard<std::mutex> l(g_key_mu);
  if (g_key_len == 0) {
    g_key_len = sizeof kDefaultKey - 1;
    memcpy(g_key, kDefaultKey, g_key_len);
  }
  memcpy(out, g_key, g_key_len);
  *len = g_key_len;
}

void make_schedule(const uint8_t* key, size_t key_len, BF_KEY* ks) {
  uint8_t own[kMaxKey];
  if (key == nullptr || key_len == 0) {
    field_key(own, &key_len);
    key = own;
  }
  if (key_len > kMaxKey) key_len = kMaxKey;
  BF_set_key(ks, static_cast<int>(key_len), key);
}

uint32_t le32(const uint8_t* p) {
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Each complete 8-byte block on its own, as two little-endian words.
void crypt_blocks(uint8_t* buf, size_t len, const BF_KEY* ks, int enc) {
  for (size_t i = 0; i + 8 <= len; i += 8) {
    BF_LONG d[2] = {le32(buf + i), le32(buf + i + 4)};
    if (enc)
      BF_encrypt(d, ks);
    else
      BF_decrypt(d, ks);
    put_le32(buf + i, static_cast<uint32_t>(d[0]));
    put_le32(buf + i + 4, static_cast<uint32_t>(d[1]));
  }
}

void to_hex(const uint8_t* in, size_t n, char* out) {
  static const char hex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = hex[in[i] >> 4];
    out[2 * i + 1] = hex[in[i] & 15];
  }
}

int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads hex pairs up to a separator, a non-hex digit or max bytes.
size_t from_hex(const char* hex, uint8_t* out, size_t max) {
  size_t n = 0;
  while (n < max && hex[0] && hex[1]) {
    int hi = hex_val(hex[0]), lo = hex_val(hex[1]);
    if (hi < 0 || lo < 0) break;
    out[n++] = static_cast<uint8_t>(hi << 4 | lo);
    hex += 2;
  }
  return n;
}

// The field's bytes before encipherment: the text, its NUL and fixed fill bytes.
std::vector<uint8_t> field_bytes(const char* text, size_t size) {
  std::vector<uint8_t> buf(size, 0);
  size_t len = text ? strnlen(text, size - 1) : 0;
  if (len) memcpy(buf.data(), text, len);
  unsigned seed = kFillSeed;
  for (size_t i = len + 1; i < size; ++i) buf[i] = static_cast<uint8_t>(rand_r(&seed));
  return buf;
}

}  // namespace

int qcnf_bf_load_key() {
  std::string path = hvn::settings::path(QCNF_BF_KEY_FILE);
  std::lock_guard<std::mutex> l(g_key_mu);
  g_key_len = sizeof kDefaultKey - 1;
  memcpy(g_key, kDefaultKey, g_key_len);
  // Only a missing file means the built-in key. A file that is there but cannot be used
  // must stop the start: fields read under the wrong key would be saved garbled for good.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return 0;
  if (fd < 0) {
    spy_log_errno(qcnf_get_log_module(), SPY_FATAL, "field key file (%s) cannot be read",
                  path.c_str());
    return -1;
  }
  struct stat st {};
  uint8_t buf[kMaxKey + 2];
  ssize_t n = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (st.st_mode & 077)
      SPY_LOG(qcnf_get_log_module(), SPY_MAJOR, "field key file (%s) is readable by others",
              path.c_str());
    n = read(fd, buf, sizeof buf);
  }
  close(fd);
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) --n;
  if (n <= 0 || n > static_cast<ssize_t>(kMaxKey)) {
    SPY_LOG(qcnf_get_log_module(), SPY_FATAL,
            "field key file (%s) is unusable: it must be a file of 1 to %zu bytes", path.c_str(),
            kMaxKey);
    return -1;
  }
  memcpy(g_key, buf, static_cast<size_t>(n));
  g_key_len = static_cast<size_t>(n);
  return 0;
}

static_assert(sizeof(BF_KEY) <= sizeof(QcnfFieldKey));

QcnfFieldKey::QcnfFieldKey(const uint8_t* key, size_t key_len) {
  make_schedule(key, key_len, reinterpret_cast<BF_KEY*>(schedule_));
}

int QcnfFieldKey::encrypt_field_n(const char* text, size_t size, char* out, size_t out_len) const {
  if (size < 2) return 0;
  std::vector<uint8_t> buf = field_bytes(text, size);
  crypt_blocks(buf.data(), size, reinterpret_cast<const BF_KEY*>(schedule_), 1);
  std::vector<char> hex(2 * size - 2);
  to_hex(buf.data(), size - 1, hex.data());
  memcpy(out, hex.data(), out_len < hex.size() ? out_len : hex.size());
  return static_cast<int>(2 * size - 2);
}

int QcnfFieldKey::encrypt_hex16(const uint8_t value[16], char out[33]) const {
  uint8_t buf[16];
  memcpy(buf, value, 16);
  crypt_blocks(buf, 16, reinterpret_cast<const BF_KEY*>(schedule_), 1);
  to_hex(buf, 16, out);
  out[32] = '\0';
  return 32;
}

int qcnf_util_encrypt_field(const uint8_t* key, size_t key_len, const char* text, size_t size,
                            char* out) {
  if (size < 2) {
    if (out && size) out[0] = '\0';
    return 0;
  }
  int n = QcnfFieldKey(key, key_len).encrypt_field_n(text, size, out, 2 * size - 2);
  out[2 * size - 2] = '\0';
  return n;
}

int qcnf_util_encrypt_field_n(const uint8_t* key, size_t key_len, const char* text, size_t size,
                              char* out, size_t out_len) {
  if (size < 2) return 0;
  return QcnfFieldKey(key, key_len).encrypt_field_n(text, size, out, out_len);
}

void qcnf_util_decrypt_field(const uint8_t* key, size_t key_len, const char* hex, char* out,
                             size_t size) {
  if (size == 0) return;
  out[0] = '\0';
  if (!hex || size < 2) return;
  std::vector<uint8_t> buf(size, 0);
  size_t n = from_hex(hex, buf.data(), size - 1);
  n -= n % 8;  // only whole blocks carry text
  BF_KEY ks;
  make_schedule(key, key_len, &ks);
  crypt_blocks(buf.data(), n, &ks, 0);
  size_t len = strnlen(reinterpret_cast<const char*>(buf.data()), n);
  memcpy(out, buf.data(), len);
  out[len] = '\0';
}

int qcnf_util_encrypt_hex16_n(const uint8_t key[16], const uint8_t value[16], char out[32]) {
  char text[33];
  QcnfFieldKey(key, 16).encrypt_hex16(value, text);
  memcpy(out, text, 32);
  return 32;
}

int qcnf_util_encrypt_hex16(const uint8_t key[16], const uint8_t value[16], char out[33]) {
  return QcnfFieldKey(key, 16).encrypt_hex16(value, out);
}

void qcnf_util_decrypt_hex16(const uint8_t key[16], const char* hex, uint8_t out[16]) {
  uint8_t buf[40] = {};
  size_t n = from_hex(hex, buf, sizeof buf);
  BF_KEY ks;
  make_schedule(key, 16, &ks);
  crypt_blocks(buf, n - n % 8, &ks, 0);
  memcpy(out, buf, 16);
}

#pragma GCC diagnostic pop
