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

class AccessControl {
 public:
  // Resolves the sets into the table of granted operations once.
  explicit AccessControl(const std::vector<Capability>& sets);
  // Grants when some grant of `operation` covers the caller's window and the origin
  // is the application's own; else "Command {} not allowed by ACL".
  std::expected<void, std::string> check(std::string_view operation, const Caller& caller) const;

 private:
  struct Table;
  std::shared_ptr<const Table> table_;
};

}  // namespace tessary::platform
