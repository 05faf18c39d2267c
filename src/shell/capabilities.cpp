// The capability sets, compiled in from config/capabilities/*.json.
#include "capabilities.hpp"

#include <nlohmann/json.hpp>
#include <tessary/capability_sets.hpp>

#include <stdexcept>

namespace tessary::shell {
namespace {

std::vector<std::string> strings(const nlohmann::json& object, const char* key) {
  std::vector<std::string> out;
  if (auto it = object.find(key); it != object.end()) out = it->get<std::vector<std::string>>();
  return out;
}

platform::Capability parse(std::string_view text) {
  const auto j = nlohmann::json::parse(text);
  platform::Capability set;
  set.identifier = j.at("identifier").get<std::string>();
  set.windows = strings(j, "windows");
  set.permissions = strings(j, "permissions");
  if (auto scopes = j.find("scopes"); scopes != j.end()) {
    for (const auto& [plugin, scope] : scopes->items()) {
      // Only the opener reads a scope; a scope for anything else would be a
      // silent no-op, so the data is refused instead.
      if (plugin != "opener") throw std::invalid_argument("capability " + set.identifier + ": unknown scope " + plugin);
      set.opener_scope.allow = strings(scope, "allow");
      set.opener_scope.deny = strings(scope, "deny");
    }
  }
  return set;
}

}  // namespace

std::vector<platform::Capability> compiled_capabilities() {
  // The texts are fixed at build time and a test parses them, so a failure here
  // is a build defect, not a run-time condition.
  std::vector<platform::Capability> sets;
  for (std::string_view text : settings::capability_sets) sets.push_back(parse(text));
  return sets;
}

}  // namespace tessary::shell
