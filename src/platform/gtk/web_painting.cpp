/*
 * Decides whether the page process paints on the CPU and puts the variable in place only for that
 * start. paint_on_cpu() judges from the environment and whether a render node exists, which
 * gpu_render_node_present() finds by scanning /dev/dri. choose_web_painting() sets the variable
 * and records that in variable_set_here; end_web_painting_choice() removes it only when that flag
 * says this process set it.
 */
#include "platform/gtk/web_painting.hpp"

#include <glib.h>

#include <array>
#include <optional>
#include <string>

namespace tessary::platform::gtk {

namespace {

constexpr const char* kCpuPainting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// Set by choose_web_painting() when it put the variable in place (main thread).
bool variable_set_here = false;

// Mesa's reading of a boolean option: unset, empty and the usual "no" words are off.
bool mesa_option_on(const std::optional<std::string>& value) {
  if (!value || value->empty()) return false;
  static constexpr std::array<const char*, 5> kOff = {"0", "n", "no", "f", "false"};
  for (const char* off : kOff) {
    if (g_ascii_strcasecmp(value->c_str(), off) == 0) return false;
  }
  return true;
}

}  // namespace

bool paint_on_cpu(const UserEnvironment& env, bool has_render_node) {
  // Any value counts as the user's choice, even an empty one or "0", so a set variable is never
  // overridden.
  if (env.variable(kCpuPainting)) return false;
  // For example "true" or "1" turns CPU painting on, while "no", "F" or an empty value leaves the
  // other checks to decide.
  if (mesa_option_on(env.variable("LIBGL_ALWAYS_SOFTWARE"))) return true;
  if (auto driver = env.variable("GALLIUM_DRIVER"); driver && (*driver == "llvmpipe" || *driver == "softpipe"))
    return true;
  return !has_render_node;
}

bool gpu_render_node_present() {
  // A missing or unreadable /dev/dri counts as no render node, so paint_on_cpu() then chooses the
  // CPU.
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  if (!dir) return false;
  bool found = false;
  while (const char* name = g_dir_read_name(dir)) {
    if (g_str_has_prefix(name, "renderD")) {
      found = true;
      break;
    }
  }
  g_dir_close(dir);
  return found;
}

void choose_web_painting() {
  if (variable_set_here || !paint_on_cpu(system_environment(), gpu_render_node_present())) return;
  // Overwrite is FALSE, so a value set in the meantime is kept; the flag is true only when
  // g_setenv succeeded.
  variable_set_here = g_setenv(kCpuPainting, "1", FALSE);
}

// A call with nothing recorded does nothing, so repeated calls or a call without
// choose_web_painting() are harmless.
void end_web_painting_choice() {
  if (!variable_set_here) return;
  g_unsetenv(kCpuPainting);
  variable_set_here = false;
}

}  // namespace tessary::platform::gtk
