#pragma once
// Overrides of the connector proxy that exist for the tests only. The proxy
// honours them only in a build configured with TESSARY_TEST_SEAMS; in any other
// build `seams_from_environment()` returns null and the proxy ignores whatever
// it is handed, so nothing can relax its guard.
//
// Environment variables read by a test build (all optional; with none set the
// function returns null):
//   TESSARY_TEST_CONNECTOR_STANDINS  comma-separated "host:port:address" entries:
//       the name answers with that address, and a connection to that host and
//       port is let through the address guard for that one address, because it
//       stands in for a public service (the tests' loopback HTTPS servers).
//   TESSARY_TEST_CONNECTOR_RESOLVE   comma-separated "host:port:address" entries:
//       plain resolver answers; the address guard still vets them.
//   TESSARY_TEST_CONNECTOR_CA        a PEM file of the certificate authorities to
//       trust in place of the system's roots.
//   TESSARY_TEST_CONNECTOR_HEAD_TIMEOUT_MS, TESSARY_TEST_CONNECTOR_BODY_TIMEOUT_MS
//       the two waits (reply head, reply body) in milliseconds, 45000 otherwise.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bridge/command.hpp"

namespace tessary::bridge::connector {

struct ResolveEntry {
  std::string host;  // lower-case ASCII, as the URL parser serialises it
  unsigned port = 0;
  std::string address;  // numeric IPv4 or IPv6 (without brackets)
};

struct Seams {
  std::vector<ResolveEntry> standins;
  std::vector<ResolveEntry> resolve;
  std::string ca_file;
  std::chrono::milliseconds head_timeout{45000};
  std::chrono::milliseconds body_timeout{45000};
};

// A test build reads its connector overrides from the variables above; any
// other build returns null.
std::shared_ptr<const Seams> seams_from_environment();

}  // namespace tessary::bridge::connector
