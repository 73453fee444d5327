// UTF-8 text helpers without the C library's locale: every name and text limit of the
// system is counted in characters with guihlp_utf8_strlen. Conversion to and from
// Latin-1 (ISO-8859-1) and a case-insensitive comparison for U+0000..U+05FF.
#pragma once
#include <cstddef>
#include <cstdint>

// Lenient reading for counting and copying: lead bytes 0xC0..0xFD start 2..6 byte
// sequences and each following byte must be 0x80..0xBF; over-long forms and surrogates
// are not tested. Returns the length (1..6) of the character at *cursor and advances
// past it; 0 at the end of the text (cursor stays); -1 for a missing cursor or text or
// an invalid sequence (cursor stays).
int guihlp_utf8_next(const char** cursor);
// Characters before the end or before the first invalid sequence.
size_t guihlp_utf8_strlen(const char* text);
// Copies the first n whole characters (fewer at the end or at an invalid sequence) and
// terminates. The destination needs room for those bytes and the terminator. Returns
// destination; writes nothing when a pointer is missing or n is 0.
char* guihlp_utf8_strncpy(char* destination, const char* source, size_t n);
// Cuts text in place to at most max_bytes bytes (terminator not counted) without
// splitting a character; an invalid sequence ends the text as well. Returns the new
// byte length.
size_t guihlp_utf8_truncate(char* text, size_t max_bytes);

// Validated decoding: over-long forms, surrogates, code points above U+10FFFF, a NUL
// or a missing continuation byte inside a sequence are invalid. Returns the length (1..4)
// and the code point, advancing the cursor; 0 at the end of the text; -1 when invalid
// (cursor stays).
int guihlp_utf8_decode(const char** cursor, uint32_t* code_point);
// Encodes one code point (up to U+10FFFF) into out (room for 4 bytes); returns the
// length, 0 for a value that is no code point.
int guihlp_utf8_encode(uint32_t code_point, char* out);

// UTF-8 to Latin-1. destination needs strlen(source) + 1 bytes. A code point above
// U+00FF becomes "_" with replace set, otherwise the result is -1. An invalid sequence
// gives -1. Returns the number of bytes written (terminator not counted) or -1; the
// destination is always terminated.
int guihlp_utf8_to_latin1(const char* source, char* destination, int replace);
// Latin-1 to UTF-8; destination needs 2 * strlen(source) + 1 bytes.
void guihlp_latin1_to_utf8(const char* source, char* destination);

// Simple case mapping of Unicode 3.1 for U+0000..U+05FF; other code points unchanged.
uint32_t guihlp_tolower(uint32_t code_point);
uint32_t guihlp_toupper(uint32_t code_point);
// 0 when equal without regard to case; otherwise the sign of the first difference, or 1
// when one text ends first; -1 when either text is missing.
int guihlp_utf8_strcasecmp(const char* a, const char* b);
