// The user's base folders and the application's folders in them, read from a
// table of environment values instead of the process's own.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "platform/user_folders.hpp"

namespace tessary::platform {
namespace {

// Builds a UserEnvironment from a fixed map and account home instead of the process. Both lambdas
// capture copies, so the result outlives the arguments. std::less<> lets find take a string_view
// without building a string.
UserEnvironment table(std::map<std::string, std::string, std::less<>> variables,
                      std::optional<std::string> account_home) {
  return UserEnvironment{[variables](std::string_view name) -> std::optional<std::string> {
                           auto it = variables.find(name);
                           if (it == variables.end()) return std::nullopt;
                           return it->second;
                         },
                         [account_home] { return account_home; }};
}

// The rules checked: an XDG variable counts only when absolute; a relative or empty one falls back
// to HOME plus the standard subfolder. An empty or missing HOME falls back to the account home.
// For example, XDG_DATA_HOME "rel/data" with HOME "/h" gives "/h/.local/share/app.b".
TEST(UserFolders, XdgWhenAbsoluteElseUnderHome) {
  struct Case {
    const char* what;
    UserFolder which;
    std::map<std::string, std::string, std::less<>> variables;
    std::optional<std::string> account_home;
    std::string folder;
  } cases[] = {
      {"absolute XDG_DATA_HOME",
       UserFolder::Data,
       {{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/h"}},
       "/a",
       "/x/data/app.b"},
      {"relative XDG_DATA_HOME is ignored",
       UserFolder::Data,
       {{"XDG_DATA_HOME", "rel/data"}, {"HOME", "/h"}},
       "/a",
       "/h/.local/share/app.b"},
      {"empty XDG_DATA_HOME", UserFolder::Data, {{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "/a", "/h/.local/share/app.b"},
      {"no XDG_DATA_HOME", UserFolder::Data, {{"HOME", "/h"}}, "/a", "/h/.local/share/app.b"},
      {"empty HOME: the user database", UserFolder::Data, {{"HOME", ""}}, "/a", "/a/.local/share/app.b"},
      {"no HOME: the user database", UserFolder::Data, {}, "/a", "/a/.local/share/app.b"},
      {"absolute XDG_CACHE_HOME", UserFolder::Cache, {{"XDG_CACHE_HOME", "/c"}, {"HOME", "/h"}}, "/a", "/c/app.b"},
      {"relative XDG_CACHE_HOME is ignored",
       UserFolder::Cache,
       {{"XDG_CACHE_HOME", "c"}, {"HOME", "/h"}},
       "/a",
       "/h/.cache/app.b"},
      {"absolute XDG_CONFIG_HOME", UserFolder::Config, {{"XDG_CONFIG_HOME", "/k"}, {"HOME", "/h"}}, "/a", "/k/app.b"},
      {"relative XDG_CONFIG_HOME is ignored",
       UserFolder::Config,
       {{"XDG_CONFIG_HOME", "./k"}, {"HOME", "/h"}},
       "/a",
       "/h/.config/app.b"},
  };
  // ASSERT stops the case before the value is read when the folder is missing.
  for (const auto& c : cases) {
    auto folder = app_folder(c.which, "app.b", table(c.variables, c.account_home));
    ASSERT_TRUE(folder.has_value()) << c.what;
    EXPECT_EQ(*folder, c.folder) << c.what;
  }
}

// An empty HOME and no account home leave no home folder. The relative XDG value is ignored, so
// the data folder has no base and the call yields the "unknown path" error.
TEST(UserFolders, NoHomeFolderIsAnUnknownPath) {
  auto env = table({{"HOME", ""}, {"XDG_DATA_HOME", "relative"}}, std::nullopt);
  EXPECT_EQ(home_folder(env), std::nullopt);
  EXPECT_EQ(app_folder(UserFolder::Data, "app.b", env), std::unexpected(std::string("unknown path")));
  // An absolute XDG folder needs no home folder.
  EXPECT_EQ(user_folder(UserFolder::Cache, table({{"XDG_CACHE_HOME", "/c"}}, std::nullopt)), "/c");
}

}  // namespace
}  // namespace tessary::platform
