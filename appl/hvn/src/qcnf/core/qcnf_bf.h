// Blowfish encipherment of password and key fields of the configuration file (QCNF).
// Blocks are taken as two little-endian 32-bit words; the field key is an installation
// setting (key file in the store's folder), defaulting to the key of earlier files.
#pragma once
#include <cstddef>
#include <cstdint>

// Field key file, under the store's folder; mode 0600.
constexpr const char QCNF_BF_KEY_FILE[] = "/var/opt/hvn/hvn_field.key";
// Longest key the cipher takes; every byte of a longer key would be ignored by it.
constexpr size_t QCNF_BF_MAX_KEY = 72;
// (Re)reads the key file; missing file: the default key. 0 on success, -1 when the
// file exists but is unusable (empty, longer than 72 bytes, not a regular file, not
// readable): the store must then not start.
int qcnf_bf_load_key();

// Key NULL or empty: the store's field key. size is the field size N (N-1 a multiple
// of 8); writes 2N-2 upper-case hex digits and a NUL; returns 2N-2.
int qcnf_util_encrypt_field(const uint8_t* key, size_t key_len, const char* text, size_t size,
                            char* out);
// As above, but only the first out_len digits, without a terminator.
int qcnf_util_encrypt_field_n(const uint8_t* key, size_t key_len, const char* text, size_t size,
                              char* out, size_t out_len);
void qcnf_util_decrypt_field(const uint8_t* key, size_t key_len, const char* hex, char* out,
                             size_t size);
int qcnf_util_encrypt_hex16(const uint8_t key[16], const uint8_t value[16], char out[33]);
int qcnf_util_encrypt_hex16_n(const uint8_t key[16], const uint8_t value[16], char out[32]);
void qcnf_util_decrypt_hex16(const uint8_t key[16], const char* hex, uint8_t out[16]);

// The Blowfish schedule of one key, set up once (the costly part of an encipherment) and
// used for any number of fields under that key; the results equal those of the
// functions above with the same key. Key NULL or empty: the store's field key, whose
// schedule is set up once when the key is loaded.
class QcnfFieldKey {
 public:
  QcnfFieldKey(const uint8_t* key, size_t key_len);
  // As qcnf_util_encrypt_field_n.
  int encrypt_field_n(const char* text, size_t size, char* out, size_t out_len) const;
  // As qcnf_util_encrypt_hex16 (32 hex digits and a NUL).
  int encrypt_hex16(const uint8_t value[16], char out[33]) const;
  // As qcnf_util_decrypt_field and qcnf_util_decrypt_hex16.
  void decrypt_field(const char* hex, char* out, size_t size) const;
  void decrypt_hex16(const char* hex, uint8_t out[16]) const;

 private:
  alignas(8) unsigned char schedule_[4168];  // the library's key schedule
};
