// Helpers of the PP tables that lean on the store core: log key, default credential and
// the encipherment of the side tables.
#include "qcnf_pp_secret.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstddef>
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
static_assert(offsetof(QcnfPpSecretCache_t, sip_password_text) == 2 * kPacked[1].offset &&
              offsetof(QcnfPpSecretCache_t, service_password_text) == 2 * kPacked[2].offset &&
              offsetof(QcnfPpSecretCache_t, key_lock_pin_text) == 2 * kPacked[3].offset &&
              sizeof(QcnfPpSecretCache_t) == 2 * sizeof(QcnfPpSecretPacked::bytes));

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

// Every character's value as a hex digit (low 4 bits) and what it is.
constexpr uint8_t kUpperLetter = 0x10, kLowerLetter = 0x20, kNotHex = 0x40;
struct HexDigits {
  uint8_t of[256];
  constexpr HexDigits() : of() {
    for (int c = 0; c < 256; ++c) {
      of[c] = c >= '0' && c <= '9'   ? static_cast<uint8_t>(c - '0')
              : c >= 'A' && c <= 'F' ? static_cast<uint8_t>(c - 'A' + 10) | kUpperLetter
              : c >= 'a' && c <= 'f' ? static_cast<uint8_t>(c - 'a' + 10) | kLowerLetter
                                     : kNotHex;
    }
  }
};
constexpr HexDigits kDigit;
uint8_t digit(char c) { return kDigit.of[static_cast<uint8_t>(c)]; }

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
  p.lower &= static_cast<uint8_t>(~which);
  p.mixed &= static_cast<uint8_t>(~which);
  digits = std::min(digits, f.digits);
  unsigned seen = 0;  // what the digits are, or'ed
  size_t d = 0;
  for (; d + 1 < digits; d += 2) {
    const uint8_t high = digit(hex[d]), low = digit(hex[d + 1]);
    seen |= high | low;
    out[d / 2] = static_cast<uint8_t>((high & 15) << 4 | (low & 15));
  }
  if (d < digits) {
    const uint8_t high = digit(hex[d]);
    seen |= high;
    out[d / 2] = static_cast<uint8_t>((high & 15) << 4);
  }
  const size_t used = (digits + 1) / 2;
  memset(out + used, 0, f.digits / 2 - used);
  if ((seen & kNotHex) || ((seen & kUpperLetter) && (seen & kLowerLetter))) {
    memset(out, 0, used);
    p.digits[i] = 0;
    p.mixed |= static_cast<uint8_t>(which);
    return false;
  }
  p.digits[i] = static_cast<uint16_t>(digits);
  if (seen & kLowerLetter) p.lower |= static_cast<uint8_t>(which);
  return true;
}

void qcnf_pp_copy_packed(QcnfPpSecretPacked& to, const QcnfPpSecretPacked& from, unsigned which) {
  const int i = field_index(which);
  if (i < 0) return;
  const PackedField& f = kPacked[i];
  memcpy(to.bytes + f.offset, from.bytes + f.offset, f.digits / 2);
  to.digits[i] = from.digits[i];
  const auto bit = static_cast<uint8_t>(which);
  to.lower = static_cast<uint8_t>((to.lower & ~bit) | (from.lower & bit));
  to.mixed = static_cast<uint8_t>((to.mixed & ~bit) | (from.mixed & bit));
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

// A save's copy turns every user's texts into digits again: 16 bytes at a time.
void qcnf_pp_to_hex(const uint8_t* bytes, size_t n, char* hex) {
  size_t b = 0;
#if defined(__SSE2__)
  const __m128i low4 = _mm_set1_epi8(0x0F), nine = _mm_set1_epi8(9), zero = _mm_set1_epi8('0');
  const __m128i letters = _mm_set1_epi8('A' - '0' - 10);
  auto digits = [&](__m128i v) {  // '0' + v, and 'A' - 10 + v above 9
    return _mm_add_epi8(_mm_add_epi8(v, zero), _mm_and_si128(_mm_cmpgt_epi8(v, nine), letters));
  };
  for (; b + 16 <= n; b += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + b));
    const __m128i high = digits(_mm_and_si128(_mm_srli_epi16(v, 4), low4));
    const __m128i low = digits(_mm_and_si128(v, low4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hex + 2 * b), _mm_unpacklo_epi8(high, low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hex + 2 * b + 16), _mm_unpackhi_epi8(high, low));
  }
#endif
  for (; b < n; ++b) memcpy(hex + 2 * b, kHex.pair[bytes[b]], 2);
}

void qcnf_pp_from_hex(const char* hex, size_t n, uint8_t* bytes) {
  for (size_t b = 0; b < n; ++b)
    bytes[b] = static_cast<uint8_t>((digit(hex[2 * b]) & 15) << 4 | (digit(hex[2 * b + 1]) & 15));
}

void qcnf_pp_unpack_secrets(const QcnfPpSecretPacked& p, QcnfPpSecretCache_t& texts) {
  char* const all = reinterpret_cast<char*>(&texts);
  for (int i = 0; i < 4; ++i) {
    const PackedField& f = kPacked[i];
    char* text = all + 2 * f.offset;  // the texts lie in the order of their bytes
    // Read without the mutex by a save's copy, which a change may tear: never past the field.
    const size_t digits = std::min<size_t>(p.digits[i], f.digits);
    const uint8_t* in = p.bytes + f.offset;
    qcnf_pp_to_hex(in, digits / 2, text);
    if (digits % 2) text[digits - 1] = kHex.pair[in[digits / 2]][0];
    if (p.lower & (1u << i))
      for (size_t d = 0; d < digits; ++d)
        if (text[d] >= 'A') text[d] = static_cast<char>(text[d] + ('a' - 'A'));
    memset(text + digits, 0, f.digits - digits);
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
