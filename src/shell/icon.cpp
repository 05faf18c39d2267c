#include "icon.hpp"

// The PNG file itself, pulled in by the assembler (TESSARY_ICON_FILE is its
// absolute path, set by the build).
asm(".section .rodata\n"
    ".balign 16\n"
    ".global tessary_icon_png\n.hidden tessary_icon_png\n"
    ".global tessary_icon_png_end\n.hidden tessary_icon_png_end\n"
    "tessary_icon_png:\n"
    ".incbin \"" TESSARY_ICON_FILE
    "\"\n"
    "tessary_icon_png_end:\n"
    ".previous\n");

extern "C" const unsigned char tessary_icon_png[];
extern "C" const unsigned char tessary_icon_png_end[];

namespace tessary::shell {

std::span<const unsigned char> icon_png() {
  return {tessary_icon_png, static_cast<std::size_t>(tessary_icon_png_end - tessary_icon_png)};
}

}  // namespace tessary::shell
