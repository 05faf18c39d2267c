/*
 * Turns the command line into an Options value, or into the text to print before a usage exit.
 * Each argument goes first to server_common::take_server_flag, which says whether it was one of
 * the shared server flags. What remains must be the lone switch --reveal-unknown-emails or one of
 * the flags in valued, which take the next argument as their value. Text values must be non-empty,
 * numbers must parse fully within a per-flag range, and the first failure ends parsing. After the
 * loop, --data and --api-key must both have been seen, and --cert and --key must come as a pair.
 */
#include "options.hpp"

#include "text.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace tessary::identity_service {

namespace {

// Parses the whole of text as a base-10 Int within [min, max]. Trailing characters, an empty text,
// overflow and a value out of range all give one message naming the flag and the range; for
// example "0" for --account-attempts gives: bad value "0" for --account-attempts (1..1000000).
template <typename Int>
std::expected<Int, std::string> parse_number(std::string_view flag, std::string_view text, Int min, Int max) {
  Int value{};
  // from_chars reports an error on overflow instead of wrapping, and end shows where it stopped,
  // so "12x" fails the end check below.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < min || value > max)
    return std::unexpected(
        cat("bad value \"", text, "\" for ", flag, " (", std::to_string(min), "..", std::to_string(max), ")"));
  return value;
}

}  // namespace

std::expected<Options, std::string> parse_options(int argc, char** argv) {
  Options options;
  bool have_data = false;
  bool have_key = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    // Flags before --help are still checked first, so an unknown earlier flag is reported instead
    // of the help text.
    if (flag == "--help" || flag == "-h") return std::unexpected(std::string(usage_text));
    auto shared = server_common::take_server_flag(argc, argv, i, options.server);
    if (!shared) return std::unexpected(cat(shared.error(), "\n", usage_text));
    if (*shared) continue;
    if (flag == "--reveal-unknown-emails") {
      options.reveal_unknown_emails = true;
      continue;
    }
    // Only these flags take a value, and anything else reaching here is unknown. The list must
    // match the if/else chain below, whose last branch assumes --max-body.
    static constexpr std::string_view valued[] = {
        "--data",           "--api-key",    "--signing-key",    "--outbox",           "--issuer",
        "--audience",       "--action-url", "--token-lifetime", "--account-attempts", "--address-attempts",
        "--attempt-window", "--max-body"};
    if (std::ranges::find(valued, flag) == std::end(valued))
      return std::unexpected(cat("unknown option \"", flag, "\"\n", usage_text));
    if (i + 1 >= argc) return std::unexpected(cat(flag, " needs a value\n", usage_text));
    // The value is consumed here, so the loop never looks at it as a flag.
    std::string value = argv[++i];
    std::expected<void, std::string> ok;
    // Parses into the field's own type, so the bounds convert to int, int64_t or size_t as needed.
    // A failure is kept in ok rather than returned, so one check after the chain serves every
    // flag.
    auto set_int = [&](auto& field, auto min, auto max) {
      auto number = parse_number<std::decay_t<decltype(field)>>(flag, value, min, max);
      if (number)
        field = *number;
      else
        ok = std::unexpected(number.error());
    };
    auto set_text = [&](auto& field) {
      if (value.empty())
        ok = std::unexpected(cat(flag, " needs a non-empty value"));
      else
        field = value;
    };
    if (flag == "--data") {
      set_text(options.data_dir);
      have_data = true;
    } else if (flag == "--api-key") {
      set_text(options.api_key);
      have_key = true;
    } else if (flag == "--signing-key") {
      // emplace gives the optional a string for set_text to fill; an empty value still fails the
      // parse.
      set_text(options.signing_key.emplace());
    } else if (flag == "--outbox") {
      set_text(options.outbox.emplace());
    } else if (flag == "--issuer") {
      set_text(options.issuer);
    } else if (flag == "--audience") {
      set_text(options.audience);
    } else if (flag == "--action-url") {
      set_text(options.action_url);
    } else if (flag == "--token-lifetime") {
      // 7 * 24 * 3600 = 604800 seconds, one week, bounds the token lifetime and the attempt window
      // alike.
      set_int(options.token_lifetime, std::int64_t{1}, std::int64_t{7 * 24 * 3600});
    } else if (flag == "--account-attempts") {
      set_int(options.account_attempts, 1, 1000000);
    } else if (flag == "--address-attempts") {
      set_int(options.address_attempts, 1, 1000000);
    } else if (flag == "--attempt-window") {
      set_int(options.attempt_window, std::int64_t{1}, std::int64_t{7 * 24 * 3600});
    } else {  // --max-body
      // From 1024 bytes up to 64 << 20 = 67108864 bytes, that is 64 MiB.
      set_int(options.server.max_body, std::size_t{1024}, std::size_t{64} << 20);
    }
    if (!ok) return std::unexpected(ok.error());
  }
  if (!have_data) return std::unexpected(cat("--data DIR is required\n", usage_text));
  if (!have_key) return std::unexpected(cat("--api-key KEY is required\n", usage_text));
  // Either both TLS files or neither; one alone is refused, and this message comes without the
  // usage text.
  if (options.server.cert_file.has_value() != options.server.key_file.has_value())
    return std::unexpected(std::string("--cert and --key go together"));
  return options;
}

}  // namespace tessary::identity_service
