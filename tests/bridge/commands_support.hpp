#pragma once
// Shared by the command tests: calling a command as the page does, scratch
// folders, and environment changes that are undone after each test.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "bridge/command.hpp"

namespace tessary::bridge::testing {

// Calls `name` through the dispatcher with a JSON argument object.
inline CommandResult call(std::string_view name, const json& args, const CommandContext& ctx = {}) {
  auto result = dispatch_command(ctx, name, Payload{args});
  if (!result) {
    ADD_FAILURE() << "the dispatcher does not know " << name;
    return std::unexpected(std::string("not found"));
  }
  return *result;
}

// The text a successful call answered (a failure is reported and gives "").
inline std::string reply_text(const CommandResult& result) {
  if (!result) {
    ADD_FAILURE() << "failed: " << result.error();
    return "";
  }
  if (!result->is_string()) {
    ADD_FAILURE() << "not a text: " << result->dump();
    return "";
  }
  return result->get<std::string>();
}

// The error text of a call that should have failed.
inline std::string error_text(const CommandResult& result) {
  if (result) {
    ADD_FAILURE() << "succeeded with " << result->dump(-1, ' ', false, json::error_handler_t::replace).substr(0, 200);
    return "";
  }
  return result.error();
}

// A scratch folder removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "tessary-commands-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets environment variables for one test and puts the old values back after it.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (const auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = ::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

inline std::string fixtures_dir() { return std::string(TESSARY_SOURCE_DIR) + "/tests/fixtures/commands"; }

}  // namespace tessary::bridge::testing
