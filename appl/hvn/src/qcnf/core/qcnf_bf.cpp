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
constexpr size_t kMaxKey = QCNF_BF_MAX_KEY;
constexpr char kDefaultKey[] = "%k#&*!?m@^q;7vw";

// The store's field key and its schedule, set up once per key (every password column of
// every record uses it).
std::mutex g_key_mu;
uint8_t g_key[kMaxKey];
size_t g_key_len = 0;
BF_KEY g_field_schedule;
bool g_field_schedule_ready = false;

void set_default_key() {
  g_key_len = sizeof kDefaultKey - 1;
  memcpy(g_key, kDefaultKey, g_key_len);
  g_field_schedule_ready = false;
}

void field_schedule(BF_KEY* ks) {
  std::lock_guard<std::mutex> l(g_key_mu);
  if (g_key_len == 0) set_default_key();
  if (!g_field_schedule_ready) {
    BF_set_key(&g_field_schedule, static_cast<int>(g_key_len), g_key);
    g_field_schedule_ready = true;
  }
  memcpy(ks, &g_field_schedule, sizeof *ks);
}

void make_schedule(const uint8_t* key, size_t key_len, BF_KEY* ks) {
  if (key == nullptr || key_len == 0) {
    field_schedule(ks);
    return;
  }
  // The whole key up to what the cipher takes (72 bytes): a 63-byte number key is used
  // whole, as every implementation of the file format does.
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

// The fill bytes: the low bytes of successive rand_r results from the fixed seed, the
// same for every field; the first kFillTable of them computed once.
constexpr size_t kFillTable = 1024;
const uint8_t* fill_table() {
  static const struct Table {
    uint8_t bytes[kFillTable];
    Table() {
      unsigned seed = kFillSeed;
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(rand_r(&seed));
    }
  } table;
  return table.bytes;
}

// A field's bytes before encipherment (the text, its NUL and the fill bytes), on the
// stack for the usual field sizes.
class FieldBuffer {
 public:
  explicit FieldBuffer(size_t size) : size_(size) {
    if (size > sizeof local_) heap_.resize(size);
  }
  uint8_t* data() { return size_ > sizeof local_ ? heap_.data() : local_; }

 private:
  size_t size_;
  uint8_t local_[kFillTable + 1];
  std::vector<uint8_t> heap_;
};

void field_bytes(const char* text, size_t size, uint8_t* buf) {
  size_t len = text ? strnlen(text, size - 1) : 0;
  if (len) memcpy(buf, text, len);
  buf[len] = 0;
  size_t fill = size - len - 1;
  size_t from_table = fill < kFillTable ? fill : kFillTable;
  memcpy(buf + len + 1, fill_table(), from_table);
  if (fill > from_table) {  // a field larger than the table: go on with the generator
    unsigned seed = kFillSeed;
    for (size_t i = 0; i < kFillTable; ++i) (void)rand_r(&seed);
    for (size_t i = len + 1 + from_table; i < size; ++i)
      buf[i] = static_cast<uint8_t>(rand_r(&seed));
  }
}

const BF_KEY* as_bf(const unsigned char* schedule) {
  return reinterpret_cast<const BF_KEY*>(schedule);
}

}  // namespace

int qcnf_bf_load_key() {
  std::string path = hvn::settings::path(QCNF_BF_KEY_FILE);
  std::lock_guard<std::mutex> l(g_key_mu);
  set_default_key();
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
  g_field_schedule_ready = false;
  return 0;
}

static_assert(sizeof(BF_KEY) <= sizeof(QcnfFieldKey));

QcnfFieldKey::QcnfFieldKey(const uint8_t* key, size_t key_len) {
  make_schedule(key, key_len, reinterpret_cast<BF_KEY*>(schedule_));
}

int QcnfFieldKey::encrypt_field_n(const char* text, size_t size, char* out, size_t out_len) const {
  if (size < 2) return 0;
  FieldBuffer field(size);
  uint8_t* buf = field.data();
  field_bytes(text, size, buf);
  crypt_blocks(buf, size, as_bf(schedule_), 1);
  // Only the digits asked for: whole bytes, then the first digit of a last half byte.
  size_t digits = out_len < 2 * size - 2 ? out_len : 2 * size - 2;
  to_hex(buf, digits / 2, out);
  if (digits % 2) {
    char pair[2];
    to_hex(buf + digits / 2, 1, pair);
    out[digits - 1] = pair[0];
  }
  return static_cast<int>(2 * size - 2);
}

int QcnfFieldKey::encrypt_hex16(const uint8_t value[16], char out[33]) const {
  uint8_t buf[16];
  memcpy(buf, value, 16);
  crypt_blocks(buf, 16, as_bf(schedule_), 1);
  to_hex(buf, 16, out);
  out[32] = '\0';
  return 32;
}

void QcnfFieldKey::decrypt_field(const char* hex, char* out, size_t size) const {
  if (size == 0) return;
  out[0] = '\0';
  if (!hex || size < 2) return;
  FieldBuffer field(size);
  uint8_t* buf = field.data();
  size_t n = from_hex(hex, buf, size - 1);
  n -= n % 8;  // only whole blocks carry text
  crypt_blocks(buf, n, as_bf(schedule_), 0);
  size_t len = strnlen(reinterpret_cast<const char*>(buf), n);
  memcpy(out, buf, len);
  out[len] = '\0';
}

void QcnfFieldKey::decrypt_hex16(const char* hex, uint8_t out[16]) const {
  uint8_t buf[40] = {};
  size_t n = from_hex(hex, buf, sizeof buf);
  crypt_blocks(buf, n - n % 8, as_bf(schedule_), 0);
  memcpy(out, buf, 16);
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
  QcnfFieldKey(key, key_len).decrypt_field(hex, out, size);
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
  QcnfFieldKey(key, 16).decrypt_hex16(hex, out);
}

#pragma GCC diagnostic pop
