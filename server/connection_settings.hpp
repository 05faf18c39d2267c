#pragma once
// Connection settings every loopback service on cpp-httplib applies to its server.
//
// - TCP_NODELAY: a reply's head and body (and each streamed piece) leave as separate
//   writes; with Nagle's algorithm the second waits for the client's delayed ACK,
//   some 40 ms per reply on a kept-alive connection. Set on the listening socket,
//   which accepted sockets inherit on Linux.
// - Keep-alive without a request cap: the library's default closes a connection
//   after five requests, so a busy client reconnects every few requests. Idle
//   connections still close after `keep_alive_seconds`, freeing their worker;
//   the cap left, a million requests, is one no client meets.

#include <httplib.h>

#include <ctime>

namespace tessary::server {

inline void apply_connection_settings(httplib::Server& server, std::time_t keep_alive_seconds = 60) {
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(1'000'000);
    server.set_keep_alive_timeout(keep_alive_seconds);
}

}  // namespace tessary::server
