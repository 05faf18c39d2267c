// The storage suite, run alike on SQLite and on a private PostgreSQL server: chats
// that only move forward, rows no other account can reach, a dispatch claim that
// hands each task out once under concurrent claimers, one-use device links and
// sessions, and a schema that survives reopening.

#include "private_postgres.hpp"

#include "cloud-service/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace tessary::cloud_service;
using tessary::cloud_test::PrivatePostgres;
namespace fs = std::filesystem;

// One server for all postgres cases, started on first use and kept for the whole process; each
// test gets its own fresh database on it.
PrivatePostgres& postgres() {
  static PrivatePostgres server;
  return server;
}

class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgres") {
      // A missing server makes the postgres cases fail with its reason rather than skip.
      if (!postgres().running()) GTEST_FAIL() << postgres().why_not();
      where_ = "pg:" + postgres().fresh_database();
    } else {
      // mkdtemp rewrites the XXXXXX in place, so pattern then holds the created directory's name.
      char pattern[] = "/tmp/tessary-cloud-store-XXXXXX";
      ASSERT_TRUE(mkdtemp(pattern));
      dir_ = pattern;
      where_ = dir_ + "/cloud.sqlite";
    }
    reopen();
  }
  void TearDown() override {
    store_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void reopen() {
    // The old store is closed before the same location is opened again, so what follows reads only
    // what was persisted.
    store_.reset();
    auto opened = open_store(where_);
    ASSERT_TRUE(opened) << opened.error();
    store_ = std::move(*opened);
  }
  std::vector<std::string> pulled(const std::string& account) {
    auto chats = store_->pull_chats(account);
    EXPECT_TRUE(chats) << chats.error();
    // A failed pull records a test failure and yields an empty list, so the caller's comparison
    // still runs.
    return chats ? *chats : std::vector<std::string>{};
  }

  std::string where_, dir_;
  std::unique_ptr<Store> store_;
};

ChatRecord chat(const std::string& id, double ts, const std::string& title) {
  // Bodies are compared only with bodies built here, so the ts format just has to match itself:
  // std::to_string(100.0) gives 100.000000.
  return {id, ts, "{\"id\":\"" + id + "\",\"title\":\"" + title + "\",\"ts\":" + std::to_string(ts) + "}"};
}

bool mentions(const std::vector<std::string>& chats, const std::string& part) {
  // Substring match, for checks where only the presence of a title matters.
  return std::any_of(chats.begin(), chats.end(),
                     [&](const std::string& c) { return c.find(part) != std::string::npos; });
}

TEST_P(StoreTest, PushKeepsTheNewestAndNeverRemoves) {
  // push_chats returns how many chats it wrote: copies with an older or equal ts are not written,
  // and a chat left out of a push stays stored.
  ASSERT_EQ(*store_->push_chats("alice", {chat("a", 100, "a-first"), chat("b", 200, "b-first")}), 2);
  // A stale device pushes older and equal copies and leaves "b" out.
  ASSERT_EQ(*store_->push_chats("alice", {chat("a", 50, "a-stale"), chat("a", 100, "a-same-ts")}), 0);
  // Pulls list the newest ts first: b at 200 comes before a at 100.
  EXPECT_EQ(pulled("alice"),
            (std::vector<std::string>{chat("b", 200, "b-first").body, chat("a", 100, "a-first").body}));
  // A newer copy wins; the newest first in the pull.
  ASSERT_EQ(*store_->push_chats("alice", {chat("a", 300, "a-newer")}), 1);
  auto after = pulled("alice");
  ASSERT_EQ(after.size(), 2u);
  EXPECT_TRUE(after[0].find("a-newer") != std::string::npos);

  // Only existing chats are counted: missing adds nothing, so the result is 1.
  EXPECT_EQ(*store_->delete_chats("alice", {"a", "missing"}), 1);
  EXPECT_EQ(pulled("alice"), std::vector<std::string>{chat("b", 200, "b-first").body});
}

TEST_P(StoreTest, NoAccountReachesAnothersRows) {
  ASSERT_TRUE(store_->push_chats("alice", {chat("shared-id", 100, "alice-secret")}));
  // Same chat id, other account, newer ts: stored as bob's own chat, alice's untouched.
  ASSERT_EQ(*store_->push_chats("bob", {chat("shared-id", 900, "bob-chat")}), 1);
  EXPECT_EQ(*store_->delete_chats("bob", {"shared-id"}), 1);
  EXPECT_TRUE(mentions(pulled("alice"), "alice-secret"));
  EXPECT_TRUE(pulled("bob").empty());

  ASSERT_TRUE(store_->send_task("alice", "t1", "alice task", 1000));
  // claim_task returns a result holding an optional: the outer check is success, the inner whether
  // a task was handed out.
  EXPECT_FALSE(store_->claim_task("bob", 0)->has_value());
  EXPECT_FALSE(store_->task_state("bob", "t1")->has_value());
  auto claimed = store_->claim_task("alice", 0);
  ASSERT_TRUE(claimed && *claimed);
  // An update by another account returns false and leaves the task running with empty output.
  EXPECT_FALSE(*store_->update_task("bob", "t1", "done", "forged"));
  EXPECT_EQ((*store_->task_state("alice", "t1"))->state, "running");
  EXPECT_EQ((*store_->task_state("alice", "t1"))->output, "");
}

