// Helpers of the PP tables that lean on the store core: the log key, the default
// credential setting and the encipherment of the side tables.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qcnf_core.h"

struct QcnfPpUsr_t;
struct QcnfPpSecretCache_t;

int qcnf_pp_log_key();
// Logs why a request is refused (level 3) and returns the code.
CnfRetValue qcnf_pp_refuse(CnfRetValue rv, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
// UAK as 32 upper-case hex digits, enciphered under the device's 16-byte IPEI field.
void qcnf_pp_encrypt_uak(const char ipei[16], const uint8_t uak[16], char out[33]);
// A secret field of `field_size` bytes enciphered under the user's number (a 63-byte
// blank-filled key) as 2 * field_size - 2 hex digits; out_size digits, no terminator.
void qcnf_pp_encrypt_secret(const char* number, const char* field, size_t field_size, char* out,
                            size_t out_size);
// The user's texts named in `which` (PP_SECRET_*), all under one key setup of the
// user's number. An empty SIP or service password clears its text.
void qcnf_pp_encrypt_secrets(const QcnfPpUsr_t& usr, unsigned which, QcnfPpSecretCache_t& out);
