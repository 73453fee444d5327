// Module QACL beyond its table entries: the console command "qacl" and the trace printer
// of message texts, which masks every secret a text carries.
#pragma once
#include <cstddef>

#include "kxp.h"

// Posted by the QACL task after its status dump; "qacl status" waits for it.
extern XsId_t qacl_cmd_sem;

void qacl_cmd(int argc, char** argv);
void qacl_cmd_usage();

// Longest text a trace formats; a longer one is cut to one byte less.
constexpr size_t QACL_TRACE_BUFFER = 66560;
// Characters of one trace line; a longer text is logged in pieces.
constexpr size_t QACL_TRACE_PIECE = 750;

// Formats a message text and logs it at `level` under `key`, in pieces, when the key's
// level lets it through. Secrets in the text (passwords, a handset's "ac" and "uak",
// private keys) show as asterisks of the same length.
void qacl_trace(int key, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

namespace Qacl {

// Overwrites with '*' the value of every secret attribute in an XML text: the password
// attributes, the handset's "ac" and "uak" and the private key of every message in the
// catalogue, wherever their element stands. Works on any text, well-formed or not.
void mask_secrets(char* text, size_t length);

}  // namespace Qacl
