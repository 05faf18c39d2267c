// Until the capability table is compiled in, every platform operation is refused.
#include "acl.hpp"

namespace tessary::platform {
struct AccessControl::Table {};
AccessControl::AccessControl(const std::vector<Capability>&) {}
std::expected<void, std::string> AccessControl::check(std::string_view operation, const Caller&) const {
  return std::unexpected("Command " + std::string(operation) + " not allowed by ACL");
}
}  // namespace tessary::platform
