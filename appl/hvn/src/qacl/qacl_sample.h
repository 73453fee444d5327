// Sample structures for tests, benchmarks and the fuzz target, made by walking the same
// field rows as the writer and the reader.
#pragma once
#include <cstdint>
#include <string>

#include "qacl_desc.h"

namespace Qacl {

// Fills a zero-filled structure (head included, but not the head's signal number and
// site). full: every field present at its largest (strings of N bytes, arrays to
// capacity, extreme numbers); otherwise a choice of fields, sizes and values drawn from
// the seed. Write-only fields stay 0. Every value survives a write and a read.
void fill_sample(const StructDesc& d, void* s, uint64_t seed, bool full);

// The path of the first read field or presence that differs between two structures of
// the description ("accountState[1].username"), "" when they agree.
std::string first_difference(const StructDesc& d, const void* a, const void* b);

// The next value of a small deterministic generator (splitmix64).
uint64_t sample_next(uint64_t& state);

}  // namespace Qacl
