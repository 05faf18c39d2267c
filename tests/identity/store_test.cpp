// The identity service's store and failed-sign-in limits in process, where the
// clock is the test's: reset codes that expire and are used once, sessions that
// lapse with a password reset, a database that outlives its Store, and counts
// that age out of their window.

#include "identity-service/store.hpp"
#include "identity-service/limiter.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>

namespace {

using namespace tessary::identity_service;
namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("identity-store-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    store_ = open();
    ASSERT_TRUE(store_.has_value()) << store_.error();
  }
  void TearDown() override {
    store_ = std::unexpected(std::string());
    fs::remove_all(dir_);
  }
  std::expected<std::unique_ptr<Store>, std::string> open() { return Store::open((dir_ / "accounts.sqlite").string()); }
  Store& store() { return **store_; }

  Account add(const std::string& id, const std::string& email) {
    Account account{id, email, "hash-of-" + id, 0};
    EXPECT_EQ(store().create_account(account, 1000), true);
    return account;
  }

  fs::path dir_;
  std::expected<std::unique_ptr<Store>, std::string> store_ = std::unexpected(std::string());
};

TEST_F(StoreTest, OneAccountPerEmailAndTheDatabaseOutlivesTheStore) {
  Account first = add("id-1", "a@example.com");
  EXPECT_EQ(store().create_account({"id-2", "a@example.com", "other", 0}, 1001), false);
  ASSERT_TRUE(store().add_refresh_token("token-hash", first, 1002));

  store_ = open();
  ASSERT_TRUE(store_.has_value()) << store_.error();
  auto found = store().find_by_email("a@example.com");
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->id, "id-1");
  EXPECT_EQ((*found)->password_hash, "hash-of-id-1");
  auto grant = store().find_refresh_token("token-hash");
  ASSERT_TRUE(grant && grant->has_value());
  EXPECT_TRUE((*grant)->current);
  EXPECT_EQ((*grant)->account.email, "a@example.com");
  EXPECT_EQ(store().find_refresh_token("other-hash").value(), std::nullopt);
}

TEST_F(StoreTest, ResetCodeWorksOnceBeforeItExpiresAndEndsOlderSessions) {
  Account a = add("id-a", "a@example.com");
  Account b = add("id-b", "b@example.com");
  ASSERT_TRUE(store().add_refresh_token("a-old-session", a, 1000));
  ASSERT_TRUE(store().add_refresh_token("b-session", b, 1000));
  ASSERT_TRUE(store().add_reset_code("code-1", a.id, 2000));
  ASSERT_TRUE(store().add_reset_code("code-2", a.id, 2000));
  ASSERT_TRUE(store().add_reset_code("code-b", b.id, 2000));

  // Looking the code up does not use it; past its end it is gone.
  EXPECT_EQ(store().find_reset_code("code-1", 1999).value().value().email, "a@example.com");
  EXPECT_EQ(store().find_reset_code("code-1", 2000).value(), std::nullopt);
  EXPECT_EQ(store().reset_password("code-1", "late", 2000).value(), std::nullopt);

  auto reset = store().reset_password("code-1", "new-hash", 1500);
  ASSERT_TRUE(reset && reset->has_value());
  EXPECT_EQ((*reset)->id, a.id);
  EXPECT_EQ(store().find_by_email("a@example.com").value()->password_hash, "new-hash");
  // Used once; the account's other code lapses with it; another account's stays.
  EXPECT_EQ(store().reset_password("code-1", "again", 1501).value(), std::nullopt);
  EXPECT_EQ(store().reset_password("code-2", "again", 1501).value(), std::nullopt);
  EXPECT_TRUE(store().find_reset_code("code-b", 1501).value().has_value());

  EXPECT_FALSE(store().find_refresh_token("a-old-session").value()->current);
  EXPECT_TRUE(store().find_refresh_token("b-session").value()->current);
  Account renewed = store().find_by_email("a@example.com").value().value();
  ASSERT_TRUE(store().add_refresh_token("a-new-session", renewed, 1502));
  EXPECT_TRUE(store().find_refresh_token("a-new-session").value()->current);
}

TEST_F(StoreTest, RefusesADatabaseOfANewerSchema) {
  store_ = std::unexpected(std::string());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "accounts.sqlite").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto reopened = open();
  ASSERT_FALSE(reopened.has_value());
  EXPECT_NE(reopened.error().find("schema version 99"), std::string::npos) << reopened.error();
}

TEST(Limiter, CountsPerAccountAndPerAddressWithinTheWindow) {
  Limiter limiter({2, 3, 60});
  // Two failures lock the account, from any address; others still try.
  ASSERT_TRUE(limiter.begin_attempt("a@x.it", "10.0.0.1", 100));
  ASSERT_TRUE(limiter.begin_attempt("a@x.it", "10.0.0.2", 110));
  EXPECT_FALSE(limiter.begin_attempt("a@x.it", "10.0.0.3", 120));
  EXPECT_TRUE(limiter.begin_attempt("b@x.it", "10.0.0.1", 120));
  // 10.0.0.1 has failed twice (a, b); a third failure locks the address.
  EXPECT_TRUE(limiter.begin_attempt("c@x.it", "10.0.0.1", 121));
  EXPECT_FALSE(limiter.begin_attempt("d@x.it", "10.0.0.1", 122));
  // Failures age out of the window: the first at 100 no longer counts at 160.
  EXPECT_FALSE(limiter.begin_attempt("a@x.it", "10.0.0.9", 159));
  EXPECT_TRUE(limiter.begin_attempt("a@x.it", "10.0.0.9", 160));
}

TEST(Limiter, ASuccessTakesBackOnlyItsOwnAttemptAndAResetLiftsTheAccountLock) {
  Limiter limiter({2, 100, 60});
  ASSERT_TRUE(limiter.begin_attempt("a@x.it", "ip", 100));  // fails
  ASSERT_TRUE(limiter.begin_attempt("a@x.it", "ip", 101));  // succeeds
  limiter.succeeded("a@x.it", "ip", 101);
  ASSERT_TRUE(limiter.begin_attempt("a@x.it", "ip", 102));  // fails: two failures now
  EXPECT_FALSE(limiter.begin_attempt("a@x.it", "ip", 103));
  limiter.clear_account("a@x.it");
  EXPECT_TRUE(limiter.begin_attempt("a@x.it", "ip", 104));
}

}  // namespace
