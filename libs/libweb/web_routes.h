// The route table: an immutable snapshot, matched by the longest literal prefix of the
// decoded path. The server swaps whole snapshots, so a request keeps the table it was
// routed with while a new one is put in place.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "web.h"

namespace web {

// The names of the methods of a Method bit set, as an Allow field lists them.
std::string method_names(uint32_t bits);

class RouteTable {
 public:
  explicit RouteTable(std::vector<Route> routes);
  // The index holds views of the routes' own prefixes.
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;
  // The route with the longest prefix that starts the path; nullptr when none does.
  const Route* match(std::string_view path) const;
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
  // Prefix lengths present, longest first, and each prefix to its route (a repeated
  // prefix: the later route wins).
  std::vector<std::size_t> lengths_;
  std::unordered_map<std::string_view, std::size_t> by_prefix_;
};

}  // namespace web
