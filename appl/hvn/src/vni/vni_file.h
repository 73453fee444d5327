// File transfer of QAXI clients: "GetFile" downloads and "PutFile" uploads one file in
// Base64 chunks, one chunk a request. Besides the plain files of the download folder the
// names select built-in sources and targets: the configuration backup and upload, an archive
// of the configuration folder, the system configuration file, the site template and the
// per-site provisioning files of the store, and test patterns. QAXI task, under the VNI mutex.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Vni {

class Request;

// The transfers of one connection: at most one download and one upload at a time. Made at
// the connection's first transfer; its destructor removes a temporary upload left behind.
class FileInfo {
 public:
  FileInfo() = default;
  ~FileInfo();
  FileInfo(const FileInfo&) = delete;
  FileInfo& operator=(const FileInfo&) = delete;

  // ---- download: a memory buffer or an open file; the name is empty when none runs
  std::string download;   // the name, with ":<cvnId>" for a provisioning file
  std::vector<uint8_t> buffer;
  bool from_memory = false;
  int fd = -1;
  uint64_t position = 0;  // bytes sent
  void EndDownload();

  // ---- upload into a temporary file of the private run folder
  std::string upload;       // as download
  std::string upload_path;  // "" once the store took the file over
  int upload_fd = -1;
  uint64_t upload_position = 0;
  int upload_cvn = 0;
  // Closes and removes the temporary file.
  void EndUpload();
};

void RequestGetFile(Request& r);
void RequestPutFile(Request& r);

// Bytes of a "GetFile" chunk, and the most a whole upload may hold.
constexpr size_t kDownloadChunk = 900;
constexpr uint64_t kUploadMax = 16 * 1024 * 1024;

// Opens name below folder for reading: a regular file reached through folders only, never
// through a link, "..", "." or an empty part; -1 for anything else (errno says why).
int vniOpenBelow(const std::string& folder, const std::string& name);

// Packs the folder into a gzip-compressed tar written to fd, its members named below
// member (regular files and folders; links and other kinds are left out). false on a write
// or compression failure.
bool vniPackFolder(const std::string& folder, const char* member, int fd);

}  // namespace Vni
