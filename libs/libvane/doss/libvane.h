// Common library start-up and small utilities.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "spy.h"

// Starts the common library: folders, console table, logging, KXP, signals and timer
// task. The KXP, signal and timer parts start once per process.
void libvane_init(const char* process_name, spy_output_fcn_t output, int start_signals,
                  int start_timer, int timer_priority);
const char* libvane_process_name();
const char* libvane_base_dir();  // "/var/opt/<process>" under HVN_ROOT
// mask AND the system type: 1 standard, 2 the variant "with Cloud-ID".
int libvane_check_system_type(int mask);
const char* libvane_get_version_text();

// Creates every missing folder of the path (with is_dir 0 only those of its parent).
int common_mkdir_p(const char* path, mode_t mode, int is_dir);
// 0, or -1 source not opened, -2 target not opened, -3 read failed, -4 short write.
// The target is created 0640 and synced before it is closed.
int common_copy_file(const char* source, const char* target);
// Deletes a file or a folder with all its content; symbolic links are removed, never
// followed. 0 or -1.
int common_remove_tree(const char* path);

// Bounded copy and append that always terminate; a truncation is logged.
size_t hvn_strlcpy(char* dst, const char* src, size_t size);
size_t hvn_strlcat(char* dst, const char* src, size_t size);
#ifndef strlcpy
#define strlcpy hvn_strlcpy
#define strlcat hvn_strlcat
#endif

// ---- addresses ----
// 16 bytes in network order; IPv4 a.b.c.d as ::ffff:a.b.c.d, 0.0.0.0 as all zero
// (which also means no address).
struct common_addr_t {
  uint8_t b[16];
};
void common_addr_clear(common_addr_t* addr);
void common_addr_from_ipv4(uint32_t ipv4_net, common_addr_t* addr);
// 1 for a dotted IPv4 or an IPv6 text, else 0 (the record is then cleared).
[[nodiscard]] int common_addr_from_str(const char* text, common_addr_t* addr);
// IPv4-mapped as dotted text, all zero as "", anything else as IPv6 text (RFC 5952).
char* common_addr_to_str(const common_addr_t* addr, char* buf, size_t size);
char* common_inet_ntoa(uint32_t ipv4_net, char* buf);  // buf of at least 16 bytes

// The host's own IPv4 address (network order): the first listed interface that is not
// 127.0.0.1. 0 when there is none (logged); asked once, never retried in a loop.
uint32_t common_get_own_addr();
const char* common_get_own_addr_str();   // "" when there is none
const char* common_get_own_addr6_str();  // always ""

// ---- Base64 (standard alphabet, "=" padding) ----
constexpr size_t common_base64_encoded_size(size_t len) { return (len + 2) / 3 * 4 + 1; }
// Writes the text and its NUL; returns its length, or 0 when out_size is too small.
size_t common_base64_encode(char* out, size_t out_size, const void* data, size_t len);
// Decodes the leading run of alphabet characters (stops at "=", a line break, any
// other character or the end). Returns the bytes written, -1 when out_size is too small.
ssize_t common_base64_decode(uint8_t* out, size_t out_size, const char* text);
