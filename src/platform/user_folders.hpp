#pragma once
// The user's base folders by the XDG base directory rules, and the application's
// folders inside them ("<base>/<bundle id>"): the one place the layer, its plugins
// and the application's commands learn where data, cache and settings live.
// Nothing is created. Safe from any thread (the user database is read with
// getpwuid_r) as long as nobody changes the environment meanwhile.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::platform {

// What the rules read: the environment and the user database. A test passes a
// table of its own instead of changing the process's HOME.
struct UserEnvironment {
  // An environment variable's value; nullopt when it is unset.
  std::function<std::optional<std::string>(std::string_view name)> variable;
  // The home folder of this user's entry in the user database; nullopt when none.
  std::function<std::optional<std::string>()> account_home;
};

// The running process's environment and user database.
const UserEnvironment& system_environment();

enum class UserFolder {
  Data,    // $XDG_DATA_HOME, else <home>/.local/share
  Cache,   // $XDG_CACHE_HOME, else <home>/.cache
  Config,  // $XDG_CONFIG_HOME, else <home>/.config
};

// $HOME unless it is unset or empty, else the user database's home folder.
std::optional<std::string> home_folder(const UserEnvironment& env = system_environment());

// The base folder: its XDG variable when that holds an absolute path, else its
// place under the home folder. A relative or empty value is ignored, as the XDG
// base directory rules require (a relative one would move with the working
// folder). Fails with "unknown path" when the home folder is needed and unknown.
std::expected<std::string, std::string> user_folder(UserFolder which,
                                                    const UserEnvironment& env = system_environment());

// user_folder(which) + "/" + bundle_id: the application's own folder of that kind.
std::expected<std::string, std::string> app_folder(UserFolder which, std::string_view bundle_id,
                                                   const UserEnvironment& env = system_environment());

}  // namespace tessary::platform
