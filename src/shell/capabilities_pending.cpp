/*
 * Gives the configuration an empty list of capability sets.
 */
#include "capabilities.hpp"

namespace tessary::shell {
std::vector<platform::Capability> compiled_capabilities() { return {}; }
}  // namespace tessary::shell
