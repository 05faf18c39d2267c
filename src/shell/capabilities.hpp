#pragma once
#include <vector>

#include "platform/app_config.hpp"

namespace tessary::shell {

// The two capability sets compiled into the configuration.
std::vector<platform::Capability> compiled_capabilities();

}  // namespace tessary::shell
