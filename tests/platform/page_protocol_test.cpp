// Reading messages from the page, and which addresses belong to the app.
#include <gtest/gtest.h>

#include "platform/operations.hpp"
#include "platform/page_protocol.hpp"

namespace tessary::platform {
namespace {

// The "args" object becomes an InvokeJson payload, a missing "args" becomes an empty object, and
// "bytes":true selects the BytesPayload alternative.
TEST(PageMessage, ArgsBytesAndRefusals) {
  auto call = parse_page_message(R"({"cmd":"cowork_read","args":{"path":"/tmp/x"}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->cmd, "cowork_read");
  EXPECT_EQ(std::get<InvokeJson>(call->payload), (InvokeJson{{"path", "/tmp/x"}}));

  auto no_args = parse_page_message(R"({"cmd":"cowork_screen_read"})");
  ASSERT_TRUE(no_args);
  EXPECT_EQ(std::get<InvokeJson>(no_args->payload), InvokeJson::object());

  auto bytes = parse_page_message(R"({"cmd":"edge_save","bytes":true})");
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(std::holds_alternative<BytesPayload>(bytes->payload));

  // The name travels exactly as sent: the dispatcher compares it byte for byte.
  auto spaced = parse_page_message(R"({"cmd":"cowork_bash ","args":{}})");
  // The trailing space is kept, so "cowork_bash " reaches the dispatcher as a name distinct from
  // "cowork_bash".
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->cmd, "cowork_bash ");

  // Refused: non-JSON text, top-level values that are not objects, a missing or non-string "cmd",
  // and "args" that is not an object.
  for (const char* bad : {"", "not json", "[]", "\"cowork_bash\"", R"({"args":{}})", R"({"cmd":5})",
                          R"({"cmd":"x","args":[1]})", R"({"cmd":"x","args":"a"})"}) {
    EXPECT_FALSE(parse_page_message(bad)) << bad;
  }
}

// Scheme and host are lower-cased, a port is kept, user info before "@" is dropped, and URLs
// without a host give "null".
TEST(Origins, OfUrls) {
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"tessary://localhost/index.html", "tessary://localhost"},
      {"tessary://localhost/index.html#cowork-stop", "tessary://localhost"},
      {"TESSARY://LocalHost/x", "tessary://localhost"},
      {"tessary://localhost:8080/", "tessary://localhost:8080"},
      {"tessary://evil@localhost/", "tessary://localhost"},
      {"tessary://localhost@evil/", "tessary://evil"},
      {"https://example.com/a?b", "https://example.com"},
      {"about:blank", "null"},
      {"data:text/html,hi", "null"},
      {"", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_of(c.url), c.origin) << c.url;
}

TEST(Navigation, OnlyTheAppsOwnOriginAndInlineFrames) {
  for (const char* ok : {"tessary://localhost/index.html", "tessary://localhost/index.html#cowork-overlay",
                         "tessary://localhost/", "tessary://localhost", "about:blank", "about:srcdoc"}) {
    EXPECT_TRUE(navigation_allowed(ok)) << ok;
  }
  for (const char* no : {"https://tessary.app/", "http://127.0.0.1:8790/", "file:///etc/passwd", "data:text/html,x",
                         "blob:tessary://localhost/1", "tessary://localhost.evil.com/", "tessary://localhost:1/",
                         "javascript:alert(1)", "about:config"}) {
    EXPECT_FALSE(navigation_allowed(no)) << no;
  }
  EXPECT_EQ(page_url("index.html#cowork-stop"), "tessary://localhost/index.html#cowork-stop");
}

// http and https pass whatever their case, as do mailto and tel; file, javascript, ftp and the
// app's own scheme do not.
TEST(Navigation, LinksForTheOpener) {
  for (const char* yes : {"https://example.com", "HTTP://x.org/a", "mailto:a@b.c", "tel:+39000"})
    EXPECT_TRUE(is_external_link(yes)) << yes;
  for (const char* no : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "tessary://localhost/"})
    EXPECT_FALSE(is_external_link(no)) << no;
}

}  // namespace
}  // namespace tessary::platform
