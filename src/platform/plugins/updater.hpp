#pragma once
// The updater plugin with its install target and trusted authority given, for
// tests: updater_plugin() installs over the running executable and trusts the
// system's roots (or, in a test build, TESSARY_TEST_UPDATE_CA).
#include <filesystem>
#include <optional>
#include <string>

#include "platform/application.hpp"

namespace tessary::platform {

Plugin updater_plugin_for(std::filesystem::path target, std::optional<std::string> ca_file);

}  // namespace tessary::platform
