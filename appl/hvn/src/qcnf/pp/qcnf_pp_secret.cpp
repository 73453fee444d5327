// Helpers of the PP tables that lean on the store core: log key, default credential and
// the encipherment of the side tables.
#include "qcnf_pp_secret.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "hvn_settings.h"
#include "qcnf_bf.h"
#include "qcnf_core.h"
#include "qcnf_pp.h"
#include "spy.h"

namespace {

bool four_digits(const char* value, const char*) {
  return strlen(value) == 4 && strspn(value, "0123456789") == 4;
}
// HVN_PP_DEFAULT_CREDENTIAL: a new PP user's PIN, service password and key-lock PIN when none
// is given. A credential: a bad one is named, never shown.
const hvn::settings::TextSetting kDefaultCredential{
    "HVN_PP_DEFAULT_CREDENTIAL", "0000", {four_digits, "exactly 4 decimal digits", true}};

// The number key: a 63-byte buffer of blanks holding the number and its NUL.
void number_key(const char* number, uint8_t (&key)[63]) {
  memset(key, ' ', sizeof key);
  size_t n = strnlen(number, sizeof key - 1);
  memcpy(key, number, n);
  key[n] = '\0';
}

}  // namespace

int qcnf_pp_log_key() { return qcnf_get_log_module(); }

const char* qcnf_pp_default_credential() {
  // Read once; the save's helper threads may ask for it at the same time.
  static const std::string value = kDefaultCredential.value();
  return value.c_str();
}

QcnfFieldKey qcnf_pp_uak_key(const char ipei[16]) {
  uint8_t key[16];
  memcpy(key, ipei, sizeof key);
  return QcnfFieldKey(key, sizeof key);
}

QcnfFieldKey qcnf_pp_number_key(const char* number) {
  uint8_t key[63];
  number_key(number, key);
  return QcnfFieldKey(key, sizeof key);
}

void qcnf_pp_encrypt_uak(const char ipei[16], const uint8_t uak[16], char out[33]) {
  qcnf_pp_uak_key(ipei).encrypt_hex16(uak, out);
}

void qcnf_pp_encrypt_secret(const char* number, const char* field, size_t field_size, char* out,
                            size_t out_size) {
  qcnf_pp_number_key(number).encrypt_field_n(field, field_size, out, out_size);
}

void qcnf_pp_encrypt_secrets(const QcnfFieldKey& k, const QcnfPpUsr_t& usr, unsigned which,
                             QcnfPpSecretCache_t& out) {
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

namespace {

// Each text holds exactly the hex digits of its field: 2 * size - 2.
static_assert(sizeof(QcnfPpSecretCache_t::pin_text) == 2 * sizeof(QcnfPpUsr_t::pin) - 2);
static_assert(sizeof(QcnfPpSecretCache_t::sip_password_text) ==
              2 * sizeof(QcnfPpUsr_t::sip_password) - 2);
static_assert(sizeof(QcnfPpSecretCache_t::service_password_text) ==
              2 * sizeof(QcnfPpUsr_t::service_password) - 2);
static_assert(sizeof(QcnfPpSecretCache_t::key_lock_pin_text) == 2 * 9 - 2);

template <size_t N>
void set_text(char (&field)[N], const char* value) {
  size_t n = strnlen(value, N - 1);
  memcpy(field, value, n);
  memset(field + n, 0, N - n);
}

}  // namespace

// The texts fill their fields without a terminator when full; each field holds exactly
// the digits of its value's size, which is as far as the decipherment reads.
void qcnf_pp_decrypt_secrets(const QcnfFieldKey& k, const QcnfPpSecretCache_t& texts,
                             unsigned which, QcnfPpUsr_t& usr) {
  char out[sizeof usr.pin];
  if (which & PP_SECRET_PIN) {
    k.decrypt_field(texts.pin_text, out, sizeof usr.pin);
    set_text(usr.pin, out);
  }
  if (which & PP_SECRET_SIP) {
    k.decrypt_field(texts.sip_password_text, out, sizeof usr.sip_password);
    set_text(usr.sip_password, out);
  }
  if (which & PP_SECRET_SERVICE) {
    k.decrypt_field(texts.service_password_text, out, sizeof usr.service_password);
    set_text(usr.service_password, out);
  }
  if (which & PP_SECRET_KEY_LOCK) {
    k.decrypt_field(texts.key_lock_pin_text, out, 9);
    set_text(usr.key_lock_pin, out);  // its first four characters
  }
}

namespace {

// Where each text lies in QcnfPpSecretPacked::bytes, in the order of the PP_SECRET_* bits.
struct PackedField {
  size_t offset;
  size_t digits;
};
constexpr PackedField kPacked[4] = {{0, 256}, {128, 128}, {192, 128}, {256, 16}};
static_assert(sizeof(QcnfPpSecretPacked::bytes) == 264);

int field_index(unsigned which) {
  switch (which) {
    case PP_SECRET_PIN:
      return 0;
    case PP_SECRET_SIP:
      return 1;
    case PP_SECRET_SERVICE:
      return 2;
    case PP_SECRET_KEY_LOCK:
      return 3;
    default:
      return -1;
  }
}

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The two digits of every byte value, upper case.
struct HexPairs {
  char pair[256][2];
  constexpr HexPairs() : pair() {
    constexpr char kDigits[] = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) {
      pair[b][0] = kDigits[b >> 4];
      pair[b][1] = kDigits[b & 15];
    }
  }
};
constexpr HexPairs kHex;

}  // namespace

