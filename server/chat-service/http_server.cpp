/*
 * Serves HTTP/1.x on one listening socket with a fixed pool of worker threads, each accepting a
 * connection and serving it to its end before it accepts the next. A Connection buffers the
 * socket's bytes so that a head is parsed line by line in place, then the body is read by length
 * or by chunks; later requests on a kept-alive connection come from the same buffer. Each request
 * goes to the handler, and respond writes the head either with the whole body or followed by a
 * provider's output through a SocketSink. The shared State holds the options, the open descriptors
 * and the count of live workers, which serve_until_signal uses to stop.
 */
#include "http_server.hpp"

#include "common/http.hpp"
#include "text.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <span>
#include <thread>

namespace tessary::chat_service::http {

namespace {

// Limits on a head: one request line, one header line, and the whole head counted line by line
// with each line's CR LF.
constexpr std::size_t max_request_line = 8192;
constexpr std::size_t max_header_line = 8192;
constexpr std::size_t max_head = 64 * 1024;

// True when the comma-separated list holds `token` (any case), as in "Connection".
bool lists_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    const std::size_t first = item.find_first_not_of(" \t");
    const std::size_t last = item.find_last_not_of(" \t");
    // Items are trimmed of spaces and tabs before the case-blind compare, so " Keep-Alive , close"
    // holds "close"; an item of only blanks matches nothing.
    if (first != std::string_view::npos && ascii_iequals(item.substr(first, last + 1 - first), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

const char* reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// 1xx, 204 and 304 replies carry neither a body nor the Content-Type and Content-Length headers.
bool has_body(int status) { return status >= 200 && status != 204 && status != 304; }

// Writes every byte of the pieces, in as few system calls as the socket allows.
bool send_all(int fd, std::span<iovec> pieces) {
  // `first` is the index of the first piece not yet wholly sent; a partial send advances it and
  // trims the piece it stopped in.
  std::size_t first = 0;
  while (first < pieces.size()) {
    msghdr message{};
    message.msg_iov = pieces.data() + first;
    message.msg_iovlen = pieces.size() - first;
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(sent);
    while (first < pieces.size() && left >= pieces[first].iov_len) left -= pieces[first++].iov_len;
    if (first < pieces.size()) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
      pieces[first].iov_len -= left;
    }
  }
  return true;
}

bool send_text(int fd, std::string_view text) {
  // sendmsg only reads through iov_base, so the cast drops const without a write.
  std::array<iovec, 1> piece{{{const_cast<char*>(text.data()), text.size()}}};
  return send_all(fd, piece);
}

// Before closing a connection whose request was refused unread: what the client
// still sends is read and dropped for a moment, so that closing with unread bytes
// (which resets the connection) does not destroy the refusal on its way.
void linger(int fd) {
  ::shutdown(fd, SHUT_WR);
  // The receive time-out bounds a single recv, and `until` bounds the whole drain, so a client
  // that keeps sending holds the thread for at most about two seconds.
  const timeval wait{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::array<char, 16384> sink{};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until && ::recv(fd, sink.data(), sink.size(), 0) > 0) {
  }
}

// "%2F" and the like decoded; a malformed escape is kept as it stands.
std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "%2F" becomes '/'; "%G1" or a '%' too near the end is copied as it is.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// What became of reading a request.
enum class Read { ok, closed, refused };

// One connection: its socket and the bytes read from it but not yet used (a
// client may send its next request before the reply to this one).
class Connection {
 public:
  // The buffer starts at 16 KiB and grows only when a head or a chunk line needs more.
  Connection(int fd, const Options& options) : fd_(fd), options_(options) { buffer_.resize(16 * 1024); }

  // Reads one request's head into `req` and `version`; on Read::refused, `status`
  // holds the refusal.
  Read read_request(Request& req, std::string& version, int& status);
  // Reads the body the head announced; false with the refusal in `status`.
  bool read_body(Request& req, int& status);

 private:
  // Reads more bytes after those held; false at the end of the stream, a time-out
  // or an error.
  bool fill();
  // The next line of the head (without its CR LF), or nullopt when more bytes are
  // needed first; a line over `limit` sets `too_long`.
  std::optional<std::string_view> take_line(std::size_t limit, bool& too_long);
  bool read_exactly(std::size_t count, std::string& out);
  bool read_chunked(std::string& out, int& status);

  int fd_;
  const Options& options_;
  std::string buffer_;
  std::size_t begin_ = 0;  // the first byte not yet used
  std::size_t end_ = 0;    // one past the last byte read
  // Where the search for '\n' resumes, so bytes already searched are not searched again when a
  // head arrives in pieces.
  std::size_t scanned_ = 0;
};

bool Connection::fill() {
  // Once every byte held has been used, reading starts again at the front of the buffer.
  if (begin_ > 0 && begin_ == end_) begin_ = end_ = scanned_ = 0;
  // A full buffer is first compacted by dropping used bytes; only when none are used is it
  // doubled, as from 16 KiB to 32 KiB.
  if (end_ == buffer_.size()) {
    if (begin_ > 0) {
      buffer_.erase(0, begin_);
      end_ -= begin_;
      scanned_ -= begin_;
      begin_ = 0;
      buffer_.resize(std::max<std::size_t>(buffer_.capacity(), 16 * 1024));
    } else {
      buffer_.resize(buffer_.size() * 2);
    }
  }
  for (;;) {
    // One recv, returning as soon as any bytes come; end of stream gives 0, and a time-out from
    // SO_RCVTIMEO gives -1 with an errno other than EINTR, so both end the read.
    const ssize_t got = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
    if (got > 0) {
      end_ += static_cast<std::size_t>(got);
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    return false;
  }
}

std::optional<std::string_view> Connection::take_line(std::size_t limit, bool& too_long) {
  const std::size_t from = std::max(scanned_, begin_);
  const void* found = std::memchr(buffer_.data() + from, '\n', end_ - from);
  if (!found) {
    scanned_ = end_;
    // Without a newline the line is judged by the bytes held so far, so an endless line is refused
    // before it is whole.
    too_long = end_ - begin_ > limit;
    return std::nullopt;
  }
  const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data());
  // The view points into buffer_ and stays valid only until the next fill, which may move or
  // reallocate the bytes.
  std::string_view line(buffer_.data() + begin_, at - begin_);
  if (line.ends_with('\r')) line.remove_suffix(1);
  begin_ = scanned_ = at + 1;
  too_long = line.size() > limit;
  return line;
}

Read Connection::read_request(Request& req, std::string& version, int& status) {
  std::size_t head_bytes = 0;
  bool first_line = true;
  for (;;) {
    bool too_long = false;
    const std::size_t before = begin_;
    std::optional<std::string_view> line = take_line(first_line ? max_request_line : max_header_line, too_long);
    if (too_long) {
      status = first_line ? 414 : 400;
      return Read::refused;
    }
    if (!line) {
      // The bytes of the lines taken plus those held unfinished; past 64 KiB the head is refused
      // before more is read.
      if (head_bytes + (end_ - begin_) > max_head) {
        status = 431;
        return Read::refused;
      }
      if (!fill()) {
        // A client that closes between requests is done; one that stops halfway
        // through a head gets nothing more either.
        return Read::closed;
      }
      continue;
    }
    // `before` was begin_ before the line was taken, so this adds the line's length with its line
    // ending.
    head_bytes += begin_ - before;
    if (head_bytes > max_head) {
      status = 431;
      return Read::refused;
    }
    if (first_line) {
      // Empty lines before a request line are allowed (and ignored).
      if (line->empty()) continue;
      first_line = false;
      const std::size_t space1 = line->find(' ');
      // Example: "GET /v1/models?x=1 HTTP/1.1" splits into GET, "/v1/models?x=1" and HTTP/1.1; a
      // line with fewer than two spaces is refused.
      const std::size_t space2 = space1 == std::string_view::npos ? space1 : line->find(' ', space1 + 1);
      if (space2 == std::string_view::npos) {
        status = 400;
        return Read::refused;
      }
      const std::string_view method = line->substr(0, space1);
      const std::string_view target = line->substr(space1 + 1, space2 - space1 - 1);
      const std::string_view line_version = line->substr(space2 + 1);
      constexpr std::array<std::string_view, 10> methods = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                                            "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
      // The target must be non-empty and hold no space, control character or DEL.
      const bool target_ok = !target.empty() && std::ranges::none_of(target, [](char c) {
        return static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
      });
      if (std::ranges::find(methods, method) == methods.end() || !target_ok ||
          (line_version != "HTTP/1.1" && line_version != "HTTP/1.0")) {
        status = 400;
        return Read::refused;
      }
      req.method.assign(method);
      // The query is cut before decoding, so an escaped "%3F" ends up as '?' inside the path.
      req.path = percent_decode(target.substr(0, target.find('?')));
      version.assign(line_version);
      continue;
    }
    // The empty line ends the head; any body is left in the buffer for read_body.
    if (line->empty()) break;
    const std::size_t colon = line->find(':');
    // The name must be non-empty and made of token characters only, so "Host : x" is refused for
    // the space before its colon.
    if (colon == std::string_view::npos || colon == 0 ||
        !std::all_of(line->begin(), line->begin() + static_cast<std::ptrdiff_t>(colon), is_token_char)) {
      status = 400;
      return Read::refused;
    }
    std::string_view value = line->substr(colon + 1);
    const std::size_t first = value.find_first_not_of(" \t");
    // A value of only blanks becomes empty; otherwise leading and trailing spaces and tabs are
    // trimmed.
    value = first == std::string_view::npos ? std::string_view()
                                            : value.substr(first, value.find_last_not_of(" \t") + 1 - first);
    req.headers.push_back({std::string(line->substr(0, colon)), std::string(value)});
  }
  return Read::ok;
}

bool Connection::read_exactly(std::size_t count, std::string& out) {
  // Bytes already buffered are used first; scanned_ follows begin_ so the next line search starts
  // after the body.
  const std::size_t held = std::min(count, end_ - begin_);
  out.append(buffer_, begin_, held);
  begin_ += held;
  scanned_ = begin_;
  std::size_t have = held;
  if (have == count) return true;
  // The rest goes straight into the body, not through the buffer.
  const std::size_t start = out.size();
  out.resize(start + (count - have));
  std::size_t at = start;
  while (have < count) {
    // The remainder is received straight into the body; an end of stream, a time-out or an error
    // gives false.
    const ssize_t got = ::recv(fd_, out.data() + at, count - have, 0);
    if (got > 0) {
      have += static_cast<std::size_t>(got);
      at += static_cast<std::size_t>(got);
    } else if (!(got < 0 && errno == EINTR)) {
      return false;
    }
  }
  return true;
}

bool Connection::read_chunked(std::string& out, int& status) {
  // Every failure below is a 400 except a chunk beyond the body limit.
  status = 400;
  for (;;) {
    bool too_long = false;
    std::optional<std::string_view> line;
    while (!(line = take_line(max_header_line, too_long))) {
      if (too_long || !fill()) return false;
    }
    if (too_long) return false;
    // Example: "1a;name=x" gives size text "1a", so a chunk of 26 bytes; trailing blanks are
    // dropped, while an empty or non-hex size is refused.
    std::string_view size_text = line->substr(0, line->find(';'));
    while (!size_text.empty() && (size_text.back() == ' ' || size_text.back() == '\t')) size_text.remove_suffix(1);
    std::size_t size = 0;
    const auto [end, error] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    if (size_text.empty() || error != std::errc{} || end != size_text.data() + size_text.size()) return false;
    if (size == 0) break;
    // The room left under max_body, with min keeping the subtraction from wrapping: max_body 1
    // MiB, 10 bytes of room and a chunk of 16 give 413.
    if (size > options_.max_body - std::min(out.size(), options_.max_body)) {
      status = 413;
      return false;
    }
    if (!read_exactly(size, out)) return false;
    // Waits for at least two bytes after the chunk's data, enough to see CR LF; a bare LF is also
    // accepted.
    while (end_ - begin_ < 2 && fill()) {
    }
    if (end_ - begin_ >= 2 && buffer_.compare(begin_, 2, "\r\n") == 0) {
      begin_ += 2;
    } else if (end_ - begin_ >= 1 && buffer_[begin_] == '\n') {
      begin_ += 1;
    } else {
      return false;
    }
    scanned_ = begin_;
  }
  // Trailer lines, up to the empty one, are read and left aside.
  for (;;) {
    bool too_long = false;
    std::optional<std::string_view> line;
    while (!(line = take_line(max_header_line, too_long))) {
      if (too_long || !fill()) return false;
    }
    if (line->empty()) return true;
  }
}

bool Connection::read_body(Request& req, int& status) {
  const bool expects_continue = lists_token(req.header("Expect"), "100-continue");
  const std::string length_text = req.header("Content-Length");
  const std::string coding = req.header("Transfer-Encoding");
  // Every false below is a 400 except a body over the limit.
  status = 400;
  if (!coding.empty()) {
    // A body given both ways could be read two ways: refused.
    if (!length_text.empty() || !ascii_iequals(coding, "chunked")) return false;
    // The interim 100 Continue goes out before the chunks are read; a failed send ends the
    // connection.
    if (expects_continue && !send_text(fd_, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
    return read_chunked(req.body, status);
  }
  if (length_text.empty()) return true;
  std::size_t length = 0;
  // Decimal only: an empty value, a sign or trailing text is refused.
  const auto [end, error] = std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
  if (error != std::errc{} || end != length_text.data() + length_text.size()) return false;
  // Repeated Content-Length headers are allowed only when each repeats the first one's exact text,
  // so "10" twice passes while "10" and "010" are refused.
  for (std::size_t i = 0, n = 0; i < req.headers.size(); ++i)
    if (ascii_iequals(req.headers[i].name, "Content-Length") && ++n > 1 && req.headers[i].value != length_text)
      return false;
  if (length > options_.max_body) {
    status = 413;
    return false;
  }
  // 100 Continue is sent only when the whole body is not already in the buffer.
  if (expects_continue && end_ - begin_ < length && !send_text(fd_, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
  req.body.reserve(length);
  return read_exactly(length, req.body);
}

// A streamed body's sink: chunks, or the bytes as they are for a known length.
class SocketSink final : public Sink {
 public:
  SocketSink(int fd, bool chunked) : fd_(fd), chunked_(chunked) {}
  // Each write becomes one chunk in chunked mode, or plain bytes for a known length; after a
  // failed send every later write returns false at once.
  bool write(std::string_view data) override {
    if (failed_) return false;
    if (data.empty()) return true;  // an empty chunk would end the body
    written_ += data.size();
    if (!chunked_) return !(failed_ = !send_text(fd_, data));
    std::array<char, 20> size{};
    // Two bytes are kept free for the CR LF after the hex size: 26 bytes go out as "1a\r\n", the
    // data, then "\r\n", in one send.
    const auto [end, error] = std::to_chars(size.data(), size.data() + size.size() - 2, data.size(), 16);
    char* tail = end;
    *tail++ = '\r';
    *tail++ = '\n';
    std::array<iovec, 3> pieces{{{size.data(), static_cast<std::size_t>(tail - size.data())},
                                 {const_cast<char*>(data.data()), data.size()},
                                 {const_cast<char*>("\r\n"), 2}}};
    return !(failed_ = !send_all(fd_, pieces));
  }
  std::size_t written() const { return written_; }

 private:
  int fd_;
  bool chunked_;
  bool failed_ = false;
  std::size_t written_ = 0;
};

}  // namespace

std::string Request::header(std::string_view name) const {
  for (const Header& h : headers)
    if (ascii_iequals(h.name, name)) return h.value;
  return {};
}

void Response::set_header(std::string name, std::string value) {
  headers.push_back({std::move(name), std::move(value)});
}

void Response::set_content(std::string content, std::string type) {
  body = std::move(content);
  content_type = std::move(type);
}

void Response::set_stream(std::string type, Provider stream, std::optional<std::size_t> stream_length) {
  content_type = std::move(type);
  provider = std::move(stream);
  length = stream_length;
}

// Shared between the Server and every worker; mutex guards open, workers and stopping, and changed
// is signalled as each worker ends.
struct Server::State {
  Options options;
  Handler handler;
  int listener = -1;
  std::mutex mutex;
  std::condition_variable changed;
  std::set<int> open;  // connections being served
  int workers = 0;     // worker threads not yet ended
  bool stopping = false;

  void work();
  void serve(int fd);
  // Writes the reply; false when the connection cannot carry another.
  bool respond(int fd, const Request& req, Response& res, bool keep_alive, bool http11);
};

void Server::State::work() {
  for (;;) {
    // Every worker blocks in accept on the same listener, so as many connections are served at
    // once as there are workers.
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      {
        std::lock_guard lock(mutex);
        // Once stopping is set, a failed accept (the listener was shut down) ends the worker.
        if (stopping) break;
      }
      // Out of descriptors: wait for a connection to end rather than spin.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    {
      std::lock_guard lock(mutex);
      if (stopping) {
        ::close(fd);
        break;
      }
      // Registered so that a stop can shut this connection's read side.
      open.insert(fd);
    }
    serve(fd);
    {
      std::lock_guard lock(mutex);
      open.erase(fd);
    }
    ::close(fd);
  }
  std::lock_guard lock(mutex);
  --workers;
  changed.notify_all();
}

void Server::State::serve(int fd) {
  const int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  // The time-out holds for each recv and send, including the wait for the next request on a
  // kept-alive connection.
  const timeval timeout{static_cast<time_t>(options.io_timeout.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

  Connection connection(fd, options);
  for (;;) {
    Request req;
    Response res;
    std::string version;
    int status = 0;
    Read read = connection.read_request(req, version, status);
    if (read == Read::closed) return;
    // A head that read well but a body that did not becomes a refusal carrying the status
    // read_body set.
    if (read == Read::ok && !connection.read_body(req, status)) read = Read::refused;
    if (read == Read::refused) {
      // A request that could not be read leaves the connection at an unknown
      // place: answered, then closed.
      res.status = status;
      if (options.refusal) options.refusal(res);
      respond(fd, req, res, false, true);
      linger(fd);
      return;
    }
    const bool http11 = version == "HTTP/1.1";
    const std::string connection_header = req.header("Connection");
    // HTTP/1.1 keeps the connection unless the client lists "close"; HTTP/1.0 keeps it only when
    // it lists "keep-alive".
    bool keep_alive = http11 ? !lists_token(connection_header, "close") : lists_token(connection_header, "keep-alive");
    try {
      handler(req, res);
    } catch (...) {
      // A throwing handler's partial reply, with any stream, on_finish and headers, is dropped for
      // a bare 500.
      res = Response{};
      res.status = 500;
    }
    // Error replies without a body or stream are filled by the refusal callback, as refusals made
    // here are.
    if (res.status >= 400 && res.body.empty() && !res.provider && options.refusal) options.refusal(res);
    // HTTP/1.0 knows no chunks: a stream of unknown length ends with the connection.
    if (!http11 && res.provider && !res.length) keep_alive = false;
    if (!respond(fd, req, res, keep_alive, http11)) return;
  }
}

bool Server::State::respond(int fd, const Request& req, Response& res, bool keep_alive, bool http11) {
  std::string head;
  head.reserve(256);
  // The status line always says HTTP/1.1; a status missing from reason() gets an empty phrase, as
  // in "HTTP/1.1 418 \r\n".
  head.append("HTTP/1.1 ").append(std::to_string(res.status)).append(" ").append(reason(res.status)).append("\r\n");
  for (const Header& h : options.default_headers) head.append(h.name).append(": ").append(h.value).append("\r\n");
  for (const Header& h : res.headers) head.append(h.name).append(": ").append(h.value).append("\r\n");
  const bool body_allowed = has_body(res.status);
  // Chunked only for an HTTP/1.1 stream of unknown length; for HTTP/1.0 such a stream is sent raw
  // and ended by closing.
  const bool chunked = body_allowed && res.provider && !res.length && http11;
  if (body_allowed) {
    // Content-Type is written only when there is content; Content-Length goes out for a fixed body
    // (0 included) or a stream of known length.
    if (!res.content_type.empty() && (res.provider || !res.body.empty()))
      head.append("Content-Type: ").append(res.content_type).append("\r\n");
    if (chunked)
      head.append("Transfer-Encoding: chunked\r\n");
    else if (!res.provider || res.length)
      head.append("Content-Length: ")
          .append(std::to_string(res.provider ? *res.length : res.body.size()))
          .append("\r\n");
  }
  if (keep_alive)
    head.append("Keep-Alive: timeout=").append(std::to_string(options.io_timeout.count())).append("\r\n");
  else
    head.append("Connection: close\r\n");
  head.append("\r\n");

  bool whole = true;
  // A HEAD reply keeps the head of a GET, Content-Length included, but sends no body.
  const bool send_body = body_allowed && req.method != "HEAD";
  if (!res.provider || !send_body) {
    // Head and body in one write: one packet for a small reply.
    std::array<iovec, 2> pieces{{{head.data(), head.size()}, {res.body.data(), send_body ? res.body.size() : 0}}};
    whole = send_all(fd, pieces);
  } else if (send_text(fd, head)) {
    SocketSink sink(fd, chunked);
    whole = res.provider(sink);
    if (chunked)
      whole = whole && send_text(fd, "0\r\n\r\n");
    else if (res.length)
      whole = whole && sink.written() == *res.length;
  } else {
    whole = false;
  }
  // Both callbacks run whether or not the write succeeded.
  if (res.on_finish) res.on_finish();
  if (options.log) options.log(req, res);
  return whole && keep_alive;
}

std::expected<std::unique_ptr<Server>, std::string> Server::listen(Options options, Handler handler) {
  // Plain HTTP is refused on any host that is not a loopback address.
  if (!server_common::is_loopback_host(options.host))
    return std::unexpected(cat("plain HTTP listens on loopback addresses only, not \"", options.host, "\""));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port_text = std::to_string(options.port);
  if (getaddrinfo(options.host.c_str(), port_text.c_str(), &hints, &found) != 0 || !found)
    return std::unexpected(cat("cannot listen on ", options.host, ":", options.port));
  int listener = -1;
  // The resolved addresses are tried in order until one binds and listens.
  for (addrinfo* at = found; at && listener < 0; at = at->ai_next) {
    listener = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (listener < 0) continue;
    const int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    setsockopt(listener, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    if (::bind(listener, at->ai_addr, at->ai_addrlen) != 0 || ::listen(listener, SOMAXCONN) != 0) {
      ::close(listener);
      listener = -1;
    }
  }
  freeaddrinfo(found);
  if (listener < 0) return std::unexpected(cat("cannot listen on ", options.host, ":", options.port));
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  // Reads back the port actually bound, which is how a port of 0 becomes the kernel's choice.
  getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size);
  const int port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                               : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  state->handler = std::move(handler);
  state->listener = listener;
  return std::unique_ptr<Server>(new Server(std::move(state), port));
}

Server::~Server() {
  if (state_ && state_->listener >= 0) ::close(state_->listener);
}

void Server::serve_until_signal(std::chrono::milliseconds grace) {
  State& s = *state_;
  // At least one worker, whatever the options say.
  const int count = std::max(1, s.options.threads);
  {
    std::lock_guard lock(s.mutex);
    // The count is set before any thread starts, so a worker that ends at once still has a count
    // to lower.
    s.workers = count;
  }
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(count));
  // The workers share the state, which outlives them if the process ends early.
  for (int i = 0; i < count; ++i) threads.emplace_back([state = state_] { state->work(); });

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  int signal = 0;
  // sigwait sees the signals only because they are blocked in every thread.
  sigwait(&stop_signals, &signal);

  std::unique_lock lock(s.mutex);
  s.stopping = true;
  // Workers waiting in accept() wake; idle connections read their end, while a
  // reply under way goes on being written.
  ::shutdown(s.listener, SHUT_RDWR);
  // Shutting the read side makes a connection waiting for its next request see end of stream,
  // while a reply under way can still be sent.
  for (const int fd : s.open) ::shutdown(fd, SHUT_RD);
  // If the workers do not all end within `grace`, output is flushed and the process exits without
  // running destructors or joining threads.
  if (!s.changed.wait_for(lock, grace, [&] { return s.workers == 0; })) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  lock.unlock();
  for (auto& thread : threads) thread.join();
}

}  // namespace tessary::chat_service::http
