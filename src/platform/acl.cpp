#include "acl.hpp"

#include <algorithm>
#include <cctype>
#include <map>

#include "platform/ascii.hpp"

namespace tessary::platform {

// One grant per occurrence of an operation in a set: the windows that set covers.
// Every set is for the application's own pages only, so a grant carries no context.
struct AccessControl::Table {
  std::map<std::string, std::vector<const std::vector<std::string>*>, std::less<>> grants;
  std::vector<std::vector<std::string>> windows;  // owned window lists, one per set
  std::string app_origin;
};

AccessControl::AccessControl(const std::vector<Capability>& sets, std::string app_origin) {
  auto table = std::make_shared<Table>();
  table->app_origin = std::move(app_origin);
  table->windows.reserve(sets.size());
  for (const Capability& set : sets) table->windows.push_back(set.windows);
  for (std::size_t i = 0; i < sets.size(); ++i) {
    for (const std::string& operation : sets[i].permissions) table->grants[operation].push_back(&table->windows[i]);
  }
  table_ = std::move(table);
}

std::expected<void, std::string> AccessControl::check(std::string_view operation, const Caller& caller) const {
  if (caller.origin == table_->app_origin) {
    if (auto it = table_->grants.find(operation); it != table_->grants.end()) {
      for (const auto* windows : it->second) {
        if (std::find(windows->begin(), windows->end(), caller.window_label) != windows->end()) return {};
      }
    }
  }
  return std::unexpected("Command " + std::string(operation) + " not allowed by ACL");
}

namespace {

// Glob with "*" only: any run of characters, "/" included. Other characters are literal.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The URL with its scheme in lower case (schemes are case-insensitive).
std::string scheme_folded(std::string_view url) {
  std::string out(url);
  auto colon = out.find(':');
  if (colon == std::string::npos) return out;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!std::isalnum(static_cast<unsigned char>(out[i])) && out[i] != '+' && out[i] != '-' && out[i] != '.') {
      return out;  // not a scheme
    }
    out[i] = ascii_lower(out[i]);
  }
  return out;
}

}  // namespace

bool opener_url_allowed(const std::vector<Capability>& sets, std::string_view url) {
  const std::string subject = scheme_folded(url);
  auto any = [&](auto member) {
    return std::any_of(sets.begin(), sets.end(), [&](const Capability& set) {
      const auto& patterns = set.opener_scope.*member;
      return std::any_of(patterns.begin(), patterns.end(),
                         [&](const std::string& pattern) { return glob_match(pattern, subject); });
    });
  };
  if (any(&UrlScope::deny)) return false;
  return any(&UrlScope::allow);
}

}  // namespace tessary::platform
