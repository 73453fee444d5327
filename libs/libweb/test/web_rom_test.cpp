// The table web_rom() compiles from the tests' folder: its rows against the folder on disk.
#include "web_rom.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <map>
#include <string>

#include "web_directives.h"
#include "web_target.h"
#include "web_test_env.h"

namespace webtest {
namespace {

namespace fs = std::filesystem;

// Adding 16 to the window bits makes zlib expect a gzip header and trailer. Failures come back as
// a text in parentheses, so the caller's comparison with the file's bytes fails and shows the
// reason. Input that is cut short ends the loop too, as inflate() then stops returning Z_OK.
std::string gunzip(const unsigned char* data, size_t size) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "(no zlib)";
  z.next_in = const_cast<unsigned char*>(data);
  z.avail_in = static_cast<uInt>(size);
  std::string out;
  char chunk[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "(bad gzip)";
}

std::string parent(const std::string& path) { return path.substr(0, path.rfind('/')); }

TEST(WebRom, RowsAreTheFolderInTreeOrder) {
  const web::RomFileEntry* rows = rom_files_get();
  std::vector<const web::RomFileEntry*> all;
  // The table has no stored length; a row with a null path ends it.
  for (const web::RomFileEntry* e = rows; e->path; ++e) all.push_back(e);
  const web::RomFileEntry& end = rows[all.size()];
  EXPECT_TRUE(end.path == nullptr && end.data == nullptr && end.size == 0 && end.num == 0);
  ASSERT_FALSE(all.empty());
  EXPECT_STREQ(all[0]->path, "/rom");

  // Every row: its directory's row came before it and everything since then lies below
  // that directory; files of a directory come before its subdirectories, each sorted.
  std::map<std::string, size_t> dir_row;
  // Keyed by the parent directory. A first child is compared with the empty string that operator[]
  // creates, so it passes.
  std::map<std::string, std::string> last_file, last_dir;
  std::map<std::string, bool> dirs_begun;
  for (size_t i = 0; i < all.size(); ++i) {
    const web::RomFileEntry& e = *all[i];
    const std::string path = e.path;
    SCOPED_TRACE(path);
    const bool dir = web::rom_is_dir(e);
    // A file's number is its row index plus one: the file at index 3 has 4. Directories have 0.
    EXPECT_EQ(e.num, dir ? 0 : static_cast<int32_t>(i + 1));
    if (dir) {
      EXPECT_EQ(e.size, 0);
    }
    if (dir) dir_row[path] = i;
    // The root has no parent row, so only its own position is recorded.
    if (i == 0) continue;
    const std::string up = parent(path);
    // Must come before the lookup below, where operator[] would insert row 0 for an unknown
    // parent.
    ASSERT_TRUE(dir_row.count(up));
    // The slash after the parent matters: without it "/rom/sub2/x" would pass as lying below
    // "/rom/sub".
    for (size_t j = dir_row[up] + 1; j < i; ++j)
      EXPECT_EQ(std::string(all[j]->path).rfind(up + "/", 0), 0u) << all[j]->path;
    if (dir) {
      EXPECT_LT(last_dir[up], path);
      last_dir[up] = path;
      dirs_begun[up] = true;
    } else {
      EXPECT_FALSE(dirs_begun[up]) << "file after a subdirectory";
      EXPECT_LT(last_file[up], path);
      last_file[up] = path;
    }
  }

  // The folder: each file byte for byte, each directory, and a gzip copy for exactly the
  // extensions the file handler answers from one.
  const web::Rom rom(rows);
  const std::string gz_exts = web::default_settings().files.gzip_extensions;
  // Starts at one for the "/rom" row, which the directory iterator does not yield.
  size_t expected_rows = 1;
  for (const auto& item : fs::recursive_directory_iterator(WEB_TEST_ROM)) {
    const std::string rel = fs::relative(item.path(), WEB_TEST_ROM).string();
    SCOPED_TRACE(rel);
    const web::RomFileEntry* e = rom.find("/rom/" + rel);
    ASSERT_NE(e, nullptr);
    ++expected_rows;
    if (item.is_directory()) {
      EXPECT_TRUE(web::rom_is_dir(*e));
      continue;
    }
    const std::string bytes = read_file(item.path());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e->data), e->size), bytes);
    const web::RomFileEntry* gz = rom.find("/rom/" + rel + ".gz");
    // Checked both ways: a listed extension needs its copy, and another one must not have any.
    const bool mapped = web::list_has(gz_exts, web::path_extension(rel));
    EXPECT_EQ(gz != nullptr, mapped);
    if (gz) {
      ++expected_rows;
      EXPECT_EQ(gunzip(gz->data, gz->size), bytes);
    }
  }
  // The loop goes from disk to table only; the equal count is what catches rows with nothing
  // behind them on disk.
  EXPECT_EQ(all.size(), expected_rows);
  // Lookup is by exact path: neither a trailing slash nor a mere prefix of a row finds it.
  EXPECT_EQ(rom.find("/rom/sub/"), nullptr);
  EXPECT_EQ(rom.find("/rom/nothing.html"), nullptr);
  EXPECT_EQ(rom.find("/ro"), nullptr);
}

}  // namespace
}  // namespace webtest
