#pragma once
#include <memory>

#include "bridge/command.hpp"

namespace tessary::bridge::connector {

// A test build reads its connector overrides (resolver, trusted test authority,
// shortened time-outs) from the environment; any other build returns null.
std::shared_ptr<const Seams> seams_from_environment();

}  // namespace tessary::bridge::connector
