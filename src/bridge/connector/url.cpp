/*
 * Parses URL strings into Url records with the URL Standard's state machine and serialises them
 * back. parse_url preprocesses the input, then walks it one byte at a time through State,
 * collecting text in a buffer. Some states step the position back so another state rereads the
 * same byte. Host text goes to parse_host, which picks IPv6, opaque, or domain handling; domains
 * are mapped to ASCII, through libidn2 when needed, and then checked for an IPv4 form. Every
 * failure returns one of the fixed error strings as the unexpected value.
 */
#include "url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "bridge/text.hpp"
#include "platform/ascii.hpp"

namespace tessary::bridge::connector {

namespace {

constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";
constexpr std::string_view kOpaqueBase = "relative URL with a cannot-be-a-base base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomainChar = "invalid domain character";
constexpr std::string_view kInvalidIdn = "invalid international domain name";

using Fail = std::unexpected<std::string>;
// Wrapping the text in std::unexpected lets one helper feed any std::expected whose error type is
// std::string.
Fail fail(std::string_view text) { return Fail(std::string(text)); }

// The accessors cast bytes to unsigned char first, so real bytes are 0..255 and can never equal
// this marker.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
using platform::ascii_iequals;
using platform::ascii_lower;
// Expects a hex digit; letters are lower-cased first, so 'F' and 'f' both give 15.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  return ascii_lower(static_cast<char>(c)) - 'a' + 10;
}

// Serves two purposes: a known default port marks a scheme as special, and an explicit port equal
// to it is dropped while parsing.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view s) { return s == "file" || default_port(s).has_value(); }

// Percent-encode sets of the standard, as predicates over one byte. Every byte
// above 0x7E is in each set, so UTF-8 sequences are always encoded.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// The sets nest: SpecialQuery and Path each extend Query, and Userinfo extends Path. C0 encodes
// only controls and bytes above 0x7E.
bool in_set(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0: return false;
    case EncodeSet::Fragment: return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::Query: return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    case EncodeSet::SpecialQuery: return in_set(b, EncodeSet::Query) || b == '\'';
    case EncodeSet::Path:
      return in_set(b, EncodeSet::Query) || b == '?' || b == '^' || b == '`' || b == '{' || b == '}';
    case EncodeSet::Userinfo:
      return in_set(b, EncodeSet::Path) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
             (b >= '[' && b <= ']') || b == '|';
  }
  return true;
}

// Uses upper-case hex, so byte 0xE9 becomes "%E9", while 'a' passes through unchanged.
void append_encoded(std::string& out, unsigned char b, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(b, set)) {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  } else {
    out += static_cast<char>(b);
  }
}

std::string encode(std::string_view in, EncodeSet set) {
  std::string out;
  for (unsigned char b : in) append_encoded(out, b, set);
  return out;
}

bool forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// A domain rejects every opaque-host byte plus all C0 controls, '%' and 0x7F; a '%' left after
// percent-decoding therefore fails.
bool forbidden_domain_byte(unsigned char c) { return forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// ---- IPv4 ----

// nullopt: not a number; the value saturates far above 2^32 so overflow is caught.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // An empty part is not a number, so "1..2" fails as IPv4.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // "0x" selects hex and a lone leading zero selects octal. So "010" is 8, "0x10" is 16, and a
  // bare "0x" is 0 through the empty check that follows.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c))
      d = hex_value(c);
    else if (radix == 10 && is_digit(c))
      d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7')
      d = c - '0';
    else
      return std::nullopt;
    // Capping at 2^40 keeps any result above 2^32 plainly too large and stops long digit strings
    // from wrapping the 64-bit value.
    value = std::min<std::uint64_t>(value * radix + d, std::uint64_t{1} << 40);
  }
  return value;
}

