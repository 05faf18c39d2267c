/*
 * Turns a command's JSON payload into typed arguments and words each refusal the way the page's
 * JSON reader words it. Reader::member finds the key, or gives the refusal for a bytes payload or
 * a missing key. The typed readers then check the value's JSON type and build the invalid type or
 * invalid length texts through describe, which uses quoted and float_text for strings and floats.
 */
#include "args.hpp"

#include <charconv>
#include <cstdio>

namespace tessary::bridge::args {
namespace {

// A string as the JSON reader quotes it in its messages: in double quotes, with
// quotes, backslashes and control characters escaped.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Shortest text that reads back as the same double, in plain decimals, and
// always with a decimal point ("5.0", "1.5", "100000000000000000000.0").
std::string float_text(double v) {
  char buf[512];
  // Fixed notation never switches to an exponent, and with no precision given to_chars writes the
  // shortest digits that read back. For example, 1e20 gives 100000000000000000000.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string out = ec == std::errc{} ? std::string(buf, end) : std::to_string(v);
  // Integral values get ".0", so 5.0 prints as "5.0" and never reads like an integer.
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

constexpr std::string_view kTuple = "a tuple of size 2";

}  // namespace

std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    // Unsigned and signed integers are both named "integer", so the page sees no difference
    // between the two stored forms.
    case json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + float_text(value.get<double>()) + "`";
    case json::value_t::string: return "string " + quoted(value.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    // discarded leaves the switch and is named "unit value" below.
    case json::value_t::discarded: break;
  }
  return "unit value";
}

std::string invalid_type(const json& found, std::string_view expected) {
  return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

std::string Reader::refuse(std::string_view key, std::string_view reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + std::string(reason);
}

Read<const json*> Reader::member(std::string_view key, bool optional) const {
  // A bytes payload has no keys, so every read fails on it, optional or not, with the same
  // wording.
  if (std::holds_alternative<BytesPayload>(payload_)) {
    return std::unexpected(refuse(key, "command " + std::string(command_) + " expected a value for key " +
                                           std::string(key) + " but the IPC call used a bytes payload"));
  }
  const json& object = std::get<json>(payload_);
  // A payload that is not an object counts as having no members: a required key is reported
  // missing, and an optional one is absent.
  if (object.is_object()) {
    if (auto it = object.find(key); it != object.end()) return &*it;
  }
  if (optional) return nullptr;
  return std::unexpected(refuse(key, "command " + std::string(command_) + " missing required key " + std::string(key)));
}

Read<std::string> Reader::text(std::string_view key) const {
  auto m = member(key, false);
  if (!m) return std::unexpected(m.error());
  if (!(*m)->is_string()) return std::unexpected(refuse(key, invalid_type(**m, "a string")));
  return (*m)->get<std::string>();
}

Read<std::optional<std::string>> Reader::optional_text(std::string_view key) const {
  auto m = member(key, true);
  if (!m) return std::unexpected(m.error());
  // An explicit null and an absent key both give an empty optional; any other value that is not a
  // string is refused.
  if (*m == nullptr || (*m)->is_null()) return std::optional<std::string>{};
  if (!(*m)->is_string()) return std::unexpected(refuse(key, invalid_type(**m, "a string")));
  return std::optional<std::string>{(*m)->get<std::string>()};
}

Read<bool> Reader::boolean(std::string_view key) const {
  auto m = member(key, false);
  if (!m) return std::unexpected(m.error());
  if (!(*m)->is_boolean()) return std::unexpected(refuse(key, invalid_type(**m, "a boolean")));
  return (*m)->get<bool>();
}

Read<std::vector<std::pair<std::string, std::string>>> Reader::header_pairs(std::string_view key) const {
  auto m = member(key, false);
  if (!m) return std::unexpected(m.error());
  const json& list = **m;
  if (!list.is_array()) return std::unexpected(refuse(key, invalid_type(list, "a sequence")));
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(list.size());
  // Element by element, member by member, as the reader walks the array: a type
  // mismatch inside a pair is met before the pair's length is judged.
  for (const json& pair : list) {
    // Each element must itself be an array. For example, {"a":"b"} gives "invalid type: map,
    // expected a tuple of size 2".
    if (!pair.is_array()) return std::unexpected(refuse(key, invalid_type(pair, kTuple)));
    std::string parts[2];
    for (std::size_t i = 0; i < 2; ++i) {
      // A short pair fails only on reaching the missing index. For example, ["a"] gives "invalid
      // length 1" after "a" passed its check, while [5] fails first as "integer `5`".
      if (i >= pair.size()) {
        return std::unexpected(
            refuse(key, "invalid length " + std::to_string(pair.size()) + ", expected " + std::string(kTuple)));
      }
      if (!pair[i].is_string()) return std::unexpected(refuse(key, invalid_type(pair[i], "a string")));
      parts[i] = pair[i].get<std::string>();
    }
    // Extra elements are judged only after both strings are read. For example, ["a","b","c"] gives
    // "invalid length 3, expected fewer elements in array", while ["a",5,"c"] fails on the 5.
    if (pair.size() > 2) {
      return std::unexpected(
          refuse(key, "invalid length " + std::to_string(pair.size()) + ", expected fewer elements in array"));
    }
    pairs.emplace_back(std::move(parts[0]), std::move(parts[1]));
  }
  return pairs;
}

}  // namespace tessary::bridge::args
