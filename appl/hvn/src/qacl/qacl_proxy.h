// The proxy registries of the QACL task: requests by signal number (the request path),
// responses and events by element name (the answer path). Filled once by
// Qacl::init_proxies at module init, before any task runs, and never changed after.
#pragma once
#include <map>
#include <string>
#include <unordered_map>

#include "qacl_internal.h"

namespace Qacl {

using SignoRegistry = std::map<SIGSELECT, const XMLProxyBase*>;
using TagRegistry = std::unordered_map<std::string, const XMLProxyBase*>;

// Builds the 178 proxies (first call only), fills both registries and checks that every
// number of the three ranges has its proxy; a gap ends the process. Returns true.
bool init_proxies();

// True when every number of [first, end) has an entry; logs each missing one.
[[nodiscard]] bool check_proxy(const SignoRegistry& registry, SIGSELECT first, SIGSELECT end,
                               const char* range_name);

// The 59 request proxies.
const SignoRegistry& get_signo_to_proxy();
// The 59 response and 60 event proxies.
const TagRegistry& get_tag_to_proxy();

}  // namespace Qacl
