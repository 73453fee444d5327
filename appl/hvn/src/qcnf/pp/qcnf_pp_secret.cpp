// Helpers of the PP tables that lean on the store core: log key, default credential and
// the encipherment of the side tables.
#include "qcnf_pp_secret.h"

#include <cstring>
#include <string>

#include "hvn_settings.h"
#include "qcnf_bf.h"
#include "qcnf_core.h"
#include "qcnf_pp.h"

int qcnf_pp_log_key() { return qcnf_get_log_module(); }

const char* qcnf_pp_default_credential() {
  static std::string value;  // read once; the PP tables are used under "qcnfs"
  if (value.empty()) value = hvn::settings::pp_default_credential();
  return value.c_str();
}

void qcnf_pp_encrypt_uak(const char ipei[16], const uint8_t uak[16], char out[33]) {
  uint8_t key[16];
  memcpy(key, ipei, sizeof key);
  qcnf_util_encrypt_hex16(key, uak, out);
}

void qcnf_pp_encrypt_secret(const char* number, const char* field, size_t field_size, char* out,
                            size_t out_size) {
  uint8_t key[63];
  memset(key, ' ', sizeof key);
  size_t n = strnlen(number, sizeof key - 1);
  memcpy(key, number, n);
  key[n] = '\0';
  qcnf_util_encrypt_field_n(key, sizeof key, field, field_size, out, out_size);
}
