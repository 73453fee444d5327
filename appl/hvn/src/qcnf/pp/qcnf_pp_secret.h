// Helpers of the PP tables that lean on the store core: the log key, the default
// credential setting and the encipherment of the side tables.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qcnf_core.h"

struct QcnfPpUsr_t;
struct QcnfPpSecretCache_t;
class QcnfFieldKey;

int qcnf_pp_log_key();
// UAK as 32 upper-case hex digits, enciphered under the device's 16-byte IPEI field.
void qcnf_pp_encrypt_uak(const char ipei[16], const uint8_t uak[16], char out[33]);
// The key of a device's UAK: its 16-byte IPEI field; of a user's secrets: the user's
// number in a 63-byte buffer of blanks.
QcnfFieldKey qcnf_pp_uak_key(const char ipei[16]);
QcnfFieldKey qcnf_pp_number_key(const char* number);
// A secret field of `field_size` bytes enciphered under the user's number (a 63-byte
// blank-filled key) as 2 * field_size - 2 hex digits; out_size digits, no terminator.
void qcnf_pp_encrypt_secret(const char* number, const char* field, size_t field_size, char* out,
                            size_t out_size);
// The user's texts named in `which` (PP_SECRET_*) under the key of the user's number.
// An empty SIP or service password clears its text.
void qcnf_pp_encrypt_secrets(const QcnfFieldKey& key, const QcnfPpUsr_t& usr, unsigned which,
                             QcnfPpSecretCache_t& out);
// The reverse for the values named in `which`, as the configuration file's reader takes
// them: the PIN (129 bytes), the SIP and service passwords (65), and the first four
// characters of the key-lock PIN (9).
void qcnf_pp_decrypt_secrets(const QcnfFieldKey& key, const QcnfPpSecretCache_t& texts,
                             unsigned which, QcnfPpUsr_t& usr);
// The text field of one secret (one PP_SECRET_* bit) and its size in hex digits;
// nullptr for anything else.
char* qcnf_pp_secret_field(QcnfPpSecretCache_t& texts, unsigned which, size_t* size);
const char* qcnf_pp_secret_field(const QcnfPpSecretCache_t& texts, unsigned which, size_t* size);
// A user's enciphered texts as the side table keeps them, in half their written size: two
// hex digits a byte (an odd last digit in the high half of its byte), each text's number
// of digits, and whether its letters are lower-case (this store writes upper case; a file
// may hold either). A text of both cases cannot be kept so: its `mixed` bit is set and
// the caller keeps its digits elsewhere.
struct QcnfPpSecretPacked {
  uint8_t bytes[264];  // PIN, SIP password, service password, key-lock PIN (128, 64, 64, 8)
  uint16_t digits[4];  // in the order of the PP_SECRET_* bits
  uint8_t lower;       // PP_SECRET_* bits
  uint8_t mixed;       // PP_SECRET_* bits
};
// Keeps one text (one PP_SECRET_* bit, `digits` hex digits, at most its field's) in `p`;
// false (the text kept empty, its `mixed` bit set) for one of both cases or not hex.
bool qcnf_pp_pack_text(QcnfPpSecretPacked& p, unsigned which, const char* hex, size_t digits);
// One text (one PP_SECRET_* bit) of `from` into `to` as it is there, its bits included: the
// same as packing it into `to` anew.
void qcnf_pp_copy_packed(QcnfPpSecretPacked& to, const QcnfPpSecretPacked& from, unsigned which);
// The texts of `texts` named in `which` into `p`; the bits of those that could not be.
unsigned qcnf_pp_pack_secrets(const QcnfPpSecretCache_t& texts, unsigned which,
                              QcnfPpSecretPacked& p);
// The four texts of `p` in their written form; one of its `mixed` bits stays empty.
void qcnf_pp_unpack_secrets(const QcnfPpSecretPacked& p, QcnfPpSecretCache_t& texts);
// Hex digits (upper case, no terminator) of n bytes, and the bytes of 2n hex digits.
void qcnf_pp_to_hex(const uint8_t* bytes, size_t n, char* hex);
void qcnf_pp_from_hex(const char* hex, size_t n, uint8_t* bytes);
// Whether the hex digits of one secret's text are exactly what this store writes under
// the key for the value they decipher to (the text fills its field, with the fill bytes
// and the field width of this store).
bool qcnf_pp_secret_text_fits(const QcnfFieldKey& key, unsigned which, const char* hex,
                              size_t digits);