TEST_P(StoreTest, TasksGoOutOldestFirstAndOnlyWhileFresh) {
  ASSERT_TRUE(store_->send_task("alice", "old", "expired one", 1000));
  ASSERT_TRUE(store_->send_task("alice", "t1", "first", 2000));
  ASSERT_TRUE(store_->send_task("alice", "t2", "second", 2000));
  // Sent at or before 1000: expired, never handed out.
  EXPECT_EQ((*store_->claim_task("alice", 1000))->id, "t1");
  EXPECT_EQ((*store_->claim_task("alice", 1000))->id, "t2");
  EXPECT_FALSE(store_->claim_task("alice", 1000)->has_value());
  EXPECT_EQ((*store_->task_state("alice", "old"))->state, "waiting");
  // An update needs a task that was handed out.
  EXPECT_FALSE(*store_->update_task("alice", "old", "done", "x"));
  EXPECT_TRUE(*store_->update_task("alice", "t1", "error", "ERRORE sul Mac: boom"));
  auto state = *store_->task_state("alice", "t1");
  EXPECT_EQ(state->state, "error");
  EXPECT_EQ(state->output, "ERRORE sul Mac: boom");
}

TEST_P(StoreTest, EachTaskIsClaimedOnceUnderEightConcurrentClaimers) {
  constexpr int tasks = 60;
  for (int i = 0; i < tasks; ++i)
    ASSERT_TRUE(store_->send_task("alice", "t" + std::to_string(i), "task " + std::to_string(i), 5000 + i));
  std::mutex lock;
  std::vector<std::string> claimed;
  std::vector<std::string> errors;
  std::vector<std::thread> claimers;
  // Eight threads claim until none is left or an error occurs, recording under the lock; equal
  // counts of claims and distinct ids show no task went out twice and none was lost.
  for (int c = 0; c < 8; ++c)
    claimers.emplace_back([&] {
      for (;;) {
        auto task = store_->claim_task("alice", 0);
        std::lock_guard guard(lock);
        if (!task) {
          errors.push_back(task.error());
          return;
        }
        if (!*task) return;
        claimed.push_back((*task)->id);
      }
    });
  for (auto& t : claimers) t.join();
  // As with other gtest messages, errors.front() is evaluated only when errors is not empty.
  EXPECT_TRUE(errors.empty()) << errors.front();
  std::set<std::string> unique(claimed.begin(), claimed.end());
  EXPECT_EQ(claimed.size(), static_cast<std::size_t>(tasks)) << "a task was handed out twice or lost";
  EXPECT_EQ(unique.size(), static_cast<std::size_t>(tasks));
}

TEST_P(StoreTest, LinksAreApprovedOnceAndConsumedOnce) {
  // The third field behaves as the expiry: the link is usable at 1000 but not at 1600.
  Link link{"secret-hash", "public-key", 1600, false};
  ASSERT_TRUE(*store_->create_link("ABCD-EFGH", link));
  EXPECT_FALSE(*store_->create_link("ABCD-EFGH", link)) << "a taken code was handed out again";
  EXPECT_FALSE(store_->consume_link("ABCD-EFGH", 1000)->has_value()) << "consumed before approval";
  EXPECT_TRUE(*store_->approve_link("ABCD-EFGH", "alice", "a@example.test", "sealed", 1000));
  // The first approval stands; a second one by another account is refused.
  EXPECT_FALSE(*store_->approve_link("ABCD-EFGH", "mallory", "m@example.test", "other", 1000));
  EXPECT_TRUE((*store_->find_link("ABCD-EFGH", 1000))->approved);

  // Two pollers at once: one gets the token, the other nothing.
  std::atomic<int> winners = 0;
  std::vector<std::thread> pollers;
  // Four threads consume at once; exactly one must get the sealed value and email, and afterwards
  // the link is gone.
  for (int i = 0; i < 4; ++i)
    pollers.emplace_back([&] {
      auto got = store_->consume_link("ABCD-EFGH", 1000);
      if (got && *got && (*got)->sealed == "sealed" && (*got)->email == "a@example.test") ++winners;
    });
  for (auto& t : pollers) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_FALSE(store_->find_link("ABCD-EFGH", 1000)->has_value());

  ASSERT_TRUE(*store_->create_link("WXYZ-2345", {"h", "p", 1600, false}));
  // A link expiring at 1600 is neither found nor approvable at 1600 itself.
  EXPECT_FALSE(store_->find_link("WXYZ-2345", 1600)->has_value()) << "expired link still found";
  EXPECT_FALSE(*store_->approve_link("WXYZ-2345", "alice", "a@example.test", "s", 1600));
}

TEST_P(StoreTest, SessionsKeysAndSchemaSurviveReopening) {
  // The session expires at 5000: found at 4999, not found at 5000.
  ASSERT_TRUE(store_->create_session("hash-1", {"alice", "a@example.test", "csrf", "sealed", 5000}));
  ASSERT_TRUE(store_->create_key("alice", "App Tessary (automatica)", "keyhash", 100));
  ASSERT_TRUE(store_->push_chats("alice", {chat("a", 1, "kept")}));
  reopen();
  auto session = store_->find_session("hash-1", 4999);
  ASSERT_TRUE(session && *session);
  EXPECT_EQ((*session)->account, "alice");
  EXPECT_FALSE(store_->find_session("hash-1", 5000)->has_value());
  EXPECT_TRUE(*store_->key_known("keyhash"));
  EXPECT_FALSE(*store_->key_known("other"));
  EXPECT_TRUE(mentions(pulled("alice"), "kept"));
  ASSERT_TRUE(store_->delete_session("hash-1"));
  EXPECT_FALSE(store_->find_session("hash-1", 0)->has_value());
  ASSERT_TRUE(store_->purge(6000));
}

// The generator names each case after its backend, so results read as sqlite or postgres.
INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
