// Common library start-up and small utilities.
#pragma once
#include <sys/types.h>

#include <cstddef>

void libvane_init(const char* process_name, void (*output)(const char*), int start_signals,
                  int start_timer, int timer_priority);
const char* libvane_process_name();
// Creates every missing folder of the path (with is_dir 0 only those of its parent).
int common_mkdir_p(const char* path, mode_t mode, int is_dir);
size_t hvn_strlcpy(char* dst, const char* src, size_t size);
size_t hvn_strlcat(char* dst, const char* src, size_t size);
#ifndef strlcpy
#define strlcpy hvn_strlcpy
#define strlcat hvn_strlcat
#endif
