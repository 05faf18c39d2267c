// The page process's painter: the CPU where OpenGL can only be a software one,
// WebKit's default elsewhere, and never against the user's own choice.
#include <glib.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "platform/gtk/web_painting.hpp"

namespace tessary::platform::gtk {
namespace {

UserEnvironment table(std::map<std::string, std::string, std::less<>> variables) {
  return UserEnvironment{[variables](std::string_view name) -> std::optional<std::string> {
                           auto it = variables.find(name);
                           if (it == variables.end()) return std::nullopt;
                           return it->second;
                         },
                         [] { return std::optional<std::string>(); }};
}

TEST(WebPainting, CpuOnlyWhereOpenGlIsSoftware) {
  struct Case {
    const char* what;
    std::map<std::string, std::string, std::less<>> variables;
    bool render_node;
    bool cpu;
  } cases[] = {
      {"a GPU render node, nothing set", {}, true, false},
      {"no GPU render node", {}, false, true},
      {"Mesa told to render in software", {{"LIBGL_ALWAYS_SOFTWARE", "1"}}, true, true},
      {"Mesa's software switch off", {{"LIBGL_ALWAYS_SOFTWARE", "false"}}, true, false},
      {"Mesa's software switch empty", {{"LIBGL_ALWAYS_SOFTWARE", ""}}, true, false},
      {"llvmpipe driver", {{"GALLIUM_DRIVER", "llvmpipe"}}, true, true},
      {"softpipe driver", {{"GALLIUM_DRIVER", "softpipe"}}, true, true},
      {"a GPU driver named", {{"GALLIUM_DRIVER", "radeonsi"}}, true, false},
      {"the user chose GPU painting", {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}}, false, false},
      {"the user chose CPU painting already", {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paint_on_cpu(table(c.variables), c.render_node), c.cpu) << c.what;
  }
}

// The variable reaches only what starts between the choice and its end, and a value
// of the user's own survives both.
TEST(WebPainting, VariableSetOnlyUntilTheEnd) {
  const bool cpu = paint_on_cpu(system_environment(), gpu_render_node_present());
  const char* name = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
  ASSERT_EQ(g_getenv(name), nullptr);
  choose_web_painting();
  EXPECT_STREQ(g_getenv(name), cpu ? "1" : nullptr);
  end_web_painting_choice();
  EXPECT_EQ(g_getenv(name), nullptr);

  g_setenv(name, "0", TRUE);
  choose_web_painting();
  end_web_painting_choice();
  EXPECT_STREQ(g_getenv(name), "0");
  g_unsetenv(name);
}

}  // namespace
}  // namespace tessary::platform::gtk
