/*
 * Turns method names into bits and back through one table, and finds the route for a path. The
 * constructor indexes the prefixes and collects their distinct lengths; match tries those lengths
 * from the longest down, so its first hit is the longest prefix.
 */
#include "web_routes.h"

#include <algorithm>

namespace web {

namespace {

struct MethodRow {
  const char* name;
  uint32_t bit;
};
constexpr MethodRow kMethods[] = {{"GET", kGet}, {"HEAD", kHead},     {"POST", kPost},
                                  {"PUT", kPut}, {"DELETE", kDelete}, {"OPTIONS", kOptions}};

}  // namespace

uint32_t method_bit(std::string_view name) {
  for (const MethodRow& m : kMethods)
    if (name == m.name) return m.bit;
  return 0;
}

std::string method_names(uint32_t bits) {
  std::string names;
  for (const MethodRow& m : kMethods)
    if (bits & m.bit) names += (names.empty() ? "" : ", ") + std::string(m.name);
  return names;
}

RouteTable::RouteTable(std::vector<Route> routes) : routes_(std::move(routes)) {
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    // A view into routes_, which must therefore stay unchanged once indexed.
    const std::string_view p = routes_[i].prefix;
    by_prefix_[p] = i;
    if (std::find(lengths_.begin(), lengths_.end(), p.size()) == lengths_.end())
      lengths_.push_back(p.size());
  }
  std::sort(lengths_.begin(), lengths_.end(), std::greater<>());
}

// One hash look-up per distinct prefix length: a table of many per-site routes has few.
const Route* RouteTable::match(std::string_view path) const {
  // With prefixes "/" and "/a/", the path "/a/x" is tried as "/a/" first, then "/". An empty
  // prefix has length 0 and matches whatever is left.
  for (std::size_t len : lengths_) {
    if (len > path.size()) continue;
    auto it = by_prefix_.find(path.substr(0, len));
    if (it != by_prefix_.end()) return &routes_[it->second];
  }
  return nullptr;
}

}  // namespace web
