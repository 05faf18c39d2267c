#pragma once
// Platform operations: what the layer and its plugins offer to a page, by name
// ("plugin:dialog|ask", "plugin:event|emit", ...). Each call passes the access
// check first (the capability sets); application commands never come here.
#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tessary::platform {

using json = nlohmann::json;
using OperationResult = std::expected<json, std::string>;

// The origin at which the layer serves the embedded front end: the scheme it
// registers with the web view and the one host it answers for.
inline constexpr std::string_view app_scheme = "tessary";
inline constexpr std::string_view app_host = "localhost";
inline constexpr std::string_view app_origin = "tessary://localhost";

// Who is calling: the label of the calling window and the origin of its page.
struct Caller {
  std::string window_label;
  std::string origin;
};

class Application;

// Answers an operation exactly once, on the main thread; may be called later
// (a dialog answers when the user does).
using Reply = std::function<void(OperationResult)>;
using OperationHandler = std::function<void(Application& app, const Caller& caller, const json& args, Reply reply)>;

// The table of operations a plugin or the layer itself registers. Adding an
// operation is one row.
class OperationTable {
 public:
  void add(std::string name, OperationHandler handler) { rows_[std::move(name)] = std::move(handler); }
  const OperationHandler* find(std::string_view name) const {
    auto it = rows_.find(name);
    return it == rows_.end() ? nullptr : &it->second;
  }
  const std::map<std::string, OperationHandler, std::less<>>& rows() const { return rows_; }

 private:
  std::map<std::string, OperationHandler, std::less<>> rows_;
};

}  // namespace tessary::platform
