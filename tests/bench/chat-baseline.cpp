// The chat benchmark's baseline: a bare cpp-httplib server that sends the same bytes
// as the chat service, with nothing in between. Set up as a well-configured minimal
// server (TCP_NODELAY, no cap on requests per connection), so the ratio measures the
// service's own work rather than the library's defaults.
//
//   tessary-bench-chat-baseline WHOLE_FILE STREAM_FILE
//
// Any POST whose body contains "flusso" gets STREAM_FILE as a chunked
// text/event-stream, one write per event (events end with a blank line); any other
// POST gets WHOLE_FILE as application/json. Each reply carries its own id
// ("chatcmpl-N", counting up), as the service's do: a client handed the very same
// bytes over and over does less work for them than for distinct replies, which
// would flatter the baseline. Headers are the service's (the CORS origin, no-cache on
// streams). Listens on a free loopback port and prints it as "port N".
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A text cut around its reply id: what comes before "chatcmpl-N" and what after.
using Around = std::pair<std::string, std::string>;

Around cut_at_id(const std::string& text) {
  constexpr std::string_view prefix = "chatcmpl-";
  const std::size_t at = text.find(prefix);
  if (at == std::string::npos) return {text, ""};
  std::size_t end = at + prefix.size();
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  return {text.substr(0, at), text.substr(end)};
}

std::string next_id() {
  static std::atomic<unsigned long long> counter{0};
  return "chatcmpl-" + std::to_string(++counter);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tessary-bench-chat-baseline WHOLE_FILE STREAM_FILE\n");
    return 2;
  }
  const Around whole = cut_at_id(read_file(argv[1]));
  auto events = std::make_shared<std::vector<Around>>();
  const std::string stream = read_file(argv[2]);
  for (std::size_t start = 0; start < stream.size();) {
    std::size_t end = stream.find("\n\n", start);
    end = end == std::string::npos ? stream.size() : end + 2;
    events->push_back(cut_at_id(stream.substr(start, end - start)));
    start = end;
  }

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(static_cast<std::size_t>(-1));
  server.set_keep_alive_timeout(60);
  server.set_default_headers({{"Access-Control-Allow-Origin", "*"}});
  server.Post(".*", [&whole, events](const httplib::Request& req, httplib::Response& res) {
    if (req.body.find("flusso") == std::string::npos) {
      res.set_content(whole.first + next_id() + whole.second, "application/json");
      return;
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider("text/event-stream",
                                     [events, id = next_id()](std::size_t, httplib::DataSink& sink) {
                                       std::string event;
                                       for (const auto& [before, after] : *events) {
                                         event.assign(before);
                                         if (!after.empty()) event.append(id).append(after);
                                         if (!sink.write(event.data(), event.size())) return false;
                                       }
                                       sink.done();
                                       return true;
                                     });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::printf("port %d\n", port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
