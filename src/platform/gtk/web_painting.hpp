#pragma once
// How the page process paints the pages' layers. WebKitGTK paints them through
// OpenGL by default; where the only OpenGL is a software one (no GPU device, or
// Mesa told to render in software) that means an emulated GPU: slower than WebKit's
// own CPU painter and some 40-50 MiB more memory in the page process (the layers'
// textures and the GL painter's caches), for the same picture. There the page
// process is started with WebKit's CPU painter (WEBKIT_SKIA_ENABLE_CPU_RENDERING,
// which WebKit reads only from its processes' environment). The variable is set
// just while the page process starts and taken away again, so that no command or
// program the application starts later inherits it; a value the user set is left
// alone either way.
#include "platform/user_folders.hpp"

namespace tessary::platform::gtk {

// True when the page process should paint on the CPU: the user has not chosen
// either way (WEBKIT_SKIA_ENABLE_CPU_RENDERING unset) and OpenGL can only be a
// software one: Mesa is told so (LIBGL_ALWAYS_SOFTWARE on, GALLIUM_DRIVER llvmpipe
// or softpipe) or there is no GPU render node (`has_render_node`).
bool paint_on_cpu(const UserEnvironment& env, bool has_render_node);

// Whether /dev/dri holds a GPU render node (renderD*).
bool gpu_render_node_present();

// Sets the variable when paint_on_cpu() holds for this process and machine. Call it
// before any thread that reads the environment runs and before the first web view.
void choose_web_painting();

// Takes the variable away again if choose_web_painting() set it; call it once the
// first web view's page process has started (it starts with the view's first load).
void end_web_painting_choice();

}  // namespace tessary::platform::gtk
