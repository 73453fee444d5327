// Inner parts of the management accounts shared by their sources and tests: the password
// policy, the constant-time text comparison, the initial administrator password and the
// table access of the MA block.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qcnf_ma.h"

// Where a generated initial administrator password is written once (under HVN_ROOT).
constexpr const char QCNF_HVN_ADMIN_PASSWORD_FILE[] = "/var/opt/hvn/hvn_admin_password";
// Length of a generated initial password.
constexpr size_t QCNF_HVN_GENERATED_PASSWORD_CHARS = 16;

// Password policy of a new password (RV_OK or codes 50..56, each refusal logged).
// host NULL: the host name could not be read; oldpassword NULL or "": not given.
[[nodiscard]] CnfRetValue hvn_account_password_policy(const char* password, const char* name,
                                                      const char* oldpassword, const char* host);
// The host name the policy compares against (at most 254 bytes); false when unreadable.
bool hvn_account_host_name(char* out, size_t size);
// Replaces where the host name comes from (tests); NULL restores the machine's name.
void hvn_account_set_host_source(bool (*source)(char* out, size_t size));
// a and b equal or one containing the other (both ignoring case), or at least half of
// the positions both have holding the same character (case sensitive).
int password_similar(const char* a, const char* b);
// password_similar for the password or the password reversed.
int password_similar_either_way(const char* password, const char* other);
// 1 when the texts of two 65-byte fields are equal (up to their NUL or the field's end);
// the time taken does not depend on the texts.
int hvn_account_text_equal(const char* a, const char* b);

// A random password of QCNF_HVN_GENERATED_PASSWORD_CHARS characters that passes the
// policy for the administrator's name and this host.
void hvn_account_generate_password(char out[QCNF_HVN_ACCOUNT_TEXT_SIZE]);
// The built-in administrator's initial password: HVN_ADMIN_PASSWORD when it is usable,
// else the one kept in the password file, else a generated one written to that file.
void hvn_account_initial_password(char out[QCNF_HVN_ACCOUNT_TEXT_SIZE]);

// Table access of the file code; callers hold "qcnfs".
const QcnfHvnAccount_t* hvn_account_slot(int id);
// Loading: a complete MA line goes into the slot of its id without checks.
void hvn_account_load(const QcnfHvnAccount_t& account);
// One MA line with its "\r\n"; returns its length (as snprintf).
int format_ma_line(const QcnfHvnAccount_t& account, char* out, size_t size);