bool qcnf_pp_pack_text(QcnfPpSecretPacked& p, unsigned which, const char* hex, size_t digits) {
  const int i = field_index(which);
  if (i < 0) return true;
  const PackedField& f = kPacked[i];
  uint8_t* out = p.bytes + f.offset;
  memset(out, 0, f.digits / 2);
  p.digits[i] = 0;
  p.lower &= static_cast<uint8_t>(~which);
  p.mixed &= static_cast<uint8_t>(~which);
  digits = std::min(digits, f.digits);
  bool upper = false, lower = false;
  for (size_t d = 0; d < digits; ++d) {
    const int v = nibble(hex[d]);
    upper |= hex[d] >= 'A' && hex[d] <= 'F';
    lower |= hex[d] >= 'a' && hex[d] <= 'f';
    if (v < 0 || (upper && lower)) {
      memset(out, 0, f.digits / 2);
      p.mixed |= static_cast<uint8_t>(which);
      return false;
    }
    out[d / 2] |= static_cast<uint8_t>(d % 2 ? v : v << 4);
  }
  p.digits[i] = static_cast<uint16_t>(digits);
  if (lower) p.lower |= static_cast<uint8_t>(which);
  return true;
}

unsigned qcnf_pp_pack_secrets(const QcnfPpSecretCache_t& texts, unsigned which,
                              QcnfPpSecretPacked& p) {
  unsigned mixed = 0;
  for (unsigned bit = PP_SECRET_PIN; bit <= PP_SECRET_KEY_LOCK; bit <<= 1) {
    if (!(which & bit)) continue;
    size_t size = 0;
    const char* text = qcnf_pp_secret_field(texts, bit, &size);
    if (!qcnf_pp_pack_text(p, bit, text, strnlen(text, size))) mixed |= bit;
  }
  return mixed;
}

void qcnf_pp_to_hex(const uint8_t* bytes, size_t n, char* hex) {
  for (size_t b = 0; b < n; ++b) memcpy(hex + 2 * b, kHex.pair[bytes[b]], 2);
}

void qcnf_pp_from_hex(const char* hex, size_t n, uint8_t* bytes) {
  for (size_t b = 0; b < n; ++b)
    bytes[b] = static_cast<uint8_t>(std::max(nibble(hex[2 * b]), 0) << 4 |
                                    std::max(nibble(hex[2 * b + 1]), 0));
}

void qcnf_pp_unpack_secrets(const QcnfPpSecretPacked& p, QcnfPpSecretCache_t& texts) {
  for (unsigned bit = PP_SECRET_PIN; bit <= PP_SECRET_KEY_LOCK; bit <<= 1) {
    const int i = field_index(bit);
    const PackedField& f = kPacked[i];
    size_t size = 0;
    char* text = qcnf_pp_secret_field(texts, bit, &size);
    // Read without the mutex by a save's copy, which a change may tear: never past the field.
    const size_t digits = std::min<size_t>(p.digits[i], f.digits);
    const uint8_t* in = p.bytes + f.offset;
    qcnf_pp_to_hex(in, digits / 2, text);
    if (digits % 2) text[digits - 1] = kHex.pair[in[digits / 2]][0];
    if (p.lower & bit)
      for (size_t d = 0; d < digits; ++d)
        if (text[d] >= 'A') text[d] = static_cast<char>(text[d] + ('a' - 'A'));
    memset(text + digits, 0, size - digits);
  }
}

char* qcnf_pp_secret_field(QcnfPpSecretCache_t& t, unsigned which, size_t* size) {
  struct Field {
    unsigned which;
    char* text;
    size_t size;
  };
  const Field fields[] = {
      {PP_SECRET_PIN, t.pin_text, sizeof t.pin_text},
      {PP_SECRET_SIP, t.sip_password_text, sizeof t.sip_password_text},
      {PP_SECRET_SERVICE, t.service_password_text, sizeof t.service_password_text},
      {PP_SECRET_KEY_LOCK, t.key_lock_pin_text, sizeof t.key_lock_pin_text},
  };
  for (const Field& f : fields)
    if (f.which == which) {
      *size = f.size;
      return f.text;
    }
  return nullptr;
}

const char* qcnf_pp_secret_field(const QcnfPpSecretCache_t& t, unsigned which, size_t* size) {
  return qcnf_pp_secret_field(const_cast<QcnfPpSecretCache_t&>(t), which, size);
}

bool qcnf_pp_secret_text_fits(const QcnfFieldKey& k, unsigned which, const char* hex,
                              size_t digits) {
  QcnfPpSecretCache_t texts{}, again{};
  size_t size = 0;
  char* text = qcnf_pp_secret_field(texts, which, &size);
  if (text == nullptr || digits != size) return false;
  memcpy(text, hex, size);
  QcnfPpUsr_t value{};
  qcnf_pp_decrypt_secrets(k, texts, which, value);
  qcnf_pp_encrypt_secrets(k, value, which, again);
  return memcmp(qcnf_pp_secret_field(again, which, &size), text, size) == 0;
}
