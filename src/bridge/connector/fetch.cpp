// connector_fetch: one guarded HTTPS request for the agents' connectors.
//
// Order of the checks (the first refusal ends the call, nothing goes out before
// the request): parse the URL, HTTPS only, the host-name guard, the client, the
// method, the headers, then the request. Redirects are followed here, not by
// libcurl, so every hop passes the scheme and host-name guards again; every
// socket libcurl opens passes the address guard, whatever the name resolved to.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <tessary/settings.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/commands.hpp"
#include "bridge/connector/guard.hpp"
#include "bridge/connector/seams.hpp"
#include "bridge/connector/url.hpp"
#include "bridge/text.hpp"
#include "platform/ascii.hpp"

namespace tessary::bridge {

namespace connector {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBodyLimit = 60000;
constexpr std::string_view kTruncatedMarker = "\n[...risposta troncata...]";
constexpr int kMaxRedirects = 10;
constexpr const char* kBadMethod = "metodo non valido";
constexpr const char* kBuilderError = "builder error";
constexpr const char* kBodyError = "request or response body error";

using platform::ascii_iequals;

// Full Unicode upper case of the method. Only code points whose upper case is
// ASCII can end up in a valid token; every other non-ASCII code point keeps a
// non-ASCII upper case, so it is left as it is and the token rule refuses it.
std::string upper_method(std::string_view method) {
  std::string out;
  for (std::size_t i = 0; i < method.size();) {
    const auto c = static_cast<unsigned char>(method[i]);
    if (c < 0x80) {
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    len = std::min(len, method.size() - i);
    char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(method[i + k]) & 0x3F);
    switch (cp) {
      case 0x00DF: out += "SS"; break;  // sharp s
      case 0x0131: out += "I"; break;   // dotless i
      case 0x017F: out += "S"; break;   // long s
      case 0xFB00: out += "FF"; break;  // ligatures
      case 0xFB01: out += "FI"; break;
      case 0xFB02: out += "FL"; break;
      case 0xFB03: out += "FFI"; break;
      case 0xFB04: out += "FFL"; break;
      case 0xFB05:
      case 0xFB06: out += "ST"; break;
      default: out.append(method.substr(i, len)); break;
    }
    i += len;
  }
  return out;
}

bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!is_tchar(c)) return false;
  return true;
}

bool is_header_value(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 8 || (c >= 10 && c <= 31) || c == 127) return false;
  return true;
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string url_suffix(const Url& url) { return " for url (" + url.href_without_credentials() + ")"; }

bool same_origin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.effective_port() == b.effective_port();
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Request {
  std::string method;
  Url url;                                   // user information already taken out
  std::optional<std::string> authorization;  // "Basic ..." from the URL's user information
  std::vector<HeaderPair> headers;           // the caller's, in order
  std::optional<std::string> body;
};

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

void slist_add(SlistPtr& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown) {
    (void)list.release();
    list.reset(grown);
  }
}

// One HTTP client: a libcurl handle that lives for one call (its connections
// with it) and follows redirects itself.
class Client {
 public:
  explicit Client(const Seams* seams) : seams_(seams), easy_(curl_easy_init()) {
    if (seams_) {
      head_timeout_ = seams_->head_timeout;
      body_timeout_ = seams_->body_timeout;
    }
  }
  bool ok() const { return easy_ != nullptr; }

  CommandResult run(Request request);

 private:
  enum class Phase { Head, RedirectBody, Body };

  CommandResult perform_hop(const Request& request);
  void configure(const Request& request, SlistPtr& headers, SlistPtr& resolve);

  static size_t on_header(char* data, size_t size, size_t count, void* self);
  static size_t on_body(char* data, size_t size, size_t count, void* self);
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static curl_socket_t on_open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);

  const Seams* seams_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::chrono::milliseconds head_timeout_{45000};
  std::chrono::milliseconds body_timeout_{45000};
  Clock::time_point head_deadline_;

  // State of the hop in progress.
  Phase phase_ = Phase::Head;
  Clock::time_point deadline_;
  bool timed_out_ = false;
  bool address_refused_ = false;
  bool head_done_ = false;
  long status_ = 0;
  std::optional<std::string> location_;
  // The body is decoded as it arrives and only the text a reply can show is kept:
  // memory stays bounded by kBodyLimit whatever the body's length.
  text::Utf8Decoder body_decoder_;
  text::TextCapture body_{kBodyLimit};
  const ResolveEntry* standin_ = nullptr;
  bool stop_after_head_ = false;
};

