// File handlers for routes: a folder of a compiled-in table (web_rom.h) or a disk folder.
// GET and HEAD; a path ending in "/" gets the index file, a folder named without its
// "/" a redirect to it; the ".gz" copy of a mapped extension when the client takes gzip
// (Content-Encoding and Vary set); Cache-Control for the cache extensions, Last-Modified.
// A disk folder serves regular files only and never through a link leading out of it.
#pragma once
#include <string>
#include <string_view>

#include "web.h"
#include "web_directives.h"
#include "web_rom.h"

namespace web {

// The request's path with the prefix `strip` taken off ("" keeps it whole) is looked up
// below `documents`, a directory of the table such as "/rom/web".
Handler rom_files(const RomFileEntry* table, std::string documents, std::string strip = "",
                  FileOptions options = default_settings().files);

// The same below a disk folder, looked up anew at each request.
Handler disk_files(std::string folder, std::string strip = "",
                   FileOptions options = default_settings().files);

// A disk folder clients also write: GET and HEAD as disk_files, PUT of one name (the body
// arrives as the upload of a route whose upload_folder is this folder, and is renamed to
// the name), DELETE of one name, OPTIONS. A name is one segment: no "/", no leading dot,
// at most 255 bytes of UTF-8 without control characters (else 400).
Handler disk_store(std::string folder, std::string strip = "",
                   FileOptions options = default_settings().files);
// A name a client may write: one segment, as above.
bool file_name_ok(std::string_view name);
// The methods disk_store answers.
constexpr uint32_t kStoreMethods = kGet | kHead | kPut | kDelete | kOptions;

// Content-Type of a file extension (application/octet-stream for unknown ones).
std::string_view content_type(std::string_view extension);

}  // namespace web
