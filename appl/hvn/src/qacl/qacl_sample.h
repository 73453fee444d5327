// Sample structures for tests, benchmarks and the fuzz target, made by walking the same
// field rows as the writer and the reader.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "qacl_desc.h"

namespace Qacl {

// Fills a zero-filled structure (head included, but not the head's signal number and
// site). full: every field present at its largest (strings of N bytes, arrays to
// capacity, extreme numbers); otherwise a choice of fields, sizes and values drawn from
// the seed. Write-only fields stay 0. Every value survives a write and a read.
void fill_sample(const StructDesc& d, void* s, uint64_t seed, bool full);

// The path of the first read field or presence that differs between two structures of
// the description ("accountState[1].username"), "" when they agree. present_only:
// compare only fields present in both, texts up to their NUL (what a writer sends).
std::string first_difference(const StructDesc& d, const void* a, const void* b,
                             bool present_only = false);

// Zeroes what a reader leaves as it was in memory that was not cleared: the entries of
// every array beyond its count, its children's included (within the entries up to it, the
// same again), and the room after the NUL of each kTextToNul string. A structure read by
// a proxy then compares with memcmp against one made in zero-filled memory.
void clear_unread(const StructDesc& d, void* s);

// A text field (string form) of a structure, its head's included: the rows from the
// structure down to it, through children and the first entry of arrays.
struct TextPath {
  std::vector<const Field*> rows;
  std::string name;  // as the converters' lines name it: "msg.content"
};
std::vector<TextPath> text_paths(const StructDesc& d);
// Makes only the path present in a zero-filled structure (children's presence, arrays of
// one entry) and stores text, cut to the field's size, in the field.
void put_text(void* s, const TextPath& path, const std::string& text);

// The next value of a small deterministic generator (splitmix64).
uint64_t sample_next(uint64_t& state);

}  // namespace Qacl
