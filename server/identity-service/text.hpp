#pragma once
// The servers' one way of joining message texts.

#include "common/text.hpp"

namespace tessary::identity_service {
using server_common::cat;
}  // namespace tessary::identity_service
