// The server's configuration directives: one table of {name, value, effect}, each row
// applied in code to the settings it governs. There is no configuration language to
// parse; a program that wants other values sets the fields after taking the defaults.
#pragma once
#include <string>
#include <string_view>

#include "web.h"

namespace web {

// What the file handlers of web_files.h do beyond finding the file.
struct FileOptions {
  std::string index;             // served for a path ending in "/"
  std::string gzip_extensions;   // answered from "<file>.gz" when the client takes gzip
  std::string cache_extensions;  // answered with "Cache-Control: max-age=<max_age>"
  unsigned max_age = 0;          // seconds
};

struct Settings {
  Limits limits;
  FileOptions files;
  bool secure_routes = false;  // routes a program adds default to secure-only
};

struct Directive {
  const char* name;
  const char* value;
  const char* effect;
  // Sets what the value governs; nullptr when the library meets the directive as a
  // whole (no setting of its own).
  void (*apply)(std::string_view value, Settings& s);
};

// The table and its size.
const Directive* directives(std::size_t* count);
// Default limits and file options with every directive applied.
const Settings& default_settings();

}  // namespace web
