// The chat benchmark's baseline: a bare cpp-httplib server that sends the same bytes
// as the chat service, with nothing in between. Set up as a well-configured minimal
// server (TCP_NODELAY, no cap on requests per connection), so the ratio measures the
// service's own work rather than the library's defaults.
//
//   tessary-bench-chat-baseline WHOLE_FILE STREAM_FILE
//
// Any POST whose body contains "flusso" gets STREAM_FILE as a chunked
// text/event-stream, one write per event (events end with a blank line), as the
// service sends them; any other POST gets WHOLE_FILE as application/json. Listens on
// a free loopback port and prints it as "port N".
#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tessary-bench-chat-baseline WHOLE_FILE STREAM_FILE\n");
    return 2;
  }
  const std::string whole = read_file(argv[1]);
  auto events = std::make_shared<std::vector<std::string>>();
  const std::string stream = read_file(argv[2]);
  for (std::size_t start = 0; start < stream.size();) {
    std::size_t end = stream.find("\n\n", start);
    end = end == std::string::npos ? stream.size() : end + 2;
    events->push_back(stream.substr(start, end - start));
    start = end;
  }

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(std::numeric_limits<std::size_t>::max() / 2);
  server.set_keep_alive_timeout(60);
  server.Post(".*", [&whole, events](const httplib::Request& req, httplib::Response& res) {
    if (req.body.find("flusso") == std::string::npos) {
      res.set_content(whole, "application/json");
      return;
    }
    res.set_chunked_content_provider("text/event-stream", [events](std::size_t, httplib::DataSink& sink) {
      for (const auto& event : *events)
        if (!sink.write(event.data(), event.size())) return false;
      sink.done();
      return true;
    });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::printf("port %d\n", port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
