#pragma once
// The chat service's endpoints. Each endpoint is one row of the route table, so the
// maker's cloud endpoints join as further rows of the same program.

#include "cloud_keys.hpp"
#include "script.hpp"
#include "upstream.hpp"

#include <httplib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessary::chat_service {

struct ServiceConfig {
    std::optional<Script> script;
    std::optional<Upstream> upstream;
    std::vector<std::string> keys;  // none (and no cloud_keys): any non-empty bearer key
    std::shared_ptr<CloudKeys> cloud_keys;  // the cloud's keys, accepted besides `keys`
};

class ChatService {
public:
    explicit ChatService(ServiceConfig config);

    // Registers every route, the CORS answers (the page's origin is the app's own
    // scheme) and the request log on `server`.
    void install(httplib::Server& server);

private:
    using Handler = void (ChatService::*)(const httplib::Request&, httplib::Response&);
    struct Route {
        const char* method;
        const char* path;
        bool needs_key;
        Handler handler;
    };
    static const std::vector<Route>& routes();

    // True when the request carries an accepted bearer key; otherwise answers 401.
    bool authorize(const httplib::Request& req, httplib::Response& res) const;

    void chat_completions(const httplib::Request& req, httplib::Response& res);
    void answer_from_rule(const Rule& rule, const std::string& model, const std::string& message, bool stream,
                          std::optional<int> max_tokens, httplib::Response& res);

    ServiceConfig config_;
};

}  // namespace tessary::chat_service
