// The compiled-in configuration: the page's security policy and the main window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <tessary/settings.hpp>

#include "shell/config.hpp"

namespace tessary::shell {
namespace {

// The policy's connect-src follows the settings: the loopback services over plain
// HTTP in the local profile, over HTTPS in the test profile.
TEST(SecurityPolicy, ExactTextForTheLoopbackProfiles) {
  const std::string head =
      "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
      "script-src 'self' 'wasm-unsafe-eval'; connect-src 'self' http://127.0.0.1:8790 https://*.tessary.app ";
  const std::string tail = " https://huggingface.co https://*.hf.co https://raw.githubusercontent.com blob: data:";
  std::string services;
  if (settings::profile == "local") {
    services = "http://127.0.0.1:8793 http://127.0.0.1:8792 http://127.0.0.1:8792";
  } else if (settings::profile == "test") {
    services = "https://127.0.0.1:8793 https://127.0.0.1:8792 https://127.0.0.1:8792";
  } else {
    GTEST_SKIP() << "the expected texts are the loopback profiles'";
  }
  EXPECT_EQ(build_csp().to_string(), head + services + tail);
}

TEST(SecurityPolicy, FiveDirectivesInOrderEachSourceOnce) {
  auto csp = build_csp();
  std::vector<std::string> names;
  for (const auto& d : csp.directives) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "img-src", "style-src", "script-src", "connect-src"}));
  const auto text = csp.to_string();
  EXPECT_EQ(text.find(";;"), std::string::npos);
  EXPECT_NE(text.back(), ';');
  EXPECT_EQ(text.find("  "), std::string::npos);
}

TEST(SecurityPolicy, TestBuildAddsTheChatServiceOriginNamedInTheEnvironment) {
  const auto connect = [] { return build_csp().directives.back(); };
  const auto has = [](const auto& d, const std::string& source) {
    return std::find(d.sources.begin(), d.sources.end(), source) != d.sources.end();
  };
  ::setenv("TESSARY_TEST_CHAT_SERVICE_URL", "http://127.0.0.1:41234/api/x", 1);
  const auto with = connect();
  ::unsetenv("TESSARY_TEST_CHAT_SERVICE_URL");
  EXPECT_EQ(has(with, "http://127.0.0.1:41234"), settings::test_seams);
  EXPECT_FALSE(has(connect(), "http://127.0.0.1:41234"));
}

TEST(UrlOrigin, KeepsSchemeHostAndPortOnly) {
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"https://doravel.tessary.app", "https://doravel.tessary.app"},
      {"http://127.0.0.1:8790/identity", "http://127.0.0.1:8790"},
      {"https://identitytoolkit.googleapis.com/v1/accounts?x=1", "https://identitytoolkit.googleapis.com"},
      {"https://tessary.app#frag", "https://tessary.app"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_origin(c.url), c.origin) << c.url;
}

TEST(AppConfig, ProductPackageMainWindowAndUpdater) {
  auto config = build_app_config();
  EXPECT_EQ(config.package.product_name, "Tessary");
  EXPECT_EQ(config.package.version, "0.2.7");
  EXPECT_EQ(config.package.package_name, "doravel-workloft");
  EXPECT_EQ(config.package.description, "Doravel WORKLOFT — app desktop di co-working Tessary");
  EXPECT_EQ(config.bundle_id, settings::bundle_id);
  ASSERT_EQ(config.windows.size(), 1u);
  const auto& main = config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "Tessary");
  EXPECT_EQ(main.width, 1160);
  EXPECT_EQ(main.height, 760);
  EXPECT_EQ(main.min_width, 720);
  EXPECT_EQ(main.min_height, 480);
  EXPECT_TRUE(main.centered);
  EXPECT_TRUE(main.visible && main.focused && main.resizable && main.decorations && main.create_at_start);
  EXPECT_FALSE(main.transparent || main.always_on_top);
  EXPECT_EQ(config.updater.endpoints, std::vector<std::string>{std::string(settings::update_endpoint)});
  EXPECT_TRUE(config.updater.endpoints[0].ends_with("/dl/latest.json"));
  EXPECT_FALSE(config.automation);
}

TEST(AppConfig, IconIsThe512PixelPng) {
  auto png = build_app_config().icon_png;
  ASSERT_GT(png.size(), 24u);
  const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png.begin()));
  auto be32 = [&](size_t at) { return (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3]; };
  EXPECT_EQ(be32(16), 512);  // IHDR width
  EXPECT_EQ(be32(20), 512);  // IHDR height
}

}  // namespace
}  // namespace tessary::shell
