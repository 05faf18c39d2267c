// The kept pull replies never outlive a change: a reply read before a push or delete
// committed, but offered after it, is not kept.

#include "cloud-service/pull_cache.hpp"

#include <gtest/gtest.h>

namespace {

using tessary::cloud_service::PullCache;

TEST(PullCache, KeepsRepliesOnlyWhileNothingChanged) {
  PullCache cache;
  std::uint64_t v = 0;
  ASSERT_FALSE(cache.get("alice", v));
  cache.put("alice", v, "A1");
  std::uint64_t unused = 0;
  EXPECT_EQ(*cache.get("alice", unused), "A1");

  // A pull reads, a push commits meanwhile, then the pull offers its old reply.
  cache.changed("alice");
  std::uint64_t before = 0;
  ASSERT_FALSE(cache.get("alice", before));
  cache.changed("alice");
  cache.put("alice", before, "stale");
  std::uint64_t after = 0;
  EXPECT_FALSE(cache.get("alice", after)) << "a reply read before a change was kept";
  cache.put("alice", after, "A2");
  EXPECT_EQ(*cache.get("alice", unused), "A2");

  // Other accounts are not touched by alice's changes.
  std::uint64_t b = 0;
  ASSERT_FALSE(cache.get("bob", b));
  cache.changed("alice");
  cache.put("bob", b, "B1");
  EXPECT_EQ(*cache.get("bob", unused), "B1");
}

TEST(PullCache, StartingAgainWhenFullInvalidatesReadsInFlight) {
  PullCache cache(10);
  std::uint64_t a = 0, b = 0;
  ASSERT_FALSE(cache.get("alice", a));
  ASSERT_FALSE(cache.get("bob", b));
  cache.put("alice", a, "123456");
  cache.put("bob", b, "123456");  // over the bound: everything goes
  std::uint64_t unused = 0;
  EXPECT_FALSE(cache.get("alice", unused));
  // alice's chats change now; a read of alice begun before the reset must not be kept.
  cache.changed("alice");
  cache.put("alice", a, "old");
  EXPECT_FALSE(cache.get("alice", unused));
}

}  // namespace
