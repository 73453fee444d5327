// Helpers of the PP tables that lean on the store core: log key, default credential and
// the encipherment of the side tables.
#include "qcnf_pp_secret.h"

#include <cstdarg>
#include <cstring>
#include <string>

#include "hvn_settings.h"
#include "qcnf_bf.h"
#include "qcnf_core.h"
#include "qcnf_pp.h"
#include "spy.h"

namespace {

// The number key: a 63-byte buffer of blanks holding the number and its NUL.
void number_key(const char* number, uint8_t (&key)[63]) {
  memset(key, ' ', sizeof key);
  size_t n = strnlen(number, sizeof key - 1);
  memcpy(key, number, n);
  key[n] = '\0';
}

}  // namespace

int qcnf_pp_log_key() { return qcnf_get_log_module(); }

CnfRetValue qcnf_pp_refuse(CnfRetValue rv, const char* fmt, ...) {
  if (spy_enabled(qcnf_pp_log_key(), SPY_MINOR)) {
    va_list ap;
    va_start(ap, fmt);
    spy_vlog(qcnf_pp_log_key(), SPY_MINOR, fmt, ap);
    va_end(ap);
  }
  return rv;
}

const char* qcnf_pp_default_credential() {
  static std::string value;  // read once; the PP tables are used under "qcnfs"
  if (value.empty()) value = hvn::settings::pp_default_credential();
  return value.c_str();
}

void qcnf_pp_encrypt_uak(const char ipei[16], const uint8_t uak[16], char out[33]) {
  uint8_t key[16];
  memcpy(key, ipei, sizeof key);
  QcnfFieldKey(key, sizeof key).encrypt_hex16(uak, out);
}

void qcnf_pp_encrypt_secret(const char* number, const char* field, size_t field_size, char* out,
                            size_t out_size) {
  uint8_t key[63];
  number_key(number, key);
  QcnfFieldKey(key, sizeof key).encrypt_field_n(field, field_size, out, out_size);
}

void qcnf_pp_encrypt_secrets(const QcnfPpUsr_t& usr, unsigned which, QcnfPpSecretCache_t& out) {
  uint8_t key[63];
  number_key(usr.number, key);
  const QcnfFieldKey k(key, sizeof key);
  if (which & PP_SECRET_PIN)
    k.encrypt_field_n(usr.pin, sizeof usr.pin, out.pin_text, sizeof out.pin_text);
  // An empty SIP or service password has no text at all.
  if (which & PP_SECRET_SIP) {
    out.sip_password_text[0] = '\0';
    if (usr.sip_password[0] != '\0')
      k.encrypt_field_n(usr.sip_password, sizeof usr.sip_password, out.sip_password_text,
                        sizeof out.sip_password_text);
  }
  if (which & PP_SECRET_SERVICE) {
    out.service_password_text[0] = '\0';
    if (usr.service_password[0] != '\0')
      k.encrypt_field_n(usr.service_password, sizeof usr.service_password,
                        out.service_password_text, sizeof out.service_password_text);
  }
  if (which & PP_SECRET_KEY_LOCK) {
    char pin9[9] = {};  // the key-lock PIN is enciphered from a 9-byte zero-filled copy
    memcpy(pin9, usr.key_lock_pin, strnlen(usr.key_lock_pin, sizeof usr.key_lock_pin - 1));
    k.encrypt_field_n(pin9, sizeof pin9, out.key_lock_pin_text, sizeof out.key_lock_pin_text);
  }
}
