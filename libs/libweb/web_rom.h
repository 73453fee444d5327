// A folder compiled into the program (CMake function web_rom): one row a directory or
// file, mounted at "/rom". Rows come in tree order: a directory's row before its contents,
// its files (sorted by name) before its subdirectories (sorted); the table ends with an
// all-zero row.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

namespace web {

struct RomFileEntry {
  const char* path;           // absolute, under "/rom", no trailing slash
  const unsigned char* data;  // nullptr for a directory
  int32_t size;               // bytes; 0 for a directory
  int32_t num;                // 1-based row number of a file; 0 for a directory
};

// Looks paths up in a table; the index is built once.
class Rom {
 public:
  explicit Rom(const RomFileEntry* table);
  // The row of exactly this path, nullptr when none.
  const RomFileEntry* find(std::string_view path) const;
  std::size_t rows() const { return index_.size(); }

 private:
  std::vector<const RomFileEntry*> index_;  // sorted by path
};

inline bool rom_is_dir(const RomFileEntry& e) { return e.data == nullptr; }

}  // namespace web

// The accessor web_rom() defines unless it is given another name.
const web::RomFileEntry* rom_files_get();