// Always yields at least one part: "" gives [""], "a." gives ["a", ""], and "a..b" gives ["a", "",
// "b"], so back() is always safe.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a host must be read as IPv4. One trailing dot is ignored, so "1.2.3." tests "3".
// "foo.bar" is false, "example.0x10" is true, and "09" is true even though parse_ipv4 then rejects
// it as bad octal.
bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  // Only one trailing dot is dropped; "1.2.3.4.." keeps an empty last part, which then fails.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(kInvalidIpv4);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return fail(kInvalidIpv4);
    numbers.push_back(*n);
  }
  // Every part but the last must be a byte. The last part fills the remaining 5 - count bytes. So
  // "1.2.65536" fails because 65536 does not fit in 2^16, while a single "4294967295" gives
  // 255.255.255.255.
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail(kInvalidIpv4);
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return fail(kInvalidIpv4);
  std::uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string((ipv4 >> 24) & 255) + "." + std::to_string((ipv4 >> 16) & 255) + "." +
         std::to_string((ipv4 >> 8) & 255) + "." + std::to_string(ipv4 & 255);
}

// ---- IPv6 ----

std::expected<std::string, std::string> parse_ipv6(std::string_view in) {
  // address holds the eight 16-bit pieces. compress remembers where "::" stood and stays -1 when
  // there was none.
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  auto c = [&](size_t k) -> int { return k < in.size() ? static_cast<unsigned char>(in[k]) : kEof; };
  // A leading colon must be doubled. "::" moves piece to 1 and records compress as 1.
  if (c(p) == ':') {
    if (c(p + 1) != ':') return fail(kInvalidIpv6);
    p += 2;
    compress = ++piece;
  }
  while (c(p) != kEof) {
    if (piece == 8) return fail(kInvalidIpv6);
    if (c(p) == ':') {
      // A second "::" anywhere makes the address invalid.
      if (compress != -1) return fail(kInvalidIpv6);
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits per piece. A fifth digit, as in "12345::", is neither ':' nor '.',
    // so the branch below rejects it.
    while (length < 4 && is_hex(c(p))) {
      value = value * 16 + hex_value(c(p));
      ++p;
      ++length;
    }
    if (c(p) == '.') {
      if (length == 0) return fail(kInvalidIpv6);
      p -= length;
      if (piece > 6) return fail(kInvalidIpv6);
      int numbers_seen = 0;
      while (c(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (c(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return fail(kInvalidIpv6);
        }
        if (!is_digit(c(p))) return fail(kInvalidIpv6);
        while (is_digit(c(p))) {
          int number = c(p) - '0';
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return fail(kInvalidIpv6);
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return fail(kInvalidIpv6);
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail(kInvalidIpv6);
      break;
    } else if (c(p) == ':') {
      ++p;
      // A single trailing colon, as in "1:", is rejected.
      if (c(p) == kEof) return fail(kInvalidIpv6);
    } else if (c(p) != kEof) {
      return fail(kInvalidIpv6);
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Pieces parsed after the "::" are moved to the end, and zeros stay in between. For "1::2",
  // address[1] = 2 swaps with address[7], giving 1,0,0,0,0,0,0,2; without compression all eight
  // pieces are required.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail(kInvalidIpv6);
  }

  // Serialise: the first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string h;
    unsigned v = address[i];
    // Pieces are written in lower-case hex without leading zeros, e.g. 0x00ab as "ab".
    do {
      h.insert(h.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v);
    out += h;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- domains ----

bool starts_with_xn(std::string_view label) {
  // The "xn" is matched in either case, and the two hyphens must follow it exactly.
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

// Domain to ASCII with beStrict false. An ASCII domain is only lower-cased
// (the standard's shortcut, which keeps even malformed "xn--" labels); anything
// else goes through libidn2's UTS #46 non-transitional processing.
std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    return ascii_lower(domain);
  }
  // Label by label, so that plain ASCII labels keep the standard's leniency
  // (no hyphen or length rules) even when a neighbour needs IDNA processing.
  // The three full stops that UTS #46 maps to "." separate labels as well.
  std::string dotted;
  // Each of the three full stops is three bytes long. Adding 2 here and 1 in the loop step skips
  // the whole sequence after writing one '.'.
  for (size_t i = 0; i < domain.size(); ++i) {
    std::string_view rest = std::string_view(domain).substr(i);
    if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x8E") || rest.starts_with("\xEF\xBD\xA1")) {
      dotted += '.';
      i += 2;
    } else {
      dotted += domain[i];
    }
  }
  std::string result;
  bool first = true;
  for (std::string_view label : split_dots(dotted)) {
    if (!first) result += '.';
    first = false;
    const bool ascii_label =
        std::all_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // ASCII labels are only lower-cased. Labels with other bytes, and any label starting "xn--",
    // go to libidn2. The unique_ptr frees its output on both success and failure.
    if (ascii_label && !starts_with_xn(label)) {
      for (char c : label) result += ascii_lower(c);
      continue;
    }
    char* out = nullptr;
    const std::string owned_label(label);
    const int rc = idn2_to_ascii_8z(owned_label.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    std::unique_ptr<char, decltype(&idn2_free)> owned(out, &idn2_free);
    if (rc != IDN2_OK || out == nullptr) return fail(kInvalidIdn);
    for (const char* p = out; *p; ++p) result += ascii_lower(*p);
  }
  // An empty result is rejected as an invalid name.
  if (result.empty()) return fail(kInvalidIdn);
  return result;
}

struct ParsedHost {
  std::string text;
  HostKind kind;
};

// Picks the host form from the input. A '[' prefix means IPv6. An opaque host, used by non-special
// schemes, is only checked for forbidden bytes and C0-encoded. Any other host is percent-decoded,
// mapped to ASCII, checked again, and turned into IPv4 when it ends in a number.
std::expected<ParsedHost, std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" fails here because its last byte is not ']'.
    if (input.back() != ']' || input.size() < 2) return fail(kInvalidIpv6);
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::unexpected(v6.error());
    return ParsedHost{*v6, HostKind::Ipv6};
  }
  if (is_opaque) {
    for (unsigned char c : input)
      if (forbidden_host_byte(c)) return fail(kInvalidDomainChar);
    return ParsedHost{encode(input, EncodeSet::C0), input.empty() ? HostKind::Empty : HostKind::Opaque};
  }
  // Decoding comes first, so "%41" in a host becomes "A" and is then lower-cased by
  // domain_to_ascii.
  auto domain = text::decode_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(ascii.error());
  for (unsigned char c : *ascii)
    if (forbidden_domain_byte(c)) return fail(kInvalidDomainChar);
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::unexpected(v4.error());
    return ParsedHost{*v4, HostKind::Ipv4};
  }
  return ParsedHost{*ascii, HostKind::Domain};
}

// ---- paths ----

bool is_windows_drive_letter(std::string_view s) {
  // Accepts "C:" and the alternative "c|"; only the colon form counts as normalised.
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }
// The two letters must end the input or be followed by '/', '\\', '?' or '#', so "C:x" does not
// count.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The percent forms count as dots in any case, so "%2E" and ".%2e" are treated like "." and "..".
bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

void copy_authority(Url& url, const Url& base) {
  url.username = base.username;
  url.password = base.password;
  url.host = base.host;
  url.host_kind = base.host_kind;
  url.port = base.port;
}

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
std::string preprocess(std::string_view in) {
  // For example, "  a\tb \n" becomes "ab": the outer spaces and newline are trimmed and the inner
  // tab is removed.
  size_t a = 0, b = in.size();
  while (a < b && static_cast<unsigned char>(in[a]) <= 0x20) ++a;
  while (b > a && static_cast<unsigned char>(in[b - 1]) <= 0x20) --b;
  std::string out;
  for (size_t i = a; i < b; ++i)
    if (in[i] != '\t' && in[i] != '\n' && in[i] != '\r') out += in[i];
  return out;
}

}  // namespace

// Only a '%' with two hex digits is decoded, so "a%2Fb" becomes "a/b" while "%zz" and a trailing
// "%4" stay literal.
std::string percent_decode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// Reads the input as a special-scheme host, so it is never opaque. Empty input fails, and only the
// text is returned, without its kind.
std::expected<std::string, std::string> parse_domain_host(std::string_view input) {
  if (input.empty()) return fail(kEmptyHost);
  auto host = parse_host(input, false);
  if (!host) return std::unexpected(host.error());
  return host->text;
}

bool Url::special() const { return is_special_scheme(scheme); }

std::optional<std::uint16_t> Url::effective_port() const { return port ? port : default_port(scheme); }

// Each segment gets a leading '/', so an empty path gives "" and [a, ""] gives "/a/".
std::string Url::pathname() const {
  if (opaque_path) return opaque;
  std::string out;
  for (const auto& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

namespace {
// When a URL has no host and its path starts with an empty segment, "/." is written first so the
// leading "//" is not read back as an authority. For path ["", "x"] the result ends "/.//x". The
// credentials-free form also drops the fragment.
std::string serialise(const Url& url, bool credentials, bool fragment) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//";
    if (credentials && url.has_credentials()) {
      out += url.username;
      if (!url.password.empty()) out += ":" + url.password;
      out += "@";
    }
    out += *url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
  } else if (!url.opaque_path && url.path.size() > 1 && url.path[0].empty()) {
    out += "/.";
  }
  out += url.pathname();
  if (url.query) out += "?" + *url.query;
  if (fragment && url.fragment) out += "#" + *url.fragment;
  return out;
}
}  // namespace

std::string Url::href() const { return serialise(*this, true, true); }
std::string Url::href_without_credentials() const { return serialise(*this, false, false); }

// p may step back with --p so the next state rereads the same byte, or be reset to -1 to restart.
// The EOF marker is processed by each state it reaches before the loop ends.
std::expected<Url, std::string> parse_url(std::string_view raw, const Url* base) {
  const std::string input = preprocess(raw);
  Url url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const ptrdiff_t n = static_cast<ptrdiff_t>(input.size());
  auto at = [&](ptrdiff_t k) -> int { return k >= 0 && k < n ? static_cast<unsigned char>(input[k]) : kEof; };
  // Gives the input after position p; it is empty at or past the end.
  auto remaining = [&](ptrdiff_t p) { return p + 1 <= n ? std::string_view(input).substr(p + 1) : std::string_view(); };

  for (ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer += ascii_lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          // Without a leading letter there is no scheme, and the same byte is read again as a
          // relative reference.
          --p;
        }
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = buffer;
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.special() && base && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining(p).starts_with('/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            // Any other non-special scheme, such as "mailto:x", gets an opaque path.
            url.opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // This is not a scheme, e.g. "index.html" reaches EOF or "a b" reaches a space. Parsing
          // restarts at the first byte as a relative reference, since the loop step turns -1 into
          // 0.
          p = -1;
        }
        break;

      case State::NoScheme:
        if (!base) return fail(kRelativeWithoutBase);
        // A base with an opaque path accepts only fragment-only input such as "#x".
        if (base->opaque_path && c != '#') return fail(kOpaqueBase);
        if (base->opaque_path) {
          url.scheme = base->scheme;
          url.opaque_path = true;
          url.opaque = base->opaque;
          url.query = base->query;
          url.fragment = "";
          state = State::Fragment;
        } else {
          state = base->scheme != "file" ? State::Relative : State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining(p).starts_with('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        url.scheme = base->scheme;
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_authority(url, *base);
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            shorten_path(url);
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          copy_authority(url, *base);
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        // With "//" both slashes are skipped, because this ++p plus the loop's step passes them.
        // Otherwise the byte is reread, so missing slashes are tolerated.
        if (c == '/' && remaining(p).starts_with('/'))
          ++p;
        else
          --p;
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // Every '@' but the last is kept as "%40", and the first ':' splits username from
          // password. So "a@b@host" gives username "a%40b", and later colons are encoded.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (unsigned char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, b, EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          // A URL like "user@/" has credentials but no host and is rejected.
          if (at_sign_seen && buffer.empty()) return fail(kEmptyHost);
          // The position rewinds to one before the buffered text, so after the loop step Host
          // rereads it from its first byte. Otherwise the credential-free text "h:80" would be
          // lost.
          p -= static_cast<ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        // Colons inside brackets belong to an IPv6 host; only a colon outside them starts the
        // port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail(kEmptyHost);
          auto host = parse_host(buffer, !url.special());
          if (!host) return std::unexpected(host.error());
          url.host = host->text;
          url.host_kind = host->kind;
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          --p;
          if (url.special() && buffer.empty()) return fail(kEmptyHost);
          auto host = parse_host(buffer, !url.special());
          if (!host) return std::unexpected(host.error());
          url.host = host->text;
          url.host_kind = host->kind;
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          // An empty port, as in "h:/", leaves the port unset.
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              // The value is checked after each digit, so "99999" fails at once. A port equal to
              // the default, such as 443 for https, is then stored as absent.
              port = port * 10 + (d - '0');
              if (port > 65535) return fail(kInvalidPort);
            }
            if (default_port(url.scheme) == port)
              url.port.reset();
            else
              url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return fail(kInvalidPort);
        }
        break;

      // The host starts out empty. With a file base and no leading slash, the base's host, path
      // and query are taken over. An input starting with a drive letter clears the path instead of
      // shortening it.
      case State::File:
        url.scheme = "file";
        url.host = "";
        url.host_kind = HostKind::Empty;
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.host_kind = base->host_kind;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            if (!starts_with_windows_drive_letter(std::string_view(input).substr(p)))
              shorten_path(url);
            else
              url.path.clear();
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          // A single slash keeps the base's host. The base's first segment is kept too when it is
          // a drive letter and the input does not start with its own.
          if (base && base->scheme == "file") {
            url.host = base->host;
            url.host_kind = base->host_kind;
            if (!starts_with_windows_drive_letter(std::string_view(input).substr(p)) && !base->path.empty() &&
                is_normalized_windows_drive_letter(base->path[0]))
              url.path.push_back(base->path[0]);
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            state = State::Path;  // the buffer becomes the first path segment
          } else if (buffer.empty()) {
            url.host = "";
            url.host_kind = HostKind::Empty;
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::unexpected(host.error());
            // The host "localhost" is stored as an empty host.
            if (host->text == "localhost") {
              url.host = "";
              url.host_kind = HostKind::Empty;
            } else {
              url.host = host->text;
              url.host_kind = host->kind;
            }
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        // A special URL's first '/' or '\\' is consumed here; any other byte is reread as the
        // start of a segment.
        if (url.special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path: {
        const bool slash = c == '/' || (url.special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          // ".." removes the last segment, and "." adds nothing. At the end of the path either one
          // also adds an empty segment, so "/a/b/.." gives "/a/" and "/a/." gives "/a/". A leading
          // drive letter "C|" is written as "C:".
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot(buffer)) {
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        break;
      }

      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c == ' ') {
          // A space right before '?' or '#' is written as "%20"; other spaces stay literal.
          int next = at(p + 1);
          url.opaque += (next == '?' || next == '#') ? "%20" : " ";
        } else if (c != kEof) {
          append_encoded(url.opaque, static_cast<unsigned char>(c), EncodeSet::C0);
        }
        break;

      case State::Query:
        // The query is collected raw and encoded when it ends. Special schemes also encode the
        // apostrophe.
        if (c == '#' || c == kEof) {
          *url.query += encode(buffer, url.special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Fragment:
        if (c != kEof) append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
        break;
    }
    // A state that steps back at EOF leaves p below n, so the loop only stops once a state has
    // handled EOF without stepping back.
    if (p >= n) break;  // the run ended on EOF
  }
  return url;
}

}  // namespace tessary::bridge::connector
