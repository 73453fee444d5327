// Store utilities (QCNF): IPEI forms, number checks, SARI forms, time stamps, single
// field checks and the column helpers of the configuration file. None takes the data
// mutex; the setters that use them hold it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qcnf_core.h"

// ---- IPEI ----
constexpr size_t QCNF_IPEI_TEXT_SIZE = 16;  // "EEEEE PPPPPPP C" and NUL
// Text form of a 5-byte IPEI; returns out.
char* qcnf_util_ipei_to_text(char* out, const uint8_t ipei[5]);
[[nodiscard]] CnfRetValue cnf_ipei_2_hex(const char* text, uint8_t out[5]);

// ---- numbers ----
constexpr uint32_t QCNF_NUM_MANDATORY = 0x1;
constexpr uint32_t QCNF_NUM_EXACT = 0x2;
constexpr uint32_t QCNF_NUM_PREFIX = 0x4;
// Lookups the number check asks the record kinds that own numbers (PP users, rooms,
// feature access number). Unset hooks find nothing.
struct QcnfNumberOwners {
  // 1 when a PP user has exactly this number.
  int (*user_has_number)(const char* number);
  // Visits configured users' numbers in UID order; returns the UID whose number begins
  // with prefix, or -1.
  int32_t (*user_number_with_prefix)(const char* prefix);
  // Room index with exactly this number (first 63 bytes) or that begins with prefix
  // (prefix 1); -1 when none.
  int (*room_with_number)(const char* number, int prefix);
  // The feature access number, "" when not set.
  const char* (*feature_access_number)();
};
void qcnf_util_set_number_owners(const QcnfNumberOwners& owners);
QcnfNumberOwners qcnf_util_get_number_owners();
[[nodiscard]] CnfRetValue qcnf_util_check_number(const char* number, uint32_t mode, int max_chars);

// ---- conference server of a PP user ----
[[nodiscard]] CnfRetValue check_conf_server(char mode, const char* uri, char* err, size_t err_size);

// ---- time stamps ----
// 1 when the stored stamp changed. A new stamp (modes 0 and 2) is the larger of now and
// the old stamp + 1: it never equals the old one and never goes backwards.
int qcnf_util_update_time_stamp(uint32_t* request, uint32_t* stored, int flag,
                                QcnfTimeStampMode mode);
// Wall clock seconds used for stamps (tests may replace it; NULL restores time()).
void qcnf_util_set_time_source(uint32_t (*now)());
uint32_t qcnf_util_now();

// ---- SARI ----
char* qcnf_util_sari_to_hex(char out[11], const uint8_t sari[5]);
int qcnf_util_hex_to_sari(const char* text, uint8_t out[5]);

// ---- single fields ----
int qcnf_util_port_allowed(uint16_t port);
// The change text goes to *cursor, never past end (the buffer's end).
uint32_t qcnf_util_update_flag(uint32_t* stored, uint32_t request, uint32_t bit,
                               uint32_t change_bit, const char* fmt, char** cursor,
                               const char* end);
int qcnf_util_check_host(const char* text, size_t size);
int qcnf_util_is_ascii(const char* text);
int qcnf_util_is_empty(const uint8_t* bytes, size_t len);
// 1 when the text holds a byte below 0x20 (no text field of a one-line record may).
int qcnf_util_has_control(const char* text);
// 1 when the text ends with a blank (readers of the file strip trailing blanks, so such
// a value would change at the next start).
int qcnf_util_has_trailing_blank(const char* text);
// 1 when a text column of the file gives the text back as it is: no control character
// (which would split the record's line) and no blank at its end (which the reader strips).
int qcnf_util_column_safe(const char* text);
// UTF-8 characters of a text (a sequence counts as one; a stray byte counts as one).
size_t qcnf_util_utf8_len(const char* text);

// ---- column helpers of the configuration file ----
// printf width (negative) that pads text left-aligned to width characters.
int qcnf_util_column_width(const char* text, int width);
int qcnf_util_print_fixed(size_t len, const uint8_t* bytes, char* out);
size_t qcnf_util_escape_field(const char* text, char* out, size_t n);
// Copies one field, unescaping "^x"; *end gets the ending "|" or NULL at line end.
void qcnf_util_unescape_field(const char* start, const char** end, char* out, size_t n);
void qcnf_util_copy_field(const char* start, char* out, size_t n);
// Reads a decimal field (up to "|" or the line end, blanks around it allowed) into *out;
// 1 when it is a number within min..max, else 0 and *out untouched.
int qcnf_util_parse_uint(const char* start, uint32_t min, uint32_t max, uint32_t* out);
// As qcnf_util_parse_uint; the field's end (its "|" or the line's NUL), NULL when refused.
const char* qcnf_util_parse_uint_at(const char* start, uint32_t min, uint32_t max, uint32_t* out);
// Whether the n bytes are all blanks (the padding of a column).
bool qcnf_util_blanks(const char* p, size_t n);
// The hexadecimal digits (either case) at the start of the n bytes: their count.
size_t qcnf_util_hex_prefix(const char* p, size_t n);
