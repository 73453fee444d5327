// The attribute cipher of password-like attributes: RSA with PKCS #1 v1.5 padding, the
// text with its NUL in chunks of at most 53 bytes, one 64-byte block per chunk, all
// blocks as standard Base64. The signals hold plain text; only the XML attribute holds
// the enciphered form. The key pair is the one the sites use; its owner installs it with
// axiUtilSetAttrKey (the client interface, from its setting). Without a key both
// operations fail.
#pragma once
#include <openssl/evp.h>

// Installs the key pair (takes a reference of its own; NULL removes it). Thread-safe.
void axiUtilSetAttrKey(EVP_PKEY* key);

// Enciphers the text and its NUL; a new block of the guarded heap (free it with
// dossFreeMem), or NULL after "Converting data failed (axiUtil)".
char* axiUtilEncryptAttr(const char* plain);

// Deciphers into out (at least strlen(text) + 1 bytes) and returns the number of plain
// bytes, including the NUL the enciphering side added; -1 when the Base64 length is no
// multiple of 64 ("Odd length (axiUtil)") or when any block fails to decipher. The
// output is not terminated.
int axiUtilDecryptAttr(char* out, const char* text);
