/*
 * Reads a JSON script into an ordered list of Rules, checking every field and refusing unknown
 * ones, then picks the first rule that fits a request's model and last user message. The per-rule
 * use counts are a vector of atomics held through a shared_ptr. Because of that, a Script can be
 * returned and copied by value, its copies share one set of counts, and concurrent picks claim
 * uses without a lock. fill_reply fills the placeholders into a rule's reply, and cut_reply splits
 * the result into the pieces that are streamed and counted as completion tokens.
 */
#include "script.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include "text.hpp"

namespace tessary::chat_service {

using nlohmann::json;

namespace {

std::string ascii_lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](char c) { return server_common::ascii_lower(c); });
  return text;
}

// Only JSON integers from minimum up to one billion pass, so the get<int> below cannot overflow.
// Values such as 2.5, "3" and true are refused.
std::expected<int, std::string> whole_number(const json& value, const char* field, int minimum) {
  if (!value.is_number_integer() || value.get<long long>() < minimum || value.get<long long>() > 1'000'000'000)
    return std::unexpected(cat("\"", field, "\" must be a whole number of at least ", minimum));
  return value.get<int>();
}

std::expected<Rule, std::string> read_rule(const json& item) {
  static const std::set<std::string> known = {"match", "model",  "reply", "chunk",       "delay_ms",
                                              "times", "status", "body",  "break_after", "no_final_newline"};
  if (!item.is_object()) return std::unexpected(std::string("a rule must be an object"));
  // Any field outside the known set fails the rule, so a misspelt name such as "replay" is
  // reported instead of ignored.
  for (const auto& [name, _] : item.items())
    if (!known.contains(name)) return std::unexpected(cat("unknown field \"", name, "\""));

  // An absent field gives an empty optional and a present non-string gives an error, so callers
  // can tell "not given" from "given".
  auto text = [&](const char* field) -> std::expected<std::optional<std::string>, std::string> {
    if (!item.contains(field)) return std::nullopt;
    if (!item[field].is_string()) return std::unexpected(cat("\"", field, "\" must be a text"));
    return item[field].get<std::string>();
  };

  Rule rule;
  for (auto [field, target] : {std::pair{"match", &rule.match}, {"reply", &rule.reply}, {"body", &rule.body}}) {
    auto value = text(field);
    if (!value) return std::unexpected(value.error());
    // Fields not given keep Rule's empty-string defaults.
    if (*value) *target = **value;
  }
  auto model = text("model");
  if (!model) return std::unexpected(model.error());
  rule.model = *model;
  // match is stored lowercased and pick lowercases the message, so a rule with "Hello" matches
  // "HELLO THERE".
  rule.match = ascii_lower(rule.match);

  if (item.contains("chunk")) {
    const auto& chunk = item["chunk"];
    // "word" selects word cutting (chunk_chars 0). A number must be at least 1, so 0 cannot be
    // given directly.
    if (chunk.is_string() && chunk.get<std::string>() == "word") {
      rule.chunk_chars = 0;
    } else {
      auto n = whole_number(chunk, "chunk", 1);
      if (!n) return std::unexpected(std::string("\"chunk\" must be \"word\" or a number of characters"));
      rule.chunk_chars = static_cast<std::size_t>(*n);
    }
  }
  struct NumberField {
    const char* name;
    int minimum;
    std::optional<int>* target;
  };
  // delay_ms is read into its own optional and defaulted to 0, because Rule keeps it as a plain
  // int.
  std::optional<int> delay;
  for (auto [name, minimum, target] :
       {NumberField{"delay_ms", 0, &delay}, NumberField{"times", 1, &rule.times},
        NumberField{"status", 100, &rule.status}, NumberField{"break_after", 0, &rule.break_after}}) {
    if (!item.contains(name)) continue;
    auto n = whole_number(item[name], name, minimum);
    if (!n) return std::unexpected(n.error());
    *target = *n;
  }
  rule.delay_ms = delay.value_or(0);
  // whole_number checks only the lower bound and one billion, so the upper limits of delay_ms and
  // status are enforced here.
  if (rule.delay_ms > 600'000) return std::unexpected(std::string("\"delay_ms\" must be at most 600000"));
  if (rule.status && *rule.status > 599) return std::unexpected(std::string("\"status\" must lie between 100 and 599"));
  if (item.contains("no_final_newline")) {
    if (!item["no_final_newline"].is_boolean())
      return std::unexpected(std::string("\"no_final_newline\" must be true or false"));
    rule.no_final_newline = item["no_final_newline"].get<bool>();
  }
  // A rule whose "reply" is present, even as "", can answer. Without one, the rule must refuse
  // with a status.
  if (!item.contains("reply") && !rule.status)
    return std::unexpected(std::string("a rule needs \"reply\" or \"status\""));
  return rule;
}

}  // namespace

std::expected<Script, std::string> Script::parse(const std::string& text) {
  // Parsing without exceptions yields a discarded value for malformed text.
  json document = json::parse(text, nullptr, false);
  if (document.is_discarded()) return std::unexpected(std::string("not valid JSON"));
  if (!document.is_object() || !document.contains("rules") || !document["rules"].is_array())
    return std::unexpected(std::string("expected an object with a \"rules\" array"));
  Script script;
  for (std::size_t i = 0; i < document["rules"].size(); ++i) {
    auto rule = read_rule(document["rules"][i]);
    // Rules are numbered from 1 in errors, and the first bad rule ends the parse.
    if (!rule) return std::unexpected(cat("rule ", i + 1, ": ", rule.error()));
    script.rules_.push_back(std::move(*rule));
  }
  if (document.contains("models")) {
    const json& models = document["models"];
    if (!models.is_array()) return std::unexpected(std::string("\"models\" must be a list of model names"));
    for (const auto& name : models) {
      if (!name.is_string() || name.get<std::string>().empty())
        return std::unexpected(std::string("\"models\" must be a list of model names"));
      script.models_.push_back(name.get<std::string>());
    }
  }
  // One zeroed counter per rule, indexed like rules_. It is created only after all rules are read,
  // since a vector of atomics cannot be resized.
  script.used_ = std::make_shared<std::vector<std::atomic<int>>>(script.rules_.size());
  return script;
}

std::expected<Script, std::string> Script::load(const std::string& path) {
  // The file is read whole, in binary mode, so the parser sees its exact bytes.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(cat("cannot read script \"", path, "\""));
  std::ostringstream text;
  text << in.rdbuf();
  auto script = parse(text.str());
  if (!script) return std::unexpected(cat("script \"", path, "\": ", script.error()));
  return script;
}

const Rule* Script::pick(const std::string& model, const std::string& last_user_message) {
  const std::string message = ascii_lower(last_user_message);
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    const Rule& rule = rules_[i];
    // A rule without a model applies to every model; a rule with one needs an exact,
    // case-sensitive match.
    if (rule.model && *rule.model != model) continue;
    if (!rule.match.empty() && message.find(rule.match) == std::string::npos) continue;
    if (rule.times) {
      // Claim one use; a rule used up by a concurrent request is passed over.
      auto& used = (*used_)[i];
      int seen = used.load();
      bool claimed = false;
      // compare_exchange_weak reloads seen when it fails, so the loop retries until it claims a
      // use or sees the count reach times. With times 2, two requests claim uses 1 and 2, and a
      // third passes on to the next rule.
      while (seen < *rule.times && !(claimed = used.compare_exchange_weak(seen, seen + 1))) {
      }
      if (!claimed) continue;
    }
    return &rule;
  }
  return nullptr;
}

