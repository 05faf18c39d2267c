// The asset scheme: every built file is served byte for byte from the embedded
// table, with its content type; the policy goes on HTML only; other paths are 404.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/asset_table.hpp"
#include "platform/page_protocol.hpp"

namespace tessary::platform {
namespace {

namespace fs = std::filesystem;
// An arbitrary policy string; the tests check it is copied verbatim onto HTML responses and left
// off all others.
constexpr std::string_view kPolicy = "default-src 'self'";

// Binary mode keeps line endings untranslated, so the byte comparison sees exactly the file's
// contents.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AssetScheme, ServesEveryBuiltFileByteForByte) {
  // The build output directory; the test fails at once if no index.html was built there.
  const fs::path dist = fs::path(TESSARY_BINARY_DIR) / "dist";
  ASSERT_TRUE(fs::exists(dist / "index.html"));
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // Turns a built file into its request path, e.g. dist/assets/app.js becomes "/assets/app.js",
    // with forward slashes on any platform.
    const std::string path = "/" + fs::relative(e.path(), dist).generic_string();
    auto r = serve_asset(path, kPolicy);
    ASSERT_EQ(r.status, 200) << path;
    EXPECT_TRUE(r.body == read_file(e.path())) << path << " differs from the built file";
    EXPECT_EQ(r.content_type, content_type_for(path)) << path;
    EXPECT_EQ(r.content_security_policy.has_value(), path.ends_with(".html")) << path;
  }
  // Each built file was served above, so an equal count means the table holds no entries beyond
  // the built files.
  EXPECT_EQ(all_assets().size(), files) << "the table holds exactly the built files";
}

TEST(AssetScheme, IndexCarriesThePolicyAndTypes) {
  auto index = serve_asset("/index.html", kPolicy);
  EXPECT_EQ(index.content_type, "text/html");
  EXPECT_EQ(index.content_security_policy, std::string(kPolicy));
  for (const auto& a : all_assets()) {
    if (a.path.ends_with(".js")) {
      EXPECT_EQ(serve_asset(a.path, kPolicy).content_type, "text/javascript");
    } else if (a.path.ends_with(".css")) {
      EXPECT_EQ(serve_asset(a.path, kPolicy).content_type, "text/css");
    }
  }
}

TEST(AssetScheme, UnknownPathsAre404) {
  // No index is implied for "/", matching is case-sensitive, and query strings, trailing slashes,
  // directories and ".." are not normalised away.
  for (const char* path : {"/", "", "index.html", "/index.htm", "/INDEX.HTML", "/index.html/", "/assets", "/assets/",
                           "/../index.html", "/index.html?x=1", "/nothing.js"}) {
    auto r = serve_asset(path, kPolicy);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_FALSE(r.content_security_policy) << path;
  }
}

}  // namespace
}  // namespace tessary::platform
