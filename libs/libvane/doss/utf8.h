// UTF-8 text helpers without the C library's locale: every name and text limit of the
// system is counted in characters with guihlp_utf8_strlen. Conversion to and from
// Latin-1 (ISO-8859-1) and a case-insensitive comparison for U+0000..U+05FF.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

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
// The text with every byte that does not begin a valid character (guihlp_utf8_decode), and
// every NUL, written as U+FFFD; the number of such bytes.
size_t guihlp_utf8_repair(const char* text, size_t len, std::string* out);
// Encodes one code point (up to U+10FFFF) into out (room for 4 bytes); returns the
// length, 0 for a value that is no code point.
int guihlp_utf8_encode(uint32_t code_point, char* out);

// What guihlp_utf8_xml_check found first in a text.
enum class Utf8XmlFault {
  None,
  NotUtf8,    // a byte sequence guihlp_utf8_decode refuses (cut, lone, over-long, surrogate)
  Forbidden,  // a character XML 1.0 leaves out: controls but TAB, LF, CR; NUL; U+FFFE, U+FFFF
};
const char* guihlp_utf8_xml_fault_name(Utf8XmlFault fault);  // "not UTF-8", ...
// Whether len bytes (no terminator needed; a NUL among them is a fault) are UTF-8 text of
// characters an XML 1.0 document may hold. *offset (when given) gets the byte offset of the
// first fault, or len.
[[nodiscard]] Utf8XmlFault guihlp_utf8_xml_check(const char* text, size_t len, size_t* offset);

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

// Single-byte code pages: Windows-1250..1258 and ISO-8859-1..16 without 12.
constexpr int GUIHLP_CODEPAGE_COUNT = 24;
constexpr uint32_t GUIHLP_UNDEFINED = 0xFFFF;  // a byte the page leaves undefined
// Page index of a name such as "WINDOWS-1252" or "iso-8859-15" (case ignored); -1 if none.
int guihlp_codepage_find(const char* name);
const char* guihlp_codepage_name(int page);  // NULL for a bad index
// Code point of one byte of the page; GUIHLP_UNDEFINED for an undefined byte or bad page.
uint32_t guihlp_codepage_to_unicode(int page, unsigned char byte);
// Page text to UTF-8 into a destination of `size` bytes, always terminated when size > 0.
// Returns the bytes written, or -1 for a bad page, an undefined byte or too little room.
int guihlp_codepage_to_utf8(int page, const char* source, char* destination, size_t size);
// UTF-8 to page text (same result convention); a code point the page cannot hold is
// written as "_" with replace set, else the result is -1; invalid UTF-8 gives -1.
int guihlp_utf8_to_codepage(int page, const char* source, char* destination, size_t size,
                            int replace);