std::vector<std::string_view> cut_reply(std::string_view text, std::size_t chunk_chars) {
  std::vector<std::string_view> pieces;
  // A byte of the form 10xxxxxx continues a UTF-8 character, so no cut is placed before one.
  auto is_continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  auto is_blank = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    // Word mode takes leading blanks, one word, then the blanks after it. "Hi  there\n" gives "Hi
    // " and "there\n", and blanks at the very start join the first word.
    if (chunk_chars == 0) {
      while (end < text.size() && is_blank(text[end])) ++end;
      while (end < text.size() && !is_blank(text[end])) ++end;
      while (end < text.size() && is_blank(text[end])) ++end;
    } else {
      // Each step takes one lead byte plus its continuation bytes, so chunk 2 on "héllo" gives
      // "hé", "ll" and "o". Empty text gives no pieces in either mode.
      for (std::size_t n = 0; n < chunk_chars && end < text.size(); ++n) {
        ++end;
        while (end < text.size() && is_continuation(text[end])) ++end;
      }
    }
    pieces.push_back(text.substr(start, end - start));
    start = end;
  }
  return pieces;
}

std::string fill_reply(const std::string& reply, const std::string& model, const std::string& message) {
  std::string out;
  out.reserve(reply.size());
  for (std::size_t i = 0; i < reply.size();) {
    // Comparing past the end uses a shorter tail that never equals the placeholder, so a trailing
    // "{mod" is copied as it stands.
    if (reply.compare(i, 7, "{model}") == 0) {
      out += model;
      i += 7;
    } else if (reply.compare(i, 9, "{message}") == 0) {
      // Inserted text is skipped past and never rescanned, so a message that itself contains
      // "{model}" is copied literally.
      out += message;
      i += 9;
    } else {
      out += reply[i++];
    }
  }
  return out;
}

}  // namespace tessary::chat_service
