// The command line: the WebDriver switch belongs to test builds alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/run.hpp"

namespace tessary::shell {
namespace {

bool automation(std::vector<std::string> words, bool test_build) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  return parse_options(argv, test_build).automation;
}

TEST(CommandLine, OnlyATestBuildHonoursTheAutomationSwitch) {
  struct Case {
    std::vector<std::string> argv;
    bool test_build, expected;
  } cases[] = {
      {{"doravel-workloft", "--automation"}, true, true},
      {{"doravel-workloft", "--automation"}, false, false},
      {{"doravel-workloft", "--other", "--automation"}, false, false},
      {{"doravel-workloft"}, true, false},
      {{"doravel-workloft", "--automation=1"}, true, false},
      {{"--automation"}, true, false},  // the program's own name is not a switch
  };
  for (const auto& c : cases) EXPECT_EQ(automation(c.argv, c.test_build), c.expected) << c.argv.back();
}

TEST(CommandLine, ThisBuildFollowsItsOwnKind) {
  std::string name = "doravel-workloft", flag = "--automation";
  char* argv[] = {name.data(), flag.data()};
  EXPECT_EQ(parse_options(argv).automation, settings::test_seams);
}

}  // namespace
}  // namespace tessary::shell
