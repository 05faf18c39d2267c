#pragma once
// The access check for platform operations, read from the capability sets.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app_config.hpp"
#include "operations.hpp"

namespace tessary::platform {

// The only origin that platform operations are granted to: the one at which the
// layer serves the embedded front end.
inline constexpr std::string_view kAppOrigin = app_origin;

class AccessControl {
 public:
  // Resolves the sets into the table of granted operations once.
  explicit AccessControl(const std::vector<Capability>& sets, std::string app_origin = std::string(kAppOrigin));
  // Grants when some grant of `operation` covers the caller's window and the origin
  // is the application's own; else "Command {} not allowed by ACL".
  std::expected<void, std::string> check(std::string_view operation, const Caller& caller) const;

 private:
  struct Table;
  std::shared_ptr<const Table> table_;
};

// The opener's URL test against the global scope of all sets: refused when a deny
// pattern matches, else allowed when an allow pattern matches. In a pattern "*"
// stands for any run of characters, "/" included; the URL's scheme is compared
// without regard to case.
bool opener_url_allowed(const std::vector<Capability>& sets, std::string_view url);

}  // namespace tessary::platform