size_t Client::on_header(char* data, size_t size, size_t count, void* self_ptr) {
  auto* self = static_cast<Client*>(self_ptr);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response begins (also after an interim 1xx one).
    self->status_ = 0;
    self->location_.reset();
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos)
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        self->status_ = self->status_ * 10 + (line[i] - '0');
  } else if (line == "\r\n" || line == "\n") {
    if (self->status_ >= 200) {
      self->head_done_ = true;
      if (is_redirect_status(self->status_) && self->location_) {
        // A redirect's own body is read within the wait for the final head.
        self->phase_ = Phase::RedirectBody;
      } else {
        self->phase_ = Phase::Body;
        self->deadline_ = Clock::now() + self->body_timeout_;
      }
      if (self->stop_after_head_) return 0;  // ends the transfer; see perform_hop
    }
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    if (ascii_iequals(line.substr(0, colon), "location")) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() &&
             (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      self->location_ = std::string(value);
    }
  }
  return size * count;
}

size_t Client::on_body(char* data, size_t size, size_t count, void* self_ptr) {
  // The body is read to its end; only what the reply can show is kept.
  auto* self = static_cast<Client*>(self_ptr);
  self->body_decoder_.feed(std::string_view(data, size * count),
                           [self](std::string_view text) { self->body_.append(text); });
  return size * count;
}

int Client::on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* self = static_cast<Client*>(self_ptr);
  if (Clock::now() < self->deadline_) return 0;
  self->timed_out_ = true;
  return 1;
}

curl_socket_t Client::on_open_socket(void* self_ptr, curlsocktype purpose, curl_sockaddr* address) {
  auto* self = static_cast<Client*>(self_ptr);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  bool allowed = is_public_address(&address->addr);
  if (!allowed && self->standin_) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = address->family == AF_INET6
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr);
    allowed = inet_ntop(address->family, raw, text, sizeof text) && self->standin_->address == text;
  }
  if (!allowed) {
    self->address_refused_ = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype, address->protocol);
}

void Client::configure(const Request& request, SlistPtr& headers, SlistPtr& resolve) {
  CURL* h = easy_.get();
  curl_easy_reset(h);  // keeps this call's connections and name cache
  const std::string url = request.url.href_without_credentials();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // A proxy would make the connection go to its address, not the target's,
  // and the address guard could no longer see where the request goes.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The parser has already normalised the path; send it exactly as serialised.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);

  if (request.authorization) slist_add(headers, "authorization: " + *request.authorization);
  bool has_accept = false;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    slist_add(headers, value.empty() ? name + ";" : name + ": " + value);
    has_accept = has_accept || ascii_iequals(name, "accept");
  }
  if (request.body) slist_add(headers, "content-type: application/json");
  if (!has_accept) slist_add(headers, "accept: */*");
  slist_add(headers, "Expect:");  // no 100-continue round trip
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  // libcurl sends no body with a plain HEAD; with a body the method is set by
  // name and the exchange ends once the head has arrived (a HEAD reply has no body).
  stop_after_head_ = request.method == "HEAD" && request.body;
  if (request.method == "HEAD" && !request.body) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, request.body->data());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method != "HEAD") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Client::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Client::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Client::on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Client::on_open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
  // Backstop only; the two waits are enforced by on_progress.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(head_deadline_ - Clock::now());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>((left + body_timeout_).count() + 2000)));

  if constexpr (settings::test_seams) {
    if (seams_) {
      const std::string host = request.url.host.value_or("");
      const auto port = request.url.effective_port().value_or(0);
      standin_ = nullptr;
      for (const auto& entry : seams_->standins) {
        if (entry.host == host && entry.port == port) standin_ = &entry;
        slist_add(resolve, entry.host + ":" + std::to_string(entry.port) + ":" + entry.address);
      }
      for (const auto& entry : seams_->resolve)
        slist_add(resolve, entry.host + ":" + std::to_string(entry.port) + ":" + entry.address);
      if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
      if (!seams_->ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, seams_->ca_file.c_str());
    }
  }
}

