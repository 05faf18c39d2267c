// The keychain against a real Secret Service (scripts/test starts gnome-keyring
// in its own D-Bus session).
#include <cstdlib>

#include "plugin_fixture.hpp"

namespace tessary::platform {
namespace {

using testing::call;
using testing::FakeApp;

class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no D-Bus session (run under scripts/test)";
    name_ =
        "test-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    if (!name_.empty()) (void)call(app, "plugin:keychain|delete", {{"name", name_}});
  }
  FakeApp app;
  std::string name_;
};

TEST_F(KeychainTest, SetGetReplaceDelete) {
  EXPECT_EQ(call(app, "plugin:keychain|get", {{"name", name_}}), json(nullptr));
  ASSERT_EQ(call(app, "plugin:keychain|set", {{"name", name_}, {"value", "sk-primo"}}), json(nullptr));
  EXPECT_EQ(call(app, "plugin:keychain|get", {{"name", name_}}), json("sk-primo"));
  ASSERT_EQ(call(app, "plugin:keychain|set", {{"name", name_}, {"value", "sk-secondo"}}), json(nullptr));
  EXPECT_EQ(call(app, "plugin:keychain|get", {{"name", name_}}), json("sk-secondo"));
  ASSERT_EQ(call(app, "plugin:keychain|delete", {{"name", name_}}), json(nullptr));
  EXPECT_EQ(call(app, "plugin:keychain|get", {{"name", name_}}), json(nullptr));
  // Removing what is not there is not an error.
  EXPECT_EQ(call(app, "plugin:keychain|delete", {{"name", name_}}), json(nullptr));
}

TEST_F(KeychainTest, ValuesAreKeptWholeAndNamesApart) {
  const std::string value = std::string("a\0b", 3) + " àèì 🔑 " + std::string(10000, 'x');
  ASSERT_EQ(call(app, "plugin:keychain|set", {{"name", name_}, {"value", value}}), json(nullptr));
  ASSERT_EQ(call(app, "plugin:keychain|set", {{"name", name_ + "-other"}, {"value", ""}}), json(nullptr));
  EXPECT_EQ(call(app, "plugin:keychain|get", {{"name", name_}}), json(value));
  EXPECT_EQ(call(app, "plugin:keychain|get", {{"name", name_ + "-other"}}), json(""));
  (void)call(app, "plugin:keychain|delete", {{"name", name_ + "-other"}});

  // Another application's secret of the same name is another secret.
  FakeApp other;
  other.config_.bundle_id = "app.tessary.someone-else";
  EXPECT_EQ(call(other, "plugin:keychain|get", {{"name", name_}}), json(nullptr));
}

TEST_F(KeychainTest, BadArgumentsAreRefused) {
  for (const json& args : {json::object(), json{{"name", ""}}, json{{"name", 3}}}) {
    SCOPED_TRACE(args.dump());
    EXPECT_FALSE(call(app, "plugin:keychain|get", args));
  }
  EXPECT_FALSE(call(app, "plugin:keychain|set", {{"name", name_}}));
  EXPECT_FALSE(call(app, "plugin:keychain|set", {{"name", name_}, {"value", nullptr}}));
}

TEST(KeychainUnavailable, MissingSecretServiceIsAClearError) {
  // A fresh process: GTK, GIO and the bus connections of this one are not forked.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a child, so that this process's own connection to the session bus is untouched.
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tessary-bus", 1);
        FakeApp app;
        auto get = call(app, "plugin:keychain|get", {{"name", "x"}});
        auto set = call(app, "plugin:keychain|set", {{"name", "x"}, {"value", "v"}});
        const bool ok = !get && get.error().starts_with("keychain unavailable: ") && !set &&
                        set.error().starts_with("keychain unavailable: ");
        if (!ok) std::fprintf(stderr, "%s | %s\n", get ? "ok" : get.error().c_str(), set ? "ok" : set.error().c_str());
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tessary::platform
