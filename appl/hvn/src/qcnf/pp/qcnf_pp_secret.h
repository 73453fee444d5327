// Helpers of the PP tables that lean on the store core: the log key, the default
// credential setting and the encipherment of the side tables.
#pragma once
#include <cstddef>
#include <cstdint>

int qcnf_pp_log_key();
// UAK as 32 upper-case hex digits, enciphered under the device's 16-byte IPEI field.
void qcnf_pp_encrypt_uak(const char ipei[16], const uint8_t uak[16], char out[33]);
// A secret field of `field_size` bytes enciphered under the user's number (a 63-byte
// blank-filled key) as 2 * field_size - 2 hex digits; out_size digits, no terminator.
void qcnf_pp_encrypt_secret(const char* number, const char* field, size_t field_size, char* out,
                            size_t out_size);
