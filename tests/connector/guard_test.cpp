// The address guard: which connected addresses count as public services.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

#include "bridge/connector/guard.hpp"

namespace tessary::bridge::connector {
namespace {

bool is_public(const std::string& text) {
  sockaddr_storage storage{};
  if (text.find(':') != std::string::npos) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr), 1) << text;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &in->sin_addr), 1) << text;
  }
  return is_public_address(reinterpret_cast<const sockaddr*>(&storage));
}

TEST(AddressGuard, RefusesEveryNonPublicRange) {
  for (const char* address :
       {"127.0.0.1", "127.255.0.9", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1", "169.254.169.254",
        "100.64.0.1", "100.127.255.255", "0.0.0.0", "0.1.2.3", "224.0.0.1", "255.255.255.255", "240.0.0.1",
        // protocol assignments, documentation, benchmarking, the deprecated 6to4 relay
        "192.0.0.1", "192.0.0.8", "192.0.0.170", "192.0.0.255", "192.0.2.1", "198.51.100.7", "203.0.113.200",
        "198.18.0.1", "198.19.255.255", "192.88.99.1", "::", "::1", "fc00::1", "fd12:3456::1", "fe80::1", "febf::1",
        "ff02::1", "fec0::1", "feff::1", "100::1", "100::ffff:ffff:ffff:ffff", "100:0:0:1::5", "2001::1",
        "2001:0:4136:e378::1", "2001:2::1", "2001:10::1", "2001:1::4", "2001:db8::1", "3fff::1", "3fff:fff::1",
        "5f00::1",
        // 64:ff9b:1::/48 is for local use, whatever it carries
        "64:ff9b:1::808:808", "64:ff9b:1:ffff::1",
        // IPv6 forms carrying a non-public IPv4 address
        "::ffff:127.0.0.1", "::ffff:10.0.0.1", "::127.0.0.1", "::ffff:169.254.169.254", "::ffff:198.18.0.1",
        "::ffff:0:127.0.0.1", "::ffff:0:192.168.0.1", "64:ff9b::127.0.0.1", "64:ff9b::a9fe:a9fe", "64:ff9b::192.0.2.1",
        "2002:7f00:1::1", "2002:a00:1::", "2002:c0a8:101:5::9", "2002:c612::1"})
    EXPECT_FALSE(is_public(address)) << address;
}

TEST(AddressGuard, AdmitsPublicAddressesAtTheRangeEdges) {
  for (const char* address :
       {"8.8.8.8",         "172.15.255.255",     "172.32.0.1",       "100.63.255.255",   "100.128.0.1",
        "169.253.255.255", "11.0.0.1",           "1.0.0.1",          "192.0.1.1",        "192.0.0.9",
        "192.0.0.10",      "192.0.3.1",          "192.88.98.255",    "192.88.100.1",     "198.17.255.255",
        "198.20.0.1",      "198.51.99.1",        "203.0.112.1",      "223.255.255.255",  "2001:4860:4860::8888",
        "2001:1::1",       "2001:1::2",          "2001:1::3",        "2001:3::1",        "2001:4:112::1",
        "2001:20::1",      "2001:3f::1",         "2001:200::1",      "2001:db9::1",      "3fff:1000::1",
        "5f01::1",         "::ffff:8.8.8.8",     "::ffff:0:8.8.8.8", "64:ff9b::8.8.8.8", "64:ff9b::101:101",
        "2002:808:808::1", "2002:5db8:d822:1::7"})
    EXPECT_TRUE(is_public(address)) << address;
}

}  // namespace
}  // namespace tessary::bridge::connector
