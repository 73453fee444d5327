// The names under which secrets travel on the client interfaces: the attributes of QAXI
// requests, answers and events and the members of the web UI's JSON messages. Every log line
// and trace of either interface shows the values of these names masked.
#pragma once
#include <string_view>

// Whether a QAXI attribute or a web JSON member of this name holds a secret (a password, PIN,
// key, access code, session token or launch ticket). Any name containing "password", in any
// letter case, counts as one.
bool secret_field_name(std::string_view name);
