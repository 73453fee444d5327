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
// Whether the hex digits of one secret's text are exactly what this store writes under
// the key for the value they decipher to (the text fills its field, with the fill bytes
// and the field width of this store).
bool qcnf_pp_secret_text_fits(const QcnfFieldKey& key, unsigned which, const char* hex,
                              size_t digits);
