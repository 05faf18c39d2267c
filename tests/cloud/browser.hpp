#pragma once
// A browser's share of a site visit for tests: a cookie jar, redirects followed
// with GET, and forms submitted with their hidden fields and an Origin header of
// the site itself, as a browser sends them.

#include <httplib.h>

#include <map>
#include <regex>
#include <string>

namespace tessary::cloud_test {

// A browser's share: cookies, redirects, forms.
class Browser {
 public:
  explicit Browser(int port) : port_(port) {}

  struct Page {
    int status = 0;
    std::string html;
  };

  Page get(const std::string& path) { return request("GET", path, {}, {}); }

  // Submits the page's form whose action is `action`, with its hidden fields and
  // the given ones on top.
  Page submit(const Page& page, const std::string& action, const std::map<std::string, std::string>& fields,
              const httplib::Headers& extra = {}) {
    std::map<std::string, std::string> values;
    std::regex form_re("<form method=\"post\" action=\"" + action + "\">(.*?)</form>");
    std::smatch form;
    if (!std::regex_search(page.html, form, form_re)) return {-1, "no form " + action};
    const std::string inside = form[1];
    std::regex hidden_re("<input type=\"hidden\" name=\"([^\"]+)\" value=\"([^\"]*)\">");
    for (auto it = std::sregex_iterator(inside.begin(), inside.end(), hidden_re); it != std::sregex_iterator(); ++it)
      values[(*it)[1]] = unescape((*it)[2]);
    for (const auto& [k, v] : fields) values[k] = v;
    return post(action, values, extra);
  }

  Page post(const std::string& path, const std::map<std::string, std::string>& values,
            const httplib::Headers& extra = {}) {
    std::string body;
    for (const auto& [k, v] : values)
      body += (body.empty() ? "" : "&") + k + "=" + httplib::detail::encode_query_param(v);
    httplib::Headers headers = extra;
    if (!headers.count("Origin")) headers.emplace("Origin", "http://127.0.0.1:" + std::to_string(port_));
    return request("POST", path, body, headers);
  }

  void forget_cookies() { cookies_.clear(); }

 private:
  static std::string unescape(std::string s) {
    for (auto [from, to] : {std::pair{"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}})
      for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + 1))
        s.replace(at, std::string(from).size(), to);
    return s;
  }

  Page request(const std::string& method, std::string path, const std::string& body, httplib::Headers headers) {
    httplib::Client client("127.0.0.1", port_);
    // Sign-ups hash passwords on purpose slowly; a loaded machine must not fail them.
    client.set_read_timeout(60);
    for (int hop = 0; hop < 5; ++hop) {
      std::string jar;
      for (const auto& [k, v] : cookies_) jar += (jar.empty() ? "" : "; ") + k + "=" + v;
      if (!jar.empty()) headers.emplace("Cookie", jar);
      auto res = method == "POST" && hop == 0 ? client.Post(path, headers, body, "application/x-www-form-urlencoded")
                                              : client.Get(path, headers);
      if (!res) return {0, "no answer"};
      for (const auto& [name, value] : res->headers) {
        if (name != "Set-Cookie") continue;
        auto eq = value.find('='), semi = value.find(';');
        std::string cookie_name = value.substr(0, eq), cookie_value = value.substr(eq + 1, semi - eq - 1);
        if (value.find("Max-Age=0") != std::string::npos)
          cookies_.erase(cookie_name);
        else
          cookies_[cookie_name] = cookie_value;
      }
      if (res->status != 303) return {res->status, res->body};
      path = res->get_header_value("Location");
      headers = {};
    }
    return {0, "too many redirects"};
  }

  int port_;
  std::map<std::string, std::string> cookies_;
};

}  // namespace tessary::cloud_test
