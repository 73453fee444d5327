// Random bytes straight from the operating system's source (getrandom), for tokens,
// tickets and one-time passwords that must not be predictable.
#pragma once
#include <cstddef>
#include <cstdint>

// Fills n bytes; a source that fails takes the fatal path (nothing can be made safely then).
void os_random_bytes(void* out, size_t n);
// A random 32-bit number that is not 0.
uint32_t os_random_nonzero32();
