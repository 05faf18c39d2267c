/*
 * Resolves the user's XDG base folders and the application's folders inside them. Everything is
 * read through a UserEnvironment, so tests can substitute values. user_folder takes the XDG
 * variable when it holds an absolute path, and otherwise appends a fixed suffix to home_folder's
 * result. app_folder appends the bundle id.
 */
#include "platform/user_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/invoke.hpp"

namespace tessary::platform {

namespace {

std::optional<std::string> process_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> database_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no suggested size, and 16384 bytes is used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry;
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
  // The loop above grows the buffer on ERANGE. Any other failure, or no entry, leaves found null
  // and gives nullopt, as does an empty home.
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return std::string(found->pw_dir);
}

struct Rule {
  std::string_view variable, under_home;
};

Rule rule_of(UserFolder which) {
  switch (which) {
    case UserFolder::Cache: return {"XDG_CACHE_HOME", "/.cache"};
    case UserFolder::Config: return {"XDG_CONFIG_HOME", "/.config"};
    // Data breaks out of the switch, so it and any value outside the three cases get the data
    // rule.
    case UserFolder::Data: break;
  }
  return {"XDG_DATA_HOME", "/.local/share"};
}

}  // namespace

const UserEnvironment& system_environment() {
  static const UserEnvironment env{process_variable, database_home};
  return env;
}

std::optional<std::string> home_folder(const UserEnvironment& env) {
  if (auto home = env.variable("HOME"); home && !home->empty()) return home;
  return env.account_home();
}

std::expected<std::string, std::string> user_folder(UserFolder which, const UserEnvironment& env) {
  const Rule rule = rule_of(which);
  // Example: with XDG_CONFIG_HOME unset and HOME "/home/u", the result is "/home/u/.config".
  if (auto value = env.variable(rule.variable); value && value->starts_with('/')) return *value;
  auto home = home_folder(env);
  if (!home) return std::unexpected(std::string(kUnknownPathText));
  return *home + std::string(rule.under_home);
}

std::expected<std::string, std::string> app_folder(UserFolder which, std::string_view bundle_id,
                                                   const UserEnvironment& env) {
  auto base = user_folder(which, env);
  if (!base) return base;
  return *base + "/" + std::string(bundle_id);
}

}  // namespace tessary::platform
