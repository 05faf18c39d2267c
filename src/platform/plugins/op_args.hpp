#pragma once
// Reading the named arguments of a platform operation, with clear refusals.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/operations.hpp"

namespace tessary::platform::op {

inline std::string bad_arg(std::string_view key, std::string_view expected) {
  return "invalid argument `" + std::string(key) + "`: expected " + std::string(expected);
}

// A required string member.
inline std::expected<std::string, std::string> text(const json& args, std::string_view key) {
  if (args.is_object()) {
    if (auto it = args.find(key); it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return std::unexpected(bad_arg(key, "a string"));
}

// An optional string member: absent or null gives nothing.
inline std::expected<std::optional<std::string>, std::string> optional_text(const json& args, std::string_view key) {
  if (!args.is_object()) return std::optional<std::string>{};
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(bad_arg(key, "a string"));
  return std::optional<std::string>{it->get<std::string>()};
}

// An optional boolean member: absent or null gives `fallback`.
inline std::expected<bool, std::string> flag(const json& args, std::string_view key, bool fallback) {
  if (!args.is_object()) return fallback;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) return std::unexpected(bad_arg(key, "a boolean"));
  return it->get<bool>();
}

// A required array of strings.
inline std::expected<std::vector<std::string>, std::string> texts(const json& args, std::string_view key) {
  if (args.is_object()) {
    if (auto it = args.find(key); it != args.end() && it->is_array()) {
      std::vector<std::string> out;
      for (const auto& v : *it) {
        if (!v.is_string()) return std::unexpected(bad_arg(key, "an array of strings"));
        out.push_back(v.get<std::string>());
      }
      return out;
    }
  }
  return std::unexpected(bad_arg(key, "an array of strings"));
}

}  // namespace tessary::platform::op
