// The process plugin: restart after an update, and exit.
//   "plugin:process|restart"      -> starts the installed executable again once this
//                                    process has ended, then ends the event loop
//   "plugin:process|exit" {code?} -> ends the event loop with `code` (no capability
//                                    set grants it)
#include "platform/plugins.hpp"
#include "platform/updater/install.hpp"

namespace tessary::platform {

Plugin process_plugin() {
  return Plugin{"process",
                [](Application&) -> std::expected<void, std::string> {
                  // Fixed at start: after an update /proc/self/exe names the replaced file.
                  updater::installed_executable();
                  updater::launch_arguments();
                  return {};
                },
                [](OperationTable& table) {
                  table.add("plugin:process|restart", [](Application& app, const Caller&, const json&, Reply reply) {
                    auto spawned =
                        updater::spawn_after_exit(updater::installed_executable(), updater::launch_arguments());
                    if (!spawned) return reply(std::unexpected(spawned.error()));
                    reply(json(nullptr));
                    app.post_to_main([&app] { app.exit(0); });
                  });
                  table.add("plugin:process|exit", [](Application& app, const Caller&, const json& args, Reply reply) {
                    int code = 0;
                    if (args.is_object() && args.contains("code")) {
                      if (!args["code"].is_number_integer())
                        return reply(std::unexpected("invalid args `code`: expected an integer"));
                      code = args["code"].get<int>();
                    }
                    reply(json(nullptr));
                    app.post_to_main([&app, code] { app.exit(code); });
                  });
                }};
}

}  // namespace tessary::platform
