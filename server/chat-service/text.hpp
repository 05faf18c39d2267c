#pragma once
// The servers' one way of joining message texts and of ASCII case.

#include "common/text.hpp"

namespace tessary::chat_service {
using server_common::ascii_iequals;
using server_common::ascii_lower;
using server_common::cat;
}  // namespace tessary::chat_service
