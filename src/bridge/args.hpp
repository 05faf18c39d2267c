#pragma once
// Reading a command's arguments from the page's payload, and the texts of the
// refusals. Each reader takes one key; the dispatcher calls them in the order of
// the command's arguments and stops at the first failure.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command.hpp"

namespace tessary::bridge::args {

template <typename T>
using Read = std::expected<T, std::string>;

// "Command {} not found": the answer for a name that is none of the commands.
using platform::command_not_found;

// How the JSON reader names a value it did not expect: "integer `5`",
// "string \"true\"", "null", "sequence", "map", "floating point `1.5`", "boolean `true`".
std::string describe(const json& value);
// "invalid type: {found}, expected {expected}".
std::string invalid_type(const json& found, std::string_view expected);

// The arguments of one call of `command`.
class Reader {
 public:
  Reader(std::string_view command, const Payload& payload) : command_(command), payload_(payload) {}

  // A JSON string, exactly as sent (the empty string included).
  Read<std::string> text(std::string_view key) const;
  // Absent or null gives nothing; otherwise a JSON string.
  Read<std::optional<std::string>> optional_text(std::string_view key) const;
  // JSON true or false.
  Read<bool> boolean(std::string_view key) const;
  // An array of [name, value] pairs of strings.
  Read<std::vector<std::pair<std::string, std::string>>> header_pairs(std::string_view key) const;

 private:
  // The member of `key`, or the refusal for a missing key / a bytes payload.
  // nullptr with no error means "absent" and is returned only when `optional`.
  Read<const json*> member(std::string_view key, bool optional) const;
  std::string refuse(std::string_view key, std::string_view reason) const;

  std::string_view command_;
  const Payload& payload_;
};

}  // namespace tessary::bridge::args
