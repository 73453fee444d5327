// The attribute cipher of password-like attributes: RSA with PKCS #1 v1.5 padding, the
// text with its NUL in chunks of at most 53 bytes, one 64-byte block per chunk, all
// blocks as standard Base64. The signals hold plain text; only the XML attribute holds
// the enciphered form. The key pair is the one the installation's sites use: a PEM file
// named by the setting HVN_ATTR_KEY, read once per process (at QACL's init, else at the
// first use). Without a key both operations fail. The clients of QAXI encipher with its
// public half (axiUtilGetPublicKey).
#pragma once
#include <openssl/evp.h>

// Installs the key pair (takes a reference of its own; NULL removes it) in place of the
// installation's key, which is then no longer read. Thread-safe.
void axiUtilSetAttrKey(EVP_PKEY* key);

// Reads a PEM private key (RSA of 512 bits) and installs it; false, after one level-4
// line naming the file and the fault, when the file is missing, may be read by group or
// others, or holds no such key (the key in place stays).
[[nodiscard]] bool axiUtilLoadAttrKey(const char* pem_path);

// Reads the installation's key (HVN_ATTR_KEY) unless it was read or a key was installed
// before; every caller returns once it is in place or has failed. Thread-safe.
void axiUtilInitAttrKey();

// Enciphers the text and its NUL; a new block of the guarded heap (free it with
// dossFreeMem), or NULL after "Converting data failed (axiUtil)".
char* axiUtilEncryptAttr(const char* plain);

// Deciphers into out (at least strlen(text) + 1 bytes) and returns the number of plain
// bytes, including the NUL the enciphering side added; -1 when the Base64 length is no
// multiple of 64 ("Odd length (axiUtil)") or when any block fails to decipher. The
// output is not terminated.
int axiUtilDecryptAttr(char* out, const char* text);

// The public half of the installed key as clients are given it: the modulus as 128 and
// the exponent as 8 upper-case hex digits (most significant byte first, leading zero
// bytes kept). false, with both texts empty, when no key is installed.
[[nodiscard]] bool axiUtilGetPublicKey(char modulus[129], char exponent[9]);