CommandResult Client::perform_hop(const Request& request) {
  phase_ = Phase::Head;
  deadline_ = head_deadline_;
  timed_out_ = address_refused_ = head_done_ = false;
  status_ = 0;
  location_.reset();
  body_decoder_ = text::Utf8Decoder();
  body_ = text::TextCapture(kBodyLimit);
  standin_ = nullptr;

  SlistPtr headers, resolve;
  configure(request, headers, resolve);
  const CURLcode rc = curl_easy_perform(easy_.get());
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && stop_after_head_ && head_done_)) return json(nullptr);
  if (!head_done_) {
    if (address_refused_ && !timed_out_) return std::unexpected(std::string(kHostRefused));
    return std::unexpected("error sending request" + url_suffix(request.url));
  }
  return std::unexpected(std::string(kBodyError));
}

CommandResult Client::run(Request request) {
  head_deadline_ = Clock::now() + head_timeout_;
  for (int redirects = 0;;) {
    if (auto failed = perform_hop(request); !failed) return failed;
    if (phase_ == Phase::RedirectBody) {
      auto target = parse_url(*location_, &request.url);
      // A Location that does not parse is not followed: the redirect is the reply.
      if (target) {
        if (++redirects > kMaxRedirects) return std::unexpected("error following redirect" + url_suffix(request.url));
        if (auto refusal = check_target(*target)) return std::unexpected(*refusal);
        if (((status_ == 301 || status_ == 302) && request.method == "POST") ||
            (status_ == 303 && request.method != "HEAD")) {
          request.method = "GET";
          request.body.reset();
        }
        if (!same_origin(request.url, *target)) {
          // Credentials stay with the origin they were given for.
          request.authorization.reset();
          std::erase_if(request.headers, [](const HeaderPair& h) {
            return ascii_iequals(h.first, "authorization") || ascii_iequals(h.first, "cookie") ||
                   ascii_iequals(h.first, "proxy-authorization");
          });
        }
        target->username.clear();
        target->password.clear();
        target->fragment.reset();
        request.url = std::move(*target);
        continue;
      }
    }
    body_decoder_.finish([this](std::string_view text) { body_.append(text); });
    const text::Piece body = text::captured(body_);
    return json("HTTP " + std::to_string(status_) + "\n" + text::cut_reply({&body, 1}, kBodyLimit, kTruncatedMarker));
  }
}

void init_curl_once() {
  static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)initialised;
}

}  // namespace
}  // namespace connector

CommandResult connector_fetch(const CommandContext& ctx, const ConnectorFetchArgs& args) {
  using namespace connector;
  auto url = parse_url(args.url);
  if (!url) return std::unexpected(url.error());
  if (auto refusal = check_target(*url)) return std::unexpected(*refusal);

  init_curl_once();
  const Seams* seams = settings::test_seams ? ctx.connector_seams.get() : nullptr;
  Client client(seams);
  if (!client.ok()) return std::unexpected(std::string(kBuilderError));

  Request request;
  request.method = upper_method(args.method);
  if (!is_token(request.method)) return std::unexpected(std::string(kBadMethod));
  for (const auto& [name, value] : args.headers)
    if (!is_token(name) || !is_header_value(value)) return std::unexpected(std::string(kBuilderError));

  if (url->has_credentials()) {
    request.authorization = "Basic " + base64(percent_decode(url->username) + ":" + percent_decode(url->password));
    url->username.clear();
    url->password.clear();
  }
  url->fragment.reset();
  request.url = std::move(*url);
  request.headers = args.headers;
  request.body = args.body;

  // The client's work runs on a thread of its own for the length of the call;
  // the caller waits for it and shares nothing else with it.
  CommandResult result = std::unexpected(std::string(kBuilderError));
  std::thread worker([&] {
    // A peer that hangs up mid-write must give an error, not end the process:
    // SIGPIPE is raised on the writing thread, so blocking it here is enough.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    result = client.run(std::move(request));
  });
  worker.join();
  return result;
}

}  // namespace tessary::bridge
