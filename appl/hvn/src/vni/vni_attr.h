// The only way handlers read and write attributes. A reader looks the attribute up on an
// element (by default the request's root), converts and checks it and stores it in the
// target; a missing required attribute or a value it refuses is recorded in the request
// (an info entry, errCode, bad and maxLen) and the handler goes on, so the answer reports
// every failure. Each reader returns true when it stored a value.
//
// name is static text (it may become the answer's "bad"). Text limits are a buffer size in
// bytes with its NUL and a number of UTF-8 characters.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <pugixml.hpp>
#include <string>

#include "libvane.h"
#include "vni_request.h"

namespace Vni {

// ---- text
// Byte length below size and at most chars characters, copied whole ("too long").
bool GetAttrText(Request& r, char* target, size_t size, size_t chars, const char* name,
                 bool required, pugi::xml_node elem = {});
bool GetAttrTextBytes(Request& r, char* target, size_t size, const char* name, bool required,
                      pugi::xml_node elem = {});  // chars = size - 1
bool GetAttrTextUtf8(Request& r, char* target, size_t size, const char* name, bool required,
                     pugi::xml_node elem = {});  // chars = (size - 1) / 2
bool GetAttrString126(Request& r, std::string& target, const char* name, bool required,
                      pugi::xml_node elem = {});
bool GetAttrStringPlain(Request& r, std::string& target, const char* name, bool required,
                        pugi::xml_node elem = {});
bool GetAttrStringBytes(Request& r, std::string& target, size_t limit, const char* name,
                        bool required, pugi::xml_node elem = {});
bool GetAttrStringChars(Request& r, std::string& target, size_t limit, const char* name,
                        bool required, pugi::xml_node elem = {});
// Latin-1 targets: characters above U+00FF become "_"; the strict reader refuses them
// ("no latin1").
bool GetAttrLatin1(Request& r, char* target, size_t size, const char* name, bool required,
                   pugi::xml_node elem = {});
bool GetAttrLatin1Strict(Request& r, char* target, size_t size, const char* name, bool required,
                         pugi::xml_node elem = {});
// Enciphered values (the attribute cipher) unless the request has plainText: a value that
// does not decipher to a text is "undecryptable", however it failed.
bool GetAttrEncrypted(Request& r, char* target, size_t size, const char* name, bool required,
                      pugi::xml_node elem = {});
bool GetAttrEncryptedString(Request& r, std::string& target, size_t size, const char* name,
                            bool required, pugi::xml_node elem = {});
bool GetAttrEncryptedLatin1(Request& r, char* target, size_t size, const char* name,
                            bool required, pugi::xml_node elem = {});

// ---- booleans: "0", "1", "false", "true" (any case), else "not a bool value"
bool GetAttrBool(Request& r, uint8_t& target, const char* name, bool required,
                 pugi::xml_node elem = {});
bool GetAttrBoolInt(Request& r, int32_t& target, const char* name, bool required,
                    pugi::xml_node elem = {});
// Stored only when the request has no error at all after the read.
bool GetAttrBoolIfOk(Request& r, uint8_t& target, const char* name, bool required,
                     pugi::xml_node elem = {});
// One bit of a flag word: true sets it, false clears it.
bool GetAttrFlag32(Request& r, uint32_t& word, uint32_t mask, const char* name, bool required,
                   pugi::xml_node elem = {});
bool GetAttrFlag16(Request& r, uint16_t& word, uint16_t mask, const char* name, bool required,
                   pugi::xml_node elem = {});

// ---- numbers: decimal after optional white space, an optional sign, nothing after it
bool GetAttrInt(Request& r, int32_t& target, const char* name, bool required,
                pugi::xml_node elem = {});
bool GetAttrUInt(Request& r, uint32_t& target, const char* name, bool required,
                 pugi::xml_node elem = {});
bool GetAttrIntKeep(Request& r, int32_t& target, const char* name, bool required,
                    pugi::xml_node elem = {});
// Stored only when the request has no error at all after the read.
bool GetAttrIntIfOk(Request& r, int32_t& target, const char* name, bool required,
                    pugi::xml_node elem = {});
bool GetAttrI16(Request& r, int16_t& target, const char* name, bool required,
                pugi::xml_node elem = {});
bool GetAttrU16(Request& r, uint16_t& target, const char* name, bool required,
                pugi::xml_node elem = {});
bool GetAttrU8(Request& r, uint8_t& target, const char* name, bool required,
               pugi::xml_node elem = {});
// The value's low 16 bits are stored, then compared (unsigned) with min and max.
bool GetAttrUShortRange(Request& r, uint16_t& target, uint16_t min, uint16_t max,
                        const char* name, bool required, pugi::xml_node elem = {});
// The value is stored; it must lie in min..max or be -1.
bool GetAttrIntRange(Request& r, int32_t& target, int32_t min, int32_t max, const char* name,
                     bool required, pugi::xml_node elem = {});

// ---- addresses
// Twelve hex digits, or six hex groups separated by blanks, "-" or ":"; empty is absent.
bool GetAttrMac(Request& r, uint8_t (&target)[6], const char* name, bool required,
                pugi::xml_node elem = {});
// Dotted IPv4 or IPv6 text; empty clears the target.
bool GetAttrIpAddr(Request& r, common_addr_t& target, const char* name, bool required,
                   pugi::xml_node elem = {});
// Dotted IPv4 only, stored in network byte order.
bool GetAttrIPv4(Request& r, uint32_t& target, const char* name, bool required,
                 pugi::xml_node elem = {});

// ---- writers (append one attribute)
void SetAttrText(pugi::xml_node elem, const char* name, const char* text);
void SetAttrLatin1(pugi::xml_node elem, const char* name, const char* latin1);
void SetAttrUnsigned(pugi::xml_node elem, const char* name, unsigned long value);
void SetAttrIPv4(pugi::xml_node elem, const char* name, uint32_t ipv4_net);
void SetAttrMac(pugi::xml_node elem, const char* name, const uint8_t mac[6]);
// The text enciphered for the client; false, and nothing written, when it cannot be.
bool SetAttrEncrypted(pugi::xml_node elem, const char* name, const char* text);
bool SetAttrEncryptedLatin1(pugi::xml_node elem, const char* name, const char* latin1);
// The value in decimal; with raw logging on also hex_name with "0x%x".
void SetAttrIdHex(pugi::xml_node elem, int32_t value, const char* name, const char* hex_name);

// ---- helpers
// Pairs of hex digits to bytes (out needs strlen(hex) / 2 bytes); -1 (logged) for an odd
// length or a pair that is no hex number.
int axiUtilHex2Bin(uint8_t* out, const char* hex);
// Two upper-case hex digits a byte and a NUL (out needs 2n + 1 bytes).
void axiUtilBin2Hex(char* out, const uint8_t* bytes, size_t n);
// An optional "0x" or "0X", then hex digits up to the first other character; "" is 0.
uint32_t vniParseHex(const char* text);
// Copies at most size - 1 bytes of text and terminates (size 0 writes nothing).
void vniCopyString(char* buffer, size_t size, const char* text);
// What an XML name may hold (ASCII letters, digits, "_", "-", "." and any non-ASCII byte;
// no namespace prefix), so that an attribute of that name keeps the document well formed.
bool vniIsXmlName(const char* s);
// Nothing when every line of the text is a configuration the template converter takes (or
// the text is empty), else the first line it refuses (the whole text when the converter
// knows none of its options).
std::optional<std::string> vniCheckCoaConfig(const char* text);

}  // namespace Vni
