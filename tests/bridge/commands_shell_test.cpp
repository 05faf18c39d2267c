// cowork_bash, cowork_applescript, cowork_screen_read and cowork_overlay through
// the dispatcher. AppleScript runs through the tests' stand-in osascript.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/commands/applescript.hpp"
#include "commands_support.hpp"

namespace tessary::bridge {
namespace {

using namespace testing;

// The reply of a shell command that exits with 0 and has blank output, however long that output
// is.
const std::string SHELL_OK = "OK: comando eseguito con successo (exit 0, nessun output)";
// The reply of an AppleScript whose output and stderr are both blank, whatever its exit status.
const std::string SCRIPT_OK = "OK: script eseguito (nessun output)";
const std::string CUT = "\n[...output troncato...]";

// Runs a command line through the dispatcher with a default context and returns its reply text,
// reporting any failure.
std::string bash(const std::string& command) { return reply_text(call("cowork_bash", {{"command", command}})); }

struct BashCase {
  const char* what;
  std::string command, reply;
};

// The reply is stdout as it is, then "\n[stderr]\n" and stderr if stderr is not blank, then
// "\n[exit N]" if the status is nonzero; for example "printf a; printf b >&2; exit 2" gives
// "a\n[stderr]\nb\n[exit 2]", and a command killed by a signal reports -1.
TEST(CoworkBash, AssemblesOutputMarkersAndBlankReplies) {
  const BashCase cases[] = {
      {"success without output", "true", SHELL_OK},
      {"empty command line", "", SHELL_OK},
      {"only white space", "printf '  \\n\\t\\n'", SHELL_OK},
      {"failing, silent", "exit 3", "\n[exit 3]"},
      {"stderr only", "echo hi >&2", "\n[stderr]\nhi\n"},
      {"blank stderr adds no marker", "printf x; echo >&2", "x"},
      {"everything, in order", "printf a; printf b >&2; exit 2", "a\n[stderr]\nb\n[exit 2]"},
      {"stderr kept untrimmed", "echo ' e ' >&2; exit 1", "\n[stderr]\n e \n\n[exit 1]"},
      {"killed by a signal", "kill -9 $$", "\n[exit -1]"},
      {"standard input is empty", "cat; echo done", "done\n"},
      {"invalid UTF-8 decoded lossily", "printf 'a\\377b'",
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(bash(c.command), c.reply) << c.what;
}

// HOME points at a scratch folder whose .profile exports a variable, which is visible to the
// command only if the shell read that profile.
TEST(CoworkBash, RunsALoginShell) {
  // A login shell reads the user's profile before the command line.
  TempDir home;
  write_file(home / ".profile", "TESSARY_PROFILE_READ=yes; export TESSARY_PROFILE_READ\n");
  // The guard puts HOME back when the test ends, so later tests see the real value.
  EnvGuard env;
  env.set("HOME", home.path());
  EXPECT_EQ(bash("echo \"$TESSARY_PROFILE_READ\""), "yes\n");
}

// The cut applies to the assembled reply, markers included: "out\n[stderr]\n" is 13 bytes, so
// 39,987 e's remain. An exit marker past the cut is lost, and blankness is judged on the whole
// output, so 100,000 spaces give SHELL_OK.
TEST(CoworkBash, CutsTheWholeReplyAtFortyThousandBytes) {
  auto as = [](int n, char c) { return std::string(static_cast<std::size_t>(n), c); };
  const BashCase cases[] = {
      {"exactly 40000", "head -c 40000 /dev/zero | tr '\\0' a", as(40000, 'a')},
      {"40001", "head -c 40001 /dev/zero | tr '\\0' a", as(40000, 'a') + CUT},
      {"a character across the cut", "head -c 39999 /dev/zero | tr '\\0' a; printf '\\303\\251'", as(39999, 'a') + CUT},
      {"the cut falls after the stderr marker", "head -c 39990 /dev/zero | tr '\\0' a; echo errore >&2",
       as(39990, 'a') + "\n[stderr]\n" + CUT},
      {"a megabyte of stderr after a short output", "printf out; head -c 1000000 /dev/zero | tr '\\0' e >&2",
       "out\n[stderr]\n" + as(40000 - 13, 'e') + CUT},
      // The blank test looks at the whole output, not only at what is kept of it.
      {"a long blank output", "head -c 100000 /dev/zero | tr '\\0' ' '", SHELL_OK},
      {"blank, then text past the cut", "head -c 100000 /dev/zero | tr '\\0' ' '; echo x", as(40000, ' ') + CUT},
      {"a long output of a failing command", "head -c 50000 /dev/zero | tr '\\0' a; exit 4", as(40000, 'a') + CUT},
  };
  for (const auto& c : cases) EXPECT_EQ(bash(c.command), c.reply) << c.what;
}

// The call ends when every holder of the output pipe closes it, not when the shell exits.
TEST(CoworkBash, WaitsForBackgroundProcessesThatHoldTheOutput) {
  TempDir dir;
  // Holding standard output open keeps the call waiting for the late line.
  EXPECT_EQ(bash("(sleep 1; echo late) & echo early"), "early\nlate\n");
  // With its output elsewhere the background process runs on after the reply.
  std::string marker = dir / "finished";
  // Redirecting the background job's output releases the pipe, so the reply comes at once; the
  // file check relies on the three-second sleep not having finished yet.
  EXPECT_EQ(bash("(sleep 3; touch '" + marker + "') >/dev/null 2>&1 &"), SHELL_OK);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// A NUL byte in the command is refused before any process starts; with a PATH that finds nothing,
// the shell cannot be started and the system's ENOENT text is returned.
TEST(CoworkBash, FailsWhenTheProcessCannotStart) {
  EXPECT_EQ(error_text(call("cowork_bash", {{"command", std::string("echo a\0b", 8)}})),
            "nul byte found in provided data");
  EnvGuard env;
  env.set("PATH", "/nonexistent-tessary");
  EXPECT_EQ(error_text(call("cowork_bash", {{"command", "true"}})), "No such file or directory (os error 2)");
}

class WithStandInOsascript : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = ::getenv("PATH");
    env_.set("PATH", fixtures_dir() + ":" + (path ? path : "/usr/bin:/bin"));
  }
  EnvGuard env_;
};

using CoworkApplescript = WithStandInOsascript;

TEST_F(CoworkApplescript, MapsPermissionErrorsStandardErrorAndBlankReplies) {
  const std::string permission(PERMISSION_TEXT);
  struct Case {
    const char* what;
    std::string script, reply;
  } cases[] = {
      {"-1719 drops standard output", "printf 'some text'; echo 'execution error: Not authorized (-1719)' >&2",
       permission},
      {"-25204", "echo 'error -25204' >&2", permission},
      {"a code far past what is kept of stderr", "head -c 1000000 /dev/zero | tr '\\0' e >&2; echo ' (-1719)' >&2",
       permission},
      {"'assistive' alone is ordinary stderr", "echo 'assistive access' >&2", "\n[stderr]\nassistive access\n"},
      {"a script error; the exit status is not looked at", "echo '2:5: syntax error' >&2; exit 1",
       "\n[stderr]\n2:5: syntax error\n"},
      {"nothing returned", "true", SCRIPT_OK},
      {"blank output and stderr", "echo; echo ' ' >&2", SCRIPT_OK},
      {"a result", "echo ciao", "ciao\n"},
      {"a long result", "head -c 40001 /dev/zero | tr '\\0' r", std::string(40000, 'r') + CUT},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reply_text(call("cowork_applescript", {{"script", c.script}})), c.reply) << c.what;
  }
}

// With no osascript on PATH the call fails with the system's ENOENT text.
TEST_F(CoworkApplescript, FailsWithTheSystemTextWithoutOsascript) {
  env_.set("PATH", "/nonexistent-tessary");
  EXPECT_EQ(error_text(call("cowork_applescript", {{"script", "return 1"}})), "No such file or directory (os error 2)");
}

using CoworkScreenRead = WithStandInOsascript;

TEST_F(CoworkScreenRead, RunsTheScriptAndTurnsItsOutcomeIntoText) {
  const std::string permission(PERMISSION_TEXT);
  struct Case {
    const char* what;
    std::string scene, reply;
  } cases[] = {
      {"nothing else visible", "echo \"Nessun'altra app visibile oltre Tessary.\"",
       "Nessun'altra app visibile oltre Tessary.\n"},
      {"a description keeps its final line feed", "printf 'app: Finder\\nfinestra: Documenti\\nelementi:\\n\\n'",
       "app: Finder\nfinestra: Documenti\nelementi:\n\n"},
      {"no permission", "echo 'execution error: System Events got an error: not allowed (-25204)' >&2; exit 1",
       permission},
      {"assistive access", "echo 'osascript is not allowed assistive access. (-1728)' >&2; exit 1", permission},
      {"another error, trimmed", "echo '  System Events got an error: timed out. (-1712)  ' >&2; exit 1",
       "ERRORE AppleScript: System Events got an error: timed out. (-1712)"},
      {"stderr ignored beside a description", "echo 'app: Mail'; echo 'warning (-1719)' >&2", "app: Mail\n"},
      {"blank output and stderr returned as they are", "echo", "\n"},
      {"a long description is cut", "printf 'elementi:\\n'; head -c 50000 /dev/zero | tr '\\0' x",
       "elementi:\n" + std::string(40000 - 10, 'x') + CUT},
  };
  for (const auto& c : cases) {
    // env_ restores the variable after the test, so each case can simply overwrite it.
    env_.set("TESSARY_TEST_SCREEN", c.scene);
    EXPECT_EQ(reply_text(call("cowork_screen_read", {{"ignored", 1}})), c.reply) << c.what;
  }
}

TEST_F(CoworkScreenRead, PassesTheScriptAsOneArgument) {
  TempDir dir;
  env_.set("TESSARY_TEST_SCRIPT_LOG", dir / "script");
  env_.set("TESSARY_TEST_SCREEN", "true");
  ASSERT_TRUE(call("cowork_screen_read", json::object()).has_value());
  std::string script = read_file(dir / "script");
  EXPECT_EQ(script, SCREEN_READ_SCRIPT);
  // The process's own two names are left out and the fixed texts are the reply's.
  for (std::string_view part : {"\"doravel-workloft\"", "\"Tessary\"", "\"Nessun'altra app visibile oltre Tessary.\"",
                                "\"app: \"", "\"altre app visibili: \"", "\"finestra: \"", "\"elementi:\"", "\" · \"",
                                "entire contents", "role description", "frontmost"}) {
    EXPECT_NE(script.find(part), std::string::npos) << part;
  }
  // A window whose name System Events gives as missing value still gets its
  // "finestra:" line, with the empty name, and its "elementi:" lines: the name
  // becomes empty text instead of an error that would end the window's block.
  auto window_block = script.substr(script.find("set winName to name of frontWin"));
  window_block = window_block.substr(0, window_block.find("\"finestra: \""));
  EXPECT_NE(window_block.find("if winName is missing value then set winName to \"\""), std::string::npos)
      << window_block;
  EXPECT_EQ(window_block.find("error"), std::string::npos) << window_block;
}

// The callback records each show flag in call order, and both calls reply JSON null.
TEST(CoworkOverlay, ShowsAndHidesThroughTheApplication) {
  std::vector<bool> calls;
  CommandContext ctx;
  ctx.set_overlay_visible = [&](bool show) { calls.push_back(show); };
  auto shown = call("cowork_overlay", {{"show", true}}, ctx);
  auto hidden = call("cowork_overlay", {{"show", false}}, ctx);
  ASSERT_TRUE(shown && hidden);
  EXPECT_TRUE(shown->is_null());
  EXPECT_TRUE(hidden->is_null());
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));

  // Without overlay windows there is nothing to do, and still no failure.
  auto none = call("cowork_overlay", {{"show", true}}, CommandContext{});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->is_null());
}

}  // namespace
}  // namespace tessary::bridge
