#pragma once
#include <span>

namespace tessary::shell {

// The application icon (icons/icon.png, 512 by 512), compiled into the executable.
std::span<const unsigned char> icon_png();

}  // namespace tessary::shell
