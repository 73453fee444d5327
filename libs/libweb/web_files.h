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

// Content-Type of a file extension (application/octet-stream for unknown ones).
std::string_view content_type(std::string_view extension);

}  // namespace web
