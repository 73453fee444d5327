/*
 * Sorts pointers to a table's rows by path so that find can search by halving; rows are not
 * copied, so the table must outlive the index.
 */
#include "web_rom.h"

#include <algorithm>

namespace web {

Rom::Rom(const RomFileEntry* table) {
  for (const RomFileEntry* e = table; e && e->path; ++e) index_.push_back(e);
  std::sort(index_.begin(), index_.end(), [](const RomFileEntry* a, const RomFileEntry* b) {
    return std::string_view(a->path) < std::string_view(b->path);
  });
}

const RomFileEntry* Rom::find(std::string_view path) const {
  auto it = std::lower_bound(
      index_.begin(), index_.end(), path,
      [](const RomFileEntry* e, std::string_view p) { return std::string_view(e->path) < p; });
  // lower_bound may stop at a later path, hence the test for equality.
  return it != index_.end() && std::string_view((*it)->path) == path ? *it : nullptr;
}

}  // namespace web
